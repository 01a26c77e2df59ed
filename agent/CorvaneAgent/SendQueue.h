#pragma once

// The messages waiting to be written to one WebSocket peer, with bounds that
// keep a slow peer from holding memory: image frames are perishable, so when
// too many wait the newest replaces the oldest; text must not be lost, so
// once too much of it waits the peer is given up (the caller closes it).
// A plain value, touched by its connection's strand only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>

namespace corvane {

struct OutgoingMessage {
  // Shared by every connection the same message goes to.
  std::shared_ptr<const std::string> data;
  bool binary = false;
  bool operator==(const OutgoingMessage&) const = default;
};

struct SendQueueLimits {
  // Image frames waiting besides the one being written.
  std::size_t maxWaitingFrames = 2;
  // Text messages waiting, and their bytes; one more overflows.
  std::size_t maxWaitingText = 4096;
  std::size_t maxWaitingTextBytes = std::numeric_limits<std::size_t>::max();
  bool operator==(const SendQueueLimits&) const = default;
};

class SendQueue {
 public:
  enum class Push {
    queued,         // waiting now
    replacedFrame,  // queued; an older waiting frame was dropped for it
    droppedFrame,   // a frame that could not be queued (only the one being written is older)
    overflow,       // text beyond the limits: nothing queued, the peer should be closed
  };

  explicit SendQueue(SendQueueLimits limits = {}) : limits_(limits) {}

  Push push(OutgoingMessage message);

  // The next message to write, or null when none waits or one is being
  // written. It stays at the front, counted as being written, until
  // finishWrite.
  const OutgoingMessage* startWrite();
  void finishWrite();
  bool writing() const { return writing_; }

  // Forgets every message not being written.
  void dropWaiting();

  std::size_t waitingFrames() const { return waitingFrames_; }
  std::size_t waitingText() const { return waitingText_; }
  // Bytes held, including the message being written.
  std::size_t bytes() const { return bytes_; }

 private:
  SendQueueLimits limits_;
  std::deque<OutgoingMessage> queue_;
  bool writing_ = false;
  std::size_t waitingFrames_ = 0;
  std::size_t waitingText_ = 0;
  std::size_t waitingTextBytes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace corvane
