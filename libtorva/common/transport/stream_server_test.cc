/*
 * Drives a StreamServer over loopback TCP and checks what its handler is told. The Recorder's
 * callbacks run on the server's task and write one log per accepted connection. The test thread
 * sends through blocking clients, then waits in Await or takes a copy with Logs. One mutex guards
 * the logs and the hold flag, and its condition variable wakes both a waiting test and a held
 * Receive. A test has to wait for a condition, or for Stop, before it relies on a log entry,
 * because the two threads run independently.
 */
#include "libtorva/common/transport/stream_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "libtorva/common/transport/testing.h"

namespace torva::common::transport {
namespace {

using namespace std::chrono_literals;
using testing::ConnectTCP;
using testing::SendAll;

// Records every connection's bytes and how it ended. Receive may be held to stand for a full
// pipeline.
class Recorder : public StreamHandler {
 public:
  struct ConnLog {
    std::string peer;
    std::string bytes;
    bool ended = false;
    // Empty until Closed has run. Closed is the last call to a receiver, so a value here also
    // means that bytes and ended are final.
    std::optional<platform::Status> closed;
  };

  std::unique_ptr<StreamReceiver> Accepted(const Peer& peer) override {
    std::lock_guard lock(mu_);
    // The id is the index of the log about to be added. Logs are never removed, so it stays valid,
    // while a pointer into the vector could dangle when push_back reallocates.
    int id = static_cast<int>(conns_.size());
    ConnLog log;
    log.peer = peer.remote_address;
    conns_.push_back(std::move(log));
    cv_.notify_all();
    return std::make_unique<Rx>(this, id);
  }
  void RoundDone() override { rounds_.fetch_add(1); }

  // Waits until `pred` holds over the connection logs.
  bool Await(const std::function<bool(const std::vector<ConnLog>&)>& pred,
             std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must use the vector it is given; calling Logs or
    // Hold from it would deadlock. On a time-out the result is the predicate's last value.
    return cv_.wait_for(lock, timeout, [&] { return pred(conns_); });
  }
  std::vector<ConnLog> Logs() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Atomic because RoundDone counts without taking mu_ while the test thread reads.
  std::atomic<int> rounds_{0};

 private:
  class Rx : public StreamReceiver {
   public:
    Rx(Recorder* r, int id) : r_(r), id_(id) {}
    platform::Status Receive(std::string_view bytes) override {
      std::unique_lock lock(r_->mu_);
      // Waiting releases mu_, so the test can still call Logs and Hold while the server's task is
      // stuck here.
      r_->cv_.wait(lock, [&] { return !r_->hold_; });
      r_->conns_[id_].bytes.append(bytes);
      r_->cv_.notify_all();
      // Searches all bytes so far, not just this piece: "QU" followed by "IT" in a second Receive
      // still ends the connection.
      if (r_->conns_[id_].bytes.find("QUIT") != std::string::npos) {
        return platform::Status::Invalid("quit asked");
      }
      return platform::Status::OK();
    }
    platform::Status End() override {
      std::lock_guard lock(r_->mu_);
      // No wake-up is sent here; a waiting test sees the flag when Closed notifies.
      r_->conns_[id_].ended = true;
      return platform::Status::OK();
    }
    void Closed(const platform::Status& reason) override {
      std::lock_guard lock(r_->mu_);
      r_->conns_[id_].closed = reason;
      r_->cv_.notify_all();
    }

