#pragma once

#include <exception>
#include <string>

/*
 * How vfs-host names an exception that left a plug-in operation: the type
 * as written in source, for instance "Orbeln::Out_of_ram" or "int -1".
 */
std::string exception_name(std::exception_ptr const &e);
