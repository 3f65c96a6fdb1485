/*
 * Pins down how a decoded JSON object ends up in an event's fields and how its time text is
 * parsed. Most tests walk a table of cases: they copy the input, run the merge or the parser on
 * it, and compare the whole result, so an unexpected extra key fails too. Small helpers build the
 * settings, and a recording log function lets tests compare messages as well as fields. The
 * shorter ways, merging an object directly and parsing without an error text, are checked against
 * the longer ones instead of against fixed results.
 */
#include "libtorva/reader/readjson/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libtorva/reader/readjson/json_reader.h"
#include "libtorva/reader/readjson/rfc3339.h"

namespace torva::reader::readjson {
namespace {

using common::MapStr;
using common::Time;
using common::Value;

// Collects messages in the order they are logged. The function from Func() captures `this`, so the
// object must stay in place and outlive the call it is passed to. The level is dropped, so no test
// here checks it.
struct LoggedMessages {
  std::vector<std::string> lines;
  reader::LogFunc Func() {
    return [this](reader::LogLevel, const std::string& m) { lines.push_back(m); };
  }
};

// The three flags stand side by side with the same type, so a swapped pair at a call still
// compiles. The order is keys_under_root, overwrite_keys, add_error_key; message_key and
// document_id keep their defaults.
Config Settings(bool under_root, bool overwrite, bool add_error_key) {
  Config c;
  c.keys_under_root = under_root;
  c.overwrite_keys = overwrite;
  c.add_error_key = add_error_key;
  return c;
}

// Leaves keys_under_root at its default, so the wanted results of these cases still have the
// object under `json`.
Config WithMessageKey(std::string key) {
  Config c;
  c.message_key = std::move(key);
  return c;
}

// `key` may be dotted: "meta.id" reaches `id` inside the nested object `meta`.
Config WithDocumentID(std::string key) {
  Config c;
  c.document_id = std::move(key);
  return c;
}

// A fixed instant standing for the time a line was read; a result equal to it shows that the merge
// kept the time it was given.
const Time kReadTime = Time::FromUnix(1700000000);

// Runs the five steps of MergeJSONFields singly and then combined. An empty `id` or `timestamp` in
// a case means that the merge must return none.
TEST(MergeJSONFieldsTest, PlacesTheObject) {
  const MapStr decoded{{"a", 1}, {"b", "x"}};
  struct Case {
    std::string name;
    Config config;
    MapStr fields;
    std::string text;
    MapStr want;
    std::string id;
    std::optional<Time> timestamp;
  };
  // In "under root keeps existing values", `log` is a map on both sides and merges: offset 5 stays
  // and level "x" is added. `input` is text against a map, so the text stays. The overwrite case
  // with the same keys gives offset 9 and the map, while `file`, which only the event has,
  // survives.
  const std::vector<Case> cases = {
      {"default keeps json", {}, {{"json", decoded}}, "", {{"json", decoded}}, "", {}},
      {"under root", Settings(true, false, false), {{"json", decoded}}, "", decoded, "", {}},
      {"message key gets the joined text",
       WithMessageKey("log"),
       {{"json", MapStr{{"log", "first"}}}},
       "first\n  second",
       {{"json", MapStr{{"log", "first\n  second"}}}},
       "",
       {}},
      {"message key set when missing",
       WithMessageKey("log"),
       {{"json", MapStr{{"x", 1}}}},
       "t",
       {{"json", MapStr{{"log", "t"}, {"x", 1}}}},
       "",
       {}},
      {"object holding only error sets message",
       {},
       {{"json", MapStr{{"error", ErrorObject("Error decoding JSON: x")}}}},
       "raw line",
       {{"json", MapStr{{"error", ErrorObject("Error decoding JSON: x")}}},
        {"message", "raw line"}},
       "",
       {}},
      {"error beside other keys leaves message alone",
       {},
       {{"json", MapStr{{"error", ErrorObject("e")}, {"x", 1}}}},
       "raw",
       {{"json", MapStr{{"error", ErrorObject("e")}, {"x", 1}}}},
       "",
       {}},
      {"document id taken out",
       WithDocumentID("id"),
       {{"json", MapStr{{"id", "abc"}, {"x", 1}}}},
       "",
       {{"json", MapStr{{"x", 1}}}},
       "abc",
       {}},
      {"dotted document id",
       WithDocumentID("meta.id"),
       {{"json", MapStr{{"meta", MapStr{{"id", "q"}, {"k", 2}}}}}},
       "",
       {{"json", MapStr{{"meta", MapStr{{"k", 2}}}}}},
       "q",
       {}},
      {"document id not a string stays",
       WithDocumentID("id"),
       {{"json", MapStr{{"id", 5}}}},
       "",
       {{"json", MapStr{{"id", 5}}}},
       "",
       {}},
      {"document id missing",
       WithDocumentID("id"),
       {{"json", decoded}},
       "",
       {{"json", decoded}},
       "",
       {}},
      {"under root keeps existing values",
       Settings(true, false, false),
       {{"json", MapStr{{"log", MapStr{{"level", "x"}, {"offset", 9}}},
                        {"type", "new"},
                        {"input", MapStr{{"k", 1}}},
                        {"@timestamp", "2020-06-01T10:00:00Z"},
                        {"@metadata", MapStr{{"m", 1}}}}},
        {"log", MapStr{{"offset", 5}}},
        {"input", "log"},
        {"type", "orig"}},
       "",
       {{"input", "log"}, {"log", MapStr{{"level", "x"}, {"offset", 5}}}, {"type", "orig"}},
       "",
       {}},
      {"under root takes a time stamp field",
       Settings(true, false, false),
       {{"json", decoded}, {"@timestamp", kReadTime}},
       "",
       decoded,
       "",
       kReadTime},
      {"under root drops a non-time stamp field",
       Settings(true, false, false),
       {{"json", decoded}, {"@timestamp", "text"}},
       "",
       decoded,
       "",
       {}},
      {"overwrite replaces and sets time and type",
       Settings(true, true, true),
       {{"json", MapStr{{"log", MapStr{{"level", "x"}, {"offset", 9}}},
                        {"type", "new"},
                        {"input", MapStr{{"k", 1}}},
                        {"@timestamp", "2020-06-01T10:00:00.5Z"},
                        {"@metadata", MapStr{{"m", 1}}}}},
        {"log", MapStr{{"offset", 5}, {"file", "f"}}},
        {"input", "log"},
        {"type", "orig"}},
       "",
       {{"input", MapStr{{"k", 1}}},
        {"log", MapStr{{"file", "f"}, {"level", "x"}, {"offset", 9}}},
        {"type", "new"}},
       "",
       Time::FromCivil(2020, 6, 1, 10, 0, 0, 500000000)},
      {"everything together",
       [] {
         // The id and the message are handled before the keys move to the root: `id` leaves the
         // object as "d1" and `msg` changes from "m" to "joined". The time 03:04:05 at +02:00
         // becomes 01:04:05 UTC, and `msg` is the one field left.
         Config c = Settings(true, true, false);
         c.message_key = "msg";
         c.document_id = "id";
         return c;
       }(),
       {{"json", MapStr{{"id", "d1"}, {"msg", "m"}, {"@timestamp", "2021-01-02T03:04:05+02:00"}}}},
       "joined",
       {{"msg", "joined"}},
       "d1",
       Time::FromCivil(2021, 1, 2, 1, 4, 5)},
  };
  for (const auto& c : cases) {
    // The merge edits the fields in place, so it works on a copy and leaves the case itself as
    // written for the failure output.
    MapStr fields = c.fields;
    LoggedMessages log;
    MergedJSON got = MergeJSONFields(&fields, c.text, c.config, log.Func());
    EXPECT_EQ(fields, c.want) << c.name << ": " << fields.String();
    EXPECT_EQ(got.id, c.id) << c.name;
    // Presence is compared first; the guard below then reads the two times only when both exist,
    // since dereferencing an empty optional is undefined.
    EXPECT_EQ(got.timestamp.has_value(), c.timestamp.has_value()) << c.name;
    if (got.timestamp && c.timestamp) {
      EXPECT_EQ(*got.timestamp, *c.timestamp) << c.name;
    }
    // No case here holds a special key that overwriting would refuse, so a message would mean a
    // valid value was turned down.
    EXPECT_TRUE(log.lines.empty()) << c.name;
  }
}

// A refused special key must leave the event's time and `type` as they were, yet must not stop the
// other keys from being merged.
TEST(WriteJSONKeysTest, OverwriteRefusesBadSpecialKeys) {
  struct Case {
    MapStr keys;
    // The start of the one expected message; empty when nothing may be logged, as for `@metadata`,
    // whose refusal is only recorded.
    std::string log;
    std::string error;  // recorded in `error` with add_error_key
  };
  // "bogus" fails on the layout, while "2020-13-01T00:00:00Z" has the right layout and fails on
  // month 13; both must end in the same kind of error.
  const std::vector<Case> cases = {
      {{{"@timestamp", 5}},
       "JSON: Won't overwrite @timestamp because value is not string",
       "@timestamp not overwritten (not string)"},
      {{{"@timestamp", "bogus"}},
       "JSON: Won't overwrite @timestamp because of parsing error: parsing time \"bogus\"",
       "@timestamp not overwritten (parse error on bogus)"},
      {{{"@timestamp", "2020-13-01T00:00:00Z"}},
       "JSON: Won't overwrite @timestamp because of parsing error: parsing time",
       "@timestamp not overwritten (parse error on 2020-13-01T00:00:00Z)"},
      {{{"@metadata", "x"}}, "", "failed to update @metadata"},
      {{{"type", 5}},
       "JSON: Won't overwrite type because value is not string",
       "type not overwritten (not string)"},
      {{{"type", ""}},
       "JSON: Won't overwrite type because value is empty or starts with an underscore",
       "type not overwritten (invalid value [])"},
      {{{"type", "_doc"}},
       "JSON: Won't overwrite type because value is empty or starts with an underscore",
       "type not overwritten (invalid value [_doc])"},
  };
  // Logging does not depend on add_error_key, so the same message is expected in both rounds; only
  // the field `error` comes and goes.
  for (bool add_error_key : {false, true}) {
    for (const auto& c : cases) {
      // The assertions are shared by all cases, so the trace names the one that failed.
      SCOPED_TRACE(c.error);
      Event event;
      event.timestamp = kReadTime;
      // `type` is already present so that a refused value that slipped through would show as a
      // changed field.
      event.fields = MapStr{{"type", "orig"}};
      LoggedMessages log;
      MapStr keys = c.keys;
      // An ordinary key beside the refused one: it has to arrive in the fields in every case.
      keys.Set("kept", 1);
      WriteJSONKeys(&event, std::move(keys), true, add_error_key, log.Func());
      EXPECT_EQ(event.timestamp, kReadTime);
      MapStr want{{"kept", 1}, {"type", "orig"}};
      if (add_error_key) want.Set("error", ErrorObject(c.error));
      EXPECT_EQ(event.fields, want) << event.fields.String();
      if (c.log.empty()) {
        EXPECT_TRUE(log.lines.empty());
      } else {
        // An ASSERT rather than an EXPECT, because the next line indexes the first message and
        // must not run on an empty list.
        ASSERT_EQ(log.lines.size(), 1u);
        // Only the start is compared because a parse failure goes on with the parser's reason,
        // such as "month out of range", which this test leaves open.
        EXPECT_TRUE(log.lines[0].starts_with(c.log)) << log.lines[0];
      }
    }
  }
}

// Covers the Event overload, which passes a local optional to the field version and changes the
// event's time only if that was filled.
TEST(WriteJSONKeysTest, EventTimeFollowsAValidTimestamp) {
  Event event;
  event.timestamp = kReadTime;
  // 10:00 at an offset of -01:30 is 11:30 UTC, and the nine fraction digits fill the nanoseconds
  // exactly. The null log function is never needed, as nothing is refused.
  WriteJSONKeys(&event, MapStr{{"@timestamp", "2020-06-01T10:00:00.123456789-01:30"}}, true, true,
                nullptr);
  EXPECT_EQ(event.timestamp, Time::FromCivil(2020, 6, 1, 11, 30, 0, 123456789));
  // The time moves into the event and is skipped by the merge, so no `@timestamp` field may
  // remain.
  EXPECT_TRUE(event.fields.empty()) << event.fields.String();

  // Without overwrite_keys the key is dropped and the time stays.
  Event kept;
  kept.timestamp = kReadTime;
  WriteJSONKeys(&kept, MapStr{{"@timestamp", "2020-06-01T10:00:00Z"}}, false, true, nullptr);
  EXPECT_EQ(kept.timestamp, kReadTime);
  EXPECT_TRUE(kept.fields.empty());
}

// Two values merge key by key only if both are maps. With a map on just one side, one value wins
// whole, and the flag decides which.
TEST(WriteJSONKeysTest, NoOverwriteKeepsScalarsAgainstObjects) {
  MapStr fields{{"a", "scalar"}, {"m", MapStr{{"x", 1}}}};
  std::optional<Time> ts;
  // `a` is text against a map and `m` a map against a number, so both mixed pairings occur. The
  // present values stay, and only the new key `n` is added.
  WriteJSONKeys(&fields, &ts, MapStr{{"a", MapStr{{"k", 1}}}, {"m", 7}, {"n", 2}}, false, false);
  EXPECT_EQ(fields, (MapStr{{"a", "scalar"}, {"m", MapStr{{"x", 1}}}, {"n", 2}}));
  EXPECT_FALSE(ts.has_value());

  // Runs on the result of the first call: `a` and `m` are now replaced, and `n` stays because
  // these keys do not mention it.
  WriteJSONKeys(&fields, &ts, MapStr{{"a", MapStr{{"k", 1}}}, {"m", 7}}, true, false);
  EXPECT_EQ(fields, (MapStr{{"a", MapStr{{"k", 1}}}, {"m", 7}, {"n", 2}}));
}

// Decoded keys land before, between and after the fields present, at the top level and in nested
// maps, with the special keys left out wherever they sort.
TEST(WriteJSONKeysTest, InterleavedKeysMergeInOrder) {
  // Has gaps before, between and after its keys, so the ordered pass must take entries from either
  // side and also meet equal keys.
  const MapStr fields{{"b", 1},
                      {"d", MapStr{{"k", 1}, {"m", MapStr{{"p", 1}}}}},
                      {"f", MapStr{{"x", 1}}},
                      {"h", "old"}};
  // "!" sorts before "@" and the letters after it, so the skipped keys lie between ordinary ones.
  // `type` lies near the end: without overwriting it merges like any other key, and with it the
  // value is written beforehand and skipped in the pass.
  const MapStr keys{{"!", 0},
                    {"@metadata", MapStr{{"m", 1}}},
                    {"@timestamp", "2020-06-01T10:00:00Z"},
                    {"a", 2},
                    {"b", 2},
                    {"c", 2},
                    {"d", MapStr{{"a", 2}, {"k", 2}, {"m", MapStr{{"o", 2}, {"p", 2}}}, {"z", 2}}},
                    {"f", 2},
                    {"h", MapStr{{"y", 2}}},
                    {"type", "t"},
                    {"zz", 2}};
  struct Case {
    bool overwrite;
    MapStr want;
  };
  // The key `d.m` shows the recursion: `o` is new and is added in both runs, while `p` stays 1
  // without overwriting and becomes 2 with it. The flag has to reach the inner maps for that.
  const Case cases[] = {
      {false, MapStr{{"!", 0},
                     {"a", 2},
                     {"b", 1},
                     {"c", 2},
                     {"d", MapStr{{"a", 2}, {"k", 1}, {"m", MapStr{{"o", 2}, {"p", 1}}}, {"z", 2}}},
                     {"f", MapStr{{"x", 1}}},
                     {"h", "old"},
                     {"type", "t"},
                     {"zz", 2}}},
      {true, MapStr{{"!", 0},
                    {"a", 2},
                    {"b", 2},
                    {"c", 2},
                    {"d", MapStr{{"a", 2}, {"k", 2}, {"m", MapStr{{"o", 2}, {"p", 2}}}, {"z", 2}}},
                    {"f", 2},
                    {"h", MapStr{{"y", 2}}},
                    {"type", "t"},
                    {"zz", 2}}},
  };
  for (const auto& c : cases) {
    MapStr got = fields;
    std::optional<Time> ts;
    // The keys are taken by value and used up by the merge; passing the constant makes a fresh
    // copy for each run.
    WriteJSONKeys(&got, &ts, keys, c.overwrite, true, nullptr);
    EXPECT_EQ(got, c.want) << "overwrite=" << c.overwrite << ": " << got.String();
    // `@timestamp` is parsed only when overwriting; otherwise it is dropped unread and the
    // optional stays empty.
    EXPECT_EQ(ts.has_value(), c.overwrite);
  }
}

TEST(WriteJSONKeysTest, LaterSpecialKeyErrorWins) {
  // Handled as @timestamp, @metadata, type: each recorded error replaces the one before.
  struct Case {
    MapStr keys;
    std::string error;
  };
  // In the first case the number 5 records a time stamp error, then the bad `@metadata` records
  // its own over it, so only the second remains.
  const Case cases[] = {
      {{{"@timestamp", 5}, {"@metadata", 1}}, "failed to update @metadata"},
      {{{"@metadata", 1}, {"type", "_x"}}, "type not overwritten (invalid value [_x])"},
      {{{"@timestamp", "bad"}, {"type", 3}}, "type not overwritten (not string)"},
  };
  for (const auto& c : cases) {
    MapStr fields{{"a", 1}};
    std::optional<Time> ts;
    // Keeps the expected errors out of the process-wide logger; the messages themselves are not
    // compared here.
    LoggedMessages log;
    WriteJSONKeys(&fields, &ts, c.keys, true, true, log.Func());
    // Comparing the whole map also shows that the refused keys did not reach the root.
    EXPECT_EQ(fields, (MapStr{{"a", 1}, {"error", ErrorObject(c.error)}})) << fields.String();
  }
}

// A case without a wanted time must be refused.
TEST(ParseRFC3339Test, AcceptsTheLayoutOnly) {
  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  // A fraction longer than nine digits is cut, not rounded: .1234567891 gives 123456789
  // nanoseconds. 00:30 at -01:00 is 01:30 UTC. February 29 passes in 2024 and fails in 2023, and
  // an offset without its colon, a lone "." or a missing zone is refused.
  const std::vector<Case> cases = {
      {"2020-06-01T10:00:00Z", Time::FromCivil(2020, 6, 1, 10, 0, 0)},
      {"2020-06-01T10:00:00.5Z", Time::FromCivil(2020, 6, 1, 10, 0, 0, 500000000)},
      {"2020-06-01T10:00:00.000000001Z", Time::FromCivil(2020, 6, 1, 10, 0, 0, 1)},
      {"2020-06-01T10:00:00.1234567891Z", Time::FromCivil(2020, 6, 1, 10, 0, 0, 123456789)},
      {"2020-06-01T10:00:00+02:00", Time::FromCivil(2020, 6, 1, 8, 0, 0)},
      {"2020-06-01T00:30:00-01:00", Time::FromCivil(2020, 6, 1, 1, 30, 0)},
      {"2024-02-29T00:00:00Z", Time::FromCivil(2024, 2, 29, 0, 0, 0)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2020-06-01 10:00:00Z", std::nullopt},
      {"2020-06-01T10:00:00", std::nullopt},
      {"2020-06-01T10:00:00.Z", std::nullopt},
      {"2020-06-01T24:00:00Z", std::nullopt},
      {"2020-06-01T10:00:00Zx", std::nullopt},
      {"2020-06-01T10:00:00+0200", std::nullopt},
      {"20-06-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      // The message must quote the whole input before the reason; the wording of the reason is
      // left free.
      EXPECT_TRUE(got.status().message().starts_with("parsing time \"" + c.text + "\": "))
          << got.status().message();
    }
  }
}

// The fast form for an object not yet under `json` must give what placing it there and merging
// gives, for every setting that changes the merge.
TEST(MergeJSONObjectTest, SameAsPlacingTheObjectUnderJson) {
  // The root settings take the direct path of MergeJSONObject, and the others the one that stores
  // the object under `json` first.
  std::vector<std::pair<std::string, Config>> configs = {
      {"default", Config{}},
      {"root", Settings(true, false, true)},
      {"root overwrite", Settings(true, true, true)},
      {"root overwrite quiet", Settings(true, true, false)},
  };
  Config root_keys = Settings(true, true, true);
  root_keys.message_key = "msg";
  root_keys.document_id = "meta.id";
  configs.emplace_back("root message_key document_id", root_keys);
  Config placed_keys = root_keys;
  // Differs from the settings above only in this flag, so the message key and the document id are
  // tried on both paths.
  placed_keys.keys_under_root = false;
  configs.emplace_back("message_key document_id", placed_keys);

  // The old `json` must vanish or be replaced on both paths, the time value becomes the starting
  // time stamp, and the nested `log` gives the merge something to combine.
  const MapStr base{{"@timestamp", kReadTime},
                    {"json", MapStr{{"stale", 1}}},
                    {"log", MapStr{{"file", MapStr{{"path", "/p"}}}, {"offset", 7}}}};
  // The objects hold valid special keys, refused ones, and a lone `error`. In the second, the
  // object's own `error` is merged after the special keys, so with overwriting it replaces the
  // recorded one. The third gains `msg` when a message key is set, so it no longer counts as a
  // lone `error` and `message` is not set.
  const std::vector<MapStr> objects = {
      MapStr{{"@timestamp", "2020-06-01T10:00:00.5Z"},
             {"@metadata", MapStr{{"a", 1}}},
             {"log", MapStr{{"offset", 9}, {"level", "info"}}},
             {"meta", MapStr{{"id", "d1"}, {"k", 2}}},
             {"msg", "hi"},
             {"type", "t"}},
      MapStr{{"@timestamp", 5}, {"type", "_bad"}, {"error", "own"}, {"x", 1}},
      MapStr{{"error", ErrorObject("Error decoding JSON: x")}},
  };
  for (const auto& [name, config] : configs) {
    for (const MapStr& object : objects) {
      MapStr want_fields = base;
      // The reference result: the object is placed by hand, replacing the stale one, and then
      // merged the long way.
      want_fields.Set("json", object);
      LoggedMessages want_log;
      MergedJSON want = MergeJSONFields(&want_fields, "line text", config, want_log.Func());

      MapStr got_fields = base;
      LoggedMessages got_log;
      MergedJSON got = MergeJSONObject(&got_fields, object, "line text", config, got_log.Func());

      EXPECT_EQ(got_fields, want_fields) << name << ": " << got_fields.String();
      EXPECT_EQ(got.id, want.id) << name;
      // Compares the optionals themselves, so a time present on only one side fails as well.
      EXPECT_EQ(got.timestamp, want.timestamp) << name;
      // The messages must match in number, text and order, not just the resulting fields.
      EXPECT_EQ(got_log.lines, want_log.lines) << name;
    }
  }
}

TEST(ParseRFC3339Test, TryParseAgreesAndKeepsTheTargetOnFailure) {
  // Differs from the times the valid texts give, so a write to the target on failure would be
  // noticed.
  const Time untouched = Time::FromUnix(42);
  for (std::string_view text : {"2020-06-01T10:00:00.5Z", "2020-06-01T10:00:00+02:00",
                                "2023-02-29T00:00:00Z", "2020-06-01T10:00:00", ""}) {
    Time t = untouched;
    auto want = ParseRFC3339(text);
    ASSERT_EQ(TryParseRFC3339(text, &t), want.ok()) << text;
    // On failure the expected value is the starting one: callers may rely on their time being left
    // alone.
    EXPECT_EQ(t, want.ok() ? *want : untouched) << text;
  }
}

}  // namespace
}  // namespace torva::reader::readjson
