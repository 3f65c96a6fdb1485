// The hosting providers whose instance metadata services add_cloud_metadata asks, and how one
// provider's metadata is fetched and mapped into the `cloud` object.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::processors::add_cloud_metadata {

// One GET of a provider's metadata: a JSON document, or a plain text stored under `target`.
struct Request {
  std::string path;
  std::string target;  // empty for a JSON document
};

struct Provider {
  std::vector<std::string> names;  // configuration names
  std::string display;             // "aws-ec2", ...
  std::string value;               // cloud.provider; empty: the name it was selected under
  bool local = false;              // asked when no provider is configured
  std::string default_host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Request> requests;
  // From what the requests gave (a JSON document's members, texts under their targets) to the
  // cloud object; keys absent from the answer are left out.
  std::function<common::MapStr(const common::MapStr& raw)> map;
};

// Every provider, in a fixed order.
const std::vector<Provider>& Providers();

// A provider chosen by the settings, with the value it writes as cloud.provider.
struct Selected {
  const Provider* provider;
  std::string value;
};
// The providers of the configured names, each once, or the local ones for none. An unknown name
// fails with "unknown provider '<name>'".
platform::Result<std::vector<Selected>> SelectProviders(const std::vector<std::string>& names);

// The outcome of one fetcher.
struct FetchResult {
  std::string provider;
  platform::Status error;
  common::MapStr metadata;  // the cloud object, with `provider`
  // "{<provider> <error or <nil>> <metadata>}" for the debug log.
  std::string String() const;
};

// Fetches one provider's metadata from `host` (the provider's default when empty): its requests
// one after another on new connections, each connection within `timeout`, all before `deadline`;
// `cancel` ends a request early. The first failure ends the fetch.
FetchResult Fetch(const Selected& selected, const std::string& host,
                  std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>& cancel);

// Trailing "/" removed, then everything up to the last "/": "projects/1/zones/us-east1-b"
// becomes "us-east1-b"; "" becomes "." and "///" becomes "/".
std::string LastPathComponent(std::string_view path);

}  // namespace torva::processors::add_cloud_metadata
