/*
 * Checks fingerprints end to end by building the processor from YAML, running it on an event and
 * comparing the stored text with known digests. The fixture's Run folds every outcome into one
 * string, so that digests, run errors and build errors can be compared in the same way. Other
 * tests call AppendValueText directly for the text of single values, and cover dropped events,
 * special field names and refused settings.
 */
#include "libtorva/processors/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::fingerprint {
namespace {

using common::MapStr;
using common::Value;
using processors::testing::BuildOne;
using processors::testing::EventOf;

class FingerprintTest : public ::testing::Test {
 protected:
  // BuildOne finds the processor by name, so registration has to succeed before a test body
  // starts.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // Runs the action of `yaml` on `event`; the digest at "fingerprint", or the error text after
  // "ERR:" (the event must then be dropped).
  std::string Run(const std::string& yaml, torva::Event event) {
    auto p = BuildOne(registry_, yaml);
    // The prefix makes a configuration that does not build show up as a readable mismatch rather
    // than as a bad dereference.
    if (!p.ok()) return "BUILD:" + p.status().message();
    RunResult r = (*p)->Run(std::move(event));
    if (!r.error.ok()) {
      // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
      // cannot be used in a function that returns a string.
      EXPECT_FALSE(r.event.has_value()) << yaml << ": a failure drops the event";
      return "ERR:" + r.error.message();
    }
    EXPECT_TRUE(r.event.has_value()) << yaml;
    // EXPECT_TRUE does not stop the function, so the empty case must leave before the dereference
    // below.
    if (!r.event) return "";
    // Looked up through the event, not its field map, so that a target under "@metadata" can be
    // read too.
    auto got = r.event->GetValue(target_);
    if (!got.ok() || !got->is_string()) return "NOTARGET";
    return *got->AsString();
  }

  Registry registry_;
  // Where Run looks for the result. A test whose YAML sets another target_field has to change this
  // to match.
  std::string target_ = "fingerprint";
};

// Expected digests were computed independently with Python's hashlib (and base64.b32encode /
// base64.b64encode for the encodings) over the hashed text named in each comment, and with
// `xxhsum -H64` for xxhash.
TEST_F(FingerprintTest, DigestsOfEveryMethodAndEncoding) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Field c is nested so that a dotted name can be tested against the same input as the others.
  const std::string in = R"({"a":1,"b":"x","c":{"d":2}})";
  // The digest lengths reach different padding cases. In base32, 16 bytes leave one over and end
  // in six '=', 32 bytes leave two and end in four, and SHA-1's 20 bytes fill four groups exactly
  // and need none. The [b, a, b] row must equal [a, b], which shows both the sorting and the
  // removal of duplicates.
  const Case cases[] = {
      // "|a|1|b|x|"
      {"fingerprint: {fields: [a, b]}",
       "5a21083f56374ae618c500dbeebd075a79e3ff6024ff847b0899deaf151c8b91"},
      {"fingerprint: {fields: [b, a, b]}",
       "5a21083f56374ae618c500dbeebd075a79e3ff6024ff847b0899deaf151c8b91"},
      {"fingerprint: {fields: [a, b], method: md5}", "2445fa1f79d3e892167cf80961e837bb"},
      {"fingerprint: {fields: [a, b], method: sha1}", "e9ee95551d3eb14da6c8f2dc8d1d45a9a2466ac1"},
      {"fingerprint: {fields: [a, b], method: sha384}",
       "95704f34370094cb7b42d3b96c638e91a918e2874539f6b7bb332b530ea3e7e8070fb892453cd9ac3f579fbc9e"
       "c710cf"},
      {"fingerprint: {fields: [a, b], method: sha512}",
       "ee48da83c3ff7809a1423792fb1981c56cc410357944ac9122dea7e9298cf0d2aa7cccb0302f4ea42848f15d36"
       "15d8663e6710e0b05ffdd4a83eea46aa1fdb34"},
      {"fingerprint: {fields: [a, b], method: xxhash}", "7fb89cd096058245"},
      {"fingerprint: {fields: [a, b], method: xxhash, encoding: base64}", "f7ic0JYFgkU="},
      {"fingerprint: {fields: [a, b], encoding: base32}",
       "LIQQQP2WG5FOMGGFADN65PIHLJ46H73AET7YI6YITHPK6FI4ROIQ===="},
      {"fingerprint: {fields: [a, b], encoding: base64}",
       "WiEIP1Y3SuYYxQDb7r0HWnnj/2Ak/4R7CJnerxUci5E="},
      {"fingerprint: {fields: [a, b], method: md5, encoding: base32}",
       "ERC7UH3Z2PUJEFT47AEWD2BXXM======"},
      {"fingerprint: {fields: [a, b], method: sha1, encoding: base32}",
       "5HXJKVI5H2YU3JWI6LOI2HKFVGREM2WB"},
      {"fingerprint: {fields: [a, b], method: sha1, encoding: base64}",
       "6e6VVR0+sU2myPLcjR1FqaJGasE="},
      // "|a|1|": a missing field is left out with ignore_missing.
      {"fingerprint: {fields: [a, zz], ignore_missing: true}",
       "fc92b15814154bb54e778e1a3d3101684462ecb0e79d990e613f3c0b409a595c"},
      // "|": every field missing.
      {"fingerprint: {fields: [y, z], ignore_missing: true, method: md5}",
       "b99834bc19bbad24580b3adfa04fb947"},
      // "|c.d|2|": a nested field is named by its dotted key.
      {"fingerprint: {fields: [c.d], method: md5}", "1fe1daa31ebe1e0b293a0b87e0d2cd64"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.yaml, EventOf(in)), c.want) << c.yaml;
}

