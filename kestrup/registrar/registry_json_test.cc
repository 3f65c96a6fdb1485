/*
 * Pins down the registry's text form from both sides: the exact text that encoding yields, and
 * which texts decoding accepts or refuses. The tests run on a fixture that fixes the process's
 * local zone, because encoding writes timestamps on the local clock and the expected strings spell
 * out +08:00. Encoding cases build on one sample state and vary single fields, while decoding
 * cases feed handwritten JSON. Damaged ordinary fields must fail the whole decode, whereas damaged
 * content marks must only cost the state its marks.
 */
#include "kestrup/registrar/registry_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestrup::registrar {
namespace {

using torva::common::Time;

// Runs the test body with the process's local zone at UTC+8.
class RegistryJsonTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westwards, so the -8 in the value set here means eight hours ahead of
  // UTC.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string before TZ is overwritten, since setenv may invalidate the pointer that
    // getenv returned.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  // Puts TZ back as it was, removing it if it had been unset, and has the C library reread it so
  // that later tests in the process see their own zone.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty optional means TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> saved_;
};

// A state with neither meta nor content marks, so its text has "meta":null and no "content" key.
// The source has backslashes that need escaping, and the never-expiring ttl is written as -1.
input::file::State Example() {
  input::file::State s;
  s.source = "C:\\logs\\a.log";
  s.offset = 1024;
  s.timestamp = Time::FromCivil(2020, 6, 1, 2, 15, 30, 500000000, 0);  // 10:15:30.5 at +08:00
  s.ttl = input::file::kTTLNever;
  s.type = "log";
  s.file_state_os = {3, 241, 2847569920};
  return s;
}

TEST_F(RegistryJsonTest, ExactFileText) {
  std::string out;
  EncodeStates({Example()}, &out);
  EXPECT_EQ(
      out,
      R"([{"source":"C:\\logs\\a.log","offset":1024,"timestamp":"2020-06-01T10:15:30.5+08:00",)"
      R"("ttl":-1,"type":"log","meta":null,"FileStateOS":{"idxhi":3,"idxlo":241,)"
      R"("vol":2847569920}}])"
      "\n");

  out.clear();
  // The vector type is spelled out because a bare {} could stand for either overload's parameter.
  EncodeStates(std::vector<input::file::State>{}, &out);
  EXPECT_EQ(out, "[]\n");
  out.clear();
  EncodeStates(input::file::States(), &out);
  EXPECT_EQ(out, "[]\n");

  input::file::State m = Example();
  m.source = "a<b>&c\"";
  // Given as z before a, but expected in the text as a before z: keys come out sorted, so equal
  // meta gives equal text.
  m.meta = {{"z", "1"}, {"a", "<"}};
  m.ttl = std::chrono::seconds(2);
  // The largest 64-bit unsigned value; going through a signed integer or a double would change its
  // digits.
  m.file_state_os = {0, 0, 18446744073709551615ull};
  out.clear();
  EncodeStates({Example(), m}, &out);
  EXPECT_NE(out.find(R"({"source":"a\u003cb\u003e\u0026c\"")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("ttl":2000000000,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("meta":{"a":"\u003c","z":"1"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("vol":18446744073709551615}})"), std::string::npos) << out;
  // The first "}}" closes FileStateOS and then the first object, so the second of those braces,
  // one position on, must be where "},{" starts.
  EXPECT_EQ(out.find("},{"), out.find("}}") + 1);  // two objects, comma-separated

  // A collection encodes its states, in order, exactly as the same list does.
  input::file::States stored;
  stored.SetStates({Example(), m});
  std::string from_collection;
  EncodeStates(stored, &from_collection);
  EXPECT_EQ(from_collection, out);
}

TEST_F(RegistryJsonTest, TimestampForms) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time::FromCivil(2021, 1, 2, 3, 4, 5, 0, 0), "2021-01-02T03:04:05Z"},
      {Time::FromCivil(2021, 1, 2, 3, 4, 5, 120000000, 0), "2021-01-02T03:04:05.12Z"},
      {Time::FromCivil(2021, 1, 2, 3, 4, 5, 1, 0), "2021-01-02T03:04:05.000000001Z"},
      {Time::FromCivil(2021, 1, 2, 3, 4, 5, 0, -(5 * 3600 + 30 * 60)), "2021-01-02T03:04:05-05:30"},
      {Time::FromCivil(2021, 12, 31, 23, 59, 59, 999999999, 3600),
       "2021-12-31T23:59:59.999999999+01:00"},
  };
  // Each case goes both ways. For example, 120000000 ns is written as .12, and an offset of -(5 *
  // 3600 + 30 * 60) = -19800 seconds as -05:30.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.status().message();
    EXPECT_EQ(*back, c.t) << c.text;
    // The zone needs a check of its own: the round-trip test expects a UTC time to equal the same
    // instant read back at +08:00, so equality says nothing about the offset.
    EXPECT_EQ(back->OffsetSeconds(), c.t.OffsetSeconds()) << c.text;
  }
  // In order: nothing, no time, no zone, a point without digits, month 13, a zone without its
  // colon, ten fraction digits, and text after the end.
  for (const char* bad : {"", "2021-01-02", "2021-01-02T03:04:05", "2021-01-02T03:04:05.Z",
                          "2021-13-02T03:04:05Z", "2021-01-02T03:04:05+0100",
                          "2021-01-02T03:04:05.1234567891Z", "2021-01-02T03:04:05Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST_F(RegistryJsonTest, DecodeRoundTripAndLenientKeys) {
  input::file::State m = Example();
  m.meta = {{"stream", "stdout"}};
  std::string text;
  EncodeStates({Example(), m}, &text);
  auto back = DecodeStates(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_EQ(back->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The conditional yields a temporary in both cases, and binding it to a const reference keeps
    // it alive for the loop body.
    const input::file::State& want = i == 0 ? Example() : m;
    const input::file::State& got = (*back)[i];
    EXPECT_EQ(got.source, want.source);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.ttl, want.ttl);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.meta, want.meta);
    EXPECT_EQ(got.file_state_os, want.file_state_os);
  }

  // Mixes letter case, puts unknown keys at both levels, one of them holding an array, and leaves
  // "type" out; none of this may fail the decode.
  auto lenient = DecodeStates(
      R"([{"SOURCE":"/a","Offset":7,"TimeStamp":"2020-01-01T00:00:00Z","TTL":5,"unknown":[1],)"
      R"("filestateos":{"IDXHI":1,"IdxLo":2,"VOL":3,"extra":true},"meta":null}])");
  ASSERT_TRUE(lenient.ok()) << lenient.status().message();
  ASSERT_EQ(lenient->size(), 1u);
  EXPECT_EQ((*lenient)[0].source, "/a");
  EXPECT_EQ((*lenient)[0].offset, 7);
  EXPECT_EQ((*lenient)[0].ttl.count(), 5);
  EXPECT_EQ((*lenient)[0].file_state_os, (input::file::StateOS{1, 2, 3}));
  EXPECT_TRUE((*lenient)[0].meta.empty());
}

