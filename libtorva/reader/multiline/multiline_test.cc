/*
 * Checks how lines are joined into records by feeding a scripted source to the multiline reader
 * and comparing the output with written-out expectations. A test builds steps with L, Lines or
 * Timeout, wraps them in a ScriptReader, puts a reader on top with MustNew and pulls records
 * through ReadAll or ExpectSequence. Besides the text, the tests follow the byte count, which
 * covers the raw input including terminators and text that was cut. Time-outs are mostly scripted
 * as statuses; one test waits on a real clock and uses Hold to make the source go silent.
 */
#include "libtorva/reader/multiline/multiline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torva::reader::multiline {
namespace {

using common::MapStr;
using common::Value;
using reader::Message;

// Hands out scripted lines and errors; after the script, EndOfFile(). Blocks, while held, until
// released.
class ScriptReader final : public reader::Reader {
 public:
  // The message and status of one Next call. Both may be set, since a line and an error can arrive
  // together.
  struct Step {
    Message msg;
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
  // Waits until the script has been read to its end.
  void WaitDrained() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return steps_.empty(); });
  }

  platform::Status Next(Message* msg) override {
    std::unique_lock l(mu_);
    // Holding takes effect once the script is empty: remaining steps are handed out at once, and
    // just the end of data is held back. A held reader thus looks like a file that has stopped
    // growing, not like one that never delivered.
    cv_.wait(l, [&] { return steps_.empty() ? !held_ : true; });
    msg->Clear();
    if (steps_.empty()) return reader::EndOfFile();
    Step s = std::move(steps_.front());
    steps_.pop_front();
    cv_.notify_all();
    *msg = std::move(s.msg);
    return s.status;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<Step> steps_;
};

// A stripped line whose raw form had a one-byte terminator.
ScriptReader::Step L(std::string content, platform::Status status = {}) {
  Message m;
  // Must run before content is moved from. The extra byte stands for the terminator: "only" counts
  // 5 bytes for 4 characters.
  m.bytes = static_cast<int64_t>(content.size()) + 1;
  m.content = std::move(content);
  return {std::move(m), std::move(status)};
}

// Has the time-out arrive as an ordinary step, at an exact place between two lines, so the flush
// can be tested without waiting.
ScriptReader::Step Timeout() { return {Message{}, ErrMultilineTimeout()}; }

std::vector<ScriptReader::Step> Lines(const std::vector<std::string>& lines) {
  std::vector<ScriptReader::Step> steps;
  for (const auto& l : lines) steps.push_back(L(l));
  return steps;
}

// The pattern must compile, as value() is taken unchecked. The timeout is zeroed here, and a test
// that needs a real one sets it afterwards; max_lines and the rest keep the Config defaults.
Config Settings(std::string pattern, std::string match, bool negate = false) {
  Config c;
  c.pattern = common::match::Matcher::Compile(pattern).value();
  c.match = std::move(match);
  c.negate = negate;
  c.timeout = std::chrono::nanoseconds::zero();
  return c;
}

// An expected record. bytes is counted from the input, so it can be larger than content when lines
// were cut or left out.
struct Want {
  std::string content;
  int64_t bytes;
  std::vector<std::string> flags;
};

// Yields an empty list when there are no fields, no "log.flags" key, or a value that is not a
// list. An item that is not a string becomes "?", so it shows up as a mismatch instead of
// vanishing.
std::vector<std::string> Flags(const Message& m) {
  std::vector<std::string> out;
  if (!m.fields) return out;
  auto v = m.fields->GetValue("log.flags");
  if (!v.ok() || !(*v)->is_list()) return out;
  for (const Value& f : *(*v)->AsList()) out.push_back(f.AsString() ? *f.AsString() : "?");
  return out;
}

