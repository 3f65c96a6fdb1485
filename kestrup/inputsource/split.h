// Cutting a byte stream into messages.
//
// A delimiter of exactly one line feed selects the line splitter: a message ends at a line feed,
// which is removed together with a carriage return directly before it. Any other delimiter selects
// the delimiter splitter: a message is everything before the delimiter, which is consumed. An empty
// message between two delimiters is a message. At the end of the stream the remaining bytes form a
// last message (the line splitter drops its trailing carriage return too); no remaining bytes give
// no message.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace kestrup::inputsource {

// The error of a message longer than the largest message size.
inline constexpr const char* kMaxReadBufferReached = "max read buffer reached";

class Splitter {
 public:
  // Fails with "unable to create splitFunc for delimiter <d>" for an empty delimiter.
  static platform::Result<Splitter> ForDelimiter(std::string delimiter);
  bool lines() const { return lines_; }
  const std::string& delimiter() const { return delimiter_; }

 private:
  std::string delimiter_;
  bool lines_ = false;
};

// Assembles one stream's messages from the pieces it arrives in. Only the unfinished tail of the
// stream is kept, and never more than `max_message_size` bytes of it: a message that grows longer
// fails the stream with kMaxReadBufferReached, so a huge line costs no more memory than that.
class MessageReader {
 public:
  MessageReader(const Splitter& splitter, size_t max_message_size)
      : splitter_(splitter), max_(max_message_size) {}

  // Hands each completed message to `emit` (a platform::Status(std::string_view) function); stops
  // at the first error, of `emit` or kMaxReadBufferReached.
  template <typename Emit>
  platform::Status Feed(std::string_view bytes, Emit&& emit);
  // The end of the stream: the remaining bytes, if any, as a last message.
  template <typename Emit>
  platform::Status Finish(Emit&& emit);

  size_t buffered() const { return tail_.size(); }

 private:
  // The next delimiter at or after `from` in `text`, or npos.
  size_t Find(std::string_view text, size_t from) const {
    if (splitter_.lines()) {
      const void* p = std::memchr(text.data() + from, '\n', text.size() - from);
      return p == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(p) - text.data());
    }
    return text.find(splitter_.delimiter(), from);
  }
  std::string_view Trim(std::string_view m) const {
    if (splitter_.lines() && !m.empty() && m.back() == '\r') m.remove_suffix(1);
    return m;
  }

  const Splitter& splitter_;
  const size_t max_;
  std::string tail_;  // bytes of the unfinished message
};

template <typename Emit>
platform::Status MessageReader::Feed(std::string_view bytes, Emit&& emit) {
  const size_t dlen = splitter_.lines() ? 1 : splitter_.delimiter().size();
  if (!tail_.empty()) {
    // A delimiter may straddle the tail and the new bytes: search from where it could start.
    const size_t old = tail_.size();
    const size_t look = old >= dlen ? old - dlen + 1 : 0;
    const size_t take = std::min(bytes.size(), max_ + dlen - std::min(old, max_ + dlen));
    tail_.append(bytes.substr(0, take));
    size_t end = Find(tail_, look);
    if (end == std::string_view::npos) {
      // Up to dlen - 1 bytes at the end may be the start of a delimiter.
      if (tail_.size() > max_ + dlen - 1) {
        return platform::Status::Invalid(kMaxReadBufferReached);
      }
      // `take` covered all of `bytes` unless the message is already too long.
      return platform::Status::OK();
    }
    if (end > max_) return platform::Status::Invalid(kMaxReadBufferReached);
    SKARVEL_RETURN_IF_ERROR(emit(Trim(std::string_view(tail_).substr(0, end))));
    bytes.remove_prefix(end + dlen - old);
    tail_.clear();
  }
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = Find(bytes, start);
    if (end == std::string_view::npos) break;
    if (end - start > max_) return platform::Status::Invalid(kMaxReadBufferReached);
    SKARVEL_RETURN_IF_ERROR(emit(Trim(bytes.substr(start, end - start))));
    start = end + dlen;
  }
  if (bytes.size() - start > max_ + dlen - 1) {
    return platform::Status::Invalid(kMaxReadBufferReached);
  }
  tail_.assign(bytes.substr(start));
  // A long message once does not keep its buffer for the life of the connection.
  if (tail_.capacity() > 65536 && tail_.size() < 4096) tail_.shrink_to_fit();
  return platform::Status::OK();
}

template <typename Emit>
platform::Status MessageReader::Finish(Emit&& emit) {
  if (tail_.empty()) return platform::Status::OK();
  std::string last;
  last.swap(tail_);
  return emit(Trim(last));
}

}  // namespace kestrup::inputsource
