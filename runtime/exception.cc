#include <hosted/fault.h>
#include <orbeln/exception.h>

/* The key functions of the exception types: their type information lives here. */
Orbeln::Exception::~Exception() = default;
Orbeln::Out_of_ram::~Out_of_ram() = default;
Orbeln::Out_of_caps::~Out_of_caps() = default;

void Hosted::throw_fault(Fault fault) {
    if (fault == Fault::OUT_OF_CAPS)
        throw Orbeln::Out_of_caps();
    throw Orbeln::Out_of_ram();
}
