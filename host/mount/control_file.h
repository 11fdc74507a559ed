#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <backend_control.h>
#include <hosted/heap.h>

/*
 * The control file of a mount, `/.control`: what a program writes to it runs
 * on the backend and the heap, on the entrypoint's thread. One command a line
 * (blank lines are skipped):
 *
 *   usb-event              the backend raises one I/O event now
 *   handle-events          the backend runs its event handling
 *   fail-alloc N ram|caps  the Nth allocation from now fails
 */
struct Control_command {
    enum class Word { USB_EVENT, HANDLE_EVENTS, FAIL_ALLOC };

    Word word;
    unsigned count = 0;
    Hosted::Fault fault = Hosted::Fault::OUT_OF_RAM;

    bool operator==(Control_command const &) const = default;
};

/* The commands of `text`, in order; nothing when any line is malformed. */
std::optional<std::vector<Control_command>> parse_control(std::string_view text);

/*
 * Parses `text` and, when every line is well-formed, runs its commands in
 * order. Returns 0, EINVAL for a malformed text (then nothing runs), or ENXIO
 * when the backend could not raise an event (no device plugged yet); the
 * commands after that one do not run.
 */
int run_control(std::string_view text, Backend_control &backend, Hosted::Heap &heap);
