/*
 * Turns a metrics tree into Prometheus text. One traversal flattens the tree into items with their
 * paths; a first pass over the items gathers the strings that become labels, a second groups the
 * other values into families, and a last loop writes the families out. Declared patterns sit in a
 * list behind a mutex, but rendering takes its patterns as an argument and doesn't read that list.
 */
#include "libtorva/monitoring/prometheus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "libtorva/monitoring/histogram.h"
#include "libtorva/monitoring/path_visitor.h"

namespace torva::monitoring {
namespace {

// Guards the list behind Keyed(). Readers get a copy, so no reference into the list is used after
// the lock is released.
std::mutex g_keyed_mu;
std::vector<KeyedNamespace>& Keyed() {
  static std::vector<KeyedNamespace> keyed;
  return keyed;
}

enum class Kind { kCounter, kGauge, kHistogram };

struct Item {
  std::vector<std::string> path;
  enum { kInt, kFloat, kBool, kString, kHistogram } type;
  int64_t i = 0;
  double f = 0;
  std::string s;
  Histogram::Buckets buckets;
};

// Every value of the tree with its path.
class Collector : public PathVisitor, public HistogramSink {
 public:
  void OnString(std::string_view v) override { Add(Item::kString).s = std::string(v); }
  void OnBool(bool v) override { Add(Item::kBool).i = v ? 1 : 0; }
  void OnInt(int64_t v) override { Add(Item::kInt).i = v; }
  void OnFloat(double v) override { Add(Item::kFloat).f = v; }
  void OnStringSlice(const std::vector<std::string>&) override { SkipValue(); }
  void OnNil() override { SkipValue(); }
  bool OnHistogram(const Histogram& h) override {
    Add(Item::kHistogram).buckets = h.ReadBuckets();
    return true;
  }

  std::vector<Item> items;

 private:
  // Takes the pending key through PathParts, so a handler calls this once per value, or SkipValue
  // instead. The reference is good only until the next Add, which may reallocate `items`.
  Item& Add(decltype(Item::type) type) {
    Item& item = items.emplace_back();
    item.path = PathParts();
    item.type = type;
    return item;
  }
};

// Empty parts are kept: "a..b" gives "a", "", "b". The `<=` lets "a." end with an empty part and
// makes an empty text yield one empty part.
std::vector<std::string> Split(std::string_view dotted) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    parts.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// A bare "{}" has no label name and counts as a literal part.
bool IsLabel(const std::string& part) {
  return part.size() > 2 && part.front() == '{' && part.back() == '}';
}

// Characters a metric or label name may hold: letters, digits and '_' (no digit first).
std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  // "1m" becomes "_1m" and an empty name "_". This matters for label names; metric names already
  // start with a letter.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// A raw backslash, quote or newline would end or corrupt the quoted label value, so each is
// written as a two-character escape.
void AppendEscaped(std::string* out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// `extra` goes last, which lets the bucket loop add "le" without copying the sample's labels. With
// nothing to write there are no braces either.
std::string LabelText(const Labels& labels, const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && extra == nullptr) return "";
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::pair<std::string, std::string>& l) {
    if (!first) out += ',';
    first = false;
    out += l.first;
    out += "=\"";
    AppendEscaped(&out, l.second);
    out += '"';
  };
  for (const auto& l : labels) add(l);
  if (extra != nullptr) add(*extra);
  out += '}';
  return out;
}

// The format spells the special values its own way, so they can't be left to fmt, which would
// write "nan" and "inf".
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

struct Sample {
  Labels labels;
  // Points into the collector's items, which are complete before the first sample is made; growing
  // that vector later would leave it dangling.
  const Item* item;
};

struct Family {
  Kind kind;
  std::vector<Sample> samples;
  // Label sets already used, so that a family never gets two samples with the same labels.
  std::set<Labels> seen;
};

struct Pattern {
  std::vector<std::string> parts;
  const KeyedNamespace* keyed;
};

// The pattern that `path` lies below (most parts first), with the labels it captures and the name
// parts it leaves; false when no pattern matches.
bool Match(const std::vector<Pattern>& patterns, const std::vector<std::string>& path,
           const Pattern** matched, Labels* labels, std::vector<std::string>* name) {
  for (const Pattern& p : patterns) {
    // The path must be longer than the pattern, because the parts beyond it are the metric's own
    // name. The first pattern that fits wins, so the caller's order matters.
    if (path.size() <= p.parts.size()) continue;
    Labels captured;
    std::vector<std::string> fixed;
    bool ok = true;
    for (size_t i = 0; i < p.parts.size() && ok; ++i) {
      if (IsLabel(p.parts[i])) {
        // Strips the braces: "{file_id}" has 9 characters, and substr(1, 7) leaves "file_id". The
        // captured value stays as it is; escaping happens on output.
        captured.emplace_back(SanitizeName(p.parts[i].substr(1, p.parts[i].size() - 2)), path[i]);
      } else if (p.parts[i] == path[i]) {
        fixed.push_back(path[i]);
      } else {
        ok = false;
      }
    }
    if (!ok) continue;
    *matched = &p;
    *labels = std::move(captured);
    *name = std::move(fixed);
    // With "processor.dns.{processor_id}.{server}", the path "processor.dns.1.8_8_8_8.success"
    // gives the labels "1" and "8_8_8_8" and the name parts processor, dns, success.
    name->insert(name->end(), path.begin() + static_cast<std::ptrdiff_t>(p.parts.size()),
                 path.end());
    return true;
  }
  return false;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

void DeclareKeyedNamespace(KeyedNamespace keyed) {
  std::lock_guard lock(g_keyed_mu);
  auto& all = Keyed();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const KeyedNamespace& k) { return k.pattern == keyed.pattern; });
  // A replaced declaration keeps its place in the list, which decides between patterns that rank
  // equal when sorted.
  if (it != all.end()) {
    *it = std::move(keyed);
  } else {
    all.push_back(std::move(keyed));
  }
}

