#include "CorvaneAgent/AppState.h"

namespace corvane {

void MainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake();
}

void MainQueue::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void MainQueue::setWakeUp(std::function<void()> wakeUp) { wakeUp_ = std::move(wakeUp); }

void MainQueue::wake() {
  ready_.notify_one();
  if (wakeUp_) wakeUp_();
}

bool MainQueue::runPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    batch.swap(work_);
  }
  for (auto& work : batch) work();
  std::lock_guard lock(mutex_);
  return !stopping_;
}

void MainQueue::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
}

}  // namespace corvane
