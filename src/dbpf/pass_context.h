// What a pass over a package's resources runs with: the worker pool, the run's core budget, one compressor per slot.
//
// A run owns one PassWorkers: the pool, the core budget its threads share
// (none when it handles one file at a time) and a compressor for each of the
// pool's workers. Each thread that runs passes owns a PassContext over it,
// with a compressor of its own for the jobs it runs itself (slot 0). A
// worker runs one job at a time, whatever caller's pass it serves, so every
// compressor is used by one thread at a time and keeps its tables from input
// to input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "common/core_budget.h"
#include "common/parallel_for.h"
#include "common/worker_pool.h"

namespace dbpf {

// How a pass makes a new stream for a resource: the compressor's
// try_compress, or in a test a faulty stand-in.
using CompressFunction = codec::Result<std::vector<std::uint8_t>> (*)(codec::Compressor&,
                                                                      std::span<const std::uint8_t>);

inline codec::Result<std::vector<std::uint8_t>> compressor_try_compress(codec::Compressor& compressor,
                                                                        std::span<const std::uint8_t> input) {
    return compressor.try_compress(input);
}

// What every pass of a run shares.
class PassWorkers {
   public:
    // cores: the budget the run's threads share; null when passes may use every worker the pool lends.
    explicit PassWorkers(common::WorkerPool& pool, common::CoreBudget* cores = nullptr)
        : pool_(pool), cores_(cores), compressors_(pool.threads() - 1) {}
    PassWorkers(const PassWorkers&) = delete;
    PassWorkers& operator=(const PassWorkers&) = delete;

    common::WorkerPool& pool() const { return pool_; }
    common::CoreBudget* cores() const { return cores_; }
    // The compressor of a worker's slot (1 to pool().threads() - 1).
    codec::Compressor& compressor(std::size_t slot) { return compressors_[slot - 1]; }

   private:
    common::WorkerPool& pool_;
    common::CoreBudget* cores_;
    std::vector<codec::Compressor> compressors_;
};

// One thread's passes.
class PassContext {
   public:
    explicit PassContext(PassWorkers& workers, CompressFunction compress = compressor_try_compress)
        : workers_(workers), compress_(compress) {}
    PassContext(const PassContext&) = delete;
    PassContext& operator=(const PassContext&) = delete;

    // Calls job(i, slot) for every i in [0, count) on this thread and the
    // pool's workers, under the run's core budget; the first failure in job
    // order, as common::parallel_for.
    template <class Job>
    std::exception_ptr for_each(std::size_t count, const Job& job) const {
        return common::parallel_for(workers_.pool(), count, job, workers_.cores());
    }

    // A stream for input, made with the compressor of the slot the job runs
    // in, as codec::Compressor::try_compress makes it.
    codec::Result<std::vector<std::uint8_t>> try_compress(std::size_t slot, std::span<const std::uint8_t> input) {
        return compress_(slot == 0 ? own_ : workers_.compressor(slot), input);
    }

    // Told by the passes, from whichever thread finished it, the stored size
    // (before the pass) of each resource done: how far a pass has come.
    void on_progress(std::function<void(std::uint64_t)> observer) { progress_ = std::move(observer); }
    void resource_done(std::uint64_t stored_size) const {
        if (progress_) progress_(stored_size);
    }

   private:
    PassWorkers& workers_;
    CompressFunction compress_;
    codec::Compressor own_;
    std::function<void(std::uint64_t)> progress_;
};

}  // namespace dbpf
