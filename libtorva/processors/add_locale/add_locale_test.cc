/*
 * Runs add_locale under chosen time zones and compares the resulting fields as text. The zone is
 * set through the TZ environment variable, which belongs to the whole process, so the fixture
 * saves it before each test and puts it back afterwards. Run returns build errors and dropped
 * events as marked strings, which lets one comparison cover each outcome.
 */
#include "libtorva/processors/add_locale/add_locale.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_locale {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;

class AddLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Register(registry_).ok());
    // Copies the text, because the pointer from getenv may not survive the setenv calls in Run. An
    // unset TZ leaves old_tz_ empty, and TearDown then unsets the variable instead of setting it
    // to an empty text.
    if (const char* tz = ::getenv("TZ")) old_tz_ = tz;
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  // The event's fields after the action of `yaml`, in the zone `tz` (a POSIX TZ text).
  std::string Run(const std::string& yaml, const char* tz, const std::string& in = "{}") {
    ::setenv("TZ", tz, 1);
    // TZ must already be set here and stay set through the processor's Run, which is where the
    // zone is read.
    auto p = BuildOne(registry_, yaml);
    if (!p.ok()) return "BUILD:" + p.status().message();
    RunResult r = (*p)->Run(EventOf(in));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    if (!r.event) return "DROPPED";
    return r.event->fields.String();
  }

  Registry registry_;
  std::optional<std::string> old_tz_;
};

TEST_F(AddLocaleTest, OffsetAndAbbreviation) {
  struct Case {
    std::string yaml;
    const char* tz;
    std::string want;
  };
  // POSIX TZ texts count the offset west of UTC as positive, so the signs are the reverse of the
  // output: "IST-5:30" is east and gives "+05:30", "NST+3:30" is west and gives "-03:30".
  const Case cases[] = {
      {"add_locale: {}", "IST-5:30", R"({"event":{"timezone":"+05:30"}})"},
      {"add_locale: {format: OFFSET}", "UTC0", R"({"event":{"timezone":"+00:00"}})"},
      {"add_locale: {format: offset}", "NST+3:30", R"({"event":{"timezone":"-03:30"}})"},
      {"add_locale: {format: abbreviation}", "IST-5:30", R"({"event":{"timezone":"IST"}})"},
      {"add_locale: {format: Abbreviation}", "UTC0", R"({"event":{"timezone":"UTC"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.yaml, c.tz), c.want) << c.yaml << " in " << c.tz;
  // An existing value is replaced; a map that cannot take the key is left alone without error.
  EXPECT_EQ(Run("add_locale: {}", "UTC0", R"({"event":{"timezone":"x","kind":"k"}})"),
            R"({"event":{"kind":"k","timezone":"+00:00"}})");
  // "event" is text and cannot hold "timezone"; the helper also checks that no error comes back.
  EXPECT_EQ(Run("add_locale: {}", "UTC0", R"({"event":"text"})"), R"({"event":"text"})");
}

TEST_F(AddLocaleTest, BuildErrorsAndText) {
  EXPECT_EQ(Run("add_locale: {format: zone}", "UTC0"),
            "BUILD:'zone' is not a valid format option for the add_locale processor. Valid "
            "options are 'abbreviation' and 'offset'.");
  // A list is not text, so this fails while unpacking, before the check of valid formats that the
  // case above reaches.
  EXPECT_EQ(Run("add_locale: {format: [a]}", "UTC0")
                .rfind("BUILD:fail to unpack the add_locale configuration: ", 0),
            0u);
  auto p = BuildOne(registry_, "add_locale: {format: ABBREVIATION}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->String(), "add_locale=[format=abbreviation]");
  // 35100 seconds are 585 minutes, which is 9 hours and 45 minutes.
  EXPECT_EQ(FormatOffset(-(9 * 3600 + 45 * 60)), "-09:45");
  EXPECT_EQ(FormatOffset(14 * 3600), "+14:00");
}

}  // namespace
}  // namespace torva::processors::add_locale
