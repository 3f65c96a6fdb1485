/*
 * Opens the source a harvester reads and settles the offset at which reading starts. Standard
 * input is handed over at once. A file is opened, compared with what the state says about it,
 * given its encoding and positioned, and the state is updated to match. Last, the bytes just
 * before the starting offset are collected for the reader's content marks. A failed check closes
 * the file again and lowers the open-file count.
 */
#include "kestrup/harvester/log/open.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "kestrup/harvester/log/logger.h"
#include "kestrup/harvester/log/metrics.h"
#include "kestrup/harvester/log/pipe.h"
#include "kestrup/input/file/state_os.h"

namespace kestrup::harvester::log {

namespace {

// Resuming at a positive offset: whether the file still holds the bytes the state's marks
// describe. A mismatch moves the state to offset 0.
platform::Status CheckContent(const File& f, input::file::State* state) {
  using input::file::ContentMatch;
  auto match = input::file::CheckContent(
      state->content, [&f](int64_t at, std::span<char> buf) { return f.ReadAt(at, buf); });
  if (!match.ok()) {
    return platform::Status::Error(fmt::format("Failed reading the content of file {}: {}",
                                               state->source, match.status().message()));
  }
  if (*match == ContentMatch::kSame) return platform::Status::OK();
  if (*match == ContentMatch::kReplaced) {
    Logger().Infof(
        "File has the identity of a file read before but another content: {}. Reading it from "
        "offset 0 as a new file.",
        state->source);
    Metrics().reused->Inc();
  } else {
    Logger().Infof("File was truncated. Begin reading file from offset 0: {}", state->source);
    Metrics().truncated->Inc();
  }
  // Offset and marks are reset together, since the old marks describe bytes this file no longer
  // has. The caller then takes its path for offset 0.
  state->offset = 0;
  state->content = {};
  return platform::Status::OK();
}

// `len` bytes at `at` (fewer at the end of the file).
platform::Result<std::string> ReadBytes(const File& f, int64_t at, int64_t len) {
  std::string out(static_cast<size_t>(len), '\0');
  SKARVEL_ASSIGN_OR_RETURN(size_t got, f.ReadAt(at, std::span<char>(out.data(), out.size())));
  // A read that meets the end of the file returns fewer bytes; the zero padding must not pass for
  // content.
  out.resize(got);
  return out;
}

// The checks after opening; the caller closes the file on failure.
platform::Result<std::unique_ptr<torva::reader::readfile::Encoding>> CheckAndPosition(
    const Config& config, File& f, input::file::State* state) {
  auto info = f.Stat();
  if (!info.ok()) {
    return platform::Status::Error(fmt::format("Failed getting stats for file {}: {}",
                                               state->source, info.status().message()));
  }
  if (!info->regular) {
    return platform::Status::Error(fmt::format("Tried to open non regular file: \"{}\" {}",
                                               ModeString(info->mode), info->name));
  }
  // The path may have come to name another file since the state's file info was taken. The state's
  // offset would then be applied to the wrong file, so a mismatch, or a state without file info,
  // ends the attempt.
  if (!state->fileinfo ||
      input::file::GetOSState(*info) != input::file::GetOSState(*state->fileinfo)) {
    return platform::Status::Error(
        "file info is not identical with opened file. Aborting harvesting and retrying file "
        "later again");
  }

  // Must come before the offset is tested below, because a content mismatch sets it to 0. That
  // change stays in the state even if a later step fails.
  if (state->offset > 0) SKARVEL_RETURN_IF_ERROR(CheckContent(f, state));

  auto factory = torva::reader::readfile::FindEncoding(config.encoding);
  if (!factory) {
    return platform::Status::Invalid(fmt::format("unknown encoding('{}')", config.encoding));
  }
  auto encoding = (*factory)(f);
  if (!encoding.ok()) {
    // A file too short to tell its encoding may just not be written far enough yet, so this is
    // logged as information only. The caller gets the error in both cases.
    if (torva::reader::readfile::IsShortSource(encoding.status())) {
      Logger().Infof("Initialising encoding for '{}' failed due to file being too short",
                     state->source);
    } else {
      Logger().Errorf("Initialising encoding for '{}' failed: {}", state->source,
                      encoding.status().message());
    }
    return encoding.status();
  }

  int64_t offset;
  if (state->offset > 0) {
    Logger().Debugf("Set previous offset for file: {}. Offset: {} ", state->source, state->offset);
    SKARVEL_ASSIGN_OR_RETURN(offset, f.Seek(state->offset, torva::reader::Whence::kStart));
  } else {
    Logger().Debugf("Setting offset for file based on seek: {}", state->source);
    // Asks for the current position instead of seeking to 0: bytes the encoding factory has
    // consumed at the start of the file stay skipped, and the offset counts them.
    SKARVEL_ASSIGN_OR_RETURN(offset, f.Seek(0, torva::reader::Whence::kCurrent));
  }
  Logger().Debugf("Setting offset for file: {}. Offset: {} ", state->source, offset);
  state->offset = offset;
  return std::move(encoding).value();
}

}  // namespace

std::string ModeString(uint32_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode)) out += 'D';
  // The only type with two letters, so a character device gives 11 characters and the other types
  // 10.
  if (S_ISCHR(mode)) out += "Dc";
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Goes from bit 8 (owner read) down to bit 0 (others execute). A regular file with mode 0644
  // gives "-rw-r--r--", a directory with 0755 "drwxr-xr-x".
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

