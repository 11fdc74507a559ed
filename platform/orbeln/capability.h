#pragma once

namespace Orbeln {

/*
 * A value with a shared reference on a capability record kept by the runtime.
 * A copy takes a reference (`_inc`), destroying one drops it (`_dec`); a moved
 * from capability is invalid. A default-constructed capability is invalid and
 * holds no reference.
 */
class [[gnu::visibility("default")]] Native_capability {
public:
    /* The runtime's record of one capability; opaque to its users. */
    struct Record;

    Native_capability() = default;

    /* Adopts one reference on `record`, which the caller has already taken. */
    explicit Native_capability(Record *record) : _record(record) {}

    Native_capability(Native_capability const &other) : _record(other._record) { _inc(); }

    Native_capability(Native_capability &&other) noexcept : _record(other._record) {
        other._record = nullptr;
    }

    Native_capability &operator=(Native_capability const &other) {
        if (this != &other) {
            Native_capability copy(other);
            _swap(copy);
        }
        return *this;
    }

    Native_capability &operator=(Native_capability &&other) noexcept {
        Native_capability taken(static_cast<Native_capability &&>(other));
        _swap(taken);
        return *this;
    }

    ~Native_capability() { _dec(); }

    bool valid() const { return _record != nullptr; }

    Record *record() const { return _record; }

    /* Takes one more reference; does nothing on an invalid capability. */
    void _inc();

    /* Drops one reference and forgets the record; nothing on an invalid one. */
    void _dec();

private:
    /* The stamp of the binary interface hashes the layout of the fields. */
    friend struct Binary_interface;

    void _swap(Native_capability &other) noexcept {
        Record *r = _record;
        _record = other._record;
        other._record = r;
    }

    Record *_record = nullptr;
};

/* A capability typed by the kind of object it refers to. */
template <typename T>
class Capability : public Native_capability {
public:
    using Native_capability::Native_capability;

    Capability() = default;
};

/* Memory the framework can share; here only the type of an invalid capability. */
class Dataspace;

} // namespace Orbeln
