// Runs independent jobs on the worker pool and reports the first failure in job order.
//
// Jobs are handed out in order from a shared counter. A job that throws has
// its exception kept; jobs after the lowest failing one are skipped once that
// failure is known, and every job before it still runs, so the exception
// returned is the one a plain loop over the jobs would have met first
// (worker_pool.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>

#include "common/worker_pool.h"

namespace common {

// Calls job(i) for every i in [0, count) on the calling thread and on up to
// pool.threads() - 1 of the pool's workers; null when every job succeeded,
// otherwise the exception of the lowest i that threw.
template <class Job>
std::exception_ptr parallel_for(WorkerPool& pool, std::size_t count, const Job& job) {
    const std::size_t threads = std::min(pool.threads(), count);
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
    JobBatch batch(
        count, [](const void* j, std::size_t i) { (*static_cast<const Job*>(j))(i); }, &job);
    pool.run(batch, threads - 1);
    return batch.first_failure();
}

// The same on the process's pool.
template <class Job>
std::exception_ptr parallel_for(std::size_t count, const Job& job) {
    return parallel_for(WorkerPool::shared(), count, job);
}

}  // namespace common
