/*
 * Builds the metrics document by letting a registry drive a visitor that turns nested keys into
 * one dotted name per value. Each member is a finished text of name and value, so the values of
 * published variables go in as the JSON they already are. The process's own variables come from
 * /proc/self/cmdline and the allocator's figures.
 */
#include "libtorva/service/debug_vars.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "libtorva/service/memstats.h"

namespace torva::service {
namespace {

// Invalid UTF-8 is replaced rather than failing the whole document.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string Quote(std::string_view s) { return Dump(nlohmann::json(std::string(s))); }

// Flattens a traversal into dotted names with their member text.
class FlatWriter : public monitoring::Visitor {
 public:
  std::vector<std::string> members;

  void OnRegistryStart() override {
    // The outermost registry has no key, so only the deeper ones push the last key seen: within
    // "libtorva" and "config", the key "scans" gives libtorva.config.scans.
    if (depth_++ > 0) prefix_.push_back(pending_);
  }
  void OnRegistryFinished() override {
    // Mirrors OnRegistryStart: the outermost finish brings depth_ to 0 and pops nothing, as
    // nothing was pushed for it.
    if (--depth_ > 0) prefix_.pop_back();
  }
  void OnKey(std::string_view name) override { pending_ = std::string(name); }
  void OnString(std::string_view v) override { Emit(Quote(v)); }
  void OnBool(bool v) override { Emit(v ? "true" : "false"); }
  void OnInt(int64_t v) override { Emit(std::to_string(v)); }
  void OnFloat(double v) override { Emit(fmt::format("{}", v)); }
  void OnStringSlice(const std::vector<std::string>& v) override { Emit(Dump(nlohmann::json(v))); }
  void OnNil() override { Emit("null"); }

 private:
  void Emit(const std::string& value) {
    std::string name;
    for (const auto& p : prefix_) name += p + ".";
    name += pending_;
    members.push_back(Quote(name) + ": " + value);
  }
  int depth_ = 0;
  std::vector<std::string> prefix_;
  std::string pending_;
};

}  // namespace

std::string DebugVarsDocument(const monitoring::Registry& registry,
                              const std::vector<PublishedVar>& published) {
  FlatWriter w;
  registry.Visit(monitoring::Mode::kFull, w);
  for (const auto& [name, json] : published) w.members.push_back(Quote(name) + ": " + json);
  std::string out = "{\n";
  for (size_t i = 0; i < w.members.size(); ++i) {
    if (i > 0) out += ",\n";
    out += w.members[i];
  }
  out += "\n}";
  return out;
}

std::vector<PublishedVar> ProcessVars() {
  std::vector<PublishedVar> vars;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json args = nlohmann::json::array();
  size_t start = 0;
  while (start < raw.size()) {
    // A NUL ends each argument: "a\0\0b\0" gives "a", "" and "b". A last piece without a NUL runs
    // to the end of the text.
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  vars.emplace_back("cmdline", Dump(args));
  MemStats m = ReadMemStats();
  nlohmann::json mem = {{"Alloc", m.in_use}, {"TotalAlloc", m.total}, {"Sys", m.sys}};
  vars.emplace_back("memstats", mem.dump());
  return vars;
}

}  // namespace torva::service
