// Background tasks that may run for the life of the process or end early.
// Every task is owned and joined: a finished one is joined when the next
// one starts, the rest when the set is destroyed (after a stop request).
//
// Thread-safety: Start may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace posnode {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { StopAll(); }

  // Requests stop on every task started so far, then joins them: all stop
  // at once, rather than each waiting for the ones before it.
  void StopAll() {
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks.swap(tasks_);
    }
    for (Task& task : tasks) task.thread.request_stop();
    tasks.clear();  // each jthread joins
  }

  void Start(std::function<void(std::stop_token)> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(tasks_, [](const Task& task) { return task.done->load(); });  // joins them
    tasks_.push_back(Task{done, std::jthread([body = std::move(body), done](std::stop_token stop) {
                            body(stop);
                            done->store(true);
                          })});
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;  // guarded by mu_
};

}  // namespace posnode