TEST_F(RegistryJsonTest, DecodeErrors) {
  // Covers broken or wrongly shaped JSON first, then wrong value types: a quoted number, a
  // negative volume, a meta value that is no string and a fractional offset.
  for (const char* bad : {"", "[", "{}", "[1]", R"([{"offset":"12"}])", R"([{"source":3}])",
                          R"([{"timestamp":"yesterday"}])", R"([{"FileStateOS":{"vol":-1}}])",
                          R"([{"meta":{"a":1}}])", R"([{"offset":1.5}])"}) {
    EXPECT_FALSE(DecodeStates(bad).ok()) << bad;
  }
}

TEST_F(RegistryJsonTest, ContentMarksFollowTheOtherKeysAndOlderFilesStillLoad) {
  input::file::State s = Example();
  // These marks fit the state's offset of 1024: the head covers bytes up to 1024 and the tail ends
  // at 1000. Marks that do not fit are dropped on reading, which would break the comparison below.
  s.content = {.head_len = 1024,
               .head_hash = 18446744073709551615ull,
               .tail_end = 1000,
               .tail_len = 32,
               .tail_hash = 7};
  std::string out;
  EncodeStates({s}, &out);
  EXPECT_EQ(
      out,
      R"([{"source":"C:\\logs\\a.log","offset":1024,"timestamp":"2020-06-01T10:15:30.5+08:00",)"
      R"("ttl":-1,"type":"log","meta":null,"FileStateOS":{"idxhi":3,"idxlo":241,)"
      R"("vol":2847569920},"content":{"head_len":1024,"head_hash":18446744073709551615,)"
      R"("tail_end":1000,"tail_len":32,"tail_hash":7}}])"
      "\n");
  auto back = DecodeStates(out);
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].content, s.content);
  EXPECT_EQ((*back)[0].offset, 1024);

  struct Case {
    const char* name;
    // Carries its own leading comma, so an empty string leaves the surrounding JSON valid.
    std::string content;  // the text after "content": or nothing
  };
  // Registries without marks (older files) and with marks that cannot describe the offset's
  // bytes load with no marks: the file is then resumed on its identity alone.
  const Case cases[] = {
      {"older file", ""},
      {"null", R"(,"content":null)"},
      {"not an object", R"(,"content":"abc")"},
      {"negative length", R"(,"content":{"head_len":-1,"head_hash":1})"},
      {"head past the offset", R"(,"content":{"head_len":1024,"head_hash":1,"tail_end":2000,)"
                               R"("tail_len":32,"tail_hash":1})"},
      {"tail longer than a mark", R"(,"content":{"tail_end":100,"tail_len":64,"tail_hash":1})"},
      {"text hash", R"(,"content":{"head_len":10,"head_hash":"1"})"},
  };
  // The offset is 1500 throughout, so a tail_end of 2000 lies beyond it, while a head_len of 1024
  // does not.
  for (const Case& c : cases) {
    const std::string text =
        R"([{"source":"/a.log","offset":1500,"timestamp":"2020-06-01T10:15:30.5+08:00",)"
        R"("ttl":-1,"type":"log","meta":null,"FileStateOS":{"idxhi":0,"idxlo":9,"vol":2})" +
        c.content + "}]\n";
    auto states = DecodeStates(text);
    ASSERT_TRUE(states.ok()) << c.name << ": " << states.status().message();
    ASSERT_EQ(states->size(), 1u) << c.name;
    // Unusable marks are dropped as a whole without failing the load; offset and file identity
    // must survive, or the file would lose its place.
    EXPECT_TRUE((*states)[0].content.empty()) << c.name;
    EXPECT_EQ((*states)[0].offset, 1500) << c.name;
    EXPECT_EQ((*states)[0].file_state_os.idx_lo, 9u) << c.name;
  }
}

}  // namespace
}  // namespace kestrup::registrar
