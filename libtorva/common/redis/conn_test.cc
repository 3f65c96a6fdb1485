// The connection and the pool against a real redis-server started by the test.
#include "libtorva/common/redis/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "libtorva/common/redis/pool.h"
#include "libtorva/common/redis/testing.h"
#include "libtorva/common/transport/socket.h"

namespace torva::common::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

// Sets the same limit for connecting, reading and writing, so a server that hangs fails the test
// after 5 seconds by default; 0s lifts all three limits.
DialOptions Timeouts(std::chrono::nanoseconds t = 5s) {
  DialOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = t;
  return o;
}

// gtest makes a new fixture object for each test, so each starts its own server_, and a failed
// start in SetUp skips the test body.
class RedisConnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  // EXPECT_TRUE does not end the test, so a failed dial comes back as null after being recorded.
  std::unique_ptr<Conn> Dial(DialOptions options = Timeouts()) {
    auto conn = Conn::Dial(server_.address(), options);
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }
  RedisServer server_;
};

TEST_F(RedisConnTest, CommandsAndPipelines) {
  auto conn = Dial();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(*conn->Do({"PING"}), Reply::Simple("PONG"));
  auto info = conn->Do({"INFO", "server"});
  ASSERT_TRUE(info.ok());
  EXPECT_NE(info->text.find("redis_version:"), std::string::npos);

  // A pipeline: everything written at once, answered in order.
  for (int i = 0; i < 100; ++i) conn->Send({"RPUSH", "list", std::to_string(i)});
  conn->Send({"PUBLISH", "channel", "x"});
  conn->Send({"LRANGE", "list", "0", "2"});
  // 100 RPUSH, one PUBLISH and one LRANGE: commands count as pending from Send on, before anything
  // is written.
  EXPECT_EQ(conn->pending(), 102u);
  ASSERT_TRUE(conn->Flush().ok());
  // RPUSH answers with the new length of the list, so the reply to push i is i + 1; a reply out of
  // order would show as a wrong number.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*conn->Receive(), Reply::Integer(i + 1));
  EXPECT_EQ(*conn->Receive(), Reply::Integer(0)) << "nobody listens on the channel";
  EXPECT_EQ(*conn->Receive(), Reply::Array({Reply::Bulk("0"), Reply::Bulk("1"), Reply::Bulk("2")}));
  EXPECT_EQ(conn->pending(), 0u);

  // An error reply is an answer; the connection goes on.
  conn->Send({"NOSUCHCOMMAND"});
  conn->Send({"GET", "missing"});
  // No Flush is needed here: Receive writes the two queued commands itself before it waits.
  auto bad = conn->Receive();
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->is_error());
  EXPECT_EQ(bad->text.rfind("ERR unknown command", 0), 0u) << bad->text;
  EXPECT_EQ(*conn->Receive(), Reply::Nil());
  EXPECT_TRUE(conn->err().ok());
}

TEST_F(RedisConnTest, SelectsTheDatabase) {
  DialOptions options = Timeouts();
  options.db = 3;
  auto conn = Dial(options);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Do({"SET", "k", "in-3"}).ok());
  auto zero = Dial();
  // Keys belong to one database: this connection starts in database 0 and finds k only after
  // selecting 3.
  EXPECT_EQ(*zero->Do({"GET", "k"}), Reply::Nil());
  EXPECT_EQ(*zero->Do({"SELECT", "3"}), Reply::Simple("OK"));
  EXPECT_EQ(*zero->Do({"GET", "k"}), Reply::Bulk("in-3"));

  // 99 lies beyond the server's databases, so SELECT gets an error reply, which Dial turns into
  // its own failure with the server's text.
  options.db = 99;
  auto refused = Conn::Dial(server_.address(), options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "ERR DB index is out of range");
}

TEST_F(RedisConnTest, ATimeOutBreaksTheConnection) {
  auto conn = Dial(Timeouts(300ms));
  ASSERT_NE(conn, nullptr);
  conn->Send({"BLPOP", "nothing", "0"});  // waits for ever on the server
  conn->Send({"PING"});
  // This call writes both commands and then waits in vain for the BLPOP reply until the 300ms read
  // limit ends it.
  auto r = conn->Receive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), platform::Code::kTimeout);
  // The answers owed can no longer be told apart: the connection stays broken.
  EXPECT_EQ(conn->Receive().status(), r.status());
  // Do checks err() before the count of owed replies, which is still 2; otherwise this would
  // report Invalid instead of the time-out.
  EXPECT_EQ(conn->Do({"PING"}).status(), r.status());
}

TEST_F(RedisConnTest, InterruptEndsAWait) {
  auto conn = Dial(Timeouts(0s));  // no time-out at all
  ASSERT_NE(conn, nullptr);
  auto waiting = std::async(std::launch::async, [&] { return conn->Do({"BLPOP", "x", "0"}); });
  // Still waiting after 200ms shows that Do is blocked, and gives the other thread time to reach
  // its read before the interrupt.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  conn->Interrupt();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // With no time-out set, only the interrupt can have ended the wait, and its code differs from
  // kTimeout.
  EXPECT_EQ(waiting.get().status().code(), platform::Code::kCancelled);
}

