/*
 * Tests the small readers of the chain, which strip terminators, limit length and time out,
 * together with the Message type they pass on. A ScriptReader plays the source, the reader under
 * test sits on top of it, and the test looks at what Next fills in and returns. A common thread is
 * that the byte count from below survives every change to the content.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/reader/limit.h"
#include "libtorva/reader/message.h"
#include "libtorva/reader/strip_newline.h"
#include "libtorva/reader/timeout.h"

namespace torva::reader {
namespace {

// Hands out scripted messages; blocks, when told to, until released.
class ScriptReader final : public Reader {
 public:
  struct Step {
    std::string content;
    int64_t bytes;
    platform::Status status;
  };
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }

  platform::Status Next(Message* msg) override {
    std::unique_lock l(mu_);
    // Holding blocks at once, even with steps left, so a message can be made to arrive after the
    // time-out.
    cv_.wait(l, [&] { return !held_; });
    msg->Clear();
    // A plain error, not the end-of-file status, so a test that reads past its script notices.
    if (steps_.empty()) return platform::Status::Error("script ended");
    Step s = steps_.front();
    steps_.pop_front();
    msg->content = s.content;
    msg->bytes = s.bytes;
    return s.status;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<Step> steps_;
};

TEST(StripNewlineTest, RemovesOnlyTheConfiguredTerminator) {
  struct Case {
    LineTerminator t;
    std::string in, out;
  };
  // The automatic setting takes off "\r\n" or "\n" but keeps a lone "\r". The fixed settings
  // remove just their own bytes, so kLineFeed leaves the "\r" of "a\r\n" in place. kNextLine knows
  // both the single byte 0x85 and its two-byte UTF-8 form. The null case passes a length because a
  // plain literal would end at the zero byte.
  const std::vector<Case> cases = {
      {LineTerminator::kAutoLineEnding, "a\r\n", "a"},
      {LineTerminator::kAutoLineEnding, "a\n", "a"},
      {LineTerminator::kAutoLineEnding, "a\r", "a\r"},
      {LineTerminator::kAutoLineEnding, "\n", ""},
      {LineTerminator::kLineFeed, "a\r\n", "a\r"},
      {LineTerminator::kCarriageReturnLineFeed, "a\r\n", "a"},
      {LineTerminator::kCarriageReturnLineFeed, "a\n", "a\n"},
      {LineTerminator::kVerticalTab, "a\v", "a"},
      {LineTerminator::kFormFeed, "a\f", "a"},
      {LineTerminator::kCarriageReturn, "a\r", "a"},
      {LineTerminator::kNextLine, "a\x85", "a"},
      {LineTerminator::kNextLine, "a\xC2\x85", "a"},
      {LineTerminator::kLineSeparator, "a\xE2\x80\xA8", "a"},
      {LineTerminator::kParagraphSeparator, "a\xE2\x80\xA9", "a"},
      {LineTerminator::kParagraphSeparator, "a\xE2\x80\xA8", "a\xE2\x80\xA8"},
      {LineTerminator::kNullTerminator, std::string("a\0", 2), "a"},
  };
  for (const auto& c : cases) {
    // The count 7 fits none of the inputs, so it can come out again only if it is passed on
    // untouched.
    ScriptReader below({{c.in, 7, platform::Status::OK()}});
    StripNewline strip(&below, c.t);
    Message m;
    ASSERT_TRUE(strip.Next(&m).ok());
    EXPECT_EQ(m.content, c.out) << LineTerminatorName(c.t);
    EXPECT_EQ(m.bytes, 7);
  }
  ScriptReader failing({{"a\n", 2, platform::Status::Error("boom")}});
  StripNewline strip(&failing, LineTerminator::kAutoLineEnding);
  Message m;
  EXPECT_EQ(strip.Next(&m).message(), "boom");
  // When the reader below reports an error, the content keeps its terminator.
  EXPECT_EQ(m.content, "a\n");
}

TEST(LimitReaderTest, CutsLongContentAndKeepsByteCount) {
  struct Case {
    std::string content;
    size_t limit;
    std::string want;
    bool truncated;
  };
  const std::string euro = "\xE2\x82\xAC";
  // The euro sign takes 3 bytes. In "ab" plus euro a limit of 3 falls inside it, so the cut moves
  // back to 2; a limit of 5 falls right behind it, and the sign is kept.
  const std::vector<Case> cases = {
      {"0123456789abcdefghijklmno", 10, "0123456789", true},
      {"0123456789", 10, "0123456789", false},
      {"ab" + euro, 3, "ab", true},  // never half a character
      {"ab" + euro + "c", 5, "ab" + euro, true},
      {"ab\x82\x82\x82\x82", 3, "ab\x82", true},  // not UTF-8: cut at the limit
  };
  for (const auto& c : cases) {
    ScriptReader below({{c.content, 26, platform::Status::OK()}});
    LimitReader limit(&below, c.limit);
    Message m;
    ASSERT_TRUE(limit.Next(&m).ok());
    EXPECT_EQ(m.content, c.want);
    EXPECT_EQ(m.bytes, 26);
    // A message within the limit must not even get an empty field map.
    EXPECT_EQ(m.fields.has_value(), c.truncated) << c.content;
    if (c.truncated) {
      EXPECT_EQ(m.fields->String(), R"({"log":{"flags":["truncated"]}})");
    }
  }
}

TEST(MessageTest, EmptinessAndFields) {
  Message m;
  EXPECT_TRUE(m.IsEmpty());
  m.bytes = 3;
  // A byte count alone does not make a message non-empty; it takes content or fields as well.
  EXPECT_TRUE(m.IsEmpty());
  m.AddFields(common::MapStr{{"a", 1}});
  EXPECT_FALSE(m.IsEmpty());
  m.AddFields(common::MapStr{{"a", 2}, {"b", "x"}});
  // Adding fields overwrites existing keys, so "a" goes from 1 to 2.
  EXPECT_EQ(m.fields->String(), R"({"a":2,"b":"x"})");
  ASSERT_TRUE(m.AddFlagsWithKey("log.flags", {"multiline"}).ok());
  ASSERT_TRUE(m.AddFlagsWithKey("log.flags", {"truncated"}).ok());
  // Flags add up under one key, and an empty list changes nothing.
  ASSERT_TRUE(m.AddFlagsWithKey("log.flags", {}).ok());
  EXPECT_EQ(m.fields->String(), R"({"a":2,"b":"x","log":{"flags":["multiline","truncated"]}})");

  Message text;
  text.bytes = 1;
  text.content = "x";
  EXPECT_FALSE(text.IsEmpty());
  text.bytes = 0;
  // Content with a byte count of 0 counts as empty.
  EXPECT_TRUE(text.IsEmpty());
  Message flags;
  ASSERT_TRUE(flags.AddFlagsWithKey("log.flags", {}).ok());
  // Adding no flags must not create the field map either.
  EXPECT_FALSE(flags.fields.has_value());
}

TEST(TimeoutReaderTest, TimesOutWithoutLosingTheMessage) {
  ScriptReader below({{"late", 5, platform::Status::OK()},
                      {"", 0, platform::Status::Error("closed")},
                      {"again", 6, platform::Status::OK()}});
  below.Hold();
  TimeoutReader r(&below, platform::Status::Timeout("multiline timeout"),
                  std::chrono::milliseconds(20));
  Message m;
  // Left-over text shows that a time-out clears the message instead of returning old content.
  m.content = "stale";
  platform::Status st = r.Next(&m);
  EXPECT_EQ(st.message(), "multiline timeout");
  EXPECT_TRUE(m.content.empty());
  EXPECT_EQ(m.bytes, 0);
  below.Release();

  // The held message comes with a later call; time-outs until then are expected.
  do {
    st = r.Next(&m);
  } while (st.message() == "multiline timeout");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(m.content, "late");
  EXPECT_EQ(m.bytes, 5);
  do {
    st = r.Next(&m);
  } while (st.message() == "multiline timeout");
  // An error from below is passed on in its place, after the message that came before it.
  EXPECT_EQ(st.message(), "closed");
  // After an error a new worker reads on.
  do {
    st = r.Next(&m);
  } while (st.message() == "multiline timeout");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(m.content, "again");
}

TEST(TimeoutReaderTest, DefaultErrorIsTimeout) {
  ScriptReader below({});
  below.Hold();
  TimeoutReader r(&below, platform::Status(), std::chrono::milliseconds(1));
  Message m;
  // An OK status given as the time-out error is replaced by "timeout"; otherwise the caller could
  // not tell a time-out from a message.
  EXPECT_EQ(r.Next(&m).message(), "timeout");
  // Lets the read still blocked in below return before r and below are destroyed.
  below.Release();
}

}  // namespace
}  // namespace torva::reader
