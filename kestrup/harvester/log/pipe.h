// Pipe: the process's standard input (or any other inherited stream) as a harvester source. It has
// no file state, cannot be followed after its end and is never removed; it cannot seek, so only
// the current position can be asked for.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "kestrup/harvester/log/config.h"
#include "kestrup/harvester/log/open.h"
#include "kestrup/harvester/log/source.h"
#include "platform/status.h"

namespace kestrup::harvester::log {

// The name standard input is reported under.
inline constexpr const char* kStdinName = "/dev/stdin";

class Pipe final : public Source {
 public:
  // Reads `fd`, which stays open: the descriptor belongs to the process (or the caller), and
  // closing standard input would let the next open file take its number.
  Pipe(int fd, std::string name);
  ~Pipe() override;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Waits until data, the end of the stream or Interrupt; 0 bytes at the end is
  // torva::reader::EndOfFile(). An interrupted read returns "reader closed" without bytes.
  platform::Status Read(std::span<char> buf, size_t* n) override;
  // Only (0, kCurrent) works and returns the bytes read so far; anything else fails.
  platform::Result<int64_t> Seek(int64_t offset, torva::reader::Whence whence) override;
  void Close() override;
  void Interrupt() override;
  const std::string& Name() const override { return name_; }
  platform::Result<platform::FileInfo> Stat() const override;
  bool Continuable() const override { return false; }
  bool HasState() const override { return false; }
  bool Removed() const override { return false; }

 private:
  int fd_;
  int wake_fd_ = -1;  // an eventfd that Interrupt signals; -1 when none could be made
  std::string name_;
  int64_t offset_ = 0;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> closed_{false};
};

// Opens standard input for a harvester of type "stdin": the plain (or configured) encoding is
// created from it, which fails for a byte-order-mark encoding since the stream cannot seek back.
// Raises the open_files metric on success.
platform::Result<OpenedSource> OpenStdin(const Config& config, int fd = 0);

}  // namespace kestrup::harvester::log