// A max_bytes of 0 sets no limit. The reader takes messages from below, so a caller must keep
// below alive for as long as the result is used.
std::unique_ptr<Reader> MustNew(
    reader::Reader* below, const Config& c, int64_t max_bytes = 0,
    reader::LogFunc log = [](reader::LogLevel, const std::string&) {}) {
  // The "\n" goes between joined lines: "a" and " b" give "a\n b", which is 4 bytes of content for
  // 5 bytes read.
  auto r = Reader::New(below, "\n", max_bytes, c, std::move(log));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

// Reads messages until the reader reports an error, which must be EndOfFile().
std::vector<Message> ReadAll(reader::Reader* r) {
  std::vector<Message> out;
  for (;;) {
    Message m;
    platform::Status st = r->Next(&m);
    if (!st.ok()) {
      EXPECT_EQ(st, reader::EndOfFile()) << st.message();
      // The end must come alone: a record still buffered has to be returned by an earlier call,
      // not together with the end.
      EXPECT_EQ(m.bytes, 0);
      return out;
    }
    out.push_back(std::move(m));
  }
}

void ExpectMessages(const std::vector<Message>& got, const std::vector<Want>& want) {
  // Has to be ASSERT, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].content, want[i].content) << "message " << i;
    EXPECT_EQ(got[i].bytes, want[i].bytes) << "message " << i;
    EXPECT_EQ(Flags(got[i]), want[i].flags) << "message " << i;
  }
}

// Flags are compared as ordered lists, so kBoth also fixes that "truncated" comes before
// "multiline".
const std::vector<std::string> kMultiline = {"multiline"};
const std::vector<std::string> kTruncated = {"truncated"};
const std::vector<std::string> kBoth = {"truncated", "multiline"};

