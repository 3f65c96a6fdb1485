/*
 * Appends bytes to one file and turns it into numbered or dated backups when a size limit or a
 * time period runs out. Write and WriteRecords take mu_, ask MakeRoomLocked for an open file with
 * space, then hand the bytes to WriteAllLocked. A rotation closes the file, renames it and purges
 * surplus backups; opening the successor is a separate step, so file_ is null in between and after
 * a rotation that fails. size_ and last_rotate_ hold the state these decisions rest on, and
 * methods named Locked expect mu_ to be held.
 */
#include "libtorva/common/file/rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace torva::common::file {
namespace {

using platform::Status;
using Clock = std::chrono::system_clock;

constexpr auto kMinute = std::chrono::seconds(60);
constexpr auto kHour = std::chrono::seconds(3600);
constexpr auto kDay = std::chrono::seconds(86400);

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Directories get the execute bits wherever the file grants access, so that whoever may read the
// log files may also reach them.
mode_t DirMode(uint32_t file_mode) {
  bool group = (file_mode & 070) != 0;
  bool other = (file_mode & 07) != 0;
  // Group and others never get write access to a directory: 0666 gives 0755 here, and 0640 falls
  // through to 0750.
  if (group && other) return 0755;
  if (other) return 0705;
  if (group) return 0750;
  return 0700;
}

// Creates missing parents first, then dir itself; for "logs/a" the recursion ends at ".", which
// exists. EEXIST is accepted because another process may create the directory between the check
// and mkdir.
Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || Exists(dir)) return Status::OK();
  std::string parent = DirName(dir);
  if (parent != dir) SKARVEL_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Status::FromErrno(dir, errno);
  return Status::OK();
}

// A file that is already gone counts as removed, which lets MoveSizeBackups clear a target name
// without checking it first.
Status RemoveFile(platform::FileSystem& fs, const std::string& path) {
  Status st = fs.Remove(path);
  if (st.code() == platform::Code::kNotFound) return Status::OK();
  return st;
}

std::tm LocalTime(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string Strftime(const char* format, const std::tm& tm) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Parses a run of decimal digits making up all of text; nullopt otherwise.
std::optional<uint64_t> ParseIndex(std::string_view text) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so neither the sum here
  // nor the caller's index + 1 can overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The sort key of a backup name: its trailing number zero-padded to 20 digits, so that "x-10" sorts
// after "x-9".
std::string BackupSortKey(const std::string& name) {
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  std::string number = name.substr(digits);
  if (number.size() < 20) number.insert(0, 20 - number.size(), '0');
  return name.substr(0, digits) + number;
}

}  // namespace

std::string_view RotateReasonText(RotateReason reason) {
  switch (reason) {
    case RotateReason::kInitializing:
      return "initializing";
    case RotateReason::kFileSize:
      return "file size";
    case RotateReason::kManualTrigger:
      return "manual trigger";
    case RotateReason::kTimeInterval:
      return "time interval";
  }
  return "unknown";
}

