/*
 * Sends batches through one reusable libcurl handle, with callbacks that pull the body from a
 * GzipJsonBody while the request runs. Create checks the url, builds the header list and opens the
 * handle; Send points the body at the batch, performs the request and turns the outcome into a
 * Status. The handle holds raw pointers into Impl, so Impl stays at one heap address for as long
 * as the handle lives. Abort shares just an atomic flag with a running Send.
 */
#include "vornhttp/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace vornhttp::http {

namespace {

constexpr long kMaxConnectTimeoutMs = 30'000;

// Several transports may be created at the same time, so the process-wide libcurl set-up is
// guarded to run once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether libcurl can make a request of `url`; the parser's complaint otherwise.
platform::Status CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  platform::Status st;
  if (rc != CURLUE_OK) {
    st = platform::Status::Invalid(std::string("parse url: ") + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string s(scheme);
      if (s != "http" && s != "https") {
        st = platform::Status::Invalid("unsupported protocol scheme \"" + s + "\"");
      }
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return st;
}

// Reports the full size as consumed: a smaller number would make libcurl fail the transfer, and
// without a callback it would write the answer to stdout.
size_t DiscardResponse(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

struct Transport::Impl {
  Settings settings;
  ErrorLog log_error;
  platform::Status url_status;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  GzipJsonBody body;
  platform::Status body_error;
  std::atomic<bool> aborted{false};

  ~Impl() {
    // The handle goes first because it still refers to the header list, which libcurl does not
    // copy.
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }

  void Log(const std::string& message) const {
    if (log_error) log_error(message);
  }

  static size_t ReadBody(char* buf, size_t size, size_t nitems, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto n = impl->body.Read(buf, size * nitems);
    if (!n.ok()) {
      // libcurl learns only that the read was aborted, so the encoder's own status is kept here
      // for Send to return.
      impl->body_error = n.status();
      impl->Log("Failed to gzip compress data: " + n.status().message());
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  // Ends a running transfer once Abort was called.
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self)->aborted.load(std::memory_order_relaxed) ? 1 : 0;
  }

  platform::Status BuildHeaders() {
    const std::string lines[] = {
        "Compress: gzip",
        "App_id: " + settings.app_id,
        // "Name;" is how libcurl sends a header with an empty value.
        settings.token.empty() ? std::string("Token;") : "Token: " + settings.token,
        "Content-Type:",  // remove the form type libcurl adds to POSTs
        "Expect:",        // send the body at once instead of waiting for "100 Continue"
        "Transfer-Encoding: chunked",
    };
    for (const std::string& line : lines) {
      // The result goes into a separate variable because a failed append returns null; headers
      // then still holds the old list for the destructor to free.
      curl_slist* next = curl_slist_append(headers, line.c_str());
      if (next == nullptr) return platform::Status::Error("out of memory building headers");
      headers = next;
    }
    return platform::Status::OK();
  }

  // Creates and configures the handle; it keeps its connection between requests.
  platform::Status OpenHandle() {
    curl = curl_easy_init();
    if (curl == nullptr) return platform::Status::Error("cannot create an HTTP handle");
    long timeout_ms = static_cast<long>(settings.timeout.count());
    curl_easy_setopt(curl, CURLOPT_URL, settings.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Impl::ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardResponse);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Connecting gets at most 30 seconds of the total: a timeout of 90000 ms gives 30000, one of
    // 300 ms gives 300.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, kMaxConnectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Skarvel");
    // libcurl calls the progress function, and so notices an abort, only when progress reporting
    // is not switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    return platform::Status::OK();
  }

  platform::Status Send(size_t count, const EncodeFn& encode) {
    // The url is checked before the abort flag, so an unusable url gives the same error even after
    // Abort.
    if (!url_status.ok()) {
      Log("Failed to get req from pool: " + url_status.message());
      return platform::Status::Error("get request from pool failed");
    }
    if (aborted.load(std::memory_order_relaxed)) return platform::Status::Cancelled("aborted");
    // The handle is null after CloseIdleConnections; the header list is still there and is used
    // again.
    if (curl == nullptr) SKARVEL_RETURN_IF_ERROR(OpenHandle());
    body.Reset(count, encode);
    body_error = platform::Status::OK();
    error_text[0] = '\0';
    CURLcode rc = curl_easy_perform(curl);
    body.Release();
    // This comes before the check of rc, since an encoder failure also makes libcurl report an
    // aborted transfer, which would hide the real cause.
    if (!body_error.ok()) return body_error;
    if (rc != CURLE_OK) {
      std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
      Log("Failed to send the request: " + text);
      return platform::Status::Error(text);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      return platform::Status::Error("response status code: " + std::to_string(status));
    }
    return platform::Status::OK();
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

platform::Result<std::unique_ptr<Transport>> Transport::Create(const Settings& settings,
                                                               ErrorLog log_error) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->log_error = std::move(log_error);
  impl->url_status = CheckUrl(settings.url);
  SKARVEL_RETURN_IF_ERROR(impl->BuildHeaders());
  SKARVEL_RETURN_IF_ERROR(impl->OpenHandle());
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

platform::Status Transport::Send(size_t count, const EncodeFn& encode) {
  return impl_->Send(count, encode);
}

platform::Status Transport::Send(std::span<const std::string_view> values) {
  // The lambda holds a view of the caller's values, which is enough because Send finishes with it
  // before returning. An empty view appends nothing, and the body writes null for it.
  EncodeFn encode = [values](size_t i, std::string& out) {
    out.append(values[i]);
    return platform::Status::OK();
  };
  return impl_->Send(values.size(), encode);
}

// Nothing clears the flag again. Relaxed order suffices because no other data is handed over with
// it.
void Transport::Abort() { impl_->aborted.store(true, std::memory_order_relaxed); }

void Transport::CloseIdleConnections() {
  if (impl_->curl != nullptr) {
    curl_easy_cleanup(impl_->curl);
    impl_->curl = nullptr;
  }
}

}  // namespace vornhttp::http
