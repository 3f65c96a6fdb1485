// Connection tests of output clients, run by the "test output" command.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "libtorva/outputs/testable.h"
#include "platform/status.h"

namespace torva::cmd::instance {

using outputs::Testable;
using outputs::TestDriver;

// Writes an indented report: "name...", "  field: value", "  action... OK" or "ERROR <err>".
class ConsoleTestDriver : public TestDriver {
 public:
  explicit ConsoleTestDriver(std::ostream& out, int depth = 0) : out_(out), depth_(depth) {}
  void Run(std::string_view name, const std::function<void(TestDriver&)>& step) override;
  void Info(std::string_view field, std::string_view value) override;
  void Result(std::string_view action, const platform::Status& outcome) override;
  bool failed() const { return failed_; }

 private:
  std::string Indent() const { return std::string(static_cast<size_t>(depth_) * 2, ' '); }
  std::ostream& out_;
  int depth_;
  bool failed_ = false;
};

}  // namespace torva::cmd::instance
