// Connection self-tests of output clients, run by the "test output" command: a client that can
// test itself implements Testable and reports to a TestDriver.
#pragma once

#include <functional>
#include <string_view>

#include "platform/status.h"

namespace torva::outputs {

// Receives the steps and findings of one client's test.
class TestDriver {
 public:
  virtual ~TestDriver() = default;
  // A named step with its own nested findings.
  virtual void Run(std::string_view name, const std::function<void(TestDriver&)>& step) = 0;
  // A fact found on the way ("address: 127.0.0.1").
  virtual void Info(std::string_view field, std::string_view value) = 0;
  // The outcome of an action; an error fails the whole test.
  virtual void Result(std::string_view action, const platform::Status& outcome) = 0;
};

// Implemented by output clients that can test their connection.
class Testable {
 public:
  virtual ~Testable() = default;
  virtual void Test(TestDriver& driver) = 0;
};

// Runs the test of `client` when it offers one; otherwise reports the error "client doesn't
// support testing" for the action "output".
template <typename Client>
void TestOrReport(Client* client, TestDriver& driver) {
  if (auto* t = dynamic_cast<Testable*>(client)) {
    t->Test(driver);
  } else {
    driver.Result("output", platform::Status::Unsupported("client doesn't support testing"));
  }
}

}  // namespace torva::outputs