namespace {
// Names in dir that start with prefix, in no particular order.
platform::Result<std::vector<std::string>> ListWithPrefix(const std::string& dir,
                                                          const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::FromErrno(dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // The next readdir may overwrite d_name, so matching names are copied.
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}
}  // namespace

platform::Result<std::unique_ptr<Rotator>> Rotator::New(std::string filename,
                                                        RotatorOptions options) {
  if (options.max_size_bytes == 0) {
    return Status::Invalid("file rotator max file size must be greater than 0");
  }
  if (options.max_backups > kMaxBackupsLimit) {
    return Status::Invalid(
        fmt::format("file rotator max backups {} is greater than the limit of {}",
                    options.max_backups, kMaxBackupsLimit));
  }
  if (options.permissions >= 01000) {
    return Status::Invalid(
        fmt::format("file rotator permissions mask of {:o} is invalid", options.permissions));
  }
  if (options.interval.count() > 0 && options.interval < std::chrono::seconds(1)) {
    return Status::Invalid("the minimum time interval for log rotation is 1 second");
  }
  if (options.interval.count() < 0) {
    return Status::Invalid("the minimum time interval for log rotation is 1 second");
  }
  return std::unique_ptr<Rotator>(new Rotator(std::move(filename), std::move(options)));
}

// interval_ and fs_ are initialised from options_, not from the moved-from parameter, which works
// because the class declares options_ before them. fs_ only refers to the caller's file system, so
// that object must outlive the Rotator.
Rotator::Rotator(std::string filename, RotatorOptions options)
    : filename_(std::move(filename)),
      options_(std::move(options)),
      interval_(std::chrono::duration_cast<std::chrono::seconds>(options_.interval)),
      fs_(options_.fs != nullptr ? *options_.fs : platform::FileSystem::Default()) {
  if (interval_.count() > 0 && !options_.rotate_on_startup) {
    // Continuing an existing file: its interval began when it was last written.
    struct stat st;
    if (::stat(filename_.c_str(), &st) == 0) {
      last_rotate_ = Clock::from_time_t(st.st_mtime);
    }
  }
}

// A destructor cannot report an error; call Close first when a failed close matters.
Rotator::~Rotator() { (void)Close(); }

Rotator::TimePoint Rotator::Now() const { return options_.clock ? options_.clock() : Clock::now(); }

platform::Status Rotator::MakeRoomLocked(size_t len) {
  if (len > options_.max_size_bytes) {
    return Status::Invalid(
        fmt::format("data size ({} bytes) is greater than the max file size ({} bytes)", len,
                    options_.max_size_bytes));
  }
  if (!file_) return OpenNewFile();
  // The period is compared before the size, and by its name rather than by elapsed time: with a
  // daily interval, a file begun at 23:59 rotates at the first write after local midnight.
  if (interval_.count() > 0 && last_rotate_ && DatePart(*last_rotate_) != DatePart(Now())) {
    SKARVEL_RETURN_IF_ERROR(RotateLocked(RotateReason::kTimeInterval));
    return OpenFresh();
  }
  if (size_ + len > options_.max_size_bytes) {
    SKARVEL_RETURN_IF_ERROR(RotateLocked(RotateReason::kFileSize));
    return OpenFresh();
  }
  return Status::OK();
}

platform::Status Rotator::WriteAllLocked(std::string_view data) {
  // Byte by byte accounting, so that a failed write still counts what reached the file.
  while (!data.empty()) {
    platform::Result<size_t> n = file_->WriteSome(data);
    if (!n.ok()) return n.status().Wrap("failed to write to file");
    if (*n == 0) return Status::Error("failed to write to file: no progress");
    size_ += *n;
    data.remove_prefix(*n);
  }
  return Status::OK();
}

platform::Result<size_t> Rotator::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  SKARVEL_RETURN_IF_ERROR(MakeRoomLocked(data.size()));
  SKARVEL_RETURN_IF_ERROR(WriteAllLocked(data));
  return data.size();
}

// Works in batches: MakeRoomLocked places record i alone, then the batch grows while the following
// records still fit. With a limit of 10 and three records of 5 bytes, the first two go out
// together and the third rotates. on_failed runs with mu_ held, so it must not call Write, Sync,
// Rotate or Close on this Rotator; the mutex is not recursive.
size_t Rotator::WriteRecords(
    std::string_view data, std::span<const size_t> ends,
    const std::function<void(size_t, const platform::Status&)>& on_failed) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  size_t start = 0;  // of record i
  for (size_t i = 0; i < ends.size();) {
    if (Status st = MakeRoomLocked(ends[i] - start); !st.ok()) {
      on_failed(i, st);
      start = ends[i++];
      continue;
    }
    // The records that fit into the current file after this one.
    size_t last = i;
    // start stays at record i, so the difference is the size of the whole batch including the
    // candidate.
    while (last + 1 < ends.size() && size_ + (ends[last + 1] - start) <= options_.max_size_bytes) {
      ++last;
    }
    if (Status st = WriteAllLocked(data.substr(start, ends[last] - start)); !st.ok()) {
      for (size_t k = i; k <= last; ++k) on_failed(k, st);
    } else {
      done += last - i + 1;
    }
    start = ends[last];
    i = last + 1;
  }
  return done;
}

