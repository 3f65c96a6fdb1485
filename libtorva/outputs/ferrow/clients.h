// The pipeline-server output's network clients, one per connection:
//
// SyncClient sends a batch window by window and waits for each window's acknowledgements before
// the next; with `ttl` it reconnects between windows once the connection is that old.
// AsyncClient keeps up to `pipelining` windows in flight: Publish writes the batch's windows and
// returns, and the batch ends on the acknowledgement task once every window is answered, so the
// next batch is written while the server still works on the last.
//
// Both encode each event once per Publish, send it as the next window's data frames, count the
// events the server took as acknowledged (also when a window fails part-way) and hand the others
// back with RetryEvents. With slow start, a window grows after every full success and halves
// after every failure. Both are network clients for one output worker, wrapped by the back-off
// client; Close may come from another task and ends a running Publish at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/common/transport/dialer.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/ferrow/encoder.h"
#include "libtorva/outputs/ferrow/protocol.h"
#include "libtorva/outputs/ferrow/window.h"
#include "libtorva/outputs/observer.h"

namespace torva::outputs::ferrow {

struct ClientOptions {
  std::string address;  // host:port
  std::chrono::nanoseconds timeout{0};
  int compression_level = 3;
  std::chrono::nanoseconds ttl{0};  // SyncClient only
  int pipelining = 2;               // AsyncClient only
  bool slow_start = false;
  int bulk_max_size = 2048;
};

class SyncClient final : public NetworkClient {
 public:
  SyncClient(common::transport::Dialer dialer, ClientOptions options,
             std::shared_ptr<Observer> observer, std::unique_ptr<BatchEncoder> encoder);

  platform::Status Connect() override;
  platform::Status Close() override;
  platform::Status Publish(Batch* batch) override;
  // "tcp://<host:port>".
  std::string String() const override;

  // The current window size; 0 without slow start.
  int window_size() const { return window_ ? window_->size() : 0; }

 private:
  std::shared_ptr<Connection> Current();
  platform::Status Reconnect();

  const common::transport::Dialer dialer_;
  const ClientOptions options_;
  const std::shared_ptr<Observer> observer_;
  const std::unique_ptr<BatchEncoder> encoder_;
  logp::Logger log_{"ferrow"};
  std::optional<Window> window_;

  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point reconnect_at_;

  DataFrames frames_;
  std::vector<size_t> kept_;
};

class AsyncClient final : public NetworkClient {
 public:
  AsyncClient(common::transport::Dialer dialer, ClientOptions options,
              std::shared_ptr<Observer> observer, std::unique_ptr<BatchEncoder> encoder);
  ~AsyncClient() override;

  platform::Status Connect() override;
  platform::Status Close() override;
  // Returns once the batch's windows are written; the batch ends when they are answered.
  platform::Status Publish(Batch* batch) override;
  // "async(tcp://<host:port>)".
  std::string String() const override;

  int window_size() const { return window_ ? window_->size() : 0; }

 private:
  struct Ref;

  const common::transport::Dialer dialer_;
  const ClientOptions options_;
  const std::shared_ptr<Observer> observer_;
  const std::unique_ptr<BatchEncoder> encoder_;
  logp::Logger log_{"ferrow"};
  std::shared_ptr<Window> window_;

  std::mutex mu_;
  std::shared_ptr<AsyncConnection> conn_;

  DataFrames frames_;
};

}  // namespace torva::outputs::ferrow
