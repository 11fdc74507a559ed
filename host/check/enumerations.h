#pragma once

#include <string>

#include <vfs/result_table.h>

#include "base/result_names.h"

/* Whether `value` is one of the values of its result enumeration. */
template <typename E>
bool in_enumeration(E value) {
    return result_entry(value) != nullptr;
}

/* "STAT_OK", or "9, no value of Stat_result". */
template <typename E>
std::string answer_text(E value, char const *enumeration) {
    return in_enumeration(value) ? name_of(value) : name_of(value) + ", no value of " + enumeration;
}