TEST_F(FingerprintTest, ValueTextsOfEveryScalarKind) {
  // "|f|1.5|g|1e+21|h|1e-05|i|true|j|<nil>|k|100000000000000000000|l|0.0001|"
  torva::Event e;
  // The numbers sit on both sides of the switch to exponent form: 1e20 and 0.0001 are the last
  // ones written plainly, 1e21 and 0.00001 the first with an exponent.
  e.fields =
      MapStr{{"f", Value(1.5)},     {"g", Value(1e21)}, {"h", Value(0.00001)}, {"i", Value(true)},
             {"j", Value(nullptr)}, {"k", Value(1e20)}, {"l", Value(0.0001)}};
  EXPECT_EQ(Run("fingerprint: {fields: [f, g, h, i, j, k, l]}", e),
            "8c189d4068e79caa4fc270837f44f75c9ae56ff7b1c04de5ad2896308d396b53");

  struct Text {
    Value v;
    std::string want;
  };
  // The unsigned value is the largest 64-bit one, which a signed integer could not hold. Float 2.0
  // prints as "2", without a decimal point.
  const Text texts[] = {
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(common::Float{2.0}), "2"},
      {Value(-0.5), "-0.5"},
      {Value(123456789.125), "123456789.125"},
      {Value(false), "false"},
      {Value("a|b"), "a|b"},
      {Value(common::Time::FromCivil(2020, 6, 1, 10, 5, 9, 120000000, 7200)),
       "2020-06-01T10:05:09.120Z"},
  };
  for (const Text& t : texts) {
    // Declared inside the loop because AppendValueText appends; a shared string would still hold
    // the earlier texts.
    std::string out;
    ASSERT_TRUE(AppendValueText(t.v, &out));
    EXPECT_EQ(out, t.want);
  }
  std::string out;
  EXPECT_FALSE(AppendValueText(Value(common::List{Value(1)}), &out));
  // An empty map is refused too, as the kind of the value decides and not its content.
  EXPECT_FALSE(AppendValueText(Value(MapStr{}), &out));
}

