// parallel_for: the first failure in job order, cores shared with other threads at work, workers kept between passes.
#include "common/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/core_share.h"

namespace {

using common::CoreLease;
using common::CoreShare;
using common::parallel_for;
using common::WorkerPool;
using common::WorkerStorage;

// Sharing on for the test's duration.
struct SharingOn {
    SharingOn() { CoreShare::instance().enable(true); }
    ~SharingOn() { CoreShare::instance().enable(false); }
};

// Runs count jobs that each take a moment and returns the most that ran at once.
std::size_t most_at_once(std::size_t count) {
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    const std::exception_ptr failure = parallel_for(count, [&](std::size_t) {
        const std::size_t now = running.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        running.fetch_sub(1);
    });
    EXPECT_EQ(failure, nullptr);
    return most.load();
}

TEST(ParallelFor, reports_the_first_failing_job_in_order) {
    // Every job before the first failure runs, whatever the pool's size.
    for (std::size_t threads : {1u, 2u, 3u, 8u}) {
        WorkerPool pool(threads);
        std::vector<std::atomic<bool>> ran(200);
        const std::exception_ptr failure = parallel_for(pool, ran.size(), [&](std::size_t i) {
            ran[i] = true;
            if (i == 37 || i == 150) throw std::runtime_error(std::to_string(i));
        });
        ASSERT_NE(failure, nullptr) << threads;
        try {
            std::rethrow_exception(failure);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "37") << threads;
        }
        for (std::size_t i = 0; i <= 37; ++i) EXPECT_TRUE(ran[i]) << threads << " threads, job " << i;
    }
}

// A pass runs on the caller and the pool's workers, and the next pass on the
// same workers: no thread is started for a pass.
TEST(ParallelFor, passes_run_on_the_same_workers) {
    WorkerPool pool(3);
    ASSERT_EQ(pool.threads(), 3u);
    std::mutex mutex;
    const auto threads_of_a_pass = [&] {
        std::set<std::thread::id> seen;
        EXPECT_EQ(parallel_for(pool, 60,
                               [&](std::size_t) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   const std::lock_guard lock(mutex);
                                   seen.insert(std::this_thread::get_id());
                               }),
                  nullptr);
        seen.erase(std::this_thread::get_id());
        return seen;
    };
    std::set<std::thread::id> workers;
    for (int pass = 0; pass < 20; ++pass) {
        const std::set<std::thread::id> seen = threads_of_a_pass();
        EXPECT_LE(seen.size(), 2u);
        workers.insert(seen.begin(), seen.end());
    }
    EXPECT_LE(workers.size(), 2u);
}

// Each worker keeps its storage from pass to pass; other threads have none.
TEST(ParallelFor, workers_keep_their_storage_between_passes) {
    EXPECT_EQ(WorkerStorage::of_this_thread(), nullptr);
    WorkerPool pool(2);
    std::mutex mutex;
    std::set<int*> made;
    std::atomic<int> uses{0};
    for (int pass = 0; pass < 10; ++pass) {
        EXPECT_EQ(parallel_for(pool, 20,
                               [&](std::size_t) {
                                   WorkerStorage* storage = WorkerStorage::of_this_thread();
                                   if (storage == nullptr) return;  // the caller
                                   int& count = storage->get<int>();
                                   ++count;
                                   ++uses;
                                   const std::lock_guard lock(mutex);
                                   made.insert(&count);
                               }),
                  nullptr);
    }
    EXPECT_LE(made.size(), 1u);
    if (!made.empty()) {
        EXPECT_EQ(**made.begin(), uses.load());
    }
}

// Several callers at once share the workers; each gets its own results.
TEST(ParallelFor, callers_at_once_each_get_their_own_failure) {
    WorkerPool pool(3);
    std::vector<common::JoiningThread> callers;
    std::atomic<int> right{0};
    for (std::size_t c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (int pass = 0; pass < 20; ++pass) {
                const std::size_t failing = 10 + c;
                const std::exception_ptr failure = parallel_for(pool, 50, [&](std::size_t i) {
                    if (i == failing || i == 40) throw std::runtime_error(std::to_string(i));
                });
                try {
                    if (failure) std::rethrow_exception(failure);
                } catch (const std::runtime_error& e) {
                    if (std::to_string(failing) == e.what()) ++right;
                }
            }
        });
    }
    callers.clear();
    EXPECT_EQ(right.load(), 80);
}

// With every core held by other threads at work, the caller does every job
// itself: its helpers give up instead of waiting for ever or crowding in.
TEST(ParallelFor, shared_cores_all_taken_leave_the_work_to_the_caller) {
    const SharingOn sharing;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<CoreLease>> leases;
    for (unsigned i = 0; i < cores; ++i) leases.push_back(std::make_unique<CoreLease>());
    EXPECT_EQ(most_at_once(40), 1u);
}

// A caller holding a core as the driver's file workers do, and another thread
// holding one: the jobs never run on more threads than the cores left.
TEST(ParallelFor, shared_cores_bound_the_threads_at_work) {
    const SharingOn sharing;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (cores < 2) GTEST_SKIP() << "one core: nothing to share";
    const CoreLease other;  // as if another file were being handled
    const CoreLease mine;
    EXPECT_LE(most_at_once(200), std::size_t{cores} - 1);
}

}  // namespace
