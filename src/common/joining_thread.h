// A thread that is joined when it goes out of scope.
#pragma once

#include <thread>
#include <utility>

namespace common {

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

}  // namespace common
