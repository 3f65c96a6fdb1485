// Transport: sends batches to the collector as gzip-compressed JSON arrays over HTTP.
//
// One Transport belongs to one output worker and sends one batch at a time. It keeps one libcurl
// handle, so the connection to the collector is reused from request to request. Each request is a
// POST to the configured url with the headers "Compress: gzip", "App_id: <app_id>" and
// "Token: <token>" (present, empty, when no token is configured) and no Content-Type; the body is
// compressed while it is sent (chunked transfer coding), so a batch's compressed body is never held
// whole. Proxies come from the environment (http_proxy, https_proxy, no_proxy); https peers are
// verified against the system's trust store; only http and https urls are followed, and redirects
// are not. The token never appears in a log line or an error.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "vornhttp/http/gzip_json_body.h"
#include "vornhttp/http/settings.h"

namespace vornhttp::http {

// Receives the lines the transport logs at error level.
using ErrorLog = std::function<void(std::string_view message)>;

class Transport {
 public:
  // `settings` must have passed Verify. A url that cannot be turned into a request does not fail
  // here: every Send then fails with "get request from pool failed".
  static platform::Result<std::unique_ptr<Transport>> Create(const Settings& settings,
                                                             ErrorLog log_error = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one batch of `count` values, encoded in order by `encode` while the body streams out.
  // Success only when the collector answers 200. Failures:
  //   code kInvalid      the encoder failed; the request was cut off before its body ended, so the
  //                      collector cannot accept it (the batch cannot be encoded: drop it)
  //   "response status code: N"   any answer but 200 (201 and 204 included)
  //   other texts        transport errors: unreachable collector, connection closed, timeout
  platform::Status Send(size_t count, const EncodeFn& encode);

  // Sends already-encoded JSON values; an empty view is sent as null.
  platform::Status Send(std::span<const std::string_view> values);

  // Closes the idle connection, if any; the next Send connects anew. Not while Send runs.
  void CloseIdleConnections();

  // Safe from any thread: a running Send ends soon with an error, and every later one fails at
  // once with "aborted" (code kCancelled).
  void Abort();

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornhttp::http