TEST_F(FingerprintTest, FailuresDropTheEvent) {
  // Holds one number, one map, one list and one text, so each kind of failure has a field to
  // provoke it.
  const std::string in = R"({"a":1,"m":{"k":1},"l":[1],"s":"x"})";
  EXPECT_EQ(Run("fingerprint: {fields: [a, zz]}", EventOf(in)),
            "ERR:failed to compute fingerprint: failed to find field [zz] in event: key not found");
  EXPECT_EQ(Run("fingerprint: {fields: [a, m]}", EventOf(in)),
            "ERR:failed to compute fingerprint: cannot compute fingerprint using non-scalar field "
            "[m]");
  // The list is present, so ignore_missing does not help: it covers absent keys, not values that
  // cannot be hashed.
  EXPECT_EQ(Run("fingerprint: {fields: [l], ignore_missing: true}", EventOf(in)),
            "ERR:failed to compute fingerprint: cannot compute fingerprint using non-scalar field "
            "[l]");
  // Only a missing key is ignored, not a path through a non-map value.
  EXPECT_EQ(Run("fingerprint: {fields: [s.x], ignore_missing: true}", EventOf(in)),
            "ERR:failed to compute fingerprint: failed to find field [s.x] in event: expected map "
            "but type is string");
  // The target cannot be written below a text.
  EXPECT_EQ(Run("fingerprint: {fields: [a], target_field: s.fp}", EventOf(in)),
            "ERR:failed to compute fingerprint: expected map but type is string");
}

TEST_F(FingerprintTest, TargetAndLookupRules) {
  // "@timestamp" is looked up in the field map, not as the event's time: missing here.
  EXPECT_EQ(Run("fingerprint: {fields: ['@timestamp']}", EventOf("{}")),
            "ERR:failed to compute fingerprint: failed to find field [@timestamp] in event: key "
            "not found");
  // Makes Run read the digest from the place that the next configuration writes it to.
  target_ = "@metadata.fp";
  // Equals the digest of the same fields under the default target, since the target's name is not
  // part of the hashed text.
  EXPECT_EQ(Run("fingerprint: {fields: [a, b], target_field: '@metadata.fp'}",
                EventOf(R"({"a":1,"b":"x"})")),
            "5a21083f56374ae618c500dbeebd075a79e3ff6024ff847b0899deaf151c8b91");
  auto p = BuildOne(registry_, "fingerprint: {fields: [a], method: sha512, encoding: base64}");
  ASSERT_TRUE(p.ok());
  // The printed form names the method alone; the fields and the base64 encoding do not appear in
  // it.
  EXPECT_EQ((*p)->String(), "fingerprint=[method=[sha512]]");
  // Lengths: sha256 is 64 hex characters, 44 base64 characters ending in "=".
  target_ = "fingerprint";
  // SHA-256 gives 32 bytes, at two hex characters each.
  EXPECT_EQ(Run("fingerprint: {fields: [a]}", EventOf(R"({"a":"q"})")).size(), 64u);
  std::string b64 = Run("fingerprint: {fields: [a], encoding: base64}", EventOf(R"({"a":"q"})"));
  // 32 bytes make ten full groups of three and two bytes over: 11 groups of four characters, the
  // last one padded with a single '='.
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_EQ(b64.back(), '=');
}

// Each message has three parts: New's prefix, the reason, and the path of the setting at fault.
// The first two rows are refused by the Unpack functions of the method and encoding settings, the
// last by the "required" mark on fields.
TEST_F(FingerprintTest, BuildErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"fingerprint: {fields: [a], method: crc32}",
       "failed to unpack fingerprint processor configuration: invalid fingerprinting method "
       "[crc32] accessing 'processors.0.fingerprint.method'"},
      {"fingerprint: {fields: [a], encoding: base58}",
       "failed to unpack fingerprint processor configuration: invalid encoding [base58] accessing "
       "'processors.0.fingerprint.encoding'"},
      {"fingerprint: {method: md5}",
       "failed to unpack fingerprint processor configuration: missing required field accessing "
       "'processors.0.fingerprint.fields'"},
  };
  for (const Case& c : cases) {
    auto p = BuildOne(registry_, c.yaml);
    // Stops the test if a bad configuration builds, because the next line reads the status of a
    // failed result.
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_EQ(p.status().message(), c.want);
  }
}

}  // namespace
}  // namespace torva::processors::fingerprint