TEST(MultilineTest, JoinsByPattern) {
  // Matches indented "at" and "..." lines and lines starting with "Caused by:". With "after", such
  // lines belong to the line before them.
  const std::string java = "^[[:space:]]+(at|\\.{3})[[:space:]]|^Caused by:";
  // With negate, lines that do not match "^Start" join the record before them. The flush pattern
  // closes the record with the "End" line included, so "b" has nothing to join and stands alone
  // although it does not match "^Start".
  Config flush = Settings("^Start", "after", true);
  flush.flush_pattern = common::match::Matcher::Compile("^End").value();
  Config three_lines = Settings("^[[:space:]]", "after");
  // Limits the text, not the count: "head" and four 3-byte lines give 5 + 12 = 17 bytes, while
  // content stops after " 2".
  three_lines.max_lines = 3;
  Config unlimited = Settings("^[[:space:]]", "after");
  unlimited.max_lines = 0;

  struct Case {
    std::string name;
    Config config;
    int64_t max_bytes;
    std::vector<std::string> lines;
    std::vector<Want> want;
  };
  // The byte limit counts separators. With 10, "abcdef", the separator and " gh" make 6 + 1 + 3,
  // so " ghij" is cut. With 7, the separator would use up the last byte, so later lines and the
  // separator itself are left out, and a record of one kept line is not flagged "multiline". With
  // 9, one byte is left after the space, too little for the two-byte character, and content ends
  // at 8 bytes.
  const std::vector<Case> cases = {
      {"java stack traces",
       Settings(java, "after"),
       0,
       {"2024-01-01 10:00:00 ERROR request failed", "java.lang.IllegalStateException: boom",
        "    at com.example.A.run(A.java:10)", "    at com.example.B.call(B.java:20)",
        "Caused by: java.io.IOException: closed", "    at com.example.C.read(C.java:5)",
        "    ... 12 more", "2024-01-01 10:00:01 INFO next", "2024-01-01 10:00:02 WARN again",
        "java.lang.RuntimeException: x", "\tat com.example.D.go(D.java:1)"},
       {{"2024-01-01 10:00:00 ERROR request failed", 41, {}},
        {"java.lang.IllegalStateException: boom\n    at com.example.A.run(A.java:10)\n"
         "    at com.example.B.call(B.java:20)\nCaused by: java.io.IOException: closed\n"
         "    at com.example.C.read(C.java:5)\n    ... 12 more",
         38 + 36 + 37 + 39 + 36 + 16, kMultiline},
        {"2024-01-01 10:00:01 INFO next", 30, {}},
        {"2024-01-01 10:00:02 WARN again", 31, {}},
        {"java.lang.RuntimeException: x\n\tat com.example.D.go(D.java:1)", 30 + 31, kMultiline}}},
      {"negate after",
       Settings("^\\[", "after", true),
       0,
       {"[1] a", "cont", "more", "[2] b", "[3] c", "x"},
       {{"[1] a\ncont\nmore", 16, kMultiline}, {"[2] b", 6, {}}, {"[3] c\nx", 8, kMultiline}}},
      {"before joins a trailing backslash with the next line",
       Settings("\\\\$", "before"),
       0,
       {"a \\", "b \\", "c", "d"},
       {{"a \\\nb \\\nc", 4 + 4 + 2, kMultiline}, {"d", 2, {}}}},
      {"negate before",
       Settings(";$", "before", true),
       0,
       {"x", "y;", "z;", "w"},
       {{"x\ny;", 5, kMultiline}, {"z;", 3, {}}, {"w", 2, {}}}},
      {"a single line has no flag", Settings("^ ", "after"), 0, {"only"}, {{"only", 5, {}}}},
      {"max_lines",
       three_lines,
       0,
       {"head", " 1", " 2", " 3", " 4", "next"},
       {{"head\n 1\n 2", 5 + 4 * 3, kBoth}, {"next", 5, {}}}},
      {"max_lines 0 is unlimited",
       unlimited,
       0,
       {"h", " 1", " 2", " 3"},
       {{"h\n 1\n 2\n 3", 2 + 3 * 3, kMultiline}}},
      {"max_bytes cuts the line that crosses it",
       Settings("^ ", "after"),
       10,
       {"abcdef", " ghij", " k"},
       {{"abcdef\n gh", 7 + 6 + 3, kBoth}}},
      {"max_bytes reached leaves whole lines out",
       Settings("^ ", "after"),
       7,
       {"abcdef", " x", " y", "n"},
       {{"abcdef", 7 + 3 + 3, kTruncated}, {"n", 2, {}}}},
      {"max_bytes cut never splits a character",
       Settings("^ ", "after"),
       9,
       {"abcdef", " \xC3\xA9z"},
       {{"abcdef\n ", 7 + 5, kBoth}}},
      {"flush pattern ends the record",
       flush,
       0,
       {"Start 1", "a", "End", "b", "Start 2", "c"},
       {{"Start 1\na\nEnd", 8 + 2 + 4, kMultiline},
        {"b", 2, {}},
        {"Start 2\nc", 8 + 2, kMultiline}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before r, so that it is destroyed after the reader that draws from it.
    ScriptReader below(Lines(c.lines));
    auto r = MustNew(&below, c.config, c.max_bytes);
    ExpectMessages(ReadAll(r.get()), c.want);
  }
}

// Uses 601 lines against the default limit: the 101 lines beyond it add to bytes but not to
// content.
TEST(MultilineTest, DefaultMaxLinesKeepsAllBytes) {
  Config c = Settings("^[[:space:]]", "after");
  // The expected content below is built for exactly this default, so a changed default should stop
  // the test here.
  ASSERT_EQ(c.max_lines, 500);
  std::vector<std::string> lines = {"Exception in thread main"};
  for (int i = 0; i < 600; ++i) lines.push_back("\tat frame" + std::to_string(i));
  int64_t total = 0;
  // Counts one terminator byte a line, as L does.
  for (const auto& l : lines) total += static_cast<int64_t>(l.size()) + 1;
  ScriptReader below(Lines(lines));
  auto r = MustNew(&below, c);
  auto got = ReadAll(r.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, total);
  EXPECT_EQ(Flags(got[0]), kBoth);
  // The first line and 499 continuation lines.
  std::string want = lines[0];
  for (int i = 1; i < 500; ++i) want += "\n" + lines[i];
  EXPECT_EQ(got[0].content, want);
}

TEST(MultilineTest, ZeroByteLinesAreSkippedAndTimeFieldsFollowTheLines) {
  // Adds what L leaves unset: a timestamp and fields that tell the lines apart once they are
  // joined.
  auto line = [](std::string content, int seconds, MapStr fields) {
    ScriptReader::Step s = L(std::move(content));
    s.msg.ts = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    s.msg.fields = std::move(fields);
    return s;
  };
  ScriptReader::Step empty = L("");
  // L counts a terminator even for an empty line, giving 1. With 0 the message carries nothing and
  // must not start a record or reach the output.
  empty.msg.bytes = 0;
  ScriptReader below({std::move(empty), line("first", 10, {{"json", MapStr{{"a", 1}}}, {"x", 1}}),
                      line(" second", 11, {{"json", MapStr{{"b", 2}}}}), line("third", 12, {})});
  auto r = MustNew(&below, Settings("^ ", "after"));
  auto got = ReadAll(r.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, "first\n second");
  // A record takes the time of its first line, 10, not that of the line joined last.
  EXPECT_EQ(got[0].ts, std::chrono::system_clock::time_point(std::chrono::seconds(10)));
  // Fields merge at the top level: the second line's "json" map replaces the first one whole, so
  // "a" is gone, while "x" stays because the second line does not set it.
  EXPECT_EQ(*got[0].fields, (MapStr{{"json", MapStr{{"b", 2}}},
                                    {"log", MapStr{{"flags", Value::Strings({"multiline"})}}},
                                    {"x", 1}}));
  EXPECT_EQ(got[1].content, "third");
  EXPECT_EQ(got[1].ts, std::chrono::system_clock::time_point(std::chrono::seconds(12)));
  ASSERT_TRUE(got[1].fields.has_value());
  // The script gave this line an empty map. It comes through still empty, as a record of one line
  // gets no flag.
  EXPECT_TRUE(got[1].fields->empty());
}

// Each step: what Next returned (content or error text).
struct Out {
  std::string content;
  int64_t bytes;
  std::string error;  // empty: OK
};

// Goes on after an error, unlike ReadAll, because these cases check that reading resumes. Each
// entry of want is one call, so the order of records and errors is checked too.
void ExpectSequence(reader::Reader* r, const std::vector<Out>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    Message m;
    platform::Status st = r->Next(&m);
    EXPECT_EQ(st.message(), want[i].error) << "call " << i;
    EXPECT_EQ(m.content, want[i].content) << "call " << i;
    EXPECT_EQ(m.bytes, want[i].bytes) << "call " << i;
  }
}

TEST(MultilineTest, ErrorsComeAfterTheBufferedMessage) {
  const platform::Status closed = platform::Status::Error("file closed");
  struct Case {
    std::string name;
    std::vector<ScriptReader::Step> steps;
    std::vector<Out> want;
  };
  std::vector<Case> cases;
  // The error arrives while "a\n b" is buffered. That record goes out first with an OK status and
  // 2 + 3 bytes, the next call returns the error, and "c" then starts afresh.
  cases.push_back({"error without a line flushes, then comes up",
                   {L("a"), L(" b"), {Message{}, closed}, L("c")},
                   {{"a\n b", 5, ""}, {"", 0, "file closed"}, {"c", 2, ""}, {"", 0, "EOF"}}});
  // The line is added before its error is dealt with, so " b" is not lost and the error again
  // waits for the following call.
  cases.push_back({"error with a joining line adds it",
                   {L("a"), L(" b", closed), L("c")},
                   {{"a\n b", 5, ""}, {"", 0, "file closed"}, {"c", 2, ""}, {"", 0, "EOF"}}});
  // Here "c" begins a new record, which " d" then joins. The status that came with "c" is in none
  // of the expected calls.
  cases.push_back({"error with a line that starts a record is not held",
                   {L("a"), L(" b"), L("c", closed), L(" d")},
                   {{"a\n b", 5, ""}, {"c\n d", 5, ""}, {"", 0, "EOF"}}});
  // With nothing buffered there is no record to put before the error, so the first call returns
  // it.
  cases.push_back({"error before any line passes at once",
                   {{Message{}, closed}, L("a")},
                   {{"", 0, "file closed"}, {"a", 2, ""}, {"", 0, "EOF"}}});
  // Text and error come from the same call, so a caller that looked at the status alone would lose
  // "a".
  cases.push_back({"error with a line before any line passes with it",
                   {L("a", closed), L("b")},
                   {{"a", 2, "file closed"}, {"b", 2, ""}, {"", 0, "EOF"}}});
  // After the flush " c" matches the pattern but has no record to join, so it starts one of its
  // own, 3 bytes long.
  cases.push_back({"time-out signal flushes the record",
                   {L("a"), L(" b"), Timeout(), L(" c"), L("d")},
                   {{"a\n b", 5, ""}, {" c", 3, ""}, {"d", 2, ""}, {"", 0, "EOF"}}});
  // Neither signal reaches the caller: the first call keeps reading until it has the record "a\n
  // b".
  cases.push_back({"time-out signal with nothing buffered reads on",
                   {Timeout(), Timeout(), L("a"), L(" b"), L("c")},
                   {{"a\n b", 5, ""}, {"c", 2, ""}, {"", 0, "EOF"}}});
  // Not const, since the steps are moved out of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader below(std::move(c.steps));
    auto r = MustNew(&below, Settings("^ ", "after"));
    ExpectSequence(r.get(), c.want);
  }
}

