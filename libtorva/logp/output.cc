/*
 * Adapts three destinations to the Output interface: standard error, a file rotator and the
 * platform's event log. The concrete classes stay private to this file, and callers get them as
 * shared pointers from the factory functions at the end. The last two own the object they wrap and
 * pass its status back.
 */
#include "libtorva/logp/output.h"

#include <unistd.h>

#include <cerrno>

namespace torva::logp {
namespace {

using platform::Status;

class Stderr : public Output {
 public:
  Status Write(Severity, std::string_view line) override {
    while (!line.empty()) {
      // write may accept only part of the line, so the loop drops what was taken and sends the
      // rest. An interrupted call is repeated with nothing dropped.
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno, so EIO is reported instead of a stale value.
      if (n <= 0) return Status::FromErrno("write to standard error", n < 0 ? errno : EIO);
      line.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }
  Status Sync() override { return Status::OK(); }
};

class Files : public Output {
 public:
  explicit Files(std::unique_ptr<common::file::Rotator> rotator) : rotator_(std::move(rotator)) {}
  Status Write(Severity, std::string_view line) override { return rotator_->Write(line).status(); }
  Status Sync() override { return rotator_->Sync(); }

 private:
  std::unique_ptr<common::file::Rotator> rotator_;
};

class EventLog : public Output {
 public:
  explicit EventLog(std::unique_ptr<platform::EventLog> log) : log_(std::move(log)) {}
  Status Write(Severity severity, std::string_view line) override {
    // Starting from kError means that a severity without a case of its own is reported as an
    // error.
    platform::EventType type = platform::EventType::kError;
    switch (severity) {
      case Severity::kDebug:
      case Severity::kInfo:
        type = platform::EventType::kInformation;
        break;
      case Severity::kWarn:
        type = platform::EventType::kWarning;
        break;
      default:
        break;
    }
    return log_->Report(type, line);
  }
  Status Sync() override { return Status::OK(); }

 private:
  std::unique_ptr<platform::EventLog> log_;
};

}  // namespace

std::shared_ptr<Output> StderrOutput() { return std::make_shared<Stderr>(); }

std::shared_ptr<Output> FileOutput(std::unique_ptr<common::file::Rotator> rotator) {
  return std::make_shared<Files>(std::move(rotator));
}

std::shared_ptr<Output> EventLogOutput(std::unique_ptr<platform::EventLog> log) {
  return std::make_shared<EventLog>(std::move(log));
}

}  // namespace torva::logp
