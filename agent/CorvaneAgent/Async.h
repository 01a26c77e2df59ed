#pragma once

// The concurrency vocabulary of the agent. Every stateful service owns a
// strand on the shared io_context; its operations are coroutines that the
// service itself runs on that strand, so callers simply co_await them. An
// operation that waits lets the service's other operations run meanwhile.

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Bytes = std::vector<std::uint8_t>;

// Runs `op` on `executor` and resumes the caller on its own executor.
// Coroutines handed here take their arguments by value: the frame outlives
// the caller's temporaries.
template <typename T>
Task<T> call(Executor executor, Task<T> op) {
  co_return co_await asio::co_spawn(std::move(executor), std::move(op), asio::use_awaitable);
}

// The serial executor of one object: operations run through `run` execute one
// at a time, in the order they were started, interleaving only where one of
// them waits.
class SerialExecutor {
 public:
  explicit SerialExecutor(const Executor& executor) : strand_(asio::make_strand(executor)) {}

  template <typename T>
  Task<T> run(Task<T> op) const {
    return call(strand_, std::move(op));
  }

  const Executor& executor() const { return strand_; }

 private:
  Executor strand_;
};

}  // namespace corvane
