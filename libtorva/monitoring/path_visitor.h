// PathVisitor: the base of visitors that need the path of the value being reported (the flat
// snapshot, the Prometheus exposition). Internal to the monitoring package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libtorva/monitoring/registry.h"

namespace torva::monitoring {

// Tracks the path of the value being reported. A group opened right after a key extends the path
// with that key; the traversal's root opens without one.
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
  // The value's path as one dotted text; the key is used up.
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
  // The value's path part by part; the key is used up.
  std::vector<std::string> PathParts() {
    std::vector<std::string> parts = path_;
    parts.push_back(std::move(key_));
    has_key_ = false;
    return parts;
  }
  // Drops the key of a value that is not kept.
  void SkipValue() { has_key_ = false; }

 private:
  std::vector<std::string> path_;
  std::vector<bool> opened_with_key_;
  std::string key_;
  bool has_key_ = false;
};

}  // namespace torva::monitoring
