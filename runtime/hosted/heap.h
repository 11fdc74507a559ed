#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <hosted/fault.h>
#include <orbeln/allocator.h>

namespace Hosted {

/*
 * An allocator over the process heap with a RAM quota and a capability quota.
 * A block consumes its size in RAM quota and one capability. It counts what
 * is outstanding and can be told to fail allocations on purpose. Thread-safe.
 *
 * An exhausted quota or an injected fault throws Orbeln::Out_of_ram or
 * Orbeln::Out_of_caps and leaves every counter as it was.
 */
class Heap : public Orbeln::Allocator {
public:
    static constexpr std::size_t UNLIMITED = SIZE_MAX;

    explicit Heap(std::size_t ram_quota = UNLIMITED, std::size_t cap_quota = UNLIMITED);
    ~Heap() override;

    Heap(Heap const &) = delete;
    Heap &operator=(Heap const &) = delete;

    /* Orbeln::Allocator */
    void *alloc(std::size_t size) override;
    void free(void *addr) override;

    /*
     * Makes the nth allocation from now (1 = the next one) fail with `fault`.
     * With `persistent`, that one and every later allocation fail until
     * `disarm`.
     */
    void fail_nth(unsigned n, Fault fault, bool persistent = false);
    void disarm();

    std::size_t bytes_outstanding() const;
    std::size_t blocks_outstanding() const;

    /* Allocation attempts so far, successful or not. */
    std::size_t attempts() const;

    void ram_quota(std::size_t quota);
    void cap_quota(std::size_t quota);

private:
    struct Block_header;

    mutable std::mutex _mutex;
    std::size_t _ram_quota;
    std::size_t _cap_quota;
    std::size_t _bytes = 0;
    std::size_t _blocks = 0;
    std::size_t _attempts = 0;
    unsigned _fail_countdown = 0;
    bool _fail_persistent = false;
    bool _failing = false;
    Fault _fault = Fault::OUT_OF_RAM;
};

} // namespace Hosted
