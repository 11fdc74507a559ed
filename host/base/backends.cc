#include "base/backends.h"

std::span<Backend_entry const> known_backends() {
    static constexpr Backend_entry list[] = {
        {"sim", false},
        {"linux", true},
    };
    return list;
}

Backend_entry const *known_backend(std::string_view name) {
    for (Backend_entry const &b : known_backends())
        if (b.name == name)
            return &b;
    return nullptr;
}

std::string_view default_backend() {
    return known_backends().front().name;
}

std::string backend_names(std::string_view between, std::string_view after_default) {
    std::string names;
    for (Backend_entry const &b : known_backends()) {
        names += (names.empty() ? "" : std::string(between)) + std::string(b.name);
        if (b.name == default_backend())
            names += after_default;
    }
    return names;
}
