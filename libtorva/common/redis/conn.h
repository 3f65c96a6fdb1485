// One connection to a Redis server: commands are queued with Send, written together with Flush and
// answered in order by Receive, so a batch of commands costs one round trip (a pipeline).
//
//   auto conn = Conn::Dial("localhost:6379", {.read_timeout = 5s, .password = secret});
//   (*conn)->Send({"SLOWLOG", "GET"});
//   (*conn)->Send({"SLOWLOG", "RESET"});
//   SKARVEL_RETURN_IF_ERROR((*conn)->Flush());
//   auto entries = (*conn)->Receive();  // then the answer of RESET
//
// A failure of the connection itself (I/O, time-out, bytes that are not the protocol) breaks it:
// the replies still owed can no longer be matched to their commands, so every later call fails
// with the same error and the owner closes the connection. An error reply of the server is an
// answer like any other and leaves the connection usable. Used by one task at a time; Interrupt
// may come from any task.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libtorva/common/redis/resp.h"
#include "libtorva/common/transport/conn.h"
#include "platform/status.h"

namespace torva::common::redis {

struct DialOptions {
  std::string network = "tcp";                  // as for transport::Conn::Dial
  std::chrono::nanoseconds connect_timeout{0};  // zero: no limit
  std::chrono::nanoseconds read_timeout{0};     // each wait for a reply; zero: no limit
  std::chrono::nanoseconds write_timeout{0};    // each write of queued commands
  std::string password;                         // sent with AUTH after connecting; a secret
  int db = 0;                                   // selected with SELECT when not 0
};

// Told of every write and read of a connection, for an owner that counts bytes and failures.
// Called on the connection's task.
class IOObserver {
 public:
  virtual ~IOObserver() = default;
  virtual void Wrote(size_t bytes) = 0;
  virtual void WriteFailed(const platform::Status& error) = 0;
  virtual void Read(size_t bytes) = 0;
  virtual void ReadFailed(const platform::Status& error) = 0;
};

class Conn {
 public:
  // Connects, then authenticates and selects the database as `options` ask. A failure of AUTH or
  // SELECT closes the connection and is returned with the server's text; the password never
  // appears in an error.
  static platform::Result<std::unique_ptr<Conn>> Dial(std::string_view address,
                                                      const DialOptions& options);

  Conn(std::unique_ptr<transport::Conn> conn, std::chrono::nanoseconds read_timeout,
       std::chrono::nanoseconds write_timeout);

  // Queues a command; nothing is written before Flush.
  void Send(std::span<const std::string_view> args);
  void Send(std::initializer_list<std::string_view> args) {
    Send(std::span<const std::string_view>(args.begin(), args.size()));
  }
  // Writes every queued command.
  platform::Status Flush();
  // The answer to the oldest command not yet answered (flushing first when commands are still
  // queued). An error reply is returned as a reply, not as a failure.
  platform::Result<Reply> Receive();
  // Send, Flush and Receive of one command. Answers of commands sent earlier must have been
  // received already.
  platform::Result<Reply> Do(std::initializer_list<std::string_view> args);

  // Reports later writes and reads to `observer` (not owned; null: none).
  void set_observer(IOObserver* observer) { observer_ = observer; }

  // Ends a read or write in progress and breaks the connection. Safe from any task.
  void Interrupt() { conn_->Interrupt(); }

  // The failure that broke the connection; OK while it is usable.
  const platform::Status& err() const { return err_; }
  // Commands sent or queued whose answers were not received yet.
  size_t pending() const { return pending_; }
  const transport::Conn& transport() const { return *conn_; }

 private:
  platform::Status Break(platform::Status st);

  std::unique_ptr<transport::Conn> conn_;
  std::chrono::nanoseconds read_timeout_;
  std::chrono::nanoseconds write_timeout_;
  std::string out_;  // queued commands
  ReplyParser parser_;
  size_t pending_ = 0;
  platform::Status err_;
  IOObserver* observer_ = nullptr;
};

}  // namespace torva::common::redis
