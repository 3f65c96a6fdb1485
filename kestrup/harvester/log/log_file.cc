#include "kestrup/harvester/log/log_file.h"

#include <algorithm>

#include "kestrup/channel/signal.h"
#include "kestrup/harvester/log/logger.h"
#include "kestrup/input/file/state_os.h"

namespace kestrup::harvester::log {

const platform::Status& ErrFileTruncate() {
  static const platform::Status s = platform::Status::Error("detected file being truncated");
  return s;
}
const platform::Status& ErrRenamed() {
  static const platform::Status s = platform::Status::Error("file was renamed");
  return s;
}
const platform::Status& ErrRemoved() {
  static const platform::Status s = platform::Status::Error("file was removed");
  return s;
}
const platform::Status& ErrInactive() {
  static const platform::Status s = platform::Status::Error("file inactive");
  return s;
}
const platform::Status& ErrClosed() {
  static const platform::Status s = platform::Status::Error("reader closed");
  return s;
}

const platform::Status& ErrWouldWait() {
  static const platform::Status s = platform::Status::Error("no new data yet");
  return s;
}

platform::Result<std::unique_ptr<Log>> Log::New(Source* source, const Config& config) {
  SKARVEL_ASSIGN_OR_RETURN(int64_t offset, source->Seek(0, torva::reader::Whence::kCurrent));
  return std::unique_ptr<Log>(new Log(source, config, offset));
}

Log::Log(Source* source, const Config& config, int64_t offset)
    : source_(source),
      config_(config),
      offset_(offset),
      last_time_read_(std::chrono::steady_clock::now()),
      backoff_(config.backoff) {}

platform::Status Log::Read(std::span<char> buf, size_t* n) {
  size_t total = 0;
  while (!done_.stop_requested()) {
    platform::Status gone = CheckFileDisappeared();
    if (!gone.ok()) {
      *n = total;
      return gone;
    }
    size_t got = 0;
    PushMark();
    // A regular file whose status, just taken, ends where reading stands has nothing to read: the
    // read would return end of data, so a quiet file costs one status query per look, not two
    // system calls. (Files of pseudo file systems report sizes that do not bound their data;
    // they are not regular files or report 0, and are always read.)
    platform::Status err = recent_stat_ && recent_stat_->regular && recent_stat_->size > 0 &&
                                   recent_stat_->size == offset_
                               ? torva::reader::EndOfFile()
                               : source_->Read(buf.subspan(total), &got);
    if (got > 0 && after_eof_) {
      platform::Status same = VerifyTail(offset_);
      if (!same.ok()) {
        *n = total;
        return same;
      }
    }
    if (got > 0) {
      NoteRead(offset_, std::string_view(buf.data() + total, got));
      // A short read reached the end of the data as it stood: whatever comes next is checked
      // against the bytes before it, as after an end of data.
      if (got < buf.size() - total) after_eof_ = true;
    }
    total += got;
    offset_ += static_cast<int64_t>(got);
    if (got > 0) {
      last_time_read_ = std::chrono::steady_clock::now();
      // Bytes appended after that status was taken: it may no longer cover the offset.
      recent_stat_.reset();
    }
    if (err.ok()) {
      backoff_ = config_.backoff;
      *n = total;
      return platform::Status::OK();
    }
    // A read that Close interrupted is no failure of the source.
    if (done_.stop_requested()) break;
    platform::Status end = CheckError(err);
    if (!end.ok() || total == buf.size()) {
      *n = total;
      return end;
    }
    after_eof_ = true;
    if (parking_) {
      *n = total;
      if (total > 0) return platform::Status::OK();
      parked_for_ = backoff_;
      GrowBackoff();
      return ErrWouldWait();
    }
    Logger().Debugf("End of file reached: {}; Backoff now.", source_->Name());
    Wait();
  }
  *n = total;
  return ErrClosed();
}

void Log::Seed(std::string_view head, std::string_view tail) {
  tail = tail.substr(tail.size() - std::min<size_t>(tail.size(), tail_.size()));
  std::copy(tail.begin(), tail.end(), tail_.begin());
  tail_len_ = static_cast<int64_t>(tail.size());
  std::lock_guard lock(marks_mu_);
  marks_.head.assign(head.substr(0, input::file::kHeadBytes));
  marks_.head_known = static_cast<int64_t>(marks_.head.size()) ==
                      std::min<int64_t>(offset_, input::file::kHeadBytes);
  marks_gen_.fetch_add(1, std::memory_order_release);
}

void Log::CopyMarks(ReadMarks* out) const {
  std::lock_guard lock(marks_mu_);
  *out = marks_;
}

void Log::NoteRead(int64_t at, std::string_view data) {
  after_eof_ = false;
  if (at < input::file::kHeadBytes) {
    std::lock_guard lock(marks_mu_);
    ReadMarks& m = marks_;
    if (at == 0 && m.head.empty()) m.head_known = true;
    if (m.head_known && static_cast<int64_t>(m.head.size()) == at) {
      m.head.append(data.substr(0, static_cast<size_t>(input::file::kHeadBytes - at)));
      marks_gen_.fetch_add(1, std::memory_order_release);
    }
  }
  const auto keep = static_cast<int64_t>(tail_.size());
  const auto len = static_cast<int64_t>(data.size());
  if (len >= keep) {
    std::copy(data.end() - keep, data.end(), tail_.begin());
    tail_len_ = keep;
    return;
  }
  // Shift the older bytes down to make room for the new ones.
  const int64_t old_keep = std::min(tail_len_, keep - len);
  std::copy(tail_.begin() + (tail_len_ - old_keep), tail_.begin() + tail_len_, tail_.begin());
  std::copy(data.begin(), data.end(), tail_.begin() + old_keep);
  tail_len_ = old_keep + len;
}

void Log::PushMark() {
  if (tail_len_ == 0) return;
  std::lock_guard lock(marks_mu_);
  ReadMarks& m = marks_;
  if (m.count > 0 && m.tails[m.count - 1].end == offset_) return;
  if (m.count == m.tails.size()) {
    std::copy(m.tails.begin() + 1, m.tails.end(), m.tails.begin());
    --m.count;
  }
  m.tails[m.count++] = {offset_, tail_len_,
                        input::file::HashContent(std::string_view(tail_.data(), tail_len_))};
  marks_gen_.fetch_add(1, std::memory_order_release);
}

platform::Status Log::VerifyTail(int64_t at) {
  after_eof_ = false;
  if (tail_len_ == 0) return platform::Status::OK();
  std::array<char, input::file::kTailBytes> now{};
  auto got = source_->ReadAt(at - tail_len_, std::span<char>(now.data(), tail_len_));
  // A source that cannot read at an offset has nothing to compare.
  if (!got.ok()) return platform::Status::OK();
  if (static_cast<int64_t>(*got) == tail_len_ &&
      std::equal(now.begin(), now.begin() + tail_len_, tail_.begin())) {
    return platform::Status::OK();
  }
  Logger().Debugf("File was truncated as the bytes before offset ({}) changed: {}", at,
                  source_->Name());
  return ErrFileTruncate();
}

platform::Status Log::CheckError(const platform::Status& err) {
  if (!torva::reader::IsEndOfFile(err)) {
    Logger().Errorf("Unexpected state reading from {}; error: {}", source_->Name(), err.message());
    return err;
  }
  if (!source_->Continuable()) {
    Logger().Debugf("Source is not continuable: {}", source_->Name());
    return err;
  }
  if (config_.close_eof) return err;
  // The status taken just before this read serves: a truncation between it and the read shows at
  // the next end of data.
  platform::Result<platform::FileInfo> info =
      recent_stat_ ? platform::Result<platform::FileInfo>(*std::move(recent_stat_))
                   : source_->Stat();
  recent_stat_.reset();
  if (!info.ok()) {
    Logger().Errorf("Unexpected error reading from {}; error: {}", source_->Name(),
                    info.status().message());
    return info.status();
  }
  if (info->size < offset_) {
    Logger().Debugf("File was truncated as offset ({}) > size ({}): {}", offset_, info->size,
                    source_->Name());
    return ErrFileTruncate();
  }
  if (std::chrono::steady_clock::now() - last_time_read_ > config_.close_inactive) {
    return ErrInactive();
  }
  return platform::Status::OK();
}

platform::Status Log::CheckFileDisappeared() {
  recent_stat_.reset();
  if (!config_.close_renamed && !config_.close_removed) return platform::Status::OK();
  auto info = source_->Stat();
  if (!info.ok()) {
    Logger().Errorf("Unexpected error reading from {}; error: {}", source_->Name(),
                    info.status().message());
    return info.status();
  }
  if (config_.close_renamed && !input::file::IsSameFile(source_->Name(), *info)) {
    Logger().Debugf("close_renamed is enabled and file {} has been renamed", source_->Name());
    return ErrRenamed();
  }
  if (config_.close_removed && source_->Removed(*info)) {
    Logger().Debugf("close_removed is enabled and file {} has been removed", source_->Name());
    return ErrRemoved();
  }
  recent_stat_ = *std::move(info);
  return platform::Status::OK();
}

void Log::Wait() {
  auto deadline = std::chrono::steady_clock::now() + backoff_;
  if (channel::WaitAny({done_.get_token()}, deadline) >= 0) return;
  GrowBackoff();
}

void Log::GrowBackoff() {
  if (backoff_ < config_.max_backoff) {
    // Grow without overflowing: a wait that would pass the cap becomes the cap.
    if (backoff_ > config_.max_backoff / config_.backoff_factor) {
      backoff_ = config_.max_backoff;
    } else {
      backoff_ = std::min(backoff_ * config_.backoff_factor, config_.max_backoff);
    }
  }
}

}  // namespace kestrup::harvester::log
