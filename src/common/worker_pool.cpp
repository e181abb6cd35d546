// The worker pool: batches published to workers that wait between passes.
#include "common/worker_pool.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

namespace common {

JobBatch::JobBatch(std::size_t count, Run run, const void* job, CoreBudget* cores)
    : count_(count), run_(run), job_(job), failures_(count), first_failure_(count), cores_(cores) {}

void JobBatch::work(std::size_t slot) {
    for (;;) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_ || i > first_failure_.load(std::memory_order_relaxed)) return;
        try {
            run_(job_, i, slot);
        } catch (...) {
            failures_[i] = std::current_exception();
            std::size_t seen = first_failure_.load(std::memory_order_relaxed);
            while (i < seen && !first_failure_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
        }
    }
}

bool JobBatch::jobs_left() const {
    const std::size_t next = next_.load(std::memory_order_relaxed);
    return next < count_ && next <= first_failure_.load(std::memory_order_relaxed);
}

std::exception_ptr JobBatch::first_failure() const {
    const std::size_t failed = first_failure_.load();
    return failed < count_ ? failures_[failed] : nullptr;
}

std::size_t WorkerPool::default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkerPool& WorkerPool::shared() {
    // Made once and never destroyed: its idle workers end with the process.
    // Joining them from a destructor that runs at exit can hang on Windows,
    // where the process has ended its other threads by then.
    static WorkerPool* const pool = std::make_unique<WorkerPool>().release();
    return *pool;
}

WorkerPool::WorkerPool(std::size_t threads) {
    const std::size_t wanted = threads > 1 ? threads - 1 : 0;
    open_.reserve(wanted + 1);
    threads_.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        try {
            threads_.emplace_back([this, slot = t + 1] { serve(slot); });
        } catch (const std::system_error&) {
            // Fewer workers than asked for: the ones started share the work.
            break;
        }
    }
    workers_ = threads_.size();
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    batch_ready_.notify_all();
    threads_.clear();
}

JobBatch* WorkerPool::open_batch() const {
    for (JobBatch* batch : open_) {
        if (batch->helpers_ < batch->helpers_allowed_ && batch->jobs_left()) return batch;
    }
    return nullptr;
}

void WorkerPool::serve(std::size_t slot) {
    for (;;) {
        JobBatch* batch = nullptr;
        {
            std::unique_lock lock(mutex_);
            batch_ready_.wait(lock, [&] { return stopping_ || (batch = open_batch()) != nullptr; });
            if (stopping_) break;
            ++batch->helpers_;
        }
        if (batch->cores_ == nullptr) {
            batch->work(slot);
        } else if (batch->cores_->acquire([batch] { return !batch->jobs_left(); })) {
            batch->work(slot);
            batch->cores_->release();
        }
        {
            const std::lock_guard lock(mutex_);
            --batch->helpers_;
        }
        helper_left_.notify_all();
    }
}

void WorkerPool::run(JobBatch& batch, std::size_t helpers) {
    batch.helpers_allowed_ = std::min(helpers, workers_);
    bool published = false;
    if (batch.helpers_allowed_ > 0) {
        const std::lock_guard lock(mutex_);
        try {
            open_.push_back(&batch);
            published = true;
        } catch (const std::bad_alloc&) {
            // Not published: the caller does every job.
        }
    }
    if (published) batch_ready_.notify_all();
    batch.work(0);
    if (!published) return;
    {
        const std::lock_guard lock(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), &batch));
    }
    // Workers still waiting for a core find nothing left to do.
    if (batch.cores_ != nullptr) batch.cores_->wake();
    std::unique_lock lock(mutex_);
    helper_left_.wait(lock, [&] { return batch.helpers_ == 0; });
}

}  // namespace common
