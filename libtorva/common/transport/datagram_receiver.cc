/*
 * Receives datagrams on one thread and passes them to a handler, taking up to a batch per system
 * call. Start creates the eventfd and then the thread; Run polls the socket and the eventfd
 * together, drains the socket, reports new drops and calls RoundDone. Handler callbacks run on
 * that thread, so a slow one holds up receiving. RequestStop sets stop_ and wakes the poll, and
 * Wait joins the thread.
 */
#include "libtorva/common/transport/datagram_receiver.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace torva::common::transport {

using platform::Status;

namespace {

// Buffer memory of one batch: many small datagrams per call, at least one of any size.
constexpr size_t kBatchBytes = 1 << 20;
// With kBatchBytes of 1 MiB, messages of 64 KiB give batches of 16, messages of 1500 bytes are
// held to 64, and messages of 2 MiB still get 1.
constexpr size_t kMaxBatch = 64;

}  // namespace

// A size of 0 becomes 1, since Run divides by it. LocalPort reads the member socket_, which is
// declared first and so already holds the moved socket.
DatagramReceiver::DatagramReceiver(Socket socket, size_t max_message_size,
                                   std::chrono::nanoseconds poll_timeout, DatagramHandler* handler)
    : socket_(std::move(socket)),
      max_message_size_(std::max<size_t>(max_message_size, 1)),
      poll_timeout_(poll_timeout),
      handler_(handler),
      port_(LocalPort(socket_)) {}

DatagramReceiver::~DatagramReceiver() { Stop(); }

Status DatagramReceiver::Start() {
  if (task_.joinable()) return Status::OK();
  // The eventfd must exist before the thread starts, because Run copies its descriptor into the
  // poll set once.
  wake_ = Socket(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return Status::FromErrno("eventfd", errno);
  task_ = std::jthread([this] { Run(); });
  return Status::OK();
}

void DatagramReceiver::RequestStop() {
  if (!task_.joinable()) return;
  // The flag is stored before the write, so the woken loop sees it; without the write a stop could
  // wait out the whole poll interval.
  stop_.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(wake_.fd(), &one, sizeof(one));
}

void DatagramReceiver::Wait() {
  if (task_.joinable()) task_.join();
}

void DatagramReceiver::Run() {
  const size_t batch = std::clamp<size_t>(kBatchBytes / max_message_size_, 1, kMaxBatch);
  std::vector<char> buffers(batch * max_message_size_);
  std::vector<sockaddr_storage> senders(batch);
  std::vector<iovec> iovs(batch);
  std::vector<mmsghdr> msgs(batch);
  uint32_t drops_seen = 0;
  // The socket's running count of datagrams the system dropped because its buffer was full.
  auto report_drops = [&] {
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(meminfo);
    if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0 ||
        len < sizeof(meminfo)) {
      return;
    }
    const uint32_t total = meminfo[SK_MEMINFO_DROPS];
    // Unsigned subtraction stays right when the 32-bit count wraps: from 4294967290 to 5 gives 11.
    if (total != drops_seen) handler_->Dropped(total - drops_seen);
    drops_seen = total;
  };

  // The wait is repeated at least every second, so that drops show soon after traffic ends.
  int poll_ms = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(poll_timeout_).count(), 1, 1000));
  pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  while (!stop_.load(std::memory_order_acquire)) {
    int ready = ::poll(fds, 2, poll_ms);
    if (ready < 0 && errno != EINTR) {
      handler_->ReceiveFailed(Status::FromErrno("poll", errno));
      return;
    }
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) {
      report_drops();
      continue;  // time-out: wait again
    }

    // Drain what the socket holds, one batch per call, then flush.
    while (!stop_.load(std::memory_order_acquire)) {
      // The kernel overwrites name lengths, flags and message lengths, so each header is rebuilt
      // before every call.
      for (size_t i = 0; i < batch; ++i) {
        iovs[i] = {buffers.data() + i * max_message_size_, max_message_size_};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &senders[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_len = 0;
      }
      int n = ::recvmmsg(socket_.fd(), msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT,
                         nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          handler_->ReceiveFailed(Status::FromErrno("recvmmsg", errno));
        }
        break;
      }
      for (int i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        const size_t len = std::min<size_t>(msgs[i].msg_len, max_message_size_);
        const bool truncated = (h.msg_flags & MSG_TRUNC) != 0;
        if (len == 0 && !truncated) continue;  // nothing to deliver
        // The view points into a buffer that the next batch reuses, so a handler must copy
        // whatever it keeps.
        handler_->Received(std::string_view(buffers.data() + i * max_message_size_, len),
                           AddressText(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen),
                           truncated);
      }
      // A short batch means the socket was emptied; a full one may have left more behind, so
      // another call follows.
      if (static_cast<size_t>(n) < batch) break;
    }
    report_drops();
    handler_->RoundDone();
  }
  report_drops();
}

}  // namespace torva::common::transport
