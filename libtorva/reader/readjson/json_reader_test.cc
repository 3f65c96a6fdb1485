/*
 * Checks the decoding of log lines as JSON at two levels: LineDecoder on bare strings, and
 * JSONReader on messages handed out by a scripted reader below it. Logged captures what would go
 * to the log, so the tests can tie the log line, the error field and the text left in the message
 * to one another. The decoder tests use the overload that fills a MapStr; the reader tests go
 * through the one that may keep an object as raw text.
 */
#include "libtorva/reader/readjson/json_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace torva::reader::readjson {
namespace {

using common::List;
using common::MapStr;
using common::Value;

// Collects log calls in order. The function from Func holds a pointer to this object, so the
// object must stay in place and outlive the decoder or reader given it; the tests declare it first
// for that reason.
struct Logged {
  std::vector<std::pair<reader::LogLevel, std::string>> lines;
  reader::LogFunc Func() {
    return [this](reader::LogLevel l, const std::string& m) { lines.emplace_back(l, m); };
  }
};

// Builds settings that differ from the defaults in the message key and, if asked, the error key.
Config WithKey(std::string key, bool add_error_key = false) {
  Config c;
  c.message_key = std::move(key);
  c.add_error_key = add_error_key;
  return c;
}

// Runs lines that decode, plus the lone null, and compares both results of Decode: the text left
// in content and the object.
TEST(LineDecoderTest, DecodesObjectsAndPicksTheText) {
  Config add_error;
  add_error.add_error_key = true;
  struct Case {
    std::string name;
    Config config;
    std::string line;
    std::string text;
    MapStr object;
  };
  // The number cases mark the int64 limit: 9223372036854775807 stays an integer, while
  // 12345678901234567890 is larger and becomes a float. 1.0 and 2e3 are floats because of how they
  // are written, though their values are whole. The cases with a trailer check that text after the
  // first value changes neither the object nor the number conversion.
  const std::vector<Case> cases = {
      {"plain object", {}, "{\"a\":1,\"b\":\"x\"}\n", "", {{"a", 1}, {"b", "x"}}},
      {"crlf", {}, "{\"a\":1}\r\n", "", {{"a", 1}}},
      {"no terminator", {}, "{\"a\":true,\"n\":null}", "", {{"a", true}, {"n", nullptr}}},
      {"vertical tab terminator", {}, "{\"a\":1}\v", "", {{"a", 1}}},
      {"line separator terminator", {}, "{\"a\":1}\xE2\x80\xA8", "", {{"a", 1}}},
      {"trailing text ignored", {}, "{\"a\":1} trailing\n", "", {{"a", 1}}},
      {"second value ignored", {}, "{\"a\":1}{\"b\":2}\n", "", {{"a", 1}}},
      {"empty object", {}, "{}\n", "", {}},
      {"numbers",
       {},
       "{\"i\":42,\"neg\":-7,\"f\":1.0,\"e\":2e3,\"big\":12345678901234567890,"
       "\"huge\":123456789012345678901234,\"max\":9223372036854775807}\n",
       "",
       {{"i", 42},
        {"neg", -7},
        {"f", 1.0},
        {"e", 2000.0},
        {"big", 12345678901234567890.0},
        {"huge", 123456789012345678901234.0},
        {"max", int64_t{9223372036854775807}}}},
      {"nested numbers",
       {},
       "{\"o\":{\"l\":[1,18446744073709551615,{\"x\":2.5}]}}\n",
       "",
       {{"o", MapStr{{"l", List{1, 18446744073709551615.0, MapStr{{"x", 2.5}}}}}}}},
      {"big number with trailer",
       {},
       "{\"big\":12345678901234567890} x\n",
       "",
       {{"big", 12345678901234567890.0}}},
      {"message key",
       WithKey("log"),
       "{\"log\":\"hello\",\"level\":\"info\"}\n",
       "hello",
       {{"level", "info"}, {"log", "hello"}}},
      {"message key is literal, not dotted",
       WithKey("a.b"),
       "{\"a.b\":\"t\",\"a\":{\"b\":\"u\"}}",
       "t",
       {{"a", MapStr{{"b", "u"}}}, {"a.b", "t"}}},
      {"message key missing", WithKey("log"), "{\"x\":1}\n", "", {{"x", 1}}},
      {"message key missing, error key",
       WithKey("log", true),
       "{\"x\":1}\n",
       "",
       {{"error", ErrorObject("Key 'log' not found")}, {"x", 1}}},
      {"message key not a string", WithKey("log"), "{\"log\":5}\n", "", {{"log", 5}}},
      {"message key not a string, error key",
       WithKey("log", true),
       "{\"log\":{\"m\":1}}\n",
       "",
       {{"error", ErrorObject("Value of key 'log' is not a string")}, {"log", MapStr{{"m", 1}}}}},
      {"lone null, error key",
       add_error,
       "null\n",
       "null\n",
       {{"error", ErrorObject("Error decoding JSON: <nil>")}}},
      {"lone null", {}, "null\n", "null\n", {}},
  };
  for (const auto& c : cases) {
    Logged log;
    LineDecoder d(c.config, log.Func());
    std::string content = c.line;
    // Starts with a leftover member to show that Decode empties the object first; without that,
    // the "stale" key would appear in each comparison.
    MapStr object{{"stale", 1}};
    d.Decode(&content, &object);
    EXPECT_EQ(content, c.text) << c.name;
    EXPECT_EQ(object, c.object) << c.name << ": " << object.String();
  }
}

// Runs each bad line under the four combinations of add_error_key and ignore_decoding_error, since
// the two act independently: one controls the field, the other the log.
TEST(LineDecoderTest, FailuresKeepTheLineAndReportTheError) {
  struct Case {
    std::string line;
    std::string error_prefix;
  };
  // The first error text comes from the decoder for broken JSON, so only its start is fixed here.
  // Valid JSON of another kind names the type found, and null has its own wording, "<nil>".
  const std::vector<Case> cases = {
      {"not json\n", "Error decoding JSON: invalid JSON"},
      {"{\"a\":\n", "Error decoding JSON: invalid JSON"},
      {"[1,2]\n", "Error decoding JSON: invalid JSON: expected an object but got list"},
      {"42\n", "Error decoding JSON: invalid JSON: expected an object but got int64"},
      {"\"text\"\n", "Error decoding JSON: invalid JSON: expected an object but got string"},
      {"\n", "Error decoding JSON: invalid JSON"},
      {"null\n", "Error decoding JSON: <nil>"},
  };
  for (bool add_error_key : {false, true}) {
    for (bool ignore : {false, true}) {
      for (const auto& c : cases) {
        Config config;
        config.add_error_key = add_error_key;
        config.ignore_decoding_error = ignore;
        // A message key is set to show that it plays no part when decoding fails: the text remains
        // the line and no "Key not found" error replaces the decoding error.
        config.message_key = "msg";
        Logged log;
        LineDecoder d(config, log.Func());
        std::string content = c.line;
        MapStr object;
        d.Decode(&content, &object);
        SCOPED_TRACE(c.line + " add_error_key=" + std::to_string(add_error_key) +
                     " ignore=" + std::to_string(ignore));
        // The line comes back with its newline, because the terminator is cut from a view passed
        // to the decoder and not from content itself.
        EXPECT_EQ(content, c.line);
        if (ignore) {
          EXPECT_TRUE(log.lines.empty());
        } else {
          ASSERT_EQ(log.lines.size(), 1u);
          EXPECT_EQ(log.lines[0].first, reader::LogLevel::kError);
          EXPECT_TRUE(log.lines[0].second.starts_with(c.error_prefix)) << log.lines[0].second;
        }
        if (!add_error_key) {
          EXPECT_TRUE(object.empty()) << object.String();
          continue;
        }
        // The error is the sole member, so nothing of a half-read object such as {"a": gets
        // through.
        ASSERT_EQ(object.size(), 1u) << object.String();
        auto message = object.GetValue("error.message");
        ASSERT_TRUE(message.ok());
        ASSERT_TRUE((*message)->is_string());
        EXPECT_TRUE((*message)->AsString()->starts_with(c.error_prefix));
        // The logged line and the error field carry the same text. With logging off there is no
        // line to compare against.
        if (!ignore) {
          EXPECT_EQ(*(*message)->AsString(), log.lines[0].second);
        }
        EXPECT_EQ(*object.GetValue("error.type").value(), Value("json"));
      }
    }
  }
}

// A missing message key is reported in the object's error field but is not a decoding failure, so
// the log stays empty even with add_error_key on.
TEST(LineDecoderTest, SuccessLogsNothing) {
  Logged log;
  LineDecoder d(WithKey("log", true), log.Func());
  std::string content = "{\"x\":1}\n";
  MapStr object;
  d.Decode(&content, &object);
  EXPECT_TRUE(log.lines.empty());
}

// Hands out scripted messages.
class ScriptReader final : public reader::Reader {
 public:
  // One scripted result. The message is delivered even when the status is an error, which the last
  // test relies on.
  struct Step {
    reader::Message msg;
    platform::Status status;
  };
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  platform::Status Next(reader::Message* msg) override {
    // Once the script runs out, further calls keep returning end-of-file and leave the message as
    // it was.
    if (steps_.empty()) return reader::EndOfFile();
    Step s = std::move(steps_.front());
    steps_.pop_front();
    *msg = std::move(s.msg);
    return s.status;
  }

