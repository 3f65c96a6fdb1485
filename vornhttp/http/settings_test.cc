#include "vornhttp/http/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vornhttp::http {
namespace {

Settings Valid() {
  Settings s;
  s.url = "http://127.0.0.1:8080/logs";
  s.app_id = "app";
  s.token = "tok";
  s.batch_size = 50;
  return s;
}

TEST(SettingsTest, ValidateNamesEachBrokenKey) {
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
  for (const Case& c : cases) {
    Settings s = Valid();
    c.change(s);
    platform::Status st = s.Validate();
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
  platform::Status st = s.Validate();
  ASSERT_FALSE(st.ok());
  for (const char* key : {"'url'", "'app_id'", "'batch_size'", "'token'"}) {
    EXPECT_NE(st.message().find(key), std::string::npos) << key << " in " << st.message();
  }
  EXPECT_EQ(st.message().find("sec"), std::string::npos);
}

}  // namespace
}  // namespace vornhttp::http