platform::Result<OpenedSource> OpenSource(const Config& config, input::file::State* state) {
  if (config.type == "stdin") return OpenStdin(config);
  if (config.type != "log" && config.type != "docker" && config.type != "container") {
    return platform::Status::Invalid(fmt::format("Invalid harvester type: {}", config.type));
  }
  auto fd = input::file::ReadOpen(state->source);
  if (!fd.ok()) {
    // Keeps the status code of the failed open, so callers can still tell the causes apart, and
    // only adds the path to the text.
    return platform::Status(fd.status().code(), fmt::format("Failed opening {}: {}", state->source,
                                                            fd.status().message()));
  }
  auto f = std::make_unique<File>(*fd, state->source);
  // Counted before the checks, so the failure path below has to take it back. On success the count
  // is still raised when this function returns.
  Metrics().open_files->Inc();
  auto encoding = CheckAndPosition(config, *f, state);
  if (!encoding.ok()) {
    f->Close();
    Metrics().open_files->Dec();
    return encoding.status();
  }
  OpenedSource opened{std::move(f), std::move(encoding).value(), {}, {}};
  // The bytes before the offset, read once here so that the reader can mark the content of every
  // state it reports from the first line on.
  if (const int64_t at = state->offset; at > 0) {
    // `f` is empty after the move above. The cast holds because the source was created as a File
    // in this function.
    const File& file = static_cast<const File&>(*opened.source);
    auto head = ReadBytes(file, 0, std::min(at, input::file::kHeadBytes));
    // Up to kHeadBytes the head already reaches the offset and doubles as the tail, which saves a
    // read. Beyond that, the start of the tail is not negative as long as kTailBytes is no larger
    // than kHeadBytes.
    auto tail = at <= input::file::kHeadBytes
                    ? head
                    : ReadBytes(file, at - input::file::kTailBytes, input::file::kTailBytes);
    // Both or neither: if a read fails, the source is still returned, just with empty head and
    // tail.
    if (head.ok() && tail.ok()) {
      opened.head = std::move(*head);
      // Cuts a tail borrowed from the head to its last kTailBytes. If that were 4, a 10-byte head
      // would be cut from index 6; a shorter one is kept whole.
      opened.tail =
          tail->substr(tail->size() - std::min<size_t>(tail->size(), input::file::kTailBytes));
    }
  }
  return opened;
}

}  // namespace kestrup::harvester::log
