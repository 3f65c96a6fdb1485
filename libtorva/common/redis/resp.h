// The Redis serialization protocol (RESP, version 2): commands in their request form, replies as
// values, and an incremental reply parser that takes bytes as they arrive.
//
// Replies are parsed exactly: simple strings, errors, integers, bulk strings (binary-safe), arrays
// (nested to any depth up to a limit) and nil (a bulk string or array of length -1). Bytes that
// are not the protocol are an error, never a guess: a connection that sent them cannot be trusted
// to be in step any more, and its owner closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace torva::common::redis {

enum class ReplyType : uint8_t { kNil, kSimpleString, kError, kInteger, kBulkString, kArray };

struct Reply {
  ReplyType type = ReplyType::kNil;
  std::string text;  // simple string, error message or bulk string
  int64_t integer = 0;
  std::vector<Reply> elements;

  static Reply Nil() { return Reply{}; }
  static Reply Simple(std::string s) { return Text(ReplyType::kSimpleString, std::move(s)); }
  static Reply Error(std::string s) { return Text(ReplyType::kError, std::move(s)); }
  static Reply Bulk(std::string s) { return Text(ReplyType::kBulkString, std::move(s)); }
  static Reply Integer(int64_t i) {
    Reply r;
    r.type = ReplyType::kInteger;
    r.integer = i;
    return r;
  }
  static Reply Array(std::vector<Reply> e) {
    Reply r;
    r.type = ReplyType::kArray;
    r.elements = std::move(e);
    return r;
  }

  bool is_error() const { return type == ReplyType::kError; }
  bool is_nil() const { return type == ReplyType::kNil; }
  // An error reply as a failure with the server's text ("ERR unknown command ..."); OK otherwise.
  platform::Status AsStatus() const;
  // A readable form for messages and test failures: "nil", "\"OK\"", "(error) ERR x", "(integer)
  // 3", "[\"a\", (integer) 1]".
  std::string DebugString() const;

  friend bool operator==(const Reply& a, const Reply& b) = default;

 private:
  static Reply Text(ReplyType t, std::string s) {
    Reply r;
    r.type = t;
    r.text = std::move(s);
    return r;
  }
};

// Conversions of reply values as the commands' callers read them. An error reply converts to its
// own failure; other mismatches fail with "redis: cannot read <what> as <target>".
platform::Result<int64_t> AsInteger(const Reply& reply);   // integers and decimal texts
platform::Result<std::string> AsText(const Reply& reply);  // bulk and simple strings, integers
platform::Result<std::vector<std::string>> AsTexts(const Reply& reply);  // an array of texts

// Appends one command (an array of bulk strings) to `out`. Commands appended one after the other
// are a pipeline: the server answers them in order.
void AppendCommand(std::string* out, std::span<const std::string_view> args);
inline void AppendCommand(std::string* out, std::initializer_list<std::string_view> args) {
  AppendCommand(out, std::span<const std::string_view>(args.begin(), args.size()));
}

// Bounds that keep a misbehaving server from making the parser hold or recurse without end.
struct ParserLimits {
  size_t max_bulk_length = 512 * 1024 * 1024;  // the server's own largest bulk string
  size_t max_line_length = 64 * 1024;          // a simple string, error or length line
  int max_depth = 64;                          // arrays inside arrays
};

// Parses replies from the bytes of one connection, in order.
class ReplyParser {
 public:
  explicit ReplyParser(ParserLimits limits = {}) : limits_(limits) {}

  // Room for `n` more bytes at the end of the input; Commit says how many were written there.
  char* Prepare(size_t n);
  void Commit(size_t n) { end_ += n; }
  void Append(std::string_view bytes);

  // The next complete reply; nullopt while its bytes have not all arrived. A protocol error
  // ("protocol error: ...") is final: every later call returns it again.
  platform::Result<std::optional<Reply>> Next();

  // Bytes received and not yet parsed into replies.
  size_t buffered() const { return end_ - begin_; }

 private:
  enum class Step { kDone, kMore, kBad };
  Step Parse(size_t* pos, int depth, Reply* out);
  Step Line(size_t* pos, std::string_view* line);
  Step Length(std::string_view line, int64_t* n);

  ParserLimits limits_;
  std::string buf_;
  size_t begin_ = 0;  // first unparsed byte
  size_t end_ = 0;    // end of the received bytes in buf_
  platform::Status error_;
};

}  // namespace torva::common::redis
