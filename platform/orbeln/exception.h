#pragma once

namespace Orbeln {

/*
 * Base of every exception of the framework. Each exception type has its key
 * function (the destructor) out of line in the runtime, so that its type
 * information has one home and a catch in a loaded plug-in matches a throw in
 * the host.
 */
class [[gnu::visibility("default")]] Exception {
public:
    virtual ~Exception();
};

/* The RAM quota of an allocation is exhausted. */
class [[gnu::visibility("default")]] Out_of_ram : public Exception {
public:
    ~Out_of_ram() override;
};

/* The capability quota of an allocation is exhausted. */
class [[gnu::visibility("default")]] Out_of_caps : public Exception {
public:
    ~Out_of_caps() override;
};

} // namespace Orbeln
