/*
 * Holds the table of cloud providers and fetches the metadata of one of them over HTTP.
 * SelectProviders turns configured names into pointers to table entries, each with the provider
 * name to report. Fetch then sends the entry's requests one after another through Get, collects
 * the answers in one raw map, and has the entry's map function build the cloud object from it.
 * Calls for different providers may run in parallel: they share just the constant table, libcurl's
 * one-time set-up and the cancel flag, which the progress callback polls.
 */
#include "libtorva/processors/add_cloud_metadata/providers.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "libtorva/common/json_decoder.h"

namespace torva::processors::add_cloud_metadata {
namespace {

// Copies `from` (a dotted key of the answer) to `to` in the cloud object when present; numbers
// are written as their decimal text.
void Copy(const common::MapStr& raw, std::string_view from, std::string_view to,
          common::MapStr* out) {
  // A key the answer lacks is skipped, so the object holds no empty placeholders.
  auto got = raw.GetValue(from);
  if (!got.ok()) return;
  const common::Value& v = **got;
  // Integers are tried before doubles so that long ids keep every digit: 3910564293633576924 is
  // more than a double can hold exactly. Values that aren't numbers are copied as they are.
  if (const int64_t* i = v.AsInt()) {
    (void)out->Put(to, common::Value(std::to_string(*i)));
  } else if (const uint64_t* u = v.AsUint()) {
    (void)out->Put(to, common::Value(std::to_string(*u)));
  } else if (const double* d = v.AsDouble()) {
    (void)out->Put(to, common::Value(fmt::format("{}", *d)));
  } else {
    (void)out->Put(to, v);
  }
}

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Builds the function that turns a raw answer into a cloud object with the listed keys and no
// others. The closure owns the pairs but not their characters, so the views must point to text
// that lives as long as the function, as the string literals in the table do.
std::function<common::MapStr(const common::MapStr&)> Mapping(Pairs pairs) {
  return [pairs = std::move(pairs)](const common::MapStr& raw) {
    common::MapStr out;
    for (const auto& [from, to] : pairs) Copy(raw, from, to, &out);
    return out;
  };
}

// Each entry lists, in order: accepted names, display name for messages, reported value (when
// empty, a name is used), whether it is asked by default, default host, headers, requests and the
// mapping. A request with an empty target returns a JSON object; one with a target returns plain
// text that is stored under that key. The order of the entries is the order of the default
// selection.
std::vector<Provider> MakeProviders() {
  std::vector<Provider> p;
  p.push_back(Provider{{"aws", "ec2"},
                       "aws-ec2",
                       "aws",
                       true,
                       "169.254.169.254",
                       {},
                       {{"/2014-02-25/dynamic/instance-identity/document", ""}},
                       Mapping({{"instanceId", "instance.id"},
                                {"instanceType", "machine.type"},
                                {"region", "region"},
                                {"availabilityZone", "availability_zone"},
                                {"accountId", "account.id"},
                                {"imageId", "image.id"}})});
  // The service expects this header on each request. The reported value is "az", not the
  // configured name "azure".
  p.push_back(Provider{{"azure"},
                       "azure-compute",
                       "az",
                       true,
                       "169.254.169.254",
                       {{"Metadata", "true"}},
                       {{"/metadata/instance/compute?api-version=2017-04-02", ""}},
                       Mapping({{"vmId", "instance.id"},
                                {"name", "instance.name"},
                                {"vmSize", "machine.type"},
                                {"location", "region"}})});
  p.push_back(Provider{{"digitalocean"},
                       "digitalocean",
                       "",
                       true,
                       "169.254.169.254",
                       {},
                       {{"/metadata/v1.json", ""}},
                       Mapping({{"droplet_id", "instance.id"}, {"region", "region"}})});
  // The answer is nested, so the source keys are dotted paths into its instance and project
  // objects.
  auto gcp_base = Mapping({{"instance.id", "instance.id"},
                           {"instance.name", "instance.name"},
                           {"instance.machineType", "machine.type"},
                           {"instance.zone", "availability_zone"},
                           {"project.projectId", "project.id"}});
  p.push_back(Provider{{"gcp"},
                       "google-gce",
                       "",
                       true,
                       "169.254.169.254",
                       {{"Metadata-Flavor", "Google"}},
                       {{"/computeMetadata/v1/?recursive=true&alt=json", ""}},
                       [gcp_base](const common::MapStr& raw) {
                         common::MapStr out = gcp_base(raw);
                         // These two arrive as resource paths, and only their last part is kept:
                         // "projects/111/machineTypes/f1-micro" becomes "f1-micro". They are
                         // looked up in `out`, so the mapping has to run first.
                         for (std::string_view key : {"machine.type", "availability_zone"}) {
                           auto v = out.GetValue(key);
                           if (v.ok() && (*v)->AsString() != nullptr) {
                             (void)out.Put(key, LastPathComponent(*(*v)->AsString()));
                           }
                         }
                         return out;
                       }});
  // Four plain-text requests, each stored under its final key, so the mapping merely repeats the
  // names. A key missing from the mapping would be dropped even though it was fetched.
  p.push_back(Provider{{"openstack", "nova"},
                       "openstack-nova",
                       "openstack",
                       true,
                       "169.254.169.254",
                       {},
                       {{"/2009-04-04/meta-data/instance-id", "instance.id"},
                        {"/2009-04-04/meta-data/instance-type", "machine.type"},
                        {"/2009-04-04/meta-data/hostname", "instance.name"},
                        {"/2009-04-04/meta-data/placement/availability-zone", "availability_zone"}},
                       Mapping({{"instance.id", "instance.id"},
                                {"machine.type", "machine.type"},
                                {"instance.name", "instance.name"},
                                {"availability_zone", "availability_zone"}})});
  // Not local, so it is asked only when the settings name it.
  p.push_back(Provider{{"qcloud", "tencent"},
                       "tencent-qcloud",
                       "qcloud",
                       false,
                       "metadata.tencentyun.com",
                       {},
                       {{"/meta-data/instance-id", "instance.id"},
                        {"/meta-data/placement/region", "region"},
                        {"/meta-data/placement/zone", "availability_zone"}},
                       Mapping({{"instance.id", "instance.id"},
                                {"region", "region"},
                                {"availability_zone", "availability_zone"}})});
  // Also asked only when named. Both names report "ecs".
  p.push_back(Provider{{"alibaba", "ecs"},
                       "alibaba-ecs",
                       "ecs",
                       false,
                       "100.100.100.200",
                       {},
                       {{"/latest/meta-data/instance-id", "instance.id"},
                        {"/latest/meta-data/region-id", "region"},
                        {"/latest/meta-data/zone-id", "availability_zone"}},
                       Mapping({{"instance.id", "instance.id"},
                                {"region", "region"},
                                {"availability_zone", "availability_zone"}})});
  return p;
}

// libcurl calls this for each piece of the body as it arrives. Returning anything but the full
// byte count would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A result other than 0 makes libcurl abort the transfer, which is how a set cancel flag ends a
// request before its time-out.
int Progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeadersDeleter {
  void operator()(curl_slist* h) const { curl_slist_free_all(h); }
};

// One GET on a new connection: the body, or the request's failure.
platform::Result<std::string> Get(const std::string& display, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::chrono::nanoseconds timeout,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::atomic<bool>& cancel) {
  static std::once_flag once;
  // Fetchers start in parallel, and the first one here does the global set-up while the others
  // wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  curl_slist* head = nullptr;
  for (const auto& [name, value] : headers) {
    // On failure the append returns null and leaves the old list alone, so the result is kept
    // apart until checked; otherwise the pointer to the list would be lost.
    curl_slist* next = curl_slist_append(head, (name + ": " + value).c_str());
    if (next == nullptr) break;
    head = next;
  }
  // libcurl doesn't copy the header list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, HeadersDeleter> list(head);
  if (curl == nullptr) {
    return platform::Status::Error(fmt::format("failed to create http request for {}", display));
  }
  // Rounded up: a request cut off by the deadline ends at it or after it, never before.
  auto ms = [](auto d) {
    // At least 1, because libcurl takes 0 as "use the default", which for the whole transfer means
    // no limit. So 2.3 ms becomes 3, and a deadline already 5 ms past gives 1.
    return std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  };
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(timeout));
  // Limits the whole transfer to the time left, so a provider's later requests get less: with a 3
  // s timeout, a request starting after 1.2 s has 1800 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(deadline - std::chrono::steady_clock::now()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps libcurl from using signals for time-outs, which doesn't work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy, including one set in the environment: a proxy on another machine would
  // reach that machine's metadata service or none.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is not followed, so its 3xx status fails the check for 200 below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Progress callbacks are off by default; without this line the cancel flag would never be looked
  // at.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancel);
  const CURLcode rc = curl_easy_perform(c);
  // A URL that can't be used is reported as invalid, apart from requests that were tried and
  // failed. The text falls back to libcurl's general one when the error buffer was left empty.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return platform::Status::Invalid(
        fmt::format("failed to create http request for {}: {}", display,
                    error_text[0] ? error_text : curl_easy_strerror(rc)));
  }
  if (rc != CURLE_OK) {
    return platform::Status::Error(
        fmt::format("failed requesting {} metadata: {}", display,
                    error_text[0] ? error_text : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a finished exchange as a success whatever its status, so 404 and the like have
  // to be turned into errors here.
  if (status != 200) {
    return platform::Status::Error(fmt::format("failed with http status code {}", status));
  }
  return body;
}

}  // namespace

// The table is built on first use and never freed, so the pointers kept in Selected stay valid
// even for threads still running at exit.
const std::vector<Provider>& Providers() {
  static const std::vector<Provider>* providers = new std::vector<Provider>(MakeProviders());
  return *providers;
}

// With no names this returns the local providers in table order; otherwise the named ones in the
// order given, each once.
platform::Result<std::vector<Selected>> SelectProviders(const std::vector<std::string>& names) {
  std::vector<Selected> out;
  if (names.empty()) {
    for (const Provider& p : Providers()) {
      if (p.local) out.push_back(Selected{&p, p.value.empty() ? p.names.front() : p.value});
    }
    return out;
  }
  for (const std::string& name : names) {
    const Provider* found = nullptr;
    for (const Provider& p : Providers()) {
      // Looks through aliases too. No name occurs in two entries, so at most one matches.
      if (std::find(p.names.begin(), p.names.end(), name) != p.names.end()) found = &p;
    }
    // One unknown name fails the whole selection, and nothing chosen so far is returned.
    if (found == nullptr) {
      return platform::Status::Invalid(fmt::format("unknown provider '{}'", name));
    }
    bool seen = false;
    // Duplicates are found by table entry and not by name, so "ec2" after "aws" adds nothing.
    for (const Selected& s : out) seen = seen || s.provider == found;
    // An entry without its own value reports the name as configured.
    if (!seen) out.push_back(Selected{found, found->value.empty() ? name : found->value});
  }
  return out;
}

// Doubled braces print as single ones, so a success reads like {aws <nil> {...}} and a failure has
// its message in the middle.
std::string FetchResult::String() const {
  return fmt::format("{{{} {} {}}}", provider, error.ok() ? "<nil>" : error.message(),
                     metadata.String());
}

// Gets one provider's cloud object. It is all or nothing: the first request that fails sets the
// error and leaves the metadata empty, even if earlier ones succeeded.
FetchResult Fetch(const Selected& selected, const std::string& host,
                  std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>& cancel) {
  const Provider& p = *selected.provider;
  FetchResult result;
  result.provider = selected.value;
  const std::string& base = host.empty() ? p.default_host : host;
  common::MapStr raw;
  for (const Request& r : p.requests) {
    platform::Result<std::string> body =
        Get(p.display, "http://" + base + r.path, p.headers, timeout, deadline, cancel);
    if (!body.ok()) {
      result.error = body.status();
      return result;
    }
    // A plain-text answer is stored whole under its target, without any parsing.
    if (!r.target.empty()) {
      (void)raw.Put(r.target, common::Value(std::move(*body)));
      continue;
    }
    common::JsonDecoder decoder;
    platform::Result<common::Value> doc = decoder.Decode(*body);
    const common::MapStr* members = doc.ok() ? doc->AsMap() : nullptr;
    // Valid JSON that isn't an object, such as an array or a bare number, fails like broken JSON,
    // since there are no members to map.
    if (members == nullptr) {
      result.error = platform::Status::Invalid(
          fmt::format("failed to unmarshal {} JSON of '{}'", p.display, *body));
      return result;
    }
    raw.DeepUpdate(*members);
  }
  // The provider name is added after the mapping, so it is there whatever the answer contained.
  result.metadata = p.map(raw);
  (void)result.metadata.Put("provider", common::Value(selected.value));
  return result;
}

std::string LastPathComponent(std::string_view path) {
  // An empty path gives "." rather than an empty string.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped down to the last character, so "///" arrives here as "/" and is
  // returned as such.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  // Without a slash the whole text is the answer: "plain" stays "plain", while
  // "projects/123/zones/us-east1-b" gives "us-east1-b".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace torva::processors::add_cloud_metadata