std::vector<KeyedNamespace> DeclaredKeyedNamespaces() {
  std::lock_guard lock(g_keyed_mu);
  return Keyed();
}

// The whole word is compared: "max_bytes" is listed, while "bytes" alone is not and so makes a
// counter.
bool GaugeName(std::string_view last) {
  static const std::set<std::string_view> kGauges = {
      "active",      "running",      "open_files", "current",      "clients",      "size",
      "read_offset", "acked_offset", "lag_bytes",  "filled",       "pct",          "max_events",
      "max_bytes",   "limit",        "capacity",   "threads",      "connections",  "pending",
      "in_flight",   "queued",       "rss",        "memory_alloc", "memory_total", "count",
      "gc_next",     "cores",        "open"};
  return kGauges.contains(last) || last.ends_with("_seconds");
}

std::string PrometheusText(const Registry& registry, const std::vector<KeyedNamespace>& keyed,
                           const std::map<std::string, std::string>& info) {
  Collector collector;
  registry.Visit(Mode::kFull, collector);

  std::vector<Pattern> patterns;
  // Each Pattern points into `keyed`, which the caller keeps alive for the whole call.
  for (const KeyedNamespace& k : keyed) patterns.push_back({Split(k.pattern), &k});
  // The most parts first; among as many parts, the fewest labels (a literal part wins over a key).
  auto labels_of = [](const Pattern& p) {
    return std::count_if(p.parts.begin(), p.parts.end(), IsLabel);
  };
  // Match stops at the first fit, so this order is what applies the precedence. The sort is
  // stable, so patterns equal in both respects keep the caller's order.
  std::stable_sort(patterns.begin(), patterns.end(), [&](const Pattern& a, const Pattern& b) {
    if (a.parts.size() != b.parts.size()) return a.parts.size() > b.parts.size();
    return labels_of(a) < labels_of(b);
  });

  // Strings shown as labels, by the path of the keyed registry that holds them.
  std::map<std::string, Labels> node_labels;
  // This needs a pass of its own: entries are visited in name order, so a number such as "active"
  // is collected before the "name" string that labels it.
  for (const Item& item : collector.items) {
    if (item.type != Item::kString) continue;
    const Pattern* p = nullptr;
    Labels labels;
    std::vector<std::string> name;
    if (!Match(patterns, item.path, &p, &labels, &name)) continue;
    // Only strings directly below the keyed registry count, hence exactly one part more than the
    // pattern.
    if (item.path.size() != p->parts.size() + 1) continue;
    auto it = p->keyed->string_labels.find(item.path.back());
    if (it == p->keyed->string_labels.end()) continue;
    // The key is the concrete path, such as "kestrup.harvester.files.native::1-2", so each keyed
    // registry has its own labels.
    node_labels[JoinPath(item.path, p->parts.size())].emplace_back(SanitizeName(it->second),
                                                                   item.s);
  }

  std::map<std::string, Family> families;
  for (const Item& item : collector.items) {
    if (item.type == Item::kString) continue;
    const Pattern* p = nullptr;
    Labels labels;
    std::vector<std::string> name_parts;
    if (Match(patterns, item.path, &p, &labels, &name_parts)) {
      // Joining only as many parts as the pattern has lets values deeper in the keyed registry
      // find its labels too.
      auto it = node_labels.find(JoinPath(item.path, p->parts.size()));
      if (it != node_labels.end())
        labels.insert(labels.end(), it->second.begin(), it->second.end());
    } else {
      name_parts = item.path;
    }
    std::string name = "skarvel";
    for (const std::string& part : name_parts) {
      name += '_';
      name += part;
    }
    name = SanitizeName(name);
    Kind kind = Kind::kGauge;
    // Suffixes go on after sanitising and before the family lookup, so they are part of the
    // family's identity. "events.total" already ends in "_total" and isn't given a second one.
    if (item.type == Item::kHistogram) {
      kind = Kind::kHistogram;
      name += "_seconds";
    } else if (item.type == Item::kInt && !GaugeName(item.path.back())) {
      kind = Kind::kCounter;
      if (!name.ends_with("_total")) name += "_total";
    }
    // The first path to use a name fixes the family's kind. A new family always accepts that first
    // sample, so no "# TYPE" line is written without samples.
    Family& family = families.try_emplace(name, Family{kind, {}, {}}).first->second;
    // Two paths that read the same once sanitised: the first one of a kind and label set counts.
    if (family.kind != kind || !family.seen.insert(labels).second) continue;
    family.samples.push_back({std::move(labels), &item});
  }

  std::string out;
  if (!info.empty()) {
    Labels labels;
    for (const auto& [k, v] : info) labels.emplace_back(SanitizeName(k), v);
    out += "# TYPE skarvel_info gauge\nskarvel_info" + LabelText(labels, nullptr) + " 1\n";
  }
  for (const auto& [name, family] : families) {
    switch (family.kind) {
      case Kind::kCounter:
        out += fmt::format("# TYPE {} counter\n", name);
        break;
      case Kind::kGauge:
        out += fmt::format("# TYPE {} gauge\n", name);
        break;
      case Kind::kHistogram:
        out += fmt::format("# TYPE {} histogram\n", name);
        break;
    }
    for (const Sample& s : family.samples) {
      const Item& item = *s.item;
      if (family.kind != Kind::kHistogram) {
        const std::string value =
            item.type == Item::kFloat ? Number(item.f) : fmt::format("{}", item.i);
        out += name + LabelText(s.labels, nullptr) + ' ' + value + '\n';
        continue;
      }
      // The stored counts are per bucket, but the format wants all observations up to each bound:
      // counts 2, 0, 1 are written as 2, 2, 3.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < item.buckets.counts.size(); ++i) {
        cumulative += item.buckets.counts[i];
        // Bounds are nanoseconds and are written in seconds, so 1000 becomes "1e-06". The slot
        // past the last bound has no limit and is written as "+Inf".
        const std::pair<std::string, std::string> le{
            "le", i < Histogram::kBucketBounds.size()
                      ? Number(static_cast<double>(Histogram::kBucketBounds[i]) / 1e9)
                      : "+Inf"};
        out +=
            name + "_bucket" + LabelText(s.labels, &le) + ' ' + std::to_string(cumulative) + '\n';
      }
      out += name + "_sum" + LabelText(s.labels, nullptr) + ' ' +
             Number(static_cast<double>(item.buckets.sum) / 1e9) + '\n';
      // Uses the running total, so "_count" always agrees with the last bucket written.
      out +=
          name + "_count" + LabelText(s.labels, nullptr) + ' ' + std::to_string(cumulative) + '\n';
    }
  }
  return out;
}

}  // namespace torva::monitoring
