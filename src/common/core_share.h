// Cores shared by several threads that each run passes on the worker pool.
//
// While sharing is on (a caller that works on several files at a time turns
// it on), every thread that works holds one of hardware_concurrency() cores:
// such a caller holds one for each thread of its own while it works
// (CoreLease), and the pool's workers each wait for a free one before they
// take any job of a pass. So the threads at work never outnumber the cores,
// and a worker joins a pass as soon as another thread lets its core go,
// however long the pass has been running. Without sharing, a pass runs on as
// many threads as the pool lends it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace common {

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
    // Wakes the waiting workers, to look at their give_up() again.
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

}  // namespace common
