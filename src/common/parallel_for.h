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

#include "common/core_budget.h"
#include "common/worker_pool.h"

namespace common {

// Calls job(i, slot) for every i in [0, count) on the calling thread (slot 0)
// and on up to pool.threads() - 1 of the pool's workers (each in its own
// slot, below pool.threads()); with cores, a worker first takes a core of
// that budget. Null when every job succeeded, otherwise the exception of the
// lowest i that threw.
template <class Job>
std::exception_ptr parallel_for(WorkerPool& pool, std::size_t count, const Job& job, CoreBudget* cores = nullptr) {
    const std::size_t threads = std::min(pool.threads(), count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                job(i, std::size_t{0});
            } catch (...) {
                return std::current_exception();
            }
        }
        return nullptr;
    }
    JobBatch batch(
        count, [](const void* j, std::size_t i, std::size_t slot) { (*static_cast<const Job*>(j))(i, slot); }, &job,
        cores);
    pool.run(batch, threads - 1);
    return batch.first_failure();
}

}  // namespace common
