// The Redis output's settings: host entries, the checks of the factory with their texts, and the
// shape of the group it returns.
#include "libtorva/outputs/redis/settings.h"

#include <gtest/gtest.h>

#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/redis/output.h"

namespace torva::outputs::redis {
namespace {

using Scheme = HostURL::Scheme;

// The expected addresses carry a port even when the entry has none, and 6379 is filled in after an
// IPv6 literal too, so `[::1]` becomes `[::1]:6379`. The scheme is matched without regard to case,
// and a trailing path such as `/0` does not reach the address. In `user:p%40ss:w` the first colon
// ends the user name and the rest is percent-decoded, giving `p@ss:w`. A user without a password
// leaves the password unset rather than empty.
TEST(RedisHostTest, EntriesAndURLs) {
  struct Case {
    const char* entry;
    Scheme scheme;
    const char* address;
    std::optional<std::string> password;
  } cases[] = {
      {"cache.example", Scheme::kNone, "cache.example:6379", std::nullopt},
      {"cache.example:7000", Scheme::kNone, "cache.example:7000", std::nullopt},
      {"redis://cache.example", Scheme::kRedis, "cache.example:6379", std::nullopt},
      {"REDISS://cache.example:7000/0", Scheme::kRediss, "cache.example:7000", std::nullopt},
      {"redis://:pw@cache.example:7000", Scheme::kRedis, "cache.example:7000", "pw"},
      {"rediss://user:p%40ss:w@cache.example", Scheme::kRediss, "cache.example:6379", "p@ss:w"},
      {"redis://user@cache.example", Scheme::kRedis, "cache.example:6379", std::nullopt},
      {"[::1]", Scheme::kNone, "[::1]:6379", std::nullopt},
      {"redis://[::1]:7000", Scheme::kRedis, "[::1]:7000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto url = ParseHost(c.entry);
    ASSERT_TRUE(url.ok()) << url.status().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->address, c.address);
    EXPECT_EQ(url->password, c.password);
  }

  struct Bad {
    const char* entry;
    const char* error;
  } bad[] = {
      {"ftp://cache.example", "invalid redis url scheme ftp"},
      {"redis://", "invalid redis url host redis://"},
      {"redis://:secret@:6379", "invalid redis url host redis://:6379"},
      {"redis://:bad%zz@cache.example", "invalid redis url: bad escape"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.entry);
    auto url = ParseHost(b.entry);
    ASSERT_FALSE(url.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // and the message may go on after the expected text.
    EXPECT_EQ(url.status().message().rfind(b.error, 0), 0u) << url.status().message();
    EXPECT_EQ(url.status().message().find("secret"), std::string::npos);
  }
}

// Drives the real factory from YAML text, so parsing, validation and the building of clients are
// tested together.
class RedisFactoryTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the built-in codecs are registered before the first Load asks for
  // one.
  static void SetUpTestSuite() { (void)codec::RegisterBuiltinCodecs(); }
  // `keys` is pasted below `output.redis:`, so each of its lines must be indented. Fetching the
  // section as a child of a root gives it the path that the errors quote, as in
  // 'output.redis.port'.
  platform::Result<Group> Load(const std::string& keys) {
    auto root = cfg::NewConfigFrom("output.redis:\n" + keys);
    if (!root.ok()) return root.status();
    auto section = root->Child("output.redis");
    if (!section.ok()) return section.status();
    torva::Info info;
    info.torva = "kestrup";
    return MakeOutput(nullptr, info, nullptr, *section);
  }
};

TEST_F(RedisFactoryTest, GroupsFollowHostsWorkersAndLoadBalancing) {
  auto one = Load("  hosts: [cache.example]\n");
  ASSERT_TRUE(one.ok()) << one.status().message();
  ASSERT_EQ(one->clients.size(), 1u);
  EXPECT_EQ(one->clients[0]->String(), "redis(tcp://cache.example:6379)");
  EXPECT_EQ(one->batch_size, 2048);
  EXPECT_EQ(one->retry, 3);

  auto spread = Load("  hosts: ['a:1', 'rediss://b']\n  worker: 2\n  bulk_max_size: 50\n");
  ASSERT_TRUE(spread.ok()) << spread.status().message();
  ASSERT_EQ(spread->clients.size(), 4u);
  EXPECT_EQ(spread->clients[1]->String(), "redis(tcp://a:1)");
  EXPECT_EQ(spread->clients[2]->String(), "redis(tcp://b:6379)");
  EXPECT_EQ(spread->batch_size, 50);

  // Without load balancing both hosts end up behind one failover client, and a negative retry
  // count reaches the group unchanged.
  auto failover = Load("  hosts: ['a:1', 'b:2']\n  loadbalance: false\n  max_retries: -1\n");
  ASSERT_TRUE(failover.ok());
  ASSERT_EQ(failover->clients.size(), 1u);
  EXPECT_EQ(failover->clients[0]->String(), "failover(redis(tcp://a:1),redis(tcp://b:2))");
  EXPECT_EQ(failover->retry, -1);
}

// Each case must fail in the factory, before any connection is made. The fourth puts the bad host
// second, so checking only the first entry would not be enough.
TEST_F(RedisFactoryTest, SettingsThatStopTheStart) {
  struct Case {
    const char* keys;
    const char* error;
  } cases[] = {
      {"  hosts: [a]\n  port: 6379\n", "setting 'output.redis.port' has been removed"},
      {"  hosts: [a]\n  datatype: set\n", "redis data type set not supported"},
      {"  hosts: ['ftp://a']\n", "invalid redis url scheme ftp"},
      {"  hosts: ['a', 'redis://']\n", "invalid redis url host redis://"},
      {"  hosts: [a]\n  keys:\n    - default: x\n", "missing output.redis.keys.0.key"},
      {"  hosts: [a]\n  key: '%{[unclosed'\n", "in output.redis.key"},
      {"  hosts: [a]\n  timeout: -1s\n", "timeouts must not be negative"},
      {"  hosts: [a]\n  worker: 0\n", "worker"},
      {"  hosts: [a]\n  proxy_url: 'http://proxy:3128'\n", "invalid proxy_url"},
      {"  hosts: [a]\n  codec.xml: {}\n", "'xml' output codec is not available"},
      {"  hosts: [a]\n  ssl.verification_mode: sometimes\n", "sometimes"},
      {"  worker: 1\n", "hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto group = Load(c.keys);
    ASSERT_FALSE(group.ok());
    // A substring is enough here because some messages put a path or other text around the part
    // that matters.
    EXPECT_NE(group.status().message().find(c.error), std::string::npos)
        << group.status().message();
  }
}

// The defaults form a chain: the agent's name fills `index`, and the resulting `index` fills
// `key`. The first half has neither key configured, so both become "kestrup".
TEST_F(RedisFactoryTest, IndexAndKeyDefaults) {
  auto root = cfg::NewConfigFrom("output.redis:\n  hosts: [a]\n");
  ASSERT_TRUE(root.ok());
  auto section = root->Child("output.redis");
  ASSERT_TRUE(section.ok());
  cfg::Config filled;
  auto s = ReadSettings(*section, "kestrup", &filled);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->index, "kestrup");
  EXPECT_EQ(*filled.String("key"), "kestrup");
  EXPECT_FALSE(section->HasField("key")) << "the caller's section stays as it was";

  // A configured `index` beats the agent's name and is what `key` inherits. Its capital letter
  // survives in both, so no lowering may happen in ReadSettings.
  auto indexed = cfg::NewConfigFrom("hosts: [a]\nindex: Web\n");
  s = ReadSettings(*indexed, "kestrup", &filled);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->index, "Web");
  EXPECT_EQ(*filled.String("key"), "Web");
  EXPECT_EQ(s->data_type(), DataType::kList);
}

}  // namespace
}  // namespace torva::outputs::redis
