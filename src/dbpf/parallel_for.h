// Runs independent jobs on all cores and reports the first failure in job order.
//
// Jobs are handed out in order from a shared counter. A job that throws has
// its exception kept; jobs after the lowest failing one are skipped once that
// failure is known, and every job before it still runs, so the exception
// returned is the one a plain loop over the jobs would have met first.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dbpf {

// A thread that is joined when it goes out of scope.
class JoiningThread {
   public:
    template <typename Work>
    explicit JoiningThread(Work&& work) : thread_(std::forward<Work>(work)) {}
    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&&) = delete;
    ~JoiningThread() {
        if (thread_.joinable()) thread_.join();
    }

   private:
    std::thread thread_;
};

// The number of worker threads for count jobs: one per core, at most count.
inline std::size_t worker_count(std::size_t count) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores, count);
}

// Cores shared by several callers of parallel_for at once. While sharing is
// on (a caller that works on several files at a time turns it on), every
// thread that works holds one of hardware_concurrency() cores: such a caller
// holds one for each thread of its own while it works (CoreLease), and the
// helpers of parallel_for each wait for a free one before they take any job.
// So the threads at work never outnumber the cores, and a helper joins a
// pass as soon as another thread lets its core go, however long the pass has
// been running. Without sharing, parallel_for starts a helper per core as it
// always did.
class CoreShare {
   public:
    static CoreShare& instance() {
        static CoreShare share;
        return share;
    }
    void enable(bool on) {
        const std::lock_guard lock(mutex_);
        enabled_ = on;
        changed_.notify_all();
    }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // Takes a core, waiting for one; false, with none taken, once give_up()
    // says so (checked whenever a core is let go or others are woken).
    template <class GiveUp>
    bool acquire(const GiveUp& give_up) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return free_ > 0 || give_up(); });
        if (free_ == 0) return false;
        --free_;
        return true;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        ++free_;
        changed_.notify_all();
    }
    // Wakes the waiting helpers, to look at their give_up() again.
    void wake() {
        const std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

   private:
    CoreShare() : free_(std::max(1u, std::thread::hardware_concurrency())) {}
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_;
    std::atomic<bool> enabled_{false};
};

// Holds one core for the calling thread while it lives, when sharing is on.
class CoreLease {
   public:
    CoreLease() : held_(CoreShare::instance().enabled() && CoreShare::instance().acquire([] { return false; })) {}
    ~CoreLease() {
        if (held_) CoreShare::instance().release();
    }
    CoreLease(const CoreLease&) = delete;
    CoreLease& operator=(const CoreLease&) = delete;

   private:
    bool held_;
};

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
    CoreShare& share = CoreShare::instance();
    const bool shared = share.enabled();
    const auto jobs_left = [&] {
        return next.load(std::memory_order_relaxed) < count &&
               next.load(std::memory_order_relaxed) <= first_failure.load(std::memory_order_relaxed);
    };
    auto helper = [&] {
        if (!shared) return work();
        if (!share.acquire([&] { return !jobs_left(); })) return;
        work();
        share.release();
    };
    {
        std::vector<JoiningThread> pool;
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(helper);
        } catch (const std::system_error&) {
            // Fewer threads than cores: the ones started and this one share the work.
        }
        work();
        // Helpers still waiting for a core find nothing left to do.
        if (shared) share.wake();
    }
    const std::size_t failed = first_failure.load();
    return failed < count ? failures[failed] : nullptr;
}

}  // namespace dbpf
