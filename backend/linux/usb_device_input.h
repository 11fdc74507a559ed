#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <libusb.h>

#include <backend_control.h>

/*
 * What a USB device sends, checked before anything uses it. A device chooses
 * its descriptors, its strings and the lengths it reports, and the library
 * passes some of that on as it came: a descriptor cut short can leave an
 * interface that counts endpoints it does not hold. Every read here stays
 * inside the buffer it is given; what does not fit is refused as
 * "malformed descriptor: ..." (static text, in Usb_result's error), so that
 * nothing above this layer meets a count or a length the device made up.
 * Nothing here talks to the device: the callers read, these functions check.
 */

/*
 * The library's parse of a configuration as a Usb_config_descriptor. Every
 * count is checked against the array it counts (a null array holds nothing)
 * and every class-specific length against its bytes; the arrays the library
 * did give hold the entries they count.
 */
Usb_result checked_config(libusb_config_descriptor const &config, Usb_config_descriptor &out);

/*
 * The first language of a language table (string descriptor 0), of which
 * the device sent `received` bytes into `buffer`.
 */
Usb_result first_language(std::span<unsigned char const> buffer, int received,
                          std::uint16_t &langid);

/*
 * Every language of a language table, of which the device sent `received`
 * bytes into `buffer`: the entries bLength counts, whole ones only.
 */
Usb_result languages_of(std::span<unsigned char const> buffer, int received,
                        std::vector<std::uint16_t> &langids);

/*
 * A string descriptor, of which the device sent `received` bytes into
 * `buffer`, decoded from UTF-16LE to UTF-8; an unpaired surrogate becomes
 * U+FFFD, and an odd last byte of bLength is left out.
 */
Usb_result string_text(std::span<unsigned char const> buffer, int received, std::string &text);

/*
 * How many bytes of a buffer of `capacity` a transfer filled when it reports
 * `actual_length`: none for a negative report, never more than the buffer.
 */
std::size_t received_bytes(int actual_length, std::size_t capacity);

/*
 * The endpoints of the claimed interfaces' active settings in `config`:
 * `claimed` maps each claimed interface to whether a kernel driver was
 * detached from it, `alternates` each interface to its setting where that
 * is not 0.
 */
std::vector<Usb_endpoint_use> endpoint_uses(Usb_config_descriptor const &config,
                                            std::map<unsigned, bool> const &claimed,
                                            std::map<unsigned, unsigned> const &alternates);
