#pragma once

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

#include <hosted/entrypoint.h>

/* A handler that takes one byte from its pipe per call and counts its calls; an optional action
 * runs then. */
class Pipe_handler : public Hosted::Fd_handler {
public:
    int fds[2];
    unsigned calls = 0;
    std::function<void()> action;

    Pipe_handler() {
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
    }
    ~Pipe_handler() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }

    void put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }

    void handle_fd() override {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ++calls;
        if (action)
            action();
    }
};
