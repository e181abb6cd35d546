// parallel_for: the first failure in job order, and cores shared with other threads at work.
#include "dbpf/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using dbpf::CoreLease;
using dbpf::CoreShare;
using dbpf::parallel_for;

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
    const std::exception_ptr failure = parallel_for(200, [](std::size_t i) {
        if (i == 37 || i == 150) throw std::runtime_error(std::to_string(i));
    });
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "37");
    }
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
