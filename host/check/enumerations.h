#pragma once

#include <cctype>
#include <string>

#include "commands/result_names.h"

/*
 * Whether `value` is one of the values of its result enumeration. name_of
 * names exactly those values and gives any other as its number.
 */
template <typename E>
bool in_enumeration(E value) {
    std::string const name = name_of(value);
    return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
}

/* "STAT_OK", or "9, no value of Stat_result". */
template <typename E>
std::string answer_text(E value, char const *enumeration) {
    return in_enumeration(value) ? name_of(value) : name_of(value) + ", no value of " + enumeration;
}
