/*
 * Queues encoded commands in out_, writes them in one go and matches replies to commands purely by
 * order. Send raises pending_ and Receive lowers it with each parsed reply, so the count must stay
 * in step with the stream. The first failure of the transport or parser is kept in err_, which
 * Flush, Receive and Do check before anything else. Calling Receive or Do at the wrong moment
 * gives Invalid and breaks nothing.
 */
#include "libtorva/common/redis/conn.h"

#include <string>

namespace torva::common::redis {

using platform::Status;

platform::Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view address,
                                                   const DialOptions& options) {
  SKARVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<transport::Conn> t,
      transport::Conn::Dial(options.network, address, options.connect_timeout));
  auto conn = std::make_unique<Conn>(std::move(t), options.read_timeout, options.write_timeout);
  // AUTH goes first because a server that requires a password refuses SELECT until then. An error
  // reply counts as a successful Do, hence the separate AsStatus.
  if (!options.password.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(Reply r, conn->Do({"AUTH", options.password}));
    SKARVEL_RETURN_IF_ERROR(r.AsStatus());
  }
  if (options.db != 0) {
    const std::string db = std::to_string(options.db);
    SKARVEL_ASSIGN_OR_RETURN(Reply r, conn->Do({"SELECT", db}));
    SKARVEL_RETURN_IF_ERROR(r.AsStatus());
  }
  return conn;
}

Conn::Conn(std::unique_ptr<transport::Conn> conn, std::chrono::nanoseconds read_timeout,
           std::chrono::nanoseconds write_timeout)
    : conn_(std::move(conn)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

Status Conn::Break(Status st) {
  // The first failure wins; later ones are often just its consequences.
  if (err_.ok()) err_ = st;
  conn_->Interrupt();
  return err_;
}

void Conn::Send(std::span<const std::string_view> args) {
  AppendCommand(&out_, args);
  ++pending_;
}

Status Conn::Flush() {
  if (!err_.ok()) return err_;
  if (out_.empty()) return Status::OK();
  Status st = conn_->Write(out_, write_timeout_);
  if (observer_ != nullptr) {
    if (st.ok()) {
      observer_->Wrote(out_.size());
    } else {
      observer_->WriteFailed(st);
    }
  }
  out_.clear();
  if (!st.ok()) return Break(std::move(st));
  return Status::OK();
}

platform::Result<Reply> Conn::Receive() {
  if (!err_.ok()) return err_;
  if (pending_ == 0) return Status::Invalid("redis: receive without a command awaiting its reply");
  SKARVEL_RETURN_IF_ERROR(Flush());
  // The parser is asked before the socket, since one read may bring several replies; reading first
  // could block while the wanted reply is already buffered.
  for (;;) {
    auto next = parser_.Next();
    if (!next.ok()) return Break(next.status());
    if (next->has_value()) {
      --pending_;
      return std::move(**next);
    }
    constexpr size_t kChunk = 16 * 1024;
    char* room = parser_.Prepare(kChunk);
    auto n = conn_->Read(room, kChunk, read_timeout_);
    Status failure;
    if (!n.ok()) {
      failure = n.status();
    } else if (*n == 0) {
      failure = Status::Error("read " + conn_->network() + " " + conn_->remote() + ": EOF");
    }
    if (!failure.ok()) {
      if (observer_ != nullptr) observer_->ReadFailed(failure);
      return Break(std::move(failure));
    }
    if (observer_ != nullptr) observer_->Read(*n);
    parser_.Commit(*n);
  }
}

platform::Result<Reply> Conn::Do(std::initializer_list<std::string_view> args) {
  if (!err_.ok()) return err_;
  // With one older reply owed, Receive would return that one as the answer to this command.
  if (pending_ != 0) {
    return Status::Invalid("redis: Do while answers of earlier commands are still owed");
  }
  Send(args);
  return Receive();
}

}  // namespace torva::common::redis
