// Source: what a harvester reads. File: an open log file read through its descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "libtorva/reader/reader.h"
#include "platform/fileid.h"
#include "platform/status.h"

namespace kestrup::harvester::log {

class Source : public torva::reader::SeekableStream {
 public:
  // Releases the source; later reads fail. Idempotent.
  virtual void Close() = 0;
  // Makes a read that waits for data (a pipe) return promptly. Any thread; files never wait.
  virtual void Interrupt() {}
  // The path the source was opened with.
  virtual const std::string& Name() const = 0;
  virtual platform::Result<platform::FileInfo> Stat() const = 0;
  // Whether reading after the end of the data may find more (a growing file).
  virtual bool Continuable() const = 0;
  // Whether the source has a file state to report.
  virtual bool HasState() const = 0;
  // Whether the source has been deleted while open.
  virtual bool Removed() const = 0;
  // Reads up to buf.size() bytes at `offset` without moving the read position; the count read
  // (short at the end of the data). Sources without positions fail.
  virtual platform::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const {
    (void)offset;
    (void)buf;
    return platform::Status::Error("read at an offset: not supported by " + Name());
  }
  // The same, judged from `info`, a status of this source just taken (saves asking again).
  virtual bool Removed(const platform::FileInfo& info) const {
    (void)info;
    return Removed();
  }
};

// An open regular file. Owns the descriptor.
class File final : public Source {
 public:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads at the current position; 0 bytes at the end is reported as torva::reader::EndOfFile().
  platform::Status Read(std::span<char> buf, size_t* n) override;
  platform::Result<int64_t> Seek(int64_t offset, torva::reader::Whence whence) override;
  platform::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override;
  void Close() override;
  const std::string& Name() const override { return name_; }
  platform::Result<platform::FileInfo> Stat() const override;
  bool Continuable() const override { return true; }
  bool HasState() const override { return true; }
  bool Removed() const override;
  bool Removed(const platform::FileInfo& info) const override { return info.links == 0; }

 private:
  int fd_;
  std::string name_;
};

}  // namespace kestrup::harvester::log
