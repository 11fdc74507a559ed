#include "check/check_tally.h"

#include "base/text_format.h"

std::string script_word(std::string const &text) {
    bool const plain = !text.empty() && text.size() < 256 &&
                       text.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._~-") ==
                           std::string::npos;
    return plain ? text : quoted(text);
}
