#include "libtorva/monitoring/snapshot.h"

namespace torva::monitoring {
namespace {

// Tracks the dotted path of the value being reported. A group opened right after a key extends
// the path with that key; the traversal's root opens without one.
class PathVisitor : public Visitor {
 public:
  void OnRegistryStart() override {
    opened_with_key_.push_back(has_key_);
    if (has_key_) path_.push_back(std::move(key_));
    has_key_ = false;
  }
  void OnRegistryFinished() override {
    if (!opened_with_key_.empty()) {
      if (opened_with_key_.back()) path_.pop_back();
      opened_with_key_.pop_back();
    }
    has_key_ = false;
  }
  void OnKey(std::string_view name) override {
    key_ = std::string(name);
    has_key_ = true;
  }

 protected:
  std::string FullKey() {
    std::string full;
    for (const std::string& p : path_) {
      full += p;
      full += '.';
    }
    full += key_;
    has_key_ = false;
    return full;
  }
  std::vector<std::string> path_;
  std::vector<bool> opened_with_key_;
  std::string key_;
  bool has_key_ = false;
};

class FlatCollector : public PathVisitor {
 public:
  void OnString(std::string_view v) override { snapshot.strings[FullKey()] = std::string(v); }
  void OnBool(bool v) override { snapshot.bools[FullKey()] = v; }
  void OnInt(int64_t v) override { snapshot.ints[FullKey()] = v; }
  void OnFloat(double v) override { snapshot.floats[FullKey()] = v; }
  void OnStringSlice(const std::vector<std::string>& v) override {
    snapshot.string_slices[FullKey()] = v;
  }
  void OnNil() override { FullKey(); }
  FlatSnapshot snapshot;
};

class StructCollector : public Visitor {
 public:
  void OnRegistryStart() override {
    nlohmann::json* parent = stack_.empty() ? nullptr : stack_.back();
    if (parent == nullptr) {
      stack_.push_back(&root);
    } else {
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
  return std::move(collector.snapshot);
}

nlohmann::json CollectStructSnapshot(const Registry& registry, Mode mode) {
  StructCollector collector;
  registry.Visit(mode, collector);
  return std::move(collector.root);
}

}  // namespace torva::monitoring
