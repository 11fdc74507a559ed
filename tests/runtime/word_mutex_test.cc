#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "word_mutex.h"

namespace {

/* Threads that add under the lock lose no addition, also while some of them sleep on it. */
TEST(Word_mutex, excludes_every_other_thread_while_held) {
    constexpr int THREADS = 6, ROUNDS = 20000;
    Hosted::Word_mutex mutex;
    long total = 0;
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> adders;
    for (int t = 0; t < THREADS; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                std::lock_guard guard(mutex);
                overlapped |= ++inside != 1;
                ++total;
                /* Every so often a holder gives up its processor, so that others block. */
                if ((i + t) % 500 == 0)
                    std::this_thread::yield();
                --inside;
            }
        });
    for (std::thread &adder : adders)
        adder.join();
    EXPECT_EQ(total, long{THREADS} * ROUNDS);
    EXPECT_FALSE(overlapped);
}

/* A thread that finds it held sleeps until the holder lets go, then takes it. */
TEST(Word_mutex, a_waiter_takes_it_once_the_holder_unlocks) {
    Hosted::Word_mutex mutex;
    std::atomic<bool> taken{false};
    mutex.lock();
    std::thread waiter([&] {
        std::lock_guard guard(mutex);
        taken.store(true);
    });
    /* Gives the waiter time to block; its result does not depend on it. */
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(taken.load());
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(taken.load());
    /* Free again afterwards. */
    mutex.lock();
    mutex.unlock();
}

} // namespace
