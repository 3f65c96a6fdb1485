/*
 * Collects a registry into one value by visiting it once. Each public function builds a visitor,
 * passes it to Registry::Visit and moves the result out. One visitor files values in per-type maps
 * by full path, and the other rebuilds the nesting as JSON.
 */
#include "libtorva/monitoring/snapshot.h"

#include "libtorva/monitoring/path_visitor.h"

namespace torva::monitoring {
namespace {

class FlatCollector : public PathVisitor {
 public:
  void OnString(std::string_view v) override { snapshot.strings[FullKey()] = std::string(v); }
  void OnBool(bool v) override { snapshot.bools[FullKey()] = v; }
  void OnInt(int64_t v) override { snapshot.ints[FullKey()] = v; }
  void OnFloat(double v) override { snapshot.floats[FullKey()] = v; }
  void OnStringSlice(const std::vector<std::string>& v) override {
    snapshot.string_slices[FullKey()] = v;
  }
  // Stores nothing, so null values don't appear in the flat form.
  void OnNil() override { FullKey(); }
  FlatSnapshot snapshot;
};

// Keeps a stack of the open objects, innermost last. Start, key a, start, key b, int 1, finish,
// finish gives {"a":{"b":1}}.
class StructCollector : public Visitor {
 public:
  void OnRegistryStart() override {
    nlohmann::json* parent = stack_.empty() ? nullptr : stack_.back();
    if (parent == nullptr) {
      stack_.push_back(&root);
    } else {
      // Uses the key announced just before, so OnKey must precede a nested registry as well as a
      // value. The pointer stays valid because JSON objects here are std::map based.
      stack_.push_back(&(*parent)[key_]);
      *stack_.back() = nlohmann::json::object();
    }
  }
  void OnRegistryFinished() override {
    if (!stack_.empty()) stack_.pop_back();
  }
  void OnKey(std::string_view name) override { key_ = std::string(name); }
  void OnString(std::string_view v) override { Put(std::string(v)); }
  void OnBool(bool v) override { Put(v); }
  void OnInt(int64_t v) override { Put(v); }
  void OnFloat(double v) override { Put(v); }
  void OnStringSlice(const std::vector<std::string>& v) override { Put(v); }
  void OnNil() override { Put(nullptr); }
  nlohmann::json root = nlohmann::json::object();

 private:
  void Put(nlohmann::json v) {
    if (!stack_.empty()) (*stack_.back())[key_] = std::move(v);
  }
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

}  // namespace

FlatSnapshot CollectFlatSnapshot(const Registry& registry, Mode mode) {
  FlatCollector collector;
  registry.Visit(mode, collector);
  // A member isn't moved implicitly on return, so without std::move the maps would be copied.
  return std::move(collector.snapshot);
}

nlohmann::json CollectStructSnapshot(const Registry& registry, Mode mode) {
  StructCollector collector;
  registry.Visit(mode, collector);
  return std::move(collector.root);
}

}  // namespace torva::monitoring
