#include "mount/errno_map.h"

#include <orbeln/exception.h>

int errno_of(std::exception_ptr const &e) {
    try {
        std::rethrow_exception(e);
    } catch (Orbeln::Out_of_ram const &) {
        return ENOMEM;
    } catch (Orbeln::Out_of_caps const &) {
        return EMFILE;
    } catch (...) {
        return EIO;
    }
}
