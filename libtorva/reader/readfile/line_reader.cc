#include "libtorva/reader/readfile/line_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "libtorva/reader/strip_newline.h"

namespace torva::reader::readfile {

using platform::Result;
using platform::Status;
using reader::LineTerminator;
using reader::LogLevel;

Result<std::unique_ptr<LineReader>> LineReader::New(reader::ByteStream* stream,
                                                    std::unique_ptr<Encoding> encoding,
                                                    size_t buffer_size, LineTerminator terminator,
                                                    reader::LogFunc log, size_t max_bytes) {
  std::string decoded(reader::LineTerminatorBytes(terminator));
  if (decoded.empty()) {
    return Status::Invalid("unknown line terminator: " +
                           std::to_string(static_cast<int>(terminator)));
  }
  if (terminator == LineTerminator::kNextLine && !encoding->IsPlain()) {
    // Decoded text carries U+0085 as two bytes; the single byte stands for it in undecoded text.
    decoded = std::string(reader::kNextLineUtf8);
  }
  auto nl = encoding->Encode(decoded);
  if (!nl.ok() || nl->empty()) {
    return Status::Invalid("line terminator " +
                           std::string(reader::LineTerminatorName(terminator)) +
                           " has no form in the file's encoding");
  }
  if (buffer_size == 0) buffer_size = 16384;
  return std::unique_ptr<LineReader>(new LineReader(stream, std::move(encoding), buffer_size,
                                                    std::move(nl).value(), std::move(decoded),
                                                    terminator, std::move(log), max_bytes));
}

LineReader::LineReader(reader::ByteStream* stream, std::unique_ptr<Encoding> encoding,
                       size_t buffer_size, std::string nl, std::string decoded_nl,
                       LineTerminator terminator, reader::LogFunc log, size_t max_bytes)
    : stream_(stream),
      encoding_(std::move(encoding)),
      buffer_size_(buffer_size),
      nl_(std::move(nl)),
      decoded_nl_(std::move(decoded_nl)),
      unit_(std::max<size_t>(1, encoding_->UnitSize())),
      terminator_(terminator),
      log_(std::move(log)) {
  if (max_bytes > 0) {
    max_bytes_ = max_bytes;
    max_line_ = max_bytes + kCutSlack;
    // A few reads' worth: lines of ordinary length never spill, and a long one leaves no more
    // than this in the buffer beside its decoded text.
    spill_at_ = std::max<size_t>(4 * buffer_size_, 64 * 1024);
  }
}

size_t LineReader::Search(size_t from) const {
  const char* base = in_.data() + begin_;
  const size_t size = end_ - begin_;
  const size_t n = nl_.size();
  from = (from + unit_ - 1) / unit_ * unit_;
  while (from + n <= size) {
    const void* p = std::memchr(base + from, nl_[0], size - from - n + 1);
    if (p == nullptr) return std::string::npos;
    size_t pos = static_cast<const char*>(p) - base;
    if (pos % unit_ == 0 && std::memcmp(base + pos, nl_.data(), n) == 0) return pos;
    from = pos + 1;
  }
  return std::string::npos;
}

Status LineReader::Fill() {
  if (begin_ > 0 && (begin_ == end_ || end_ + buffer_size_ > in_.size())) {
    // Move the unconsumed bytes to the front before the buffer would have to grow.
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ + buffer_size_ > in_.size()) {
    in_.resize(std::max(end_ + buffer_size_, in_.size() * 2));
  }
  size_t n = 0;
  Status st = stream_->Read(std::span<char>(in_.data() + end_, buffer_size_), &n);
  end_ += std::min(n, buffer_size_);
  if (!st.ok()) return st;
  if (n == 0) return Status::Error("No more bytes");
  return st;
}

Status LineReader::Advance(size_t* found) {
  while (true) {
    size_t pos = Search(in_offset_);
    if (pos != std::string::npos) {
      *found = pos;
      return Status::OK();
    }
    size_t size = end_ - begin_;
    if (size > nl_.size()) in_offset_ = std::max(in_offset_, size - nl_.size());
    if (spill_at_ > 0 && size >= spill_at_) Spill();
    SKARVEL_RETURN_IF_ERROR(Fill());
  }
}

void LineReader::Consume(size_t n) {
  begin_ += n;
  byte_count_ += static_cast<int64_t>(n);
  in_offset_ = in_offset_ > n ? in_offset_ - n : 0;
}

void LineReader::Spill() {
  // The last bytes may be the start of a terminator; what goes stays aligned to code units.
  const size_t size = end_ - begin_;
  const size_t keep = nl_.size() - 1;
  if (size <= keep) return;
  size_t n = (size - keep) / unit_ * unit_;
  if (n == 0) return;
  if (cut_) {
    Consume(n);
    return;
  }
  std::string_view raw(in_.data() + begin_, n);
  raw = raw.substr(0, encoding_->CompleteLength(raw));
  size_t consumed = 0;
  Status dec = encoding_->Decode(raw, &out_, &consumed);
  consumed = std::min(consumed, raw.size());
  if (!dec.ok() && raw.size() - consumed > 8) {
    // Not a character split at the end of the piece: passed on as it is, as for a whole line.
    out_.append(raw.substr(consumed));
    Log(LogLevel::kError, "Error decoding line: " + dec.message());
    consumed = raw.size();
  }
  Consume(consumed);
  if (out_.size() >= max_line_) {
    out_.resize(max_line_);
    cut_ = true;
  }
}

Status LineReader::Next(std::string* line, int64_t* bytes, bool* truncated) {
  while (true) {
    size_t pos = 0;
    Status st = Advance(&pos);
    if (!st.ok()) return st;
    const size_t end = pos + nl_.size();
    if (cut_) {
      // The rest of a cut line is only counted; its text ends without the terminator.
      Consume(end);
      in_offset_ = 0;
      cut_ = false;
      line->swap(out_);
      out_.clear();
      *bytes = byte_count_;
      byte_count_ = 0;
      if (truncated) *truncated = true;
      return Status::OK();
    }
    std::string_view raw(in_.data() + begin_, end);
    size_t consumed = 0;
    Status dec = encoding_->Decode(raw, &out_, &consumed);
    if (!dec.ok()) {
      // What cannot be decoded is passed on as it is; reading goes on.
      out_.append(raw.substr(std::min(consumed, raw.size())));
      Log(LogLevel::kError, "Error decoding line: " + dec.message());
      consumed = raw.size();
    }
    byte_count_ += static_cast<int64_t>(consumed);
    begin_ += consumed;
    in_offset_ = pos + 1 > consumed ? pos + 1 - consumed : 0;
    if (out_.empty()) {
      Log(LogLevel::kError, "Empty buffer returned by advance");
      continue;
    }
    if (!std::string_view(out_).ends_with(decoded_nl_)) {
      // The terminator's bytes were part of another character: the line goes on.
      Log(LogLevel::kDebug, std::string("Line ending char found which wasn't one: ") + out_.back());
      Log(LogLevel::kDebug, "In " + out_);
      continue;
    }
    bool cut = false;
    if (max_bytes_ > 0) {
      const size_t text = out_.size() - reader::StripNewline::TerminatorLength(out_, terminator_);
      if (text > max_bytes_) {
        // Longer than the bound, though short enough to be read whole: cut the same way.
        out_.resize(std::min(text, max_line_));
        cut = true;
      }
    }
    line->swap(out_);
    out_.clear();
    *bytes = byte_count_;
    byte_count_ = 0;
    if (truncated) *truncated = cut;
    return Status::OK();
  }
}

Status EncodeReader::Next(reader::Message* msg) {
  msg->fields.reset();
  msg->bytes = 0;
  msg->truncated = false;
  Status st = lines_->Next(&msg->content, &msg->bytes, &msg->truncated);
  if (!st.ok()) {
    msg->content.clear();
    msg->bytes = 0;
    msg->ts = {};
    msg->truncated = false;
    return st;
  }
  msg->ts = std::chrono::system_clock::now();
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string& c = msg->content;
  size_t head = 0;
  while (std::string_view(c).substr(head).starts_with(kBom)) head += kBom.size();
  size_t tail = c.size();
  while (tail >= head + kBom.size() && std::string_view(c).substr(0, tail).ends_with(kBom)) {
    tail -= kBom.size();
  }
  if (head > 0 || tail < c.size()) {
    c.erase(tail);
    c.erase(0, head);
  }
  return st;
}

}  // namespace torva::reader::readfile
