// The cores a run shares out among its threads at work: the files it handles side by side and their passes.
//
// A run that works on several files at a time owns one CoreBudget and hands
// it to every thread that works: such a thread holds one core while it works
// (CoreLease), and the pool's workers, lent to a pass that runs under the
// budget, each wait for a free core before they take any of its jobs
// (worker_pool.h). So the threads at work never outnumber the cores, and a
// worker joins a pass as soon as another thread lets its core go, however
// long the pass has been running. A pass run without a budget runs on as many
// threads as the pool lends it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace common {

class CoreBudget {
   public:
    explicit CoreBudget(std::size_t cores = std::max(1u, std::thread::hardware_concurrency())) : free_(cores) {}
    CoreBudget(const CoreBudget&) = delete;
    CoreBudget& operator=(const CoreBudget&) = delete;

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
    // Wakes the waiting workers, to look at their give_up() again.
    void wake() {
        const std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_;
};

// Holds one core of budget for the calling thread while it lives; nothing
// without a budget.
class CoreLease {
   public:
    explicit CoreLease(CoreBudget* budget)
        : budget_(budget && budget->acquire([] { return false; }) ? budget : nullptr) {}
    ~CoreLease() {
        if (budget_) budget_->release();
    }
    CoreLease(const CoreLease&) = delete;
    CoreLease& operator=(const CoreLease&) = delete;

   private:
    CoreBudget* budget_;
};

}  // namespace common
