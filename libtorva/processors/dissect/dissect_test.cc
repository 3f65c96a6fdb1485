/*
 * Runs the dissect processor end to end, from settings text to the event it hands back. The
 * fixture registers the processor in a registry of its own and builds a one-entry processor list
 * from each settings string. Most behaviour is checked by tables of cases that compare the error
 * text and the resulting fields as JSON. The remaining tests drive the whole list themselves, to
 * cover event keys, conditions and the list's own error prefix. Settings that must be refused are
 * checked when the list is built, before an event exists.
 */
#include "libtorva/processors/dissect/dissect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/common/json_decoder.h"
#include "libtorva/processors/processors.h"

namespace torva::processors::dissect {
namespace {

using common::MapStr;

// Googletest makes a new fixture object for each test, so every test registers into an empty
// registry and shares nothing with the others.
class DissectProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // Wraps the settings as entry 0 of a list named `processors`, which is why the expected setting
  // errors name 'processors.0.dissect.tokenizer'. Text that does not parse as a config fails the
  // test here, while an error from the processor's own settings is returned for the caller to
  // compare.
  platform::Result<std::unique_ptr<Processors>> Build(const std::string& settings) {
    auto config = cfg::NewConfigFrom("processors: [{dissect: " + settings + "}]");
    EXPECT_TRUE(config.ok()) << settings << ": " << config.status().message();
    if (!config.ok()) return config.status();
    return NewFromConfig(config->Child("processors").value(), registry_);
  }

  // A bad literal records a failure but does not stop the caller, since EXPECT does not return.
  static MapStr Fields(const std::string& json) {
    MapStr m;
    common::JsonDecoder decoder;
    platform::Status st = decoder.DecodeObject(json, &m);
    EXPECT_TRUE(st.ok()) << json << ": " << st.message();
    return m;
  }

  struct Case {
    std::string settings;
    std::string in;     // event fields as JSON
    std::string out;    // fields afterwards as JSON
    std::string error;  // the processor's error text, "" for none
  };

  // Calls the processor itself instead of the list, so `error` is the bare text without the list's
  // "failed applying processor" prefix. Both sides of the fields check pass through the same
  // decoder and String(), so spacing in a case's JSON does not matter. An ASSERT here ends this
  // helper and with it the remaining cases of the table.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto list = Build(c.settings);
      ASSERT_TRUE(list.ok()) << c.settings << ": " << list.status().message();
      ASSERT_EQ((*list)->List().size(), 1u);
      torva::Event event;
      event.fields = Fields(c.in);
      RunResult r = (*list)->List()[0]->Run(std::move(event));
      EXPECT_EQ(r.error.message(), c.error) << c.settings << " on " << c.in;
      // Even a failed run must hand the event back, and the next line dereferences it.
      ASSERT_TRUE(r.event.has_value()) << c.settings;
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.settings << " on " << c.in;
    }
  }

  Registry registry_;
};

// The rows take different write paths. The first builds one new map straight from the spans; an
// empty or dotted prefix, or an existing `dissect` map, goes through checked single writes; `%{*k}
// %{&k}` takes its key from the text and so works against a copy. In the row with `%{+n}`, "a" and
// "b" join over the blank between them into "a b", while `%{?x}` and `%{}` consume "c" and "e"
// without writing them.
TEST_F(DissectProcessorTest, WritesPartsUnderThePrefix) {
  RunCases({
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x y"})",
       R"({"message":"x y","dissect":{"a":"x","b":"y"}})", ""},
      {"{tokenizer: '%{a} %{b}', target_prefix: ''}", R"({"message":"x y"})",
       R"({"message":"x y","a":"x","b":"y"})", ""},
      {"{tokenizer: '%{a} %{http.method}', target_prefix: p.q, field: log.original}",
       R"({"log":{"original":"x GET"},"p":{"z":1}})",
       R"({"log":{"original":"x GET"},"p":{"z":1,"q":{"a":"x","http":{"method":"GET"}}}})", ""},
      {"{tokenizer: '%{+n} %{+n} %{?x} %{z} %{}'}", R"({"message":"a b c d e"})",
       R"({"message":"a b c d e","dissect":{"n":"a b","z":"d"}})", ""},
      {"{tokenizer: '%{b} %{a}'}", R"({"message":"x y","dissect":{"c":1}})",
       R"({"message":"x y","dissect":{"a":"y","b":"x","c":1}})", ""},
      {"{tokenizer: '%{*k} %{&k} %{?s}'}", R"({"message":"color red z"})",
       R"({"message":"color red z","dissect":{"color":"red"}})", ""},
      // The text may be the target's own parent: it is read whole before anything is written.
      {"{tokenizer: '%{a} %{b}', field: dissect.raw}", R"({"dissect":{"raw":"x y"}})",
       R"({"dissect":{"raw":"x y","a":"x","b":"y"}})", ""},
      {"{tokenizer: '%{message}', target_prefix: ''}", R"({"message":"x"})", R"({"message":"x"})",
       "cannot override existing key with `message`"},
  });
}

