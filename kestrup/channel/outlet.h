// The outlet of one input: a pipeline client that counts every event it is given.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>

#include "kestrup/channel/outleter.h"

namespace kestrup::channel {

class Outlet : public Outleter {
 public:
  // `counter` may be null.
  Outlet(std::shared_ptr<EventCounter> counter, std::unique_ptr<torva::publisher::Client> client);

  // Closes the pipeline client on the first call and returns its error.
  platform::Status Close() override;
  std::stop_token Done() const override { return done_.get_token(); }
  // Counts the event, publishes it, and reports whether the outlet is still open.
  bool OnEvent(torva::Event event) override;

 private:
  std::shared_ptr<EventCounter> counter_;
  std::unique_ptr<torva::publisher::Client> client_;
  std::atomic<bool> open_{true};
  std::atomic<bool> closed_{false};
  std::stop_source done_;
};

}  // namespace kestrup::channel
