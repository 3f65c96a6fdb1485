// Status and Result<T>: the one error type of the whole code base.
//
// An error is a value carrying the message text users see. Wrapping joins texts as "outer: inner".
// A code lets callers tell a few kinds of failure apart without comparing texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

enum class Code {
  kOk = 0,
  kError,       // any failure without a more specific kind
  kNotFound,    // a missing key, file or entry
  kInvalid,     // bad input or configuration
  kCancelled,   // the operation was stopped on request
  kTimeout,     // a deadline passed
  kExists,      // something that must not exist already does
  kUnsupported  // the operation is not available here
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Invalid(std::string message) { return Status(Code::kInvalid, std::move(message)); }
  static Status Cancelled(std::string message = "cancelled") {
    return Status(Code::kCancelled, std::move(message));
  }
  static Status Timeout(std::string message) { return Status(Code::kTimeout, std::move(message)); }
  static Status Exists(std::string message) { return Status(Code::kExists, std::move(message)); }
  static Status Unsupported(std::string message) {
    return Status(Code::kUnsupported, std::move(message));
  }
  // An error from errno: "context: strerror(err)".
  static Status FromErrno(std::string_view context, int err);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "outer: inner", keeping the code. Wrapping success yields success.
  Status Wrap(std::string_view outer) const {
    if (ok()) return *this;
    std::string m(outer);
    m += ": ";
    m += message_;
    return Status(code_, std::move(m));
  }

  // Joins several failures into one value: nothing for no failures, the failure itself for one, and
  // "N errors: a; b" for more. Successes in the list are skipped.
  static Status Join(const std::vector<Status>& errors);

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace platform

// Returns the status of an expression from the enclosing function when it is an error.
#define SKARVEL_RETURN_IF_ERROR(expr) \
  do {                                \
    ::platform::Status _st = (expr);  \
    if (!_st.ok()) return _st;        \
  } while (0)

#define SKARVEL_CONCAT_INNER(a, b) a##b
#define SKARVEL_CONCAT(a, b) SKARVEL_CONCAT_INNER(a, b)
// Declares `lhs` from a Result expression, returning its error from the enclosing function.
#define SKARVEL_ASSIGN_OR_RETURN(lhs, expr)                                                   \
  auto SKARVEL_CONCAT(_res_, __LINE__) = (expr);                                              \
  if (!SKARVEL_CONCAT(_res_, __LINE__).ok()) return SKARVEL_CONCAT(_res_, __LINE__).status(); \
  lhs = std::move(SKARVEL_CONCAT(_res_, __LINE__)).value()