// Runs whenever no file is open, so rotate_on_startup also applies to the first write after Close
// or after a failed rotation.
platform::Status Rotator::OpenNewFile() {
  if (Status st = MkdirAll(DirName(filename_), DirMode(options_.permissions)); !st.ok()) {
    return st.Wrap("failed to make directories for new file");
  }
  if (Exists(filename_)) {
    if (options_.rotate_on_startup) {
      SKARVEL_RETURN_IF_ERROR(RotateLocked(RotateReason::kInitializing));
      return OpenFresh();
    }
    platform::OpenOptions o;
    o.create = false;
    o.append = true;
    platform::Result<std::unique_ptr<platform::File>> f = fs_.Open(filename_, o);
    if (!f.ok()) return f.status().Wrap("failed to append to existing file");
    platform::Result<uint64_t> size = (*f)->Size();
    if (!size.ok()) return size.status().Wrap("failed to append to existing file");
    // file_ is set only once the size is known; an earlier failure leaves it null and the next
    // write tries again.
    file_ = std::move(f).value();
    size_ = *size;
    RedirectStderr();
    if (interval_.count() > 0 && !last_rotate_) last_rotate_ = Now();
    return Status::OK();
  }
  return OpenFresh();
}

platform::Status Rotator::OpenFresh() {
  platform::OpenOptions o;
  o.truncate = true;
  // Appending, so that writes to a redirected standard error (another descriptor) and ours never
  // overwrite each other.
  o.append = true;
  o.perm = options_.permissions;
  // The creation mode passes through the umask; the configured bits are what the user asked for.
  o.force_perm = true;
  platform::Result<std::unique_ptr<platform::File>> f = fs_.Open(filename_, o);
  if (!f.ok()) return f.status().Wrap("failed to open new file");
  file_ = std::move(f).value();
  size_ = 0;
  RedirectStderr();
  if (interval_.count() > 0 && !last_rotate_) last_rotate_ = Now();
  return Status::OK();
}

// Runs on every open, because after a rename descriptor 2 would go on writing into the backup. The
// file must exist by now, since O_CREAT is not passed. dup2 does not carry O_CLOEXEC over, so the
// redirected standard error survives an exec. A failed open leaves standard error where it was.
void Rotator::RedirectStderr() {
  if (!options_.redirect_stderr) return;
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

platform::Status Rotator::CloseLocked() {
  if (!file_) return Status::OK();
  // Moved out first, so that even a failed Close leaves no file open and the next write opens one
  // anew.
  std::unique_ptr<platform::File> f = std::move(file_);
  return f->Close();
}

platform::Status Rotator::RotateLocked(RotateReason /*reason*/) {
  if (Status st = CloseLocked(); !st.ok()) return st.Wrap("error file closing current file");
  // The interval setting alone picks the naming scheme: a size or manual rotation in interval mode
  // also makes a dated backup.
  if (interval_.count() > 0) {
    if (Status st = MoveIntervalBackup(); !st.ok()) return st.Wrap("failed to rotate backups");
    return PurgeIntervalBackups();
  }
  if (Status st = MoveSizeBackups(); !st.ok()) return st.Wrap("failed to rotate backups");
  return PurgeSizeBackups();
}

platform::Status Rotator::MoveSizeBackups() {
  // Goes from the highest number down so that a backup is moved on before its name is reused. With
  // max_backups 2, .2 becomes .3, .1 becomes .2 and the file becomes .1; PurgeSizeBackups then
  // deletes .3.
  for (uint32_t i = options_.max_backups + 1; i > 0; --i) {
    std::string source = i == 1 ? filename_ : fmt::format("{}.{}", filename_, i - 1);
    if (!Exists(source)) continue;
    std::string target = fmt::format("{}.{}", filename_, i);
    SKARVEL_RETURN_IF_ERROR(RemoveFile(fs_, target));
    SKARVEL_RETURN_IF_ERROR(fs_.Rename(source, target));
  }
  return Status::OK();
}

platform::Status Rotator::PurgeSizeBackups() {
  // Stops at the first gap. Consecutive leftovers from a larger setting go too, and with
  // max_backups 0 the .1 just made is deleted.
  for (uint32_t i = options_.max_backups + 1; i <= kMaxBackupsLimit; ++i) {
    std::string name = fmt::format("{}.{}", filename_, i);
    if (!Exists(name)) break;
    SKARVEL_RETURN_IF_ERROR(RemoveFile(fs_, name));
  }
  return Status::OK();
}

// The text is both a part of the backup's name and the identity of the period that MakeRoomLocked
// compares. Intervals of 30 and 365 days follow calendar months and years.
std::string Rotator::DatePart(TimePoint t) const {
  if (interval_ == std::chrono::seconds(1)) return Strftime("%Y-%m-%d-%H-%M-%S", LocalTime(t));
  if (interval_ == kMinute) return Strftime("%Y-%m-%d-%H-%M", LocalTime(t));
  if (interval_ == kHour) return Strftime("%Y-%m-%d-%H", LocalTime(t));
  if (interval_ == kDay) return Strftime("%Y-%m-%d", LocalTime(t));
  // %G is the year that ISO week %V belongs to: 1 January 2021 lies in week 53 of 2020 and gives
  // 2020-53.
  if (interval_ == 7 * kDay) return Strftime("%G-%V", LocalTime(t));
  if (interval_ == 30 * kDay) return Strftime("%Y-%m", LocalTime(t));
  if (interval_ == 365 * kDay) return Strftime("%Y", LocalTime(t));
  // Any other period: whole periods since the epoch, named by the start of the current one.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  auto period = interval_.count();
  // Rounds down before the epoch as well: with a period of 7200, 7201 gives 7200 and -1 gives
  // -7200.
  auto start = (secs >= 0 ? secs / period : (secs - period + 1) / period) * period;
  return Strftime("%Y-%m-%d-%H-%M-%S", LocalTime(Clock::from_time_t(start)));
}

platform::Status Rotator::MoveIntervalBackup() {
  if (!Exists(filename_)) {
    last_rotate_ = Now();
    return Status::OK();
  }
  TimePoint named = Now();
  // The backup carries the period in which its content began, not the one in which it is moved.
  // With no recorded time, as for a file rotated on startup, the modification time is used.
  if (last_rotate_) {
    named = *last_rotate_;
  } else if (struct stat st; ::stat(filename_.c_str(), &st) == 0) {
    named = Clock::from_time_t(st.st_mtime);
  }
  std::string prefix = BaseName(filename_) + "-" + DatePart(named) + "-";
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> names,
                           ListWithPrefix(DirName(filename_), prefix));
  // One past the highest index found, not the first gap, so 9 and 10 give 11 even when 1 to 8 have
  // been purged. Suffixes that are not all digits are skipped.
  uint64_t next = 1;
  for (const std::string& name : names) {
    if (auto index = ParseIndex(std::string_view(name).substr(prefix.size()))) {
      next = std::max(next, *index + 1);
    }
  }
  std::string target = fmt::format("{}/{}{}", DirName(filename_), prefix, next);
  SKARVEL_RETURN_IF_ERROR(fs_.Rename(filename_, target));
  // Updated only after the rename succeeds, so a retry still names the backup after the old
  // period.
  last_rotate_ = Now();
  return Status::OK();
}

