#pragma once

namespace Orbeln {

/* Base of every interface: its one virtual operation is its destructor. */
class Interface {
public:
    virtual ~Interface() = default;
};

} // namespace Orbeln
