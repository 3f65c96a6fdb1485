/*
 * Writes events as lines to a rotated file. Create puts together the path, the rotator and the
 * codec; Publish then encodes a whole batch into one buffer, hands it to the rotator in a single
 * call, and settles the counts with the observer. An event that fails to encode or to be written
 * is logged and counted as dropped, and the batch is acknowledged regardless. MakeOutput wraps one
 * such client in a group.
 */
#include "libtorva/outputs/fileout/fileout.h"

#include <limits>

#include "libtorva/common/mapstr_format.h"

namespace torva::outputs::fileout {

using platform::Status;

namespace {

// "-rw-------": the form file modes are shown in.
std::string ModeString(uint32_t mode) {
  std::string s = "-";
  const char* kLetters = "rwx";
  // Takes the owner, group and other bits in turn, each from read to execute. Mode 0600 has only
  // bits 8 and 7 set, which gives "-rw-------".
  for (int shift = 6; shift >= 0; shift -= 3) {
    for (int bit = 0; bit < 3; ++bit) {
      s.push_back((mode >> (shift + 2 - bit)) & 1 ? kLetters[bit] : '-');
    }
  }
  return s;
}

}  // namespace

Status Settings::Validate() const {
  // At least 2, so that one backup remains beside the current file when Create subtracts 1.
  if (number_of_files < 2 || number_of_files > kMaxNumberOfFiles) {
    return Status::Invalid("The number_of_files to keep should be between 2 and " +
                           std::to_string(kMaxNumberOfFiles));
  }
  return Status::OK();
}

Client::Client(std::string path, std::string index, std::unique_ptr<common::file::Rotator> rotator,
               std::unique_ptr<codec::Codec> codec, std::shared_ptr<Observer> observer)
    : path_(std::move(path)),
      index_(std::move(index)),
      rotator_(std::move(rotator)),
      codec_(std::move(codec)),
      observer_(std::move(observer)) {}

platform::Result<std::unique_ptr<Client>> Client::Create(const Settings& settings,
                                                         const torva::Info& info,
                                                         std::shared_ptr<Observer> observer,
                                                         platform::FileSystem* fs) {
  const std::string& name = settings.filename.empty() ? info.torva : settings.filename;
  std::string path = settings.path;
  // An empty path stays empty, which leaves the bare file name, relative to the working directory.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;

  common::file::RotatorOptions options;
  // The largest size in KB whose product with 1024 still fits 64 bits. Anything above is capped at
  // the maximum instead of wrapping round to a small limit; 10240 KB becomes 10485760 bytes.
  constexpr uint64_t kMaxKb = std::numeric_limits<uint64_t>::max() / 1024;
  options.max_size_bytes = settings.rotate_every_kb > kMaxKb ? std::numeric_limits<uint64_t>::max()
                                                             : settings.rotate_every_kb * 1024;
  // The current file counts among the files kept.
  options.max_backups = settings.number_of_files - 1;
  options.permissions = settings.permissions.mode;
  options.fs = fs;
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<common::file::Rotator> rotator,
                           common::file::Rotator::New(path, options));
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<codec::Codec> enc,
                           codec::CreateEncoder(info, settings.codec));
  std::unique_ptr<Client> c(
      new Client(path, info.torva, std::move(rotator), std::move(enc), std::move(observer)));
  c->log_.Infof("Initialized file output. path={} max_size_bytes={} max_backups={} permissions={}",
                path, options.max_size_bytes, options.max_backups, ModeString(options.permissions));
  return c;
}

Status Client::Close() { return rotator_->Close(); }

std::string Client::String() const { return "file(" + path_ + ")"; }

Status Client::Publish(Batch* batch) {
  std::span<publisher::Event> events = batch->Events();
  const int n = static_cast<int>(events.size());
  observer_->NewBatch(n);
  lines_.clear();
  ends_.clear();
  event_of_line_.clear();
  int dropped = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const publisher::Event& e = events[i];
    if (Status st = codec_->Encode(index_, e.content, &lines_); !st.ok()) {
      // Guaranteed events are logged as errors, others as warnings; both count as dropped.
      if (e.Guaranteed()) {
        log_.Errorf("Failed to serialize the event: {}", st.message());
      } else {
        log_.Warnf("Failed to serialize the event: {}", st.message());
      }
      log_.Debugf("Failed event: {}", e.content.fields);
      ++dropped;
      continue;
    }
    lines_.push_back('\n');
    ends_.push_back(lines_.size());
    event_of_line_.push_back(i);
  }

  int64_t failed_bytes = 0;
  // The callback gets a line number, not an event number, so the event has to be looked up through
  // event_of_line_.
  rotator_->WriteRecords(lines_, ends_, [&](size_t line, const Status& st) {
    observer_->WriteError(st);
    if (events[event_of_line_[line]].Guaranteed()) {
      log_.Errorf("Writing event to file failed with: {}", st.message());
    } else {
      log_.Warnf("Writing event to file failed with: {}", st.message());
    }
    failed_bytes += static_cast<int64_t>(ends_[line] - (line == 0 ? 0 : ends_[line - 1]));
    ++dropped;
  });
  // Bytes of failed lines are taken off, and a batch that wrote nothing reports no bytes.
  const int64_t written = static_cast<int64_t>(lines_.size()) - failed_bytes;
  if (written > 0) observer_->WriteBytes(static_cast<int>(written));

  observer_->Dropped(dropped);
  observer_->Acked(n - dropped);
  // Acknowledges the whole batch, dropped events included, and so asks for no retry.
  batch->ACK();
  return Status::OK();
}

platform::Result<Group> MakeOutput(IndexManager*, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section) {
  Settings settings;
  // A nil section is not unpacked and leaves the defaults in place.
  if (!section.IsNil()) SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Client> client,
                           Client::Create(settings, info, std::move(observer)));
  return Success(-1, 0, {std::shared_ptr<outputs::Client>(std::move(client))});
}

Status RegisterOutput(Registry& registry) {
  return registry.Register(std::string(kOutputType), &MakeOutput);
}

}  // namespace torva::outputs::fileout