platform::Status Rotator::PurgeIntervalBackups() {
  // Only dated backups ("name-...") are candidates, so that unrelated files sharing the base name
  // in the same directory are never deleted.
  std::string dir = DirName(filename_);
  auto listed = ListWithPrefix(dir, BaseName(filename_) + "-");
  if (!listed.ok()) return listed.status().Wrap("failed to list existing logs during rotation");
  std::vector<std::string> names = std::move(listed).value();
  if (names.size() <= options_.max_backups) return Status::OK();
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return BackupSortKey(a) < BackupSortKey(b);
  });
  // The lowest sort keys are deleted first: eleven backups with max_backups 3 lose the first
  // eight.
  size_t excess = names.size() - options_.max_backups;
  for (size_t i = 0; i < excess; ++i) {
    std::string path = dir + "/" + names[i];
    if (Status st = RemoveFile(fs_, path); !st.ok()) {
      return st.Wrap(fmt::format("failed to delete {} during rotation", path));
    }
  }
  return Status::OK();
}

platform::Status Rotator::Sync() {
  std::lock_guard lock(mu_);
  if (!file_) return Status::OK();
  return file_->Sync();
}

platform::Status Rotator::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked(RotateReason::kManualTrigger);
}

platform::Status Rotator::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

platform::Status SafeFileRotate(const std::string& path, const std::string& tempfile) {
  std::string old = path + ".old";
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
  // rename works only within one filesystem, so tempfile must lie on the same one as path.
  if (::rename(tempfile.c_str(), path.c_str()) != 0) return Status::FromErrno(path, errno);
  return Status::OK();
}

}  // namespace torva::common::file
