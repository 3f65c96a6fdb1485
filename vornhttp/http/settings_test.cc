/*
 * Checks which settings are accepted, which are refused and with what text. The first two tests
 * change a Settings object in memory and call Verify on it; the last fills a config section, reads
 * it through FromConfig and expects a bad section to come back as a failed result. Error texts are
 * checked as well as failure, because they have to name the key at fault.
 */
#include "vornhttp/http/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vornhttp::http {
namespace {

// Sets four fields and leaves the timeout and retry interval at their defaults, so the unchanged
// case passes only while those defaults are valid too.
Settings Valid() {
  Settings s;
  s.url = "http://127.0.0.1:8080/logs";
  s.app_id = "app";
  s.token = "tok";
  s.batch_size = 50;
  return s;
}

TEST(SettingsTest, VerifyNamesEachBrokenKey) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"complete", [](Settings&) {}, ""},
      {"no token", [](Settings& s) { s.token.clear(); }, ""},
      {"zero retry", [](Settings& s) { s.retry_interval = 0; }, ""},
      {"no url", [](Settings& s) { s.url.clear(); }, "missing required field accessing 'url'"},
      {"no app_id", [](Settings& s) { s.app_id.clear(); },
       "missing required field accessing 'app_id'"},
      {"batch_size unset", [](Settings& s) { s.batch_size = 0; },
       "requires value < 1 accessing 'batch_size'"},
      {"negative retry", [](Settings& s) { s.retry_interval = -1; },
       "requires value < 0 accessing 'retry_interval'"},
      {"zero timeout", [](Settings& s) { s.timeout = std::chrono::milliseconds(0); },
       "requires duration < 1ms accessing 'timeout'"},
      {"app_id with line break", [](Settings& s) { s.app_id = "a\r\nX-Evil: 1"; },
       "control characters not allowed accessing 'app_id'"},
  };
  // Each case changes one field of a fresh valid object. The whole message is compared, so a
  // second, unexpected violation would fail the case as well.
  for (const Case& c : cases) {
    Settings s = Valid();
    c.change(s);
    platform::Status st = s.Verify();
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want) << c.name;
    }
  }
}

TEST(SettingsTest, ReportsEveryViolationAndNeverTheToken) {
  Settings s;  // nothing set, as from an empty section
  s.token = "sec\nret";
  platform::Status st = s.Verify();
  ASSERT_FALSE(st.ok());
  for (const char* key : {"'url'", "'app_id'", "'batch_size'", "'token'"}) {
    EXPECT_NE(st.message().find(key), std::string::npos) << key << " in " << st.message();
  }
  // The line break makes the token invalid, so its key has to be reported, but the text before the
  // break must not be quoted.
  EXPECT_EQ(st.message().find("sec"), std::string::npos);
}

TEST(SettingsTest, FromConfigReadsTheSection) {
  torva::cfg::Config section = torva::cfg::Config::New();
  ASSERT_TRUE(section.SetString("url", -1, "http://collector:8080/in").ok());
  ASSERT_TRUE(section.SetString("app_id", -1, "my-app").ok());
  ASSERT_TRUE(section.SetInt("batch_size", -1, 500).ok());
  ASSERT_TRUE(section.SetInt("retry_interval", -1, 5).ok());
  ASSERT_TRUE(section.SetString("timeout", -1, "1m30s").ok());
  auto s = Settings::FromConfig(section);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->url, "http://collector:8080/in");
  EXPECT_EQ(s->app_id, "my-app");
  EXPECT_EQ(s->token, "");
  EXPECT_EQ(s->batch_size, 500);
  EXPECT_EQ(s->RetryInterval(), std::chrono::seconds(5));
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(s->timeout, std::chrono::seconds(90));

  struct Case {
    const char* key;
    int64_t value;
  };
  for (const Case& c : std::vector<Case>{{"batch_size", 0}, {"retry_interval", -1}}) {
    // Each case spoils its own clone of the good section, so the key it sets is the one at fault.
    torva::cfg::Config bad = section.Clone();
    ASSERT_TRUE(bad.SetInt(c.key, -1, c.value).ok());
    auto r = Settings::FromConfig(bad);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_NE(r.status().message().find(c.key), std::string::npos) << r.status().message();
  }
  auto empty = Settings::FromConfig(torva::cfg::Config::New());
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.status().message().find("url"), std::string::npos) << empty.status().message();
}

}  // namespace
}  // namespace vornhttp::http
