/*
 * Prints a connection test as an indented report, with nested steps sharing one stream and each
 * level adding two spaces.
 */
#include "libtorva/cmd/instance/testable.h"

namespace torva::cmd::instance {

void ConsoleTestDriver::Run(std::string_view name, const std::function<void(TestDriver&)>& step) {
  out_ << Indent() << name << "...\n";
  ConsoleTestDriver nested(out_, depth_ + 1);
  step(nested);
  // A failure at any depth climbs to the outermost driver as each Run returns; a later successful
  // step does not clear it.
  failed_ |= nested.failed_;
}

void ConsoleTestDriver::Info(std::string_view field, std::string_view value) {
  out_ << Indent() << field << ": " << value << "\n";
}

void ConsoleTestDriver::Result(std::string_view action, const platform::Status& outcome) {
  out_ << Indent() << action << "... ";
  if (outcome.ok()) {
    out_ << "OK\n";
  } else {
    out_ << "ERROR " << outcome.message() << "\n";
    failed_ = true;
  }
}

}  // namespace torva::cmd::instance