   private:
    Recorder* r_;
    int id_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnLog> conns_;
  bool hold_ = false;
};

struct Server {
  explicit Server(StreamServerSettings settings) {
    auto s = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    server = std::make_unique<StreamServer>(std::move(*s), std::move(settings), &rec);
    EXPECT_TRUE(server->Start().ok());
  }
  // Declared before the server and so destroyed after it: the server's destructor stops the task,
  // which may still call Closed on receivers that point to this recorder.
  Recorder rec;
  std::unique_ptr<StreamServer> server;
};

size_t ClosedCount(const std::vector<Recorder::ConnLog>& logs) {
  size_t n = 0;
  for (const auto& l : logs) n += l.closed.has_value();
  return n;
}

TEST(StreamServerTest, ServesManyConnectionsOnOneTask) {
  Server s({});
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(ConnectTCP(s.server->Port()));
  for (int round = 0; round < 50; ++round) {
    // Sends one short line per connection in turn, so the streams are interleaved on the server's
    // side and mixed-up buffers would show.
    for (size_t i = 0; i < fds.size(); ++i) {
      ASSERT_TRUE(SendAll(fds[i], std::to_string(i) + ":" + std::to_string(round) + "\n"));
    }
  }
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(
      s.rec.Await([](const auto& logs) { return logs.size() == 20 && ClosedCount(logs) == 20; }));
  for (const auto& log : s.rec.Logs()) {
    EXPECT_TRUE(log.ended);
    EXPECT_TRUE(log.closed->ok()) << log.closed->message();
    EXPECT_EQ(log.peer.rfind("127.0.0.1:", 0), 0u) << log.peer;
    // Every connection's bytes arrive whole and in order.
    std::string id = log.bytes.substr(0, log.bytes.find(':'));
    std::string want;
    // For id 7 this builds "7:0", "7:1" and so on to "7:49", each followed by a newline.
    for (int round = 0; round < 50; ++round) want += id + ":" + std::to_string(round) + "\n";
    EXPECT_EQ(log.bytes, want);
  }
  EXPECT_EQ(s.server->Connections(), 0);
  EXPECT_GT(s.rec.rounds_.load(), 0);
}

TEST(StreamServerTest, IdleConnectionsTimeOutWhileBusyOnesStay) {
  StreamServerSettings settings;
  settings.idle_timeout = 300ms;
  Server s(settings);
  // Connected first, so its log is expected at index 0 and that of the busy one at index 1.
  int silent = ConnectTCP(s.server->Port());
  int busy = ConnectTCP(s.server->Port());
  ASSERT_TRUE(SendAll(silent, "early\n"));
  // 900 ms is three time-outs, while the busy client sends about every 50 ms, well within the 300
  // ms allowed.
  auto until = std::chrono::steady_clock::now() + 900ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(SendAll(busy, "x"));
    std::this_thread::sleep_for(50ms);
  }
  auto logs = s.rec.Logs();
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_TRUE(logs[0].closed.has_value());
  EXPECT_EQ(logs[0].closed->message(), kIdleTimeout);
  EXPECT_EQ(logs[0].bytes, "early\n");
  EXPECT_FALSE(logs[1].closed.has_value());
  // The server closed the silent one: its peer sees the end.
  char b;
  EXPECT_EQ(::read(silent, &b, 1), 0);
  ::close(silent);
  ::close(busy);
}

TEST(StreamServerTest, TimeBlockedInTheHandlerIsNotIdleTime) {
  StreamServerSettings settings;
  settings.idle_timeout = 400ms;
  Server s(settings);
  int a = ConnectTCP(s.server->Port());
  int b = ConnectTCP(s.server->Port());
  // Both must be accepted before the hold, otherwise b would have no log and no idle time to
  // measure.
  ASSERT_TRUE(s.rec.Await([](const auto& logs) { return logs.size() == 2; }));
  s.rec.Hold(true);
  ASSERT_TRUE(SendAll(a, "blocked"));
  std::this_thread::sleep_for(1s);  // the loop waits in Receive, far beyond the time-out
  s.rec.Hold(false);
  // Long enough for the loop to take up its work again, yet shorter than the 400 ms time-out: a
  // close seen now could only come from counting the blocked second.
  std::this_thread::sleep_for(100ms);
  auto logs = s.rec.Logs();
  EXPECT_FALSE(logs[0].closed.has_value());
  EXPECT_FALSE(logs[1].closed.has_value()) << "b was idle only while the loop could not read";
  EXPECT_EQ(logs[0].bytes, "blocked");
  // Once the loop runs freely, both silent connections do time out, so the blocked time was left
  // out without switching the time-out off.
  ASSERT_TRUE(s.rec.Await([](const auto& l) { return ClosedCount(l) == 2; }));
  ::close(a);
  ::close(b);
}

TEST(StreamServerTest, ConnectionLimitMakesFurtherClientsWait) {
  StreamServerSettings settings;
  settings.max_connections = 1;
  Server s(settings);
  int first = ConnectTCP(s.server->Port());
  ASSERT_TRUE(SendAll(first, "one"));
  ASSERT_TRUE(
      s.rec.Await([](const auto& logs) { return logs.size() == 1 && !logs[0].bytes.empty(); }));
  int second =
      ConnectTCP(s.server->Port());  // the system completes it; the server does not take it
  ASSERT_GE(second, 0);
  ASSERT_TRUE(SendAll(second, "two"));
  // Gives the server time to accept the second client if it ignored the limit.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.rec.Logs().size(), 1u);
  EXPECT_EQ(s.server->Connections(), 1);
  ::close(first);
  // Closing the first client frees the only slot. The bytes "two" waited in the socket's buffer
  // and are delivered after the accept.
  ASSERT_TRUE(
      s.rec.Await([](const auto& logs) { return logs.size() == 2 && logs[1].bytes == "two"; }));
  ::close(second);
}

TEST(StreamServerTest, ReceiverErrorClosesOnlyThatConnection) {
  Server s({});
  int a = ConnectTCP(s.server->Port());
  int b = ConnectTCP(s.server->Port());
  ASSERT_TRUE(SendAll(a, "QUIT"));
  ASSERT_TRUE(SendAll(b, "stay"));
  ASSERT_TRUE(s.rec.Await([](const auto& l) { return ClosedCount(l) == 1; }));
  char c;
  // Either an orderly end (0) or a reset (-1) will do.
  EXPECT_LE(::read(a, &c, 1), 0);
  // Tells the connections apart by their bytes and not by their index.
  for (const auto& log : s.rec.Logs()) {
    if (log.bytes == "QUIT") {
      EXPECT_EQ(log.closed->message(), "quit asked");
    } else {
      EXPECT_FALSE(log.closed.has_value());
    }
  }
  ::close(a);
  ::close(b);
}

TEST(StreamServerTest, StopClosesOpenConnections) {
  Server s({});
  int a = ConnectTCP(s.server->Port());
  ASSERT_TRUE(SendAll(a, "partial"));
  // Without this wait Stop could come before the accept, and there would be no log to look at.
  ASSERT_TRUE(s.rec.Await([](const auto& l) { return l.size() == 1 && !l[0].bytes.empty(); }));
  // Stop returns after the task has ended, so the logs are final and need no Await.
  s.server->Stop();
  auto logs = s.rec.Logs();
  ASSERT_TRUE(logs[0].closed.has_value());
  EXPECT_EQ(logs[0].closed->message(), kClosedConnection);
  EXPECT_FALSE(logs[0].ended);
  EXPECT_LT(ConnectTCP(s.server->Port()), 0);  // the listener is closed too
  ::close(a);
}

TEST(StreamServerTest, ManyConnectionsOpenedAndDropped) {
  Server s({});
  int total = 0;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      int fd = ConnectTCP(s.server->Port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    // Each batch is dropped before the next one opens, which keeps the test at about 200 client
    // descriptors at a time. Many peers may be gone before the server accepts them; they must
    // still be reported as closed.
    for (int fd : fds) ::close(fd);
    total += 200;
  }
  ASSERT_TRUE(
      s.rec.Await([&](const auto& l) { return static_cast<int>(ClosedCount(l)) == total; }, 30s));
  EXPECT_EQ(s.server->Connections(), 0);
}

}  // namespace
}  // namespace torva::common::transport