 private:
  std::deque<Step> steps_;
};

// Derives the time from the byte count, so lines of different sizes get different times: 19 bytes
// gives 1019 seconds after the epoch. A test can then rebuild the expected time from the size.
reader::Message Line(std::string content, int64_t bytes) {
  reader::Message m;
  m.ts = std::chrono::system_clock::time_point(std::chrono::seconds(1000 + bytes));
  m.content = std::move(content);
  m.bytes = bytes;
  return m;
}

// Sends three messages through one reader: one without fields, one that already has fields, and
// one that does not decode.
TEST(JSONReaderTest, AttachesTheObjectUnderJsonAndKeepsBytesAndTime) {
  reader::Message with_fields = Line("{\"log\":\"b\"}\n", 12);
  // The old json value must be replaced by the decoded object, while the unrelated stream field
  // must survive.
  with_fields.fields = MapStr{{"stream", "stdout"}, {"json", "old"}};
  ScriptReader below({{Line("{\"log\":\"a\",\"n\":1}\n", 19), {}},
                      {std::move(with_fields), {}},
                      {Line("garbage\r\n", 9), {}}});
  Logged log;
  JSONReader r(&below, WithKey("log"), log.Func());

  reader::Message msg;
  ASSERT_TRUE(r.Next(&msg).ok());
  EXPECT_EQ(msg.content, "a");
  EXPECT_EQ(msg.bytes, 19);
  // Rebuilds the time for 19 bytes, showing that the reader passed it through.
  EXPECT_EQ(msg.ts, Line("", 19).ts);
  ASSERT_TRUE(msg.fields.has_value());
  EXPECT_EQ(*msg.fields, (MapStr{{"json", MapStr{{"log", "a"}, {"n", 1}}}}));

  ASSERT_TRUE(r.Next(&msg).ok());
  EXPECT_EQ(msg.content, "b");
  EXPECT_EQ(*msg.fields, (MapStr{{"json", MapStr{{"log", "b"}}}, {"stream", "stdout"}}));

  ASSERT_TRUE(r.Next(&msg).ok());
  EXPECT_EQ(msg.content, "garbage\r\n");
  EXPECT_EQ(msg.bytes, 9);
  // A failed line still gets a json field, holding an empty object, and the fields of the message
  // before it do not carry over.
  EXPECT_EQ(*msg.fields, (MapStr{{"json", MapStr{}}}));
  // Just the garbage line was logged; the two good ones added nothing.
  EXPECT_EQ(log.lines.size(), 1u);

  EXPECT_EQ(r.Next(&msg), reader::EndOfFile());
}

// Each setting that reads from the object must switch raw text off by itself, so the cases turn
// them on one at a time.
TEST(JSONReaderTest, KeepsTheObjectAsTextOnlyWhenNothingIsReadOutOfIt) {
  Config under_root;
  under_root.keys_under_root = true;
  Config document_id;
  document_id.document_id = "id";
  struct Case {
    const char* name;
    Config config;
    bool raw;
  };
  const Case cases[] = {
      {"plain", {}, true},
      {"message_key", WithKey("log"), false},
      {"keys_under_root", under_root, false},
      {"document_id", document_id, false},
  };
  // Has three members, since an object needs at least two to be eligible for staying raw, and ends
  // in two terminator bytes that the raw text must not include.
  const std::string line = "{\"n\":1.5,\"log\":\"a\",\"id\":\"x\"}\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader below({{Line(line, static_cast<int>(line.size())), {}}});
    JSONReader r(&below, c.config);
    reader::Message msg;
    ASSERT_TRUE(r.Next(&msg).ok());
    ASSERT_TRUE(msg.fields.has_value());
    const Value* json = msg.fields->Find("json");
    ASSERT_NE(json, nullptr);
    // Checked before the comparisons below, since raw objects are built when something reads them.
    EXPECT_EQ(json->is_raw(), c.raw);
    // Either way the object reads the same, and the text is the line's as the settings say.
    EXPECT_EQ(*json, Value(MapStr{{"id", "x"}, {"log", "a"}, {"n", 1.5}}));
    EXPECT_EQ(msg.content, c.config.message_key.empty() ? "" : "a");
    if (c.raw) {
      // The raw text is the line minus its final "\r\n", byte for byte, with the members still in
      // their written order.
      EXPECT_EQ(json->AsRaw()->text(), line.substr(0, line.size() - 2));
    }
  }
}

