/*
 * Checks the container-log reader by feeding it scripted raw lines and comparing the text, stream,
 * byte count and time of what comes out. Lines stands in for the reader below and ends with
 * end-of-file, so a case can also prove that nothing is left over. The table test runs whole
 * sequences through Next, while the error test calls ParseLine directly to see the cause that Next
 * would only log.
 */
#include "libtorva/reader/readjson/docker_json.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace torva::reader::readjson {
namespace {

// Hands out the given lines, each counted as its own length in bytes, then the end of the data.
class Lines final : public Reader {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  platform::Status Next(Message* msg) override {
    // The message is cleared even at the end of the data, so nothing from an earlier line is left
    // in a reused message.
    msg->Clear();
    if (lines_.empty()) return EndOfFile();
    msg->content = std::move(lines_.front());
    // The size is taken after the move into msg->content and includes the newline, so expected
    // byte counts can be written as the size of the raw line.
    msg->bytes = static_cast<int64_t>(msg->content.size());
    lines_.pop_front();
    return platform::Status::OK();
  }

 private:
  std::deque<std::string> lines_;
};

// One expected result of Next. For a skipped line the stream and bytes are still compared, but
// unix_nanos is not, so the table puts 0 there.
struct Want {
  std::string content;  // "<unparsable>" for a skipped line
  std::string stream;
  int64_t bytes;
  int64_t unix_nanos;  // the message's time
};

std::string Stream(const Message& m) {
  if (!m.fields) return "<none>";
  auto v = m.fields->GetValue("stream");
  return v.ok() && (*v)->AsString() ? *(*v)->AsString() : "<none>";
}

constexpr int64_t kT0 = 1575000000123456789;  // 2019-11-29T04:00:00.123456789Z

TEST(DockerJSONReaderTest, Table) {
  // Inside the raw string, \n is the two-character JSON escape that becomes the text's newline;
  // the separate "\n" is the real byte ending the line in the file. Only the first decides whether
  // the line is partial.
  const std::string json_a =
      R"({"log":"1:M 09 Nov 13:27:36.276 # User requested shutdown...\n","stream":"stdout","time":"2019-11-29T04:00:00.123456789Z"})"
      "\n";
  const std::string json_part =
      R"({"log":"part one ","stream":"stdout","time":"2019-11-29T04:00:00.123456789Z"})"
      "\n";
  const std::string json_rest =
      R"({"log":"part two\n","stream":"stdout","time":"2019-11-29T04:00:01Z"})"
      "\n";
  const std::string json_err =
      R"({"log":"oops\n","stream":"stderr","time":"2019-11-29T04:00:00.123456789Z"})"
      "\n";
  // The space before the newline belongs to the text. Joining removes the newline alone, giving
  // "first half second half\n" with the single space kept.
  const std::string cri_p = "2019-11-29T04:00:00.123456789Z stdout P first half \n";
  const std::string cri_f = "2019-11-29T04:00:01Z stdout F second half\n";
  // Has no flags column, so it suits the three-column setting, where "a b c\n" is the text.
  const std::string cri_plain = "2019-11-29T04:00:00.123456789Z stderr a b c\n";
  struct Case {
    std::string name;
    ContainerConfig config;
    std::vector<std::string> lines;
    std::vector<Want> want;
  };
  // Joined cases expect the second piece's time, 1575000001 seconds, and the sum of both sizes. In
  // the unparsable case the three bad lines fail for different reasons: broken JSON (10 bytes), a
  // date without a time (22 bytes) and too few columns (6 bytes). Each is returned by its own
  // call, and the good line after them still parses.
  const std::vector<Case> cases = {
      {"json line keeps its terminator",
       {},
       {json_a},
       {{"1:M 09 Nov 13:27:36.276 # User requested shutdown...\n", "stdout", int64_t(json_a.size()),
         kT0}}},
      {"json partial lines joined",
       {.partial = true},
       {json_part, json_rest},
       {{"part one part two\n", "stdout", int64_t(json_part.size() + json_rest.size()),
         1575000001000000000}}},
      {"json partial lines apart without joining",
       {.partial = false},
       {json_part, json_rest},
       {{"part one ", "stdout", int64_t(json_part.size()), kT0},
        {"part two\n", "stdout", int64_t(json_rest.size()), 1575000001000000000}}},
      {"stream selection drops the other stream and counts its bytes",
       {.stream = "stderr"},
       {json_a, json_err},
       {{"oops\n", "stderr", int64_t(json_a.size() + json_err.size()), kT0}}},
      {"cri flags P then F joined",
       {.partial = true, .format = "CRI", .cri_flags = true},
       {cri_p, cri_f},
       {{"first half second half\n", "stdout", int64_t(cri_p.size() + cri_f.size()),
         1575000001000000000}}},
      {"cri without flags column keeps the text whole",
       {.format = "auto"},
       {cri_plain},
       {{"a b c\n", "stderr", int64_t(cri_plain.size()), kT0}}},
      {"unparsable lines are skipped and the next is read",
       {.partial = true, .cri_flags = true},
       {"{not json\n", "2019-11-29 stdout F x\n", "short\n", json_a},
       {{"<unparsable>", "<none>", 10, 0},
        {"<unparsable>", "<none>", 22, 0},
        {"<unparsable>", "<none>", 6, 0},
        {"1:M 09 Nov 13:27:36.276 # User requested shutdown...\n", "stdout", int64_t(json_a.size()),
         kT0}}},
      {"forced docker format refuses CRI lines",
       {.format = "docker"},
       {cri_plain},
       {{"<unparsable>", "<none>", int64_t(cri_plain.size()), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines below(c.lines);
    DockerJSONReader r(&below, c.config);
    // One message serves all the calls of a case, so fields or text left over from an earlier line
    // would show up in the checks.
    Message msg;
    for (const Want& w : c.want) {
      platform::Status st = r.Next(&msg);
      if (w.content == "<unparsable>") {
        EXPECT_TRUE(IsLineUnparsable(st)) << st.message();
        EXPECT_TRUE(msg.content.empty());
        EXPECT_FALSE(msg.fields.has_value());
      } else {
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(msg.content, w.content);
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::nanoseconds>(msg.ts.time_since_epoch()).count(),
            w.unix_nanos);
      }
      EXPECT_EQ(Stream(msg), w.stream);
      EXPECT_EQ(msg.bytes, w.bytes);
    }
    // Proves that the case consumed its lines and produced no message beyond those listed.
    EXPECT_TRUE(IsEndOfFile(r.Next(&msg)));
  }
}

// The attributes are stored under a dotted key, so an attribute named app is reached by the path
// docker.attrs.app.
TEST(DockerJSONReaderTest, JsonAttributesBecomeDockerAttrs) {
  Lines below(
      {R"({"log":"x\n","stream":"stdout","time":"2019-11-29T04:00:00Z","attrs":{"app":"web"}})"
       "\n"});
  DockerJSONReader r(&below, {});
  Message msg;
  ASSERT_TRUE(r.Next(&msg).ok());
  auto app = msg.fields->GetValue("docker.attrs.app");
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(*(*app)->AsString(), "web");
}

// Calls ParseLine on a hand-filled message, so the reader below stays empty and is not read.
TEST(DockerJSONReaderTest, ParseErrorsSayWhatFailed) {
  struct Case {
    ContainerConfig config;
    std::string line;
    std::string prefix;
  };
  // Each line is sound up to the step under test. The CRI line with two columns fails the
  // three-column minimum, and the one with three fails once cri_flags asks for four. The slashed
  // date has enough columns, so it gets as far as the timestamp parser.
  const std::vector<Case> cases = {
      {{.format = "json-file"}, "{\"log\":1", "decoding docker JSON: "},
      {{}, R"({"log":"x","time":"yesterday"})", "parsing docker timestamp: "},
      {{.format = "cri"}, "2019-11-29T04:00:00Z stdout\n", "invalid CRI log format"},
      {{.format = "cri", .cri_flags = true},
       "2019-11-29T04:00:00Z stdout x\n",
       "invalid CRI log format"},
      {{.format = "cri"}, "29/11/2019 stdout x\n", "parsing CRI timestamp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Lines below({});
    DockerJSONReader r(&below, c.config);
    Message msg;
    msg.content = c.line;
    bool partial = false;
    std::string stream;
    platform::Status st = r.ParseLine(&msg, &partial, &stream);
    // Only the start is compared, because the parsers append their own detail after the prefix.
    EXPECT_TRUE(st.message().starts_with(c.prefix)) << st.message();
  }
}

}  // namespace
}  // namespace torva::reader::readjson