// Each failing row expects its input back unchanged. A flat key "dissect.b" and a null value both
// count as held. With `%{a} %{a.b}`, `a` is written as a string first, the check of `a.b` then
// fails, and the saved copy is put back. The row ending in `dissect.red` likewise undoes the
// `dissect.b` it had written. `overwrite_keys` lets a held value be replaced, but not a string
// that stands where a map is needed, as the last row shows.
TEST_F(DissectProcessorTest, AClashLeavesTheFieldsAsTheyWere) {
  RunCases({
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x y","dissect":{"b":"old"}})",
       R"({"message":"x y","dissect":{"b":"old"}})",
       "cannot override existing key with `dissect.b`"},
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x y","dissect.b":"old"})",
       R"({"message":"x y","dissect.b":"old"})", "cannot override existing key with `dissect.b`"},
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x y","dissect":{"b":null}})",
       R"({"message":"x y","dissect":{"b":null}})",
       "cannot override existing key with `dissect.b`"},
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x y","dissect":"s"})",
       R"({"message":"x y","dissect":"s"})",
       "cannot override existing key with `dissect.a`: expected map but type is string"},
      // Two parts where writing the first makes the second clash.
      {"{tokenizer: '%{a} %{a.b}', target_prefix: ''}", R"({"message":"x y"})",
       R"({"message":"x y"})",
       "cannot override existing key with `a.b`: expected map but type is "
       "string"},
      // Keys named by the text itself.
      {"{tokenizer: '%{b} %{*k} %{&k}'}", R"({"message":"w red v","dissect":{"red":1}})",
       R"({"message":"w red v","dissect":{"red":1}})",
       "cannot override existing key with `dissect.red`"},
      {"{tokenizer: '%{*k} %{&k}', target_prefix: ''}", R"({"message":"message red"})",
       R"({"message":"message red"})", "cannot override existing key with `message`"},
      {"{tokenizer: '%{a} %{b}', overwrite_keys: true}",
       R"({"message":"x y","dissect":{"b":{"old":1},"c":2}})",
       R"({"message":"x y","dissect":{"a":"x","b":"y","c":2}})", ""},
      {"{tokenizer: '%{a} %{b}', overwrite_keys: true}", R"({"message":"x y","dissect":"s"})",
       R"({"message":"x y","dissect":"s"})",
       "cannot override existing key with `dissect.a`: expected map but type is string"},
  });
}

// When "log.flags" is a plain string the tag cannot be added, and that error is returned in place
// of the split's. The last three rows fail before the text is scanned, so they get no tag.
TEST_F(DissectProcessorTest, FailuresTagTheEvent) {
  RunCases({
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x"})",
       R"({"message":"x","log":{"flags":["dissect_parsing_error"]}})",
       "could not find delimiter: ` ` in remaining: `x`, (offset: 0)"},
      {"{tokenizer: '%{a}'}", R"({"message":"","log":{"flags":["truncated"]}})",
       R"({"message":"","log":{"flags":["truncated","dissect_parsing_error"]}})",
       "empty string provided"},
      {"{tokenizer: '%{a} %{b}'}", R"({"message":"x","log":{"flags":"s"}})",
       R"({"message":"x","log":{"flags":"s"}})",
       "cannot add new flag the event: expected string array by type is string"},
      // Not a text, or no field: no tag.
      {"{tokenizer: '%{a}'}", R"({"message":42})", R"({"message":42})",
       "field is not a string, value: `42`, field: `message`"},
      {"{tokenizer: '%{a}'}", R"({"message":{"k":[1]}})", R"({"message":{"k":[1]}})",
       "field is not a string, value: `{\"k\":[1]}`, field: `message`"},
      {"{tokenizer: '%{a}'}", R"({"msg":"x"})", R"({"msg":"x"})", "key not found"},
  });
}

