/*
 * Checks the codecs from YAML settings to output bytes. Most cases go through FromYaml, which
 * unpacks a selection and asks CreateEncoder for the codec; others build a JsonCodec directly to
 * reach its options or its handling of the buffer. SampleEvent supplies an event whose expected
 * encodings are written out in full, so a change to it has to be carried into those strings.
 */
#include "libtorva/outputs/codec/codec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>

#include "libtorva/common/json_decoder.h"
#include "libtorva/outputs/codec/json.h"

namespace torva::outputs::codec {
namespace {

using common::List;
using common::MapStr;
using common::Time;
using common::Value;

torva::Info TestInfo() {
  torva::Info info;
  info.torva = "kestrup";
  info.version = "8.1.0";
  return info;
}

torva::Event SampleEvent() {
  torva::Event e;
  // The 120,456,000 nanoseconds show that output stops at milliseconds: the expected text is
  // ".120Z".
  e.timestamp = Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'456'000);
  e.meta = MapStr{{"_id", "abc"}, {"pipeline", "p<1>"}};
  // The keys are deliberately out of order, as the expected JSON lists them sorted: list, message,
  // n, when. The "when" time is 08:05:09 at two hours ahead of UTC, so it must be printed as
  // 06:05:09Z.
  e.fields = MapStr{
      {"message", "a <b> & c"},
      {"when", Time::FromCivil(2020, 6, 1, 8, 5, 9, 0, 2 * 3600)},
      {"n", 1.5},
      {"list", List{Value(1)}},
  };
  return e;
}

// An output's settings with a codec selection, as outputs read it.
struct Selection {
  cfg::ConfigNamespace codec;
  static void Describe(cfg::Record<Selection>& r) { r.Field("codec", &Selection::codec); }
};

class CodecTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so every test fills its own registry and the names
  // are never already taken here.
  void SetUp() override { ASSERT_TRUE(RegisterBuiltinCodecs(registry_).ok()); }

  // Errors from parsing, unpacking and building the codec come back through the same result, so
  // SelectionErrors can check failures of any stage in one loop.
  platform::Result<std::unique_ptr<Codec>> FromYaml(const std::string& yaml) {
    auto config = cfg::NewConfigFrom(yaml);
    if (!config.ok()) return config.status();
    Selection s;
    SKARVEL_RETURN_IF_ERROR(config->Unpack(&s));
    return CreateEncoder(TestInfo(), s.codec, registry_);
  }

  std::string EncodeOne(Codec& codec, const torva::Event& e) {
    std::string out;
    platform::Status st = codec.Encode("kestrup", e, &out);
    EXPECT_TRUE(st.ok()) << st.message();
    return out;
  }

  Registry registry_;
};

TEST_F(CodecTest, RegistryRefusesTakenNames) {
  // SetUp has already registered both names, so this call stops at "json", the first one it tries.
  // The entries from SetUp must survive the refusal.
  platform::Status st = RegisterBuiltinCodecs(registry_);
  EXPECT_EQ(st.message(), "output codec 'json' already registered ");
  EXPECT_NE(registry_.Find("format"), nullptr);
  EXPECT_EQ(registry_.Find("xml"), nullptr);
}

