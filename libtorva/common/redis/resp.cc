/*
 * Turns command arguments into request bytes and incoming bytes back into Reply values, which the
 * As... functions then convert for callers. Received bytes sit in buf_ between begin_ and end_:
 * Prepare and Commit extend the end, and Next runs Parse on a copy of begin_ and moves begin_
 * forward only when a whole reply was read. An incomplete reply therefore leaves no partial state
 * and is parsed again from its first byte on the next call. Parse, Line and Length store their
 * message in error_ before they return kBad, and Next keeps returning it.
 */
#include "libtorva/common/redis/resp.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace torva::common::redis {

using platform::Status;

namespace {

const char* TypeName(ReplyType t) {
  switch (t) {
    case ReplyType::kNil:
      return "nil";
    case ReplyType::kSimpleString:
      return "simple string";
    case ReplyType::kError:
      return "error";
    case ReplyType::kInteger:
      return "integer";
    case ReplyType::kBulkString:
      return "bulk string";
    case ReplyType::kArray:
      return "array";
  }
  // Reached only when the value is none of the enumerators.
  return "reply";
}

Status CannotRead(const Reply& r, std::string_view target) {
  return Status::Invalid(fmt::format("redis: cannot read {} as {}", TypeName(r.type), target));
}

}  // namespace

Status Reply::AsStatus() const { return is_error() ? Status::Error(text) : Status::OK(); }

std::string Reply::DebugString() const {
  switch (type) {
    case ReplyType::kNil:
      return "nil";
    case ReplyType::kSimpleString:
    case ReplyType::kBulkString:
      return fmt::format("\"{}\"", text);
    case ReplyType::kError:
      return "(error) " + text;
    case ReplyType::kInteger:
      return fmt::format("(integer) {}", integer);
    // Elements print through the same function, so nested arrays come out as nested brackets.
    case ReplyType::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) s += ", ";
        s += elements[i].DebugString();
      }
      return s + "]";
    }
  }
  return "";
}

platform::Result<int64_t> AsInteger(const Reply& reply) {
  if (reply.is_error()) return reply.AsStatus();
  if (reply.type == ReplyType::kInteger) return reply.integer;
  if (reply.type == ReplyType::kBulkString || reply.type == ReplyType::kSimpleString) {
    int64_t v = 0;
    const char* first = reply.text.data();
    const char* last = first + reply.text.size();
    // from_chars stops at the first byte that is no digit, so the whole text counts as a number
    // only if it stopped at the end. "-12" gives -12, while "12x" stops at 'x' and falls through
    // to the mismatch error, as do empty and overflowing texts.
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && p == last && first != last) return v;
  }
  return CannotRead(reply, "integer");
}

platform::Result<std::string> AsText(const Reply& reply) {
  if (reply.is_error()) return reply.AsStatus();
  if (reply.type == ReplyType::kBulkString || reply.type == ReplyType::kSimpleString) {
    return reply.text;
  }
  if (reply.type == ReplyType::kInteger) return std::to_string(reply.integer);
  return CannotRead(reply, "text");
}

platform::Result<std::vector<std::string>> AsTexts(const Reply& reply) {
  if (reply.is_error()) return reply.AsStatus();
  if (reply.type != ReplyType::kArray) return CannotRead(reply, "list of texts");
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const Reply& e : reply.elements) {
    // The first element that is no text fails the whole conversion, and the message names that
    // element's type. A nil element fails too.
    SKARVEL_ASSIGN_OR_RETURN(std::string s, AsText(e));
    out.push_back(std::move(s));
  }
  return out;
}

// Each argument is preceded by its size in bytes, so it may itself contain CRLF or zero bytes.
// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
void AppendCommand(std::string* out, std::span<const std::string_view> args) {
  fmt::format_to(std::back_inserter(*out), "*{}\r\n", args.size());
  for (std::string_view a : args) {
    fmt::format_to(std::back_inserter(*out), "${}\r\n", a.size());
    out->append(a);
    out->append("\r\n");
  }
}

