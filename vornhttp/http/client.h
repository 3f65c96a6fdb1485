// Client: one of the HTTP output's network clients. It sends every batch as one POST of the
// events' `json` values and decides the batch's fate from the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/observer.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"
#include "vornhttp/http/send_pacer.h"
#include "vornhttp/http/settings.h"
#include "vornhttp/http/transport.h"

namespace vornhttp::http {

class Client final : public torva::outputs::NetworkClient {
 public:
  // `settings` must have passed Verify; `observer` must not be null. The clients of one output
  // share `pacer` (see Publish); null gives the client one of its own.
  static platform::Result<std::unique_ptr<Client>> Create(
      const Settings& settings, const torva::Info& info,
      std::shared_ptr<torva::outputs::Observer> observer,
      std::shared_ptr<SendPacer> pacer = nullptr);
  // The pacer for the clients of one output: kBackoffInit doubling up to kBackoffMax.
  static std::shared_ptr<SendPacer> NewPacer();

  // Nothing to do: the transport connects on demand.
  platform::Status Connect() override;
  // Ends a running send and a running pause at once; later sends fail. Safe while Publish runs.
  platform::Status Close() override;
  // Sends the batch's `json` values (null for events without one) as one request:
  //   empty batch            ACK without a request
  //   unencodable value      Drop; the encoding error is returned
  //   answer 200             ACK
  //   anything else          pause retry_interval, then RetryEvents with every event; no error
  // With retry_interval 0 a failed batch is handed back at once, and the output's clients pace
  // their sends through the shared SendPacer: after a failure one client at a time tries the
  // collector, the first time at once, then after waits from kBackoffInit doubling up to
  // kBackoffMax; the others wait for its outcome. So an unreachable collector costs next to
  // nothing and is found again within kBackoffMax of its return. A client closed while it waits
  // hands its batch back unattempted (Cancelled).
  platform::Status Publish(torva::outputs::Batch* batch) override;
  std::string String() const override { return "http"; }

  static constexpr std::chrono::milliseconds kBackoffInit{100};
  static constexpr std::chrono::milliseconds kBackoffMax{2000};

 private:
  Client(const Settings& settings, const torva::Info& info,
         std::shared_ptr<torva::outputs::Observer> observer, std::shared_ptr<SendPacer> pacer);
  // Encodes every event's value into buffer_; the values' views go to views_.
  platform::Status Encode(std::span<torva::publisher::Event> events);
  // Waits retry_interval or until Close.
  void Pause();

  const Settings settings_;
  const torva::Info info_;
  const std::shared_ptr<torva::outputs::Observer> observer_;
  torva::logp::Logger log_{"http"};
  std::unique_ptr<Transport> transport_;

  // Reused from batch to batch.
  std::string buffer_;
  std::vector<size_t> ends_;
  std::vector<std::string_view> views_;

  const std::shared_ptr<SendPacer> pacer_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};  // set under mu_
};

}  // namespace vornhttp::http
