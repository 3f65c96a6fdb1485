// Request routing of the stats endpoint: exact paths to handlers, and the handler that answers
// with one metrics namespace as JSON.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "libtorva/api/http.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/registry.h"

namespace torva::api {

using Handler = std::function<void(const Request&, Response&)>;

// Maps exact request paths to handlers, whatever the method. Safe for concurrent Serve calls once
// built.
class Router {
 public:
  // Routes requests for exactly `path` to `handler` (a later call for the same path replaces it).
  void Handle(std::string path, Handler handler);
  // Runs the handler of the request's path, or answers 404 "404 page not found".
  void Serve(const Request& request, Response& response) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// How a route finds its namespace by name (monitoring::GetNamespace in the agent).
using NamespaceLookup = std::function<monitoring::Namespace*(std::string_view)>;

// The registry as the endpoint writes it: nested objects for nested registries, registries
// without any value at any depth left out, "null" when nothing at all is left; indented by two
// spaces per level when `pretty`.
std::string SnapshotJson(const monitoring::Registry& registry, bool pretty);

// Answers with SnapshotJson of the namespace's root registry (created when missing), indented
// when the query has a `pretty` parameter.
Handler NamespaceHandler(monitoring::Namespace* ns);

// Answers with the Prometheus exposition of the `stats` namespace, with the keyed namespaces
// declared so far; the top-level strings of `info` (name, version, ...) label "skarvel_info".
Handler PrometheusHandler(monitoring::Namespace* stats, monitoring::Namespace* info);

// "/" -> "info", "/state" -> "state", "/stats" -> "stats", "/dataset" -> "dataset", and "/metrics"
// -> the Prometheus exposition of "stats".
Router DefaultRoutes(const NamespaceLookup& lookup);

}  // namespace torva::api
