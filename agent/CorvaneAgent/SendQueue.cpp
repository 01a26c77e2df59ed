#include "CorvaneAgent/SendQueue.h"

#include <algorithm>

namespace corvane {

namespace {
std::size_t sizeOf(const OutgoingMessage& message) { return message.data ? message.data->size() : 0; }
}  // namespace

SendQueue::Push SendQueue::push(OutgoingMessage message) {
  const std::size_t size = sizeOf(message);
  Push result = Push::queued;
  if (message.binary) {
    if (waitingFrames_ >= limits_.maxWaitingFrames) {
      auto first = queue_.begin() + (writing_ ? 1 : 0);
      auto stale = std::find_if(first, queue_.end(), [](const OutgoingMessage& m) { return m.binary; });
      if (stale == queue_.end()) return Push::droppedFrame;
      bytes_ -= sizeOf(*stale);
      queue_.erase(stale);
      --waitingFrames_;
      result = Push::replacedFrame;
    }
    ++waitingFrames_;
  } else {
    if (waitingText_ >= limits_.maxWaitingText || size > limits_.maxWaitingTextBytes - waitingTextBytes_) {
      return Push::overflow;
    }
    ++waitingText_;
    waitingTextBytes_ += size;
  }
  bytes_ += size;
  queue_.push_back(std::move(message));
  return result;
}

const OutgoingMessage* SendQueue::startWrite() {
  if (writing_ || queue_.empty()) return nullptr;
  writing_ = true;
  const OutgoingMessage& next = queue_.front();
  if (next.binary) {
    --waitingFrames_;
  } else {
    --waitingText_;
    waitingTextBytes_ -= sizeOf(next);
  }
  return &next;
}

void SendQueue::finishWrite() {
  if (!writing_) return;
  bytes_ -= sizeOf(queue_.front());
  queue_.pop_front();
  writing_ = false;
}

void SendQueue::dropWaiting() {
  queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
  waitingFrames_ = 0;
  waitingText_ = 0;
  waitingTextBytes_ = 0;
  bytes_ = writing_ ? sizeOf(queue_.front()) : 0;
}

}  // namespace corvane
