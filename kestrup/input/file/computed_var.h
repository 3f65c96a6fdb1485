// Metric variables computed when read, reported as a single integer or float (a Func reports a
// group instead).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "libtorva/monitoring/registry.h"

namespace kestrup::input::file {

class ComputedInt final : public torva::monitoring::Var {
 public:
  explicit ComputedInt(std::function<int64_t()> fn) : fn_(std::move(fn)) {}
  void Visit(torva::monitoring::Mode, torva::monitoring::Visitor& v) const override {
    v.OnInt(fn_());
  }

 private:
  std::function<int64_t()> fn_;
};

class ComputedFloat final : public torva::monitoring::Var {
 public:
  explicit ComputedFloat(std::function<double()> fn) : fn_(std::move(fn)) {}
  void Visit(torva::monitoring::Mode, torva::monitoring::Visitor& v) const override {
    v.OnFloat(fn_());
  }

 private:
  std::function<double()> fn_;
};

}  // namespace kestrup::input::file
