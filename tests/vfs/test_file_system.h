/*
 * Gives tests a concrete file system, a counting allocator and a handle that can be observed from
 * outside. The handle holds a reference to a Handle_record and its own copy of the Handle_answers:
 * each overridden call updates the record and returns the prepared answer. The record must outlive
 * the handle, whose destructor still writes to it.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include <orbeln/allocator.h>
#include <vfs/single_file_system.h>

/* A single-file file system as a concrete one derives it; its `open` opens nothing. */
class Test_file_system : public Vfs::Single_file_system {
public:
    using Single_file_system::Single_file_system;

    /* Leaves the handle pointer untouched and takes nothing from the allocator. */
    Vfs::Open_result open(char const *, std::uint32_t, Vfs::Vfs_handle **,
                          Orbeln::Allocator &) override {
        return Vfs::OPEN_ERR_NO_ENTRY;
    }

    char const *type() override { return "test"; }
};

/* An allocator over malloc that records what it hands out and takes back. */
class Counting_allocator : public Orbeln::Allocator {
public:
    void *alloc(std::size_t size) override {
        /* Counted before the attempt, so a request that fails with bad_alloc is in allocs while
           last_alloc keeps its earlier value. */
        allocs++;
        void *p = std::malloc(size);
        if (!p)
            throw std::bad_alloc();
        last_alloc = p;
        return p;
    }

    void free(void *addr) override {
        /* A null address counts too, although std::free then does nothing. */
        frees++;
        last_free = addr;
        std::free(addr);
    }

    unsigned allocs = 0;
    unsigned frees = 0;
    void *last_alloc = nullptr;
    /* For comparison only: the memory it names has been released. */
    void *last_free = nullptr;
};

/* What a Recording_handle saw. */
struct Handle_record {
    unsigned destructed = 0;
    unsigned reads = 0;
    unsigned writes = 0;
    unsigned syncs = 0;
    unsigned read_readies = 0;
    unsigned write_readies = 0;
    unsigned notifies = 0;
    /* Addresses of the arguments, kept to compare identity; they may dangle once the call has
       returned. Reads and writes share count, so the later call overwrites it. */
    Orbeln::Byte_range_ptr const *read_dst = nullptr;
    Orbeln::Const_byte_range_ptr const *write_src = nullptr;
    std::uint64_t *count = nullptr;
};

/* The answers a Recording_handle gives. */
struct Handle_answers {
    Vfs::Read_result read;
    Vfs::Write_result write;
    Vfs::Sync_result sync;
    bool read_ready;
    bool write_ready;
    bool notify_read_ready;
};

/* The count a Recording_handle reports for a read or write it answers. */
constexpr std::uint64_t RECORDED_COUNT = 4242;

/* A handle that records every call it gets and answers as told. */
class Recording_handle : public Vfs::Single_file_system::Single_vfs_handle {
public:
    Recording_handle(Vfs::Directory_service &dir_service, Vfs::File_io_service &io_service,
                     Orbeln::Allocator &alloc, Handle_record &record, Handle_answers const &answers)
        : Single_vfs_handle(dir_service, io_service, alloc), _record(record), _answers(answers) {}

    ~Recording_handle() override { _record.destructed++; }

    Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &count) override {
        _record.reads++;
        _record.read_dst = &dst;
        _record.count = &count;
        /* Set whatever the answer is, an error included, so a test can see the count come through. */
        count = RECORDED_COUNT;
        return _answers.read;
    }

    Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &src,
                            std::uint64_t &count) override {
        _record.writes++;
        _record.write_src = &src;
        _record.count = &count;
        count = RECORDED_COUNT;
        return _answers.write;
    }

    Vfs::Sync_result sync() override {
        _record.syncs++;
        return _answers.sync;
    }

    bool read_ready() const override {
        /* Allowed in a const method because _record is a reference: the constness of the handle
           does not reach the record. */
        _record.read_readies++;
        return _answers.read_ready;
    }

    bool write_ready() const override {
        _record.write_readies++;
        return _answers.write_ready;
    }

    bool notify_read_ready() override {
        _record.notifies++;
        return _answers.notify_read_ready;
    }

private:
    Handle_record &_record;
    Handle_answers const _answers;
};