TEST_F(RedisConnTest, AServerThatGoesAwayBreaksTheConnection) {
  auto conn = Dial();
  ASSERT_NE(conn, nullptr);
  server_.Stop();
  // Whether the write or the read notices the closed socket depends on timing, so only the failure
  // itself is checked, not its text.
  auto r = conn->Do({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(conn->err().ok());
}

TEST(RedisAuthTest, PasswordsAndRefusals) {
  RedisServer server("requirepass s3cret-pw\n");
  ASSERT_TRUE(server.Start()) << server.error();
  DialOptions options = Timeouts();
  options.password = "s3cret-pw";
  auto conn = Conn::Dial(server.address(), options);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ(*(*conn)->Do({"PING"}), Reply::Simple("PONG"));

  options.password = "wrong-pw";
  auto wrong = Conn::Dial(server.address(), options);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message().rfind("WRONGPASS", 0), 0u) << wrong.status().message();
  EXPECT_EQ(wrong.status().message().find("wrong-pw"), std::string::npos);

  // With an empty password and database 0, Dial sends no command at all and succeeds; the refusal
  // arrives as an error reply to the first command.
  options.password.clear();
  auto none = Conn::Dial(server.address(), options);
  ASSERT_TRUE(none.ok());
  auto r = (*none)->Do({"PING"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text.rfind("NOAUTH", 0), 0u) << r->DebugString();
}

class RedisPoolTest : public RedisConnTest {
 protected:
  // The dial callback counts in dials_, which tells a reused connection from a new one. It
  // captures the fixture, so the pool must not dial after the test has ended.
  std::shared_ptr<Pool> NewPool(size_t max_idle, std::chrono::nanoseconds idle_timeout) {
    return Pool::New({max_idle, idle_timeout, [this]() {
                        ++dials_;
                        return Conn::Dial(server_.address(), Timeouts());
                      }});
  }
  std::atomic<int> dials_{0};
};

TEST_F(RedisPoolTest, IdleConnectionsAreReused) {
  auto pool = NewPool(2, 1h);
  {
    auto a = pool->Get();
    ASSERT_TRUE(a.ok()) << a.status().message();
    auto b = pool->Get();
    auto c = pool->Get();
    EXPECT_EQ(pool->ActiveCount(), 3u);
    EXPECT_EQ(*(*a)->Do({"PING"}), Reply::Simple("PONG"));
  }
  EXPECT_EQ(dials_, 3);
  EXPECT_EQ(pool->ActiveCount(), 0u);
  // Three connections came back but max_idle is 2, so the one returned first was closed.
  EXPECT_EQ(pool->IdleCount(), 2u) << "at most max_idle wait";
  {
    auto a = pool->Get();
    auto b = pool->Get();
    EXPECT_EQ(dials_, 3) << "both came from the idle list";
    EXPECT_EQ(*(*a)->Do({"PING"}), Reply::Simple("PONG"));
  }
  pool->Close();
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(pool->Get().status().message(), "redis: get on closed pool");
}

TEST_F(RedisPoolTest, StaleBrokenAndBusyConnectionsAreNotReused) {
  auto pool = NewPool(5, 100ms);
  { auto a = pool->Get(); }
  std::this_thread::sleep_for(300ms);  // longer than the idle time-out
  { auto a = pool->Get(); }
  EXPECT_EQ(dials_, 2) << "the connection idle too long was closed";

  // An idle limit of one hour rules out staleness, so an empty idle list below must come from the
  // state of the returned connection.
  auto long_lived = NewPool(5, 1h);
  dials_ = 0;
  {
    auto a = long_lived->Get();
    (*a)->Send({"PING"});  // an answer still owed
  }
  // Send alone raised pending() to 1, though nothing was written, and that is enough for Put to
  // close the connection.
  EXPECT_EQ(long_lived->IdleCount(), 0u);
  {
    // Interrupt leaves err() OK and pending() at 0 here, so Put recognises this connection only by
    // the transport's interrupted().
    auto a = long_lived->Get();
    (*a)->Interrupt();  // broken
  }
  EXPECT_EQ(long_lived->IdleCount(), 0u);
  EXPECT_EQ(dials_, 2);
}

TEST_F(RedisPoolTest, DialFailuresComeFromGet) {
  // The test relies on nothing listening on port 1 of the loopback address, so the connect is
  // refused at once.
  auto pool = Pool::New({1, 0s, [] { return Conn::Dial("127.0.0.1:1", Timeouts()); }});
  auto c = pool->Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  // Get counts a connection as active while it dials and must take that back when the dial fails.
  EXPECT_EQ(pool->ActiveCount(), 0u);
}

}  // namespace
}  // namespace torva::common::redis
