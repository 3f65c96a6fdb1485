// The multi-line reader: joins consecutive lines into one message by a pattern, so that one record
// (a stack trace, a wrapped message) becomes one event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libtorva/common/match/matcher.h"
#include "libtorva/reader/multiline/config.h"
#include "libtorva/reader/reader.h"
#include "libtorva/reader/timeout.h"

namespace torva::reader::multiline {

// The signal of the time-out reader below: no line arrived in time ("multiline timeout").
const platform::Status& ErrMultilineTimeout();
bool IsMultilineTimeout(const platform::Status& s);

class Reader final : public reader::Reader {
 public:
  // Reads stripped lines from `below`, which must outlive the reader. With a positive timeout,
  // `below` is read through a TimeoutReader owned by this reader that returns
  // ErrMultilineTimeout(); its destructor waits for a read of `below` in progress, so the owner
  // makes that read return first (closing the file does). `separator` goes between joined lines;
  // `max_bytes` (0 or less: no limit) caps the joined content. Fails with
  // "unknown matcher type: <match>" or "timeout <timeout> must not be negative". `log` receives
  // debug messages; null means the logger "reader_multiline".
  static platform::Result<std::unique_ptr<Reader>> New(reader::Reader* below, std::string separator,
                                                       int64_t max_bytes, const Config& config,
                                                       reader::LogFunc log = nullptr);

  // The next joined message: Bytes is the sum of the raw bytes of all its lines (lines and parts
  // left out for max_lines or max_bytes included), Ts that of its first line, Fields the union of
  // the lines' fields (later lines win), and log.flags holds "truncated" when something was left
  // out and "multiline" when more than one line was added. An error of the reader below is
  // returned after the message being built, so no complete line is lost.
  platform::Status Next(reader::Message* msg) override;

 private:
  enum class State { kReadFirst, kReadNext, kReadFailed };
  enum class Match { kAfter, kBefore };

  Reader(reader::Reader* below, std::string separator, int64_t max_bytes, const Config& config,
         Match match, reader::LogFunc log);

  platform::Status ReadFirst(reader::Message* out);
  platform::Status ReadNext(reader::Message* out);
  platform::Status ReadFailed(reader::Message* out);

  // Whether `current` belongs to the message whose last line was `last`.
  bool Joins(const std::string& last, const std::string& current) const;
  // Starts a new message with line_.
  void Load();
  // Adds line_ to the message as far as max_lines and max_bytes allow.
  void AddLine();
  // Hands the message out with its flags and clears the reader's message state.
  void Finish(reader::Message* out);

  std::unique_ptr<reader::TimeoutReader> timeout_reader_;
  reader::Reader* below_;
  std::string separator_;
  int64_t max_bytes_;
  int max_lines_;
  common::match::Matcher pattern_;
  bool negate_;
  Match match_;
  std::optional<common::match::Matcher> flush_pattern_;
  reader::LogFunc log_;

  State state_ = State::kReadFirst;
  reader::Message message_;  // being built; Bytes 0 when nothing is buffered
  reader::Message line_;     // the line just read
  std::string last_;         // content of the last line read into the message
  int num_lines_ = 0;        // lines whose content was added
  int64_t truncated_ = 0;    // bytes left out
  platform::Status err_;     // held back for the next call
};

}  // namespace torva::reader::multiline
