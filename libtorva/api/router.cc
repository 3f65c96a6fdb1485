/*
 * Maps request paths to handlers and turns metrics registries into JSON or Prometheus text. A JSON
 * handler collects a snapshot on each request, ToValue drops the branches that hold no value, and
 * SnapshotJson prints what remains. Handlers keep plain namespace pointers, so the namespaces must
 * outlive the router. Handle calls belong before the first concurrent Serve, because routes_ has
 * no lock.
 */
#include "libtorva/api/router.h"

#include <nlohmann/json.hpp>

#include "libtorva/common/mapstr.h"
#include "libtorva/monitoring/prometheus.h"
#include "libtorva/monitoring/snapshot.h"

namespace torva::api {
namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";

// Converts one snapshot value; false when it is an object that holds no value at any depth.
bool ToValue(const nlohmann::json& in, common::Value* out) {
  switch (in.type()) {
    case nlohmann::json::value_t::object: {
      common::MapStr map;
      for (const auto& [key, item] : in.items()) {
        common::Value v;
        // An empty child is skipped, so emptiness travels upwards: {"a":{"b":{}}} drops b, then a,
        // and the outermost call returns false. nlohmann::json keeps object keys sorted, so
        // entries are appended in key order.
        if (ToValue(item, &v)) map.AppendOrdered(key) = std::move(v);
      }
      if (map.empty()) return false;
      *out = std::move(map);
      return true;
    }
    case nlohmann::json::value_t::array: {
      common::List list;
      for (const auto& item : in) {
        common::Value v;
        // The result is not checked: an object without values still takes a place in the list, so
        // later elements keep their index.
        ToValue(item, &v);
        list.push_back(std::move(v));
      }
      *out = std::move(list);
      return true;
    }
    case nlohmann::json::value_t::string:
      *out = in.get_ref<const std::string&>();
      return true;
    case nlohmann::json::value_t::boolean:
      *out = in.get<bool>();
      return true;
    case nlohmann::json::value_t::number_integer:
      *out = in.get<int64_t>();
      return true;
    case nlohmann::json::value_t::number_unsigned:
      *out = in.get<uint64_t>();
      return true;
    case nlohmann::json::value_t::number_float:
      *out = in.get<double>();
      return true;
    // Null lands here and counts as a value, so a key holding null stays in its object.
    default:
      *out = nullptr;
      return true;
  }
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::Serve(const Request& request, Response& response) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) {
    response.status = 404;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.body = "404 page not found";
    return;
  }
  it->second(request, response);
}

std::string SnapshotJson(const monitoring::Registry& registry, bool pretty) {
  nlohmann::json snapshot = monitoring::CollectStructSnapshot(registry, monitoring::Mode::kFull);
  common::Value value;
  // AsMap is checked as well because both print calls below dereference it.
  if (!ToValue(snapshot, &value) || value.AsMap() == nullptr) return "null";
  return pretty ? value.AsMap()->StringToPrint() : value.AsMap()->String();
}

Handler NamespaceHandler(monitoring::Namespace* ns) {
  return [ns](const Request& request, Response& response) {
    response.SetHeader("Content-Type", kJsonContentType);
    // The registry is fetched per request, so metrics registered after the handler was built show
    // up too.
    response.body = SnapshotJson(*ns->GetRegistry(), request.HasParam("pretty"));
  };
}

Handler PrometheusHandler(monitoring::Namespace* stats, monitoring::Namespace* info) {
  return [stats, info](const Request&, Response& response) {
    std::map<std::string, std::string> labels;
    if (info != nullptr) {
      const monitoring::FlatSnapshot identity =
          monitoring::CollectFlatSnapshot(*info->GetRegistry(), monitoring::Mode::kFull);
      for (const auto& [key, value] : identity.strings) {
        // The flat snapshot joins nested names with dots, so a key without a dot is a top-level
        // one: "version" becomes a label, "nested.skipped" does not.
        if (key.find('.') == std::string::npos) labels.emplace(key, value);
      }
    }
    response.SetHeader("Content-Type", std::string(monitoring::kPrometheusContentType));
    response.body = monitoring::PrometheusText(*stats->GetRegistry(),
                                               monitoring::DeclaredKeyedNamespaces(), labels);
  };
}

// lookup runs only while the table is built and is not kept; the handlers hold the pointers it
// returned.
Router DefaultRoutes(const NamespaceLookup& lookup) {
  Router router;
  router.Handle("/", NamespaceHandler(lookup("info")));
  router.Handle("/state", NamespaceHandler(lookup("state")));
  router.Handle("/stats", NamespaceHandler(lookup("stats")));
  router.Handle("/dataset", NamespaceHandler(lookup("dataset")));
  router.Handle("/metrics", PrometheusHandler(lookup("stats"), lookup("info")));
  return router;
}

}  // namespace torva::api
