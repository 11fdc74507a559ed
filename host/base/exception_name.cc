#include "base/exception_name.h"

#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include <orbeln/exception.h>

namespace {

std::string demangled(std::type_info const &type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

} // namespace

std::string exception_name(std::exception_ptr const &e) {
    try {
        std::rethrow_exception(e);
    } catch (Orbeln::Exception const &x) {
        return demangled(typeid(x));
    } catch (int value) {
        return "int " + std::to_string(value);
    } catch (std::exception const &x) {
        return demangled(typeid(x)) + ": " + x.what();
    } catch (...) {
        std::type_info const *type = abi::__cxa_current_exception_type();
        return type ? demangled(*type) : "unknown";
    }
}