TEST(MultilineTest, TimeoutFlushesWhileTheReaderBelowWaits) {
  ScriptReader below(Lines({"2024-01-01 first", "  second"}));
  below.Hold();  // after the two lines, no more data arrives until released
  Config c = Settings("^[[:space:]]", "after");
  c.timeout = std::chrono::milliseconds(20);
  std::vector<std::string> logged;
  // Guards logged, so the test does not depend on which thread calls the log function.
  std::mutex mu;
  auto r = MustNew(&below, c, 0, [&](reader::LogLevel level, const std::string& m) {
    std::lock_guard l(mu);
    if (level == reader::LogLevel::kDebug) logged.push_back(m);
  });

  // The reader below is blocked, so only the time-out can end this record.
  Message m;
  ASSERT_TRUE(r->Next(&m).ok());
  EXPECT_EQ(m.content, "2024-01-01 first\n  second");
  // 16 and 8 characters, with one terminator byte for each line.
  EXPECT_EQ(m.bytes, 17 + 9);
  EXPECT_EQ(Flags(m), kMultiline);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(logged, std::vector<std::string>{"Multiline event flushed because timeout reached."});
  }
  // Needed before the next call: a time-out with nothing buffered just reads on, so Next could not
  // end while the source stays silent.
  below.Release();
  EXPECT_EQ(r->Next(&m), reader::EndOfFile());
  EXPECT_EQ(m.bytes, 0);
}

// Wrong settings must come back as an error from New, before a line is read, and the message must
// name the offending value.
TEST(MultilineTest, NewRefusesInvalidSettings) {
  ScriptReader below({});
  // "after" and "before" are the values the other tests use; here the pattern is valid, so match
  // alone is at fault.
  Config bad_match = Settings("x", "middle");
  auto r = Reader::New(&below, "\n", 0, bad_match);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "unknown matcher type: middle");

  Config negative = Settings("x", "after");
  // Zero is accepted throughout this file, so the refusal starts below it.
  negative.timeout = std::chrono::seconds(-1);
  r = Reader::New(&below, "\n", 0, negative);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "timeout -1s must not be negative");
}

}  // namespace
}  // namespace torva::reader::multiline