// Keys that start with '@' go through the event's own get and put, not the field map, so the parts
// land in `meta` next to `raw` and `fields` stays empty.
TEST_F(DissectProcessorTest, EventKeys) {
  auto list = Build("{tokenizer: '%{a} %{b}', field: '@metadata.raw', target_prefix: '@metadata'}");
  ASSERT_TRUE(list.ok()) << list.status().message();
  torva::Event event;
  event.meta = Fields(R"({"raw":"x y"})");
  RunResult r = (*list)->Run(std::move(event));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->meta->String(), R"({"a":"x","b":"y","raw":"x y"})");
  EXPECT_TRUE(r.event->fields.empty());

  // "@timestamp" always holds a value.
  list = Build("{tokenizer: '%{*k} %{&k}', target_prefix: ''}");
  ASSERT_TRUE(list.ok());
  torva::Event ts;
  // The text names its own target key here: `k` becomes "@timestamp", and "x" would be written
  // there.
  ts.fields = Fields(R"({"message":"@timestamp x"})");
  r = (*list)->Run(std::move(ts));
  // Run on the list puts the failing processor's String() in front of its error, unlike the direct
  // call in RunCases.
  EXPECT_EQ(r.error.message(), "failed applying processor " + (*list)->List()[0]->String() +
                                   ": cannot override existing key with `@timestamp`");
  EXPECT_EQ(r.event->fields.String(), R"({"message":"@timestamp x"})");
}

TEST_F(DissectProcessorTest, SettingsAndString) {
  auto list = Build("{tokenizer: '%{a} %{b}', field: msg, target_prefix: p}");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)->String(), "dissect=%{a} %{b},field=msg,target_prefix=p");

  // These fail while the settings are read: no tokenizer at all, a tokenizer with no `%{...}` in
  // it, and an indirect key without a field that supplies its name.
  const std::pair<std::string, std::string> bad[] = {
      {"{field: msg}", "missing required field accessing 'processors.0.dissect.tokenizer'"},
      {"{tokenizer: 'abc'}",
       "invalid dissect tokenizer accessing 'processors.0.dissect.tokenizer'"},
      {"{tokenizer: '%{&k}'}",
       "missing reference for key 'k' accessing 'processors.0.dissect.tokenizer'"},
  };
  for (const auto& [settings, error] : bad) {
    auto built = Build(settings);
    ASSERT_FALSE(built.ok()) << settings;
    EXPECT_EQ(built.status().message(), error) << settings;
  }
}

// `when` stands among the processor's own settings. An event that does not match passes through
// with its fields unchanged, and the same list splits the next one that does.
TEST_F(DissectProcessorTest, RunsUnderACondition) {
  auto list = Build("{tokenizer: '%{a}', when: {equals: {kind: split}}}");
  ASSERT_TRUE(list.ok()) << list.status().message();
  torva::Event skip;
  skip.fields = Fields(R"({"message":"x","kind":"keep"})");
  RunResult r = (*list)->Run(std::move(skip));
  EXPECT_EQ(r.event->fields.String(), R"({"kind":"keep","message":"x"})");
  torva::Event split;
  split.fields = Fields(R"({"message":"x","kind":"split"})");
  r = (*list)->Run(std::move(split));
  EXPECT_EQ(r.event->fields.String(), R"({"dissect":{"a":"x"},"kind":"split","message":"x"})");
}

}  // namespace
}  // namespace torva::processors::dissect
