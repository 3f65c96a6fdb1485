/*
 * Joins consecutive lines into one message with a small state machine. ReadFirst waits for a line
 * that consumed bytes, then ReadNext adds lines until one does not join, the flush pattern
 * matches, the timeout fires or the reader below fails. Load, AddLine and Finish share the message
 * being built and its counters. An error that arrives while text is buffered is held in err_, and
 * ReadFailed returns it on the following call.
 */
#include "libtorva/reader/multiline/multiline.h"

#include <utility>

#include "libtorva/reader/limit.h"
#include "libtorva/reader/log_sink.h"

namespace torva::reader::multiline {
namespace {

reader::LogFunc DefaultLog() { return reader::NamedLogger("reader_multiline"); }

}  // namespace

const platform::Status& ErrMultilineTimeout() {
  static const platform::Status kErr = platform::Status::Timeout("multiline timeout");
  return kErr;
}

// Works by equality, so the TimeoutReader must be given this same status, as the constructor does.
bool IsMultilineTimeout(const platform::Status& s) { return s == ErrMultilineTimeout(); }

platform::Result<std::unique_ptr<Reader>> Reader::New(reader::Reader* below, std::string separator,
                                                      int64_t max_bytes, const Config& config,
                                                      reader::LogFunc log) {
  SKARVEL_RETURN_IF_ERROR(config.Validate());
  // Validate has already refused other values, so anything but "after" is "before" here.
  Match match = config.match == "after" ? Match::kAfter : Match::kBefore;
  return std::unique_ptr<Reader>(new Reader(below, std::move(separator), max_bytes, config, match,
                                            log ? std::move(log) : DefaultLog()));
}

Reader::Reader(reader::Reader* below, std::string separator, int64_t max_bytes,
               const Config& config, Match match, reader::LogFunc log)
    : below_(below),
      separator_(std::move(separator)),
      max_bytes_(max_bytes),
      max_lines_(config.max_lines),
      pattern_(config.pattern),
      negate_(config.negate),
      match_(match),
      flush_pattern_(config.flush_pattern),
      log_(std::move(log)) {
  // With a zero timeout lines are read directly from the caller's reader, and a quiet input holds
  // the last message back until another line or an error arrives.
  if (config.timeout > std::chrono::nanoseconds::zero()) {
    timeout_reader_ =
        std::make_unique<reader::TimeoutReader>(below, ErrMultilineTimeout(), config.timeout);
    below_ = timeout_reader_.get();
  }
}

platform::Status Reader::Next(reader::Message* msg) {
  switch (state_) {
    case State::kReadFirst:
      return ReadFirst(msg);
    case State::kReadNext:
      return ReadNext(msg);
    case State::kReadFailed:
      return ReadFailed(msg);
  }
  return platform::Status::OK();
}

platform::Status Reader::ReadFirst(reader::Message* out) {
  for (;;) {
    platform::Status st = below_->Next(&line_);
    if (!st.ok()) {
      // Nothing is buffered, so there is nothing to flush.
      if (IsMultilineTimeout(st)) continue;
      *out = std::move(line_);
      return st;
    }
    // A line that consumed no bytes cannot start a message, since bytes is what marks the buffer
    // as filled.
    if (line_.bytes == 0) continue;
    Load();
    state_ = State::kReadNext;
    return ReadNext(out);
  }
}

platform::Status Reader::ReadNext(reader::Message* out) {
  for (;;) {
    platform::Status st = below_->Next(&line_);
    if (IsMultilineTimeout(st)) {
      // Without buffered bytes there is nothing to send, so the wait goes on.
      if (message_.bytes == 0) continue;
      log_(reader::LogLevel::kDebug, "Multiline event flushed because timeout reached.");
      Finish(out);
      state_ = State::kReadFirst;
      return platform::Status::OK();
    }
    if (!st.ok()) {
      if (line_.bytes > 0) {
        if (!message_.IsEmpty() && !Joins(last_, line_.content)) {
          Finish(out);
          Load();
          return platform::Status::OK();
        }
        AddLine();
        Finish(out);
        // Must follow Finish, which resets err_.
        err_ = std::move(st);
        state_ = State::kReadFailed;
        return platform::Status::OK();
      }
      if (message_.bytes == 0) {
        state_ = State::kReadFirst;
        out->Clear();
        return st;
      }
      Finish(out);
      err_ = std::move(st);
      state_ = State::kReadFailed;
      return platform::Status::OK();
    }
    // Tested before the join pattern, so the matching line ends the current message even if it
    // would not join it.
    if (flush_pattern_ && flush_pattern_->Match(line_.content)) {
      AddLine();
      Finish(out);
      state_ = State::kReadFirst;
      return platform::Status::OK();
    }
    // A buffered blank line without fields counts as empty, so the line after it is added without
    // a pattern test.
    if (!message_.IsEmpty() && !Joins(last_, line_.content)) {
      Finish(out);
      // The line that did not join opens the next message, and the state stays kReadNext.
      Load();
      return platform::Status::OK();
    }
    AddLine();
  }
}

platform::Status Reader::ReadFailed(reader::Message* out) {
  out->Clear();
  platform::Status st = std::move(err_);
  err_ = platform::Status::OK();
  // The error is delivered once; the next call reads from below again.
  state_ = State::kReadFirst;
  return st;
}

// With "after" the new line is tested, with "before" the previous one. For example, pattern '^\['
// with "after" and negate set: "[x" matches, true != true is false, and a new message starts; " at
// y" does not match and joins.
bool Reader::Joins(const std::string& last, const std::string& current) const {
  bool matched = pattern_.Match(match_ == Match::kAfter ? current : last);
  return matched != negate_;
}

void Reader::Load() {
  message_.Clear();
  message_.ts = line_.ts;
  AddLine();
}

void Reader::AddLine() {
  if (line_.bytes <= 0) return;
  std::string& content = message_.content;
  const std::string& text = line_.content;
  // Size the content would have once the separator is added. With max_bytes 10, content "abcdef"
  // and a one-byte separator it is 7, so "ghijk" keeps 3 bytes and truncated_ grows by 2.
  const int64_t size =
      static_cast<int64_t>(content.size() + (content.empty() ? 0 : separator_.size()));
  const bool room =
      (max_bytes_ <= 0 || size < max_bytes_) && (max_lines_ <= 0 || num_lines_ < max_lines_);
  if (room) {
    size_t keep = text.size();
    if (max_bytes_ > 0 && static_cast<int64_t>(keep) > max_bytes_ - size) {
      // Never half a character: the cut moves back to a character boundary.
      keep = reader::LimitReader::CutPoint(text, static_cast<size_t>(max_bytes_ - size));
    }
    if (!content.empty()) content += separator_;
    content.append(text, 0, keep);
    truncated_ += static_cast<int64_t>(text.size() - keep);
    ++num_lines_;
  } else {
    truncated_ += static_cast<int64_t>(text.size());
  }
  // The uncut text is kept even when the line was shortened or dropped, so Joins judges the line
  // as it was read.
  last_.assign(text);
  // Dropped lines count too, otherwise the file offset would fall behind.
  message_.bytes += line_.bytes;
  if (line_.fields) {
    if (message_.fields) {
      message_.AddFields(*line_.fields);
    } else {
      message_.fields = std::move(line_.fields);
    }
  }
}

// The flags must be set before the move. A message limited to one line that swallowed three gets
// "truncated" but not "multiline", because num_lines_ counts only added lines.
void Reader::Finish(reader::Message* out) {
  // A log.flags value that is not a list cannot take flags; the message goes out without them.
  if (truncated_ > 0) (void)message_.AddFlagsWithKey("log.flags", {"truncated"});
  if (num_lines_ > 1) (void)message_.AddFlagsWithKey("log.flags", {"multiline"});
  *out = std::move(message_);
  // Moving leaves the old byte count in place, so without this the buffer would still look filled.
  message_.Clear();
  last_.clear();
  num_lines_ = 0;
  truncated_ = 0;
  err_ = platform::Status::OK();
}

}  // namespace torva::reader::multiline