TEST_F(CodecTest, JsonDocumentLayout) {
  struct Case {
    const char* yaml;
    std::string want;
  };
  const Case cases[] = {
      // No codec named: json with every setting off.
      {"x: 1",
       R"({"@timestamp":"2020-06-01T08:05:09.120Z","@metadata":{"torva":"kestrup","type":"_doc",)"
       R"("version":"8.1.0","_id":"abc","pipeline":"p<1>"},"list":[1],"message":"a <b> & c",)"
       R"("n":1.5,"when":"2020-06-01T06:05:09.000Z"})"},
      {"codec.json.escapehtml: true",
       R"({"@timestamp":"2020-06-01T08:05:09.120Z","@metadata":{"torva":"kestrup","type":"_doc",)"
       R"("version":"8.1.0","_id":"abc","pipeline":"p\u003c1\u003e"},"list":[1],)"
       R"("message":"a \u003cb\u003e \u0026 c","n":1.5,"when":"2020-06-01T06:05:09.000Z"})"},
      {"codec.json.pretty: true",
       "{\n"
       "  \"@timestamp\": \"2020-06-01T08:05:09.120Z\",\n"
       "  \"@metadata\": {\n"
       "    \"torva\": \"kestrup\",\n"
       "    \"type\": \"_doc\",\n"
       "    \"version\": \"8.1.0\",\n"
       "    \"_id\": \"abc\",\n"
       "    \"pipeline\": \"p<1>\"\n"
       "  },\n"
       "  \"list\": [\n"
       "    1\n"
       "  ],\n"
       "  \"message\": \"a <b> & c\",\n"
       "  \"n\": 1.5,\n"
       "  \"when\": \"2020-06-01T06:05:09.000Z\"\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto codec = FromYaml(c.yaml);
    ASSERT_TRUE(codec.ok()) << codec.status().message();
    EXPECT_EQ(EncodeOne(**codec, SampleEvent()), c.want);
  }
}

TEST_F(CodecTest, JsonWithoutMetadataAndWithRawObjects) {
  torva::Event e;
  e.timestamp = Time::FromCivil(2021, 1, 2, 3, 4, 5);
  common::JsonDecoder decoder;
  auto raw = decoder.Decode(R"({"b":"<x>","a":1})", {.lazy_objects = true});
  ASSERT_TRUE(raw.ok());
  // The decoded object has "b" before "a" while the expected output has "a" first, so sorting must
  // also hold for an object decoded with lazy_objects set.
  e.fields.Set("json", *raw);
  JsonCodec codec("1.0", {});
  // Text already in the buffer shows that Encode appends and does not overwrite.
  std::string out = "prefix|";
  ASSERT_TRUE(codec.Encode("idx", e, &out).ok());
  EXPECT_EQ(out, R"(prefix|{"@timestamp":"2021-01-02T03:04:05.000Z","@metadata":{"torva":"idx",)"
                 R"("type":"_doc","version":"1.0"},"json":{"a":1,"b":"<x>"}})");
}

TEST_F(CodecTest, JsonLocalTimeOnlyMovesTheEventTimestamp) {
  const char* old = getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // POSIX offsets count westwards, so "-5:30" means five and a half hours ahead of UTC: 08:05:09
  // UTC becomes 13:35:09+05:30.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  JsonCodec codec("1.0", {.local_time = true});
  std::string out;
  platform::Status st = codec.Encode("idx", SampleEvent(), &out);
  // The zone is restored before the first assertion, since a failing ASSERT returns at once and
  // would leave the changed zone to later tests.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(out.starts_with(R"({"@timestamp":"2020-06-01T13:35:09.120+05:30",)")) << out;
  EXPECT_NE(out.find(R"("when":"2020-06-01T06:05:09.000Z")"), std::string::npos) << out;
}

TEST_F(CodecTest, FailedEncodingLeavesTheBufferAlone) {
  JsonCodec codec("1.0", {});
  // Both positions fail after part of the document has been written: "@timestamp" and the first
  // metadata keys come before either NaN. The buffer is therefore only unchanged if Encode cuts
  // that part off again.
  for (bool in_meta : {false, true}) {
    torva::Event e = SampleEvent();
    if (in_meta) {
      e.meta->Set("bad", std::nan(""));
    } else {
      e.fields.Set("bad", std::nan(""));
    }
    std::string out = "kept";
    platform::Status st = codec.Encode("idx", e, &out);
    EXPECT_EQ(st.message(), "json: unsupported value: NaN");
    EXPECT_EQ(out, "kept");
  }
}

TEST_F(CodecTest, FormatCodecPrintsExactlyTheString) {
  // The four parts cover a string field, a number, a missing field with "-" as its default, and
  // the year of the event's timestamp.
  auto codec = FromYaml("codec.format.string: '%{[message]}|%{[n]}|%{[missing]:-}|%{+yyyy}'");
  ASSERT_TRUE(codec.ok()) << codec.status().message();
  EXPECT_EQ(EncodeOne(**codec, SampleEvent()), "a <b> & c|1.5|-|2020");

  // Without a default the missing field is no configuration error: the codec is built, and only
  // encoding an event fails.
  auto strict = FromYaml("codec.format.string: '%{[missing]}'");
  ASSERT_TRUE(strict.ok());
  std::string out = "kept";
  EXPECT_EQ((*strict)->Encode("idx", SampleEvent(), &out).message(), "key not found");
  EXPECT_EQ(out, "kept");
}

TEST_F(CodecTest, SelectionErrors) {
  struct Case {
    const char* yaml;
    const char* error;  // substring
  };
  // The cases fail at different depths. "nosuch" is refused by the registry lookup and the empty
  // format section by the factory's own check, while a section with only "other" passes that check
  // and fails on the required "string".
  const Case cases[] = {
      {"codec.nosuch.x: 1", "'nosuch' output codec is not available"},
      {"codec.format: {}", "empty format codec configuration"},
      {"codec.format.other: 1", "missing required field accessing 'codec.format.string'"},
      {"codec.format.string: '%{[a'", "missing closing '}' accessing 'codec.format.string'"},
      {"codec.json.pretty: maybe", "codec.json.pretty"},
      {"codec: {json: {}, format: {string: x}}", "more than one namespace configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto codec = FromYaml(c.yaml);
    ASSERT_FALSE(codec.ok());
    EXPECT_NE(codec.status().message().find(c.error), std::string::npos)
        << codec.status().message();
  }
}

}  // namespace
}  // namespace torva::outputs::codec
