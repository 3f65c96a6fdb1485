/*
 * Encodes each event of a batch into a scratch line and gathers the lines in a fixed-size buffer
 * that is written to a file descriptor. Publish drives this: Write fills the buffer, Flush empties
 * it, and WriteFd loops until the kernel has taken everything. Failures are logged and counted,
 * and the batch is acknowledged either way. MakeOutput builds the single client on standard output
 * from the configuration section.
 */
#include "libtorva/outputs/console/console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "libtorva/common/mapstr_format.h"
#include "libtorva/outputs/codec/json.h"
#include "libtorva/outputs/console/settings.h"

namespace torva::outputs::console {

using platform::Status;

Client::Client(std::shared_ptr<Observer> observer, std::unique_ptr<codec::Codec> codec,
               std::string index, int fd)
    : observer_(std::move(observer)), codec_(std::move(codec)), index_(std::move(index)), fd_(fd) {
  // Write never lets the buffer grow past kBufferSize, so this one allocation is enough.
  buffer_.reserve(kBufferSize);
}

Status Client::WriteFd(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      // A write may take only part of the data, so the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking standard output (inherited so): wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      // Waits without a time limit. An error condition on the descriptor also ends the poll, and
      // the next write then reports the actual error.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // A write that returns 0 sets no errno, so it is reported as EIO; retrying it could loop
    // forever.
    return Status::FromErrno("write", n < 0 ? errno : EIO);
  }
  return Status::OK();
}

Status Client::Flush() {
  if (buffer_.empty()) return Status::OK();
  Status st = WriteFd(buffer_);
  buffer_.clear();
  return st;
}

Status Client::Write(std::string_view data) {
  // With 8000 bytes gathered, a 300-byte line would exceed 8192, so the 8000 are written first and
  // the line starts the buffer afresh.
  if (buffer_.size() + data.size() > kBufferSize) {
    SKARVEL_RETURN_IF_ERROR(Flush());
    // Data that would fill the whole buffer goes straight out. The flush above has to come first
    // to keep the records in order.
    if (data.size() >= kBufferSize) return WriteFd(data);
  }
  buffer_.append(data);
  return Status::OK();
}

Status Client::Publish(Batch* batch) {
  std::span<publisher::Event> events = batch->Events();
  const int n = static_cast<int>(events.size());
  observer_->NewBatch(n);
  int dropped = 0;
  for (const publisher::Event& e : events) {
    line_.clear();
    if (Status st = codec_->Encode(index_, e.content, &line_); !st.ok()) {
      // The guaranteed flag only decides whether the failure is logged; the event is dropped in
      // both cases.
      if (e.Guaranteed()) {
        log_.Errorf("Unable to encode event: {}", st.message());
        log_.Debugf("Failed event: {}", e.content.fields);
      }
      ++dropped;
      continue;
    }
    if (Status st = Write(line_); !st.ok()) {
      observer_->WriteError(st);
      log_.Errorf("Unable to publish events to console: {}", st.message());
      ++dropped;
      continue;
    }
    if (Status st = Write("\n"); !st.ok()) {
      observer_->WriteError(st);
      log_.Errorf("Error when appending newline to event: {}", st.message());
      ++dropped;
      continue;
    }
    // The extra byte is the line end.
    observer_->WriteBytes(static_cast<int>(line_.size() + 1));
  }
  if (Status st = Flush(); !st.ok()) {
    observer_->WriteError(st);
    log_.Errorf("Unable to publish events to console: {}", st.message());
  }
  // The batch must not be touched after this call, which is why the counts below use the local n.
  batch->ACK();
  observer_->Dropped(dropped);
  observer_->Acked(n - dropped);
  return Status::OK();
}

namespace {

platform::Result<Group> Make(const torva::Info& info, std::shared_ptr<Observer> observer,
                             const cfg::Config& section) {
  Settings settings;
  if (!section.IsNil()) SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  std::unique_ptr<codec::Codec> enc;
  // A configured codec wins, and the output's own `pretty` is then ignored; it applies only to the
  // default json codec.
  if (settings.codec.IsSet()) {
    SKARVEL_ASSIGN_OR_RETURN(enc, codec::CreateEncoder(info, settings.codec));
  } else {
    enc = std::make_unique<codec::JsonCodec>(info.version,
                                             codec::JsonSettings{.pretty = settings.pretty});
  }
  auto client =
      std::make_shared<Client>(std::move(observer), std::move(enc), info.torva, STDOUT_FILENO);
  // Clamped so that a value too large for int does not wrap: 3,000,000,000 becomes 2,147,483,647.
  const auto batch_size = static_cast<int>(std::clamp<int64_t>(
      settings.batch_size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return Success(batch_size, 0, {std::move(client)});
}

}  // namespace

platform::Result<Group> MakeOutput(IndexManager*, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section) {
  platform::Result<Group> g = Make(info, std::move(observer), section);
  if (!g.ok()) return g.status().Wrap("console output initialization failed with");
  return g;
}

Status RegisterOutput(Registry& registry) {
  return registry.Register(std::string(kOutputType), &MakeOutput);
}

}  // namespace torva::outputs::console
