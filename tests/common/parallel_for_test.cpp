// parallel_for: the first failure in job order, cores shared with other threads at work, workers and their slots kept
// between passes.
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

#include "common/core_budget.h"

namespace {

using common::CoreBudget;
using common::CoreLease;
using common::parallel_for;
using common::WorkerPool;

// Runs count jobs that each take a moment under the budget and returns the most that ran at once.
std::size_t most_at_once(CoreBudget& cores, std::size_t count) {
    WorkerPool pool;
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    const std::exception_ptr failure = parallel_for(
        pool, count,
        [&](std::size_t, std::size_t) {
            const std::size_t now = running.fetch_add(1) + 1;
            std::size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            running.fetch_sub(1);
        },
        &cores);
    EXPECT_EQ(failure, nullptr);
    return most.load();
}

TEST(ParallelFor, reports_the_first_failing_job_in_order) {
    // Every job before the first failure runs, whatever the pool's size.
    for (std::size_t threads : {1u, 2u, 3u, 8u}) {
        WorkerPool pool(threads);
        std::vector<std::atomic<bool>> ran(200);
        const std::exception_ptr failure = parallel_for(pool, ran.size(), [&](std::size_t i, std::size_t) {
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
                               [&](std::size_t, std::size_t) {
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

// Every job runs in a slot below the pool's thread count, the caller's in 0,
// never two at once in one slot, and each worker in the same slot in every
// pass, also when several callers share the pool: what the compressor kept
// per slot relies on.
TEST(ParallelFor, each_slot_runs_one_job_at_a_time_on_one_thread) {
    WorkerPool pool(3);
    std::vector<std::atomic<int>> busy(pool.threads());
    std::mutex mutex;
    std::vector<std::set<std::thread::id>> threads_of(pool.threads());
    std::atomic<int> wrong{0};
    std::vector<common::JoiningThread> callers;
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            const std::thread::id caller = std::this_thread::get_id();
            for (int pass = 0; pass < 20; ++pass) {
                EXPECT_EQ(parallel_for(pool, 30,
                                       [&](std::size_t, std::size_t slot) {
                                           if (slot >= busy.size()) {
                                               ++wrong;
                                               return;
                                           }
                                           const bool on_caller = std::this_thread::get_id() == caller;
                                           if (on_caller != (slot == 0)) ++wrong;
                                           // Slot 0 is each caller's own; a worker's slot is its alone.
                                           if (slot != 0 && busy[slot].fetch_add(1) != 0) ++wrong;
                                           std::this_thread::sleep_for(std::chrono::microseconds(200));
                                           if (slot != 0) busy[slot].fetch_sub(1);
                                           const std::lock_guard lock(mutex);
                                           if (slot != 0) threads_of[slot].insert(std::this_thread::get_id());
                                       }),
                          nullptr);
            }
        });
    }
    callers.clear();
    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t slot = 1; slot < threads_of.size(); ++slot) EXPECT_LE(threads_of[slot].size(), 1u) << slot;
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
                const std::exception_ptr failure = parallel_for(pool, 50, [&](std::size_t i, std::size_t) {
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
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    CoreBudget budget(cores);
    std::vector<std::unique_ptr<CoreLease>> leases;
    for (unsigned i = 0; i < cores; ++i) leases.push_back(std::make_unique<CoreLease>(&budget));
    EXPECT_EQ(most_at_once(budget, 40), 1u);
}

// A caller holding a core as the driver's file workers do, and another thread
// holding one: the jobs never run on more threads than the cores left.
TEST(ParallelFor, shared_cores_bound_the_threads_at_work) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (cores < 2) GTEST_SKIP() << "one core: nothing to share";
    CoreBudget budget(cores);
    const CoreLease other(&budget);  // as if another file were being handled
    const CoreLease mine(&budget);
    EXPECT_LE(most_at_once(budget, 200), std::size_t{cores} - 1);
}

}  // namespace