char* ReplyParser::Prepare(size_t n) {
  // Parsed bytes are dropped once they are most of the buffer, so it does not grow with the
  // connection's age.
  if (begin_ > 0 && begin_ >= end_ / 2) {
    // The unparsed bytes moved here are at most about as many as those dropped, which keeps the
    // copying in proportion to the input. The regions can overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Growing at least twofold keeps repeated small reads from resizing each time: with 100 bytes of
  // buffer, end_ at 80 and n of 30, it grows to 200. A resize can move the buffer, so pointers
  // from an earlier Prepare must not be used afterwards.
  if (buf_.size() < end_ + n) buf_.resize(std::max(end_ + n, buf_.size() * 2));
  return buf_.data() + end_;
}

void ReplyParser::Append(std::string_view bytes) {
  char* p = Prepare(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  Commit(bytes.size());
}

// Finds the line that starts at *pos and steps *pos past its CRLF; on kMore or kBad *pos stays
// put. The returned view points into buf_ and holds only until the next Prepare.
ReplyParser::Step ReplyParser::Line(size_t* pos, std::string_view* line) {
  const char* start = buf_.data() + *pos;
  const size_t avail = end_ - *pos;
  // The search is bounded, so a long run of bytes without a carriage return is refused instead of
  // being buffered further.
  const size_t scan = std::min(avail, limits_.max_line_length + 2);
  const void* cr = std::memchr(start, '\r', scan);
  if (cr == nullptr) {
    if (avail > limits_.max_line_length + 1) {
      error_ = Status::Invalid("protocol error: line too long");
      return Step::kBad;
    }
    return Step::kMore;
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(cr) - start);
  if (len + 1 >= avail) return Step::kMore;  // the line feed has not arrived yet
  if (start[len + 1] != '\n') {
    error_ = Status::Invalid("protocol error: carriage return without line feed");
    return Step::kBad;
  }
  *line = std::string_view(start, len);
  *pos += len + 2;
  return Step::kDone;
}

// Accepts a line only if all of it is one number that fits int64_t; a leading '+' is refused,
// since from_chars does not take it.
ReplyParser::Step ReplyParser::Length(std::string_view line, int64_t* n) {
  const char* last = line.data() + line.size();
  auto [p, ec] = std::from_chars(line.data(), last, *n);
  if (ec != std::errc() || p != last || line.empty()) {
    error_ = Status::Invalid(fmt::format("protocol error: bad number \"{}\"", line));
    return Step::kBad;
  }
  return Step::kDone;
}

ReplyParser::Step ReplyParser::Parse(size_t* pos, int depth, Reply* out) {
  // The outermost reply has depth 0, so with a limit of 64 a value inside 64 arrays still parses
  // and anything one level deeper fails. This bounds the recursion below.
  if (depth > limits_.max_depth) {
    error_ = Status::Invalid("protocol error: arrays nested too deep");
    return Step::kBad;
  }
  if (*pos >= end_) return Step::kMore;
  const char kind = buf_[*pos];
  // strchr also matches the string's own terminator, so a zero byte needs its own test.
  if (std::strchr("+-:$*", kind) == nullptr || kind == '\0') {
    // Checked before the line arrives: a peer that speaks something else is told at once.
    error_ = Status::Invalid(fmt::format("protocol error: unexpected reply type byte 0x{:02x}",
                                         static_cast<unsigned char>(kind)));
    return Step::kBad;
  }
  size_t p = *pos + 1;
  std::string_view line;
  if (Step s = Line(&p, &line); s != Step::kDone) return s;
  switch (kind) {
    case '+':
      *out = Reply::Simple(std::string(line));
      break;
    case '-':
      *out = Reply::Error(std::string(line));
      break;
    case ':': {
      int64_t v = 0;
      if (Length(line, &v) != Step::kDone) return Step::kBad;
      *out = Reply::Integer(v);
      break;
    }
    case '$': {
      int64_t n = 0;
      if (Length(line, &n) != Step::kDone) return Step::kBad;
      if (n == -1) {
        *out = Reply::Nil();
        break;
      }
      if (n < 0 || static_cast<uint64_t>(n) > limits_.max_bulk_length) {
        error_ = Status::Invalid(fmt::format("protocol error: bad bulk string length {}", n));
        return Step::kBad;
      }
      const size_t len = static_cast<size_t>(n);
      // Line has moved p past bytes that arrived, so p is at most end_ and the subtraction cannot
      // wrap. For "$5\r\nhello\r\n" p is 4 and 7 more bytes are needed: the text and its CRLF.
      if (end_ - p < len + 2) return Step::kMore;
      if (buf_[p + len] != '\r' || buf_[p + len + 1] != '\n') {
        error_ = Status::Invalid("protocol error: bulk string not ended by CRLF");
        return Step::kBad;
      }
      *out = Reply::Bulk(std::string(buf_.data() + p, len));
      p += len + 2;
      break;
    }
    case '*': {
      int64_t n = 0;
      if (Length(line, &n) != Step::kDone) return Step::kBad;
      if (n == -1) {
        *out = Reply::Nil();
        break;
      }
      if (n < 0) {
        error_ = Status::Invalid(fmt::format("protocol error: bad array length {}", n));
        return Step::kBad;
      }
      Reply array = Reply::Array({});
      // No room is reserved for the announced count: memory follows the bytes that arrived.
      for (int64_t i = 0; i < n; ++i) {
        Reply element;
        // kMore from an element abandons the whole array, including the elements already read;
        // they are read anew once more bytes are there.
        if (Step s = Parse(&p, depth + 1, &element); s != Step::kDone) return s;
        array.elements.push_back(std::move(element));
      }
      *out = std::move(array);
      break;
    }
  }
  *pos = p;
  return Step::kDone;
}

platform::Result<std::optional<Reply>> ReplyParser::Next() {
  if (!error_.ok()) return error_;
  size_t pos = begin_;
  Reply reply;
  switch (Parse(&pos, 0, &reply)) {
    case Step::kMore:
      return std::optional<Reply>();
    case Step::kBad:
      return error_;
    case Step::kDone:
      break;
  }
  begin_ = pos;
  // With nothing left over, the next Prepare can start at the front of the buffer without moving
  // bytes.
  if (begin_ == end_) begin_ = end_ = 0;
  return std::optional<Reply>(std::move(reply));
}

}  // namespace torva::common::redis
