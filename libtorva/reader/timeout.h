// TimeoutReader: gives up waiting for the reader below after a time, without losing its message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "libtorva/reader/reader.h"

namespace torva::reader {

class TimeoutReader final : public Reader {
 public:
  // Reads from `below` in a worker thread. `timeout_error` is returned when no message arrived
  // in time; an OK status means the error "timeout".
  TimeoutReader(Reader* below, platform::Status timeout_error, std::chrono::nanoseconds timeout);
  // Stops the worker and joins it. The worker may be inside below->Next(): the owner makes that
  // call return first (closing the file below does), otherwise this waits for it.
  ~TimeoutReader() override;

  // Waits up to the timeout for the next message from below. On time-out *msg is empty and the
  // timeout error is returned; the message still on its way is returned by a later call. A
  // message is returned with its error; after an error the worker ends and the next call starts
  // a new one.
  platform::Status Next(Message* msg) override;

 private:
  void Work(std::stop_token stop);

  Reader* below_;
  platform::Status timeout_error_;
  std::chrono::nanoseconds timeout_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  // The hand-off queue of capacity one.
  std::optional<std::pair<Message, platform::Status>> slot_;
  bool worker_done_ = true;  // no worker running, or the running one has handed over its error
  std::jthread worker_;
};

}  // namespace torva::reader