// A line the line reader cut at max_bytes is never decoded, even when its kept start holds a whole
// object: the object would not be the line's.
TEST(JSONReaderTest, CutLineTakesTheDecodingErrorPath) {
  // The first object here is complete, and the decoder stops after the first value, so decoding
  // would succeed with {"a":1}. Only the truncated flag makes the reader refuse it.
  const std::string kept = "{\"a\":1} {\"b\":\"xxxxxxxx";
  for (bool add_error_key : {false, true}) {
    SCOPED_TRACE(add_error_key);
    // The byte count is that of the whole line, 5000, although 22 characters were kept; it must
    // pass through unchanged.
    reader::Message cut = Line(kept, 5000);
    cut.truncated = true;
    ScriptReader below({{std::move(cut), {}}, {Line("{\"c\":2}\n", 8), {}}});
    Logged log;
    Config config;
    config.add_error_key = add_error_key;
    JSONReader r(&below, config, log.Func());
    reader::Message msg;
    ASSERT_TRUE(r.Next(&msg).ok());
    EXPECT_EQ(msg.content, kept);
    EXPECT_EQ(msg.bytes, 5000);
    // Stays empty without add_error_key, so the expected json field is then an empty object.
    MapStr want;
    if (add_error_key) {
      want.Set("error", MapStr{{"message", "Error decoding JSON: line truncated at max_bytes"},
                               {"type", "json"}});
    }
    EXPECT_EQ(*msg.fields, (MapStr{{"json", want}}));
    // The cut line is logged under both settings, because ignore_decoding_error is off.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "Error decoding JSON: line truncated at max_bytes");
    // The next, whole line decodes as usual.
    ASSERT_TRUE(r.Next(&msg).ok());
    EXPECT_EQ(*msg.fields->Find("json"), Value(MapStr{{"c", 2}}));
  }
}

// The step carries both a decodable line and a failure, to show that the status decides: the
// reader returns before it touches the message.
TEST(JSONReaderTest, ErrorsPassWithTheMessageUndecoded) {
  platform::Status failure = platform::Status::Error("read failed");
  ScriptReader below({{Line("{\"a\":1}\n", 8), failure}});
  Logged log;
  JSONReader r(&below, {}, log.Func());
  reader::Message msg;
  EXPECT_EQ(r.Next(&msg), failure);
  EXPECT_EQ(msg.content, "{\"a\":1}\n");
  EXPECT_EQ(msg.bytes, 8);
  // Fields are created only after the status check, so a failed read gains no json field.
  EXPECT_FALSE(msg.fields.has_value());
}

}  // namespace
}  // namespace torva::reader::readjson
