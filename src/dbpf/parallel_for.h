// Runs independent jobs on all cores and reports the first failure in job order.
//
// Jobs are handed out in order from a shared counter. A job that throws has
// its exception kept; jobs after the lowest failing one are skipped once that
// failure is known, and every job before it still runs, so the exception
// returned is the one a plain loop over the jobs would have met first.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace dbpf {

// The number of worker threads for count jobs: one per core, at most count.
inline std::size_t worker_count(std::size_t count) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores, count);
}

// Calls job(i) for every i in [0, count); null when every job succeeded,
// otherwise the exception of the lowest i that threw.
template <class Job>
std::exception_ptr parallel_for(std::size_t count, const Job& job) {
    const std::size_t threads = worker_count(count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                job(i);
            } catch (...) {
                return std::current_exception();
            }
        }
        return nullptr;
    }

    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{count};
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count || i > first_failure.load(std::memory_order_relaxed)) return;
            try {
                job(i);
            } catch (...) {
                failures[i] = std::current_exception();
                std::size_t seen = first_failure.load(std::memory_order_relaxed);
                while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                }
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than cores: the ones started and this one share the work.
        }
        work();
    }
    const std::size_t failed = first_failure.load();
    return failed < count ? failures[failed] : nullptr;
}

}  // namespace dbpf
