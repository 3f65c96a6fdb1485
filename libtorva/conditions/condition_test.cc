/*
 * Checks conditions from the outside: short YAML texts are built into conditions, run against one
 * sample event and compared with the expected result, text or error. Build and MustBuild are the
 * shared way in, the first for tests that expect errors and the second for those that need a
 * condition. The tests are mostly tables, so a new rule usually means a new row, and failure
 * messages carry the YAML of the row. One test also captures log records, because a wrongly typed
 * event value shows only as false plus a message.
 */
#include "libtorva/conditions/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/logp/observer.h"

namespace torva::conditions {
namespace {

using common::List;
using common::MapStr;
using common::Value;

// Text that is not valid configuration is a mistake in the test, so it fails an expectation here;
// errors from NewCondition are passed back for the caller to judge.
platform::Result<std::unique_ptr<Condition>> Build(const std::string& yaml) {
  auto config = cfg::NewConfigFrom(yaml);
  EXPECT_TRUE(config.ok()) << yaml << ": " << config.status().message();
  if (!config.ok()) return config.status();
  return NewCondition(*config);
}

std::unique_ptr<Condition> MustBuild(const std::string& yaml) {
  auto c = Build(yaml);
  EXPECT_TRUE(c.ok()) << yaml << ": " << c.status().message();
  // Null after a failure that is already recorded, so callers can skip the row or stop without
  // reporting it again.
  return c.ok() ? std::move(c).value() : nullptr;
}

// A typical event with integers of both kinds, floats, text, lists, null and nested maps.
torva::Event SampleEvent() {
  torva::Event e;
  // The number 200 appears as signed, unsigned, float and text to show which kinds a test accepts.
  // `half` (299.5) and `c300` (300) lie on either side of an upper limit of 300, `nothing` is
  // present but null, and `http` is nested so that dotted keys can be tried.
  e.fields = MapStr{
      {"status", Value(int64_t{200})},
      {"ustatus", Value(uint64_t{200})},
      {"fstatus", Value(200.0)},
      {"sstatus", Value("200")},
      {"zero", Value(int64_t{0})},
      {"empty", Value("")},
      {"flag", Value(false)},
      {"up", Value(true)},
      {"neg", Value(int64_t{-1})},
      {"message", Value("an error occurred")},
      {"tags", Value(List{Value(int64_t{1}), Value("err1"), Value("x")})},
      {"nothing", Value()},
      {"http", Value(MapStr{{"code", Value(int64_t{404})}, {"method", Value("GET")}})},
      {"code", Value(int64_t{200})},
      {"half", Value(299.5)},
      {"c300", Value(int64_t{300})},
      {"ip", Value("192.168.1.10")},
      {"ip6", Value("fd12::1")},
      {"pub", Value("8.8.8.8")},
      {"lo", Value("127.0.0.1")},
      {"text", Value("not an address")},
  };
  // Metadata is kept apart from the fields and is reached with keys such as '@metadata.pipeline'.
  e.meta = MapStr{{"pipeline", Value("p1")}};
  return e;
}

TEST(ConditionTest, Checks) {
  struct Case {
    std::string yaml;
    bool want;
  };
  const std::vector<Case> cases = {
      // equals: integers of any kind compare as unsigned 64-bit; text and floats never equal ints.
      {"equals: {status: 200}", true},
      {"equals: {ustatus: 200}", true},
      {"equals: {sstatus: 200}", false},
      {"equals: {fstatus: 200}", false},
      {"equals: {neg: -1}", true},
      {"equals: {status: 201}", false},
      {"equals: {sstatus: '200'}", true},
      {"equals: {up: true}", true},
      {"equals: {up: false}", false},
      // Unfilled slots keep 0, "" and false.
      {"equals: {zero: ok}", true},
      {"equals: {empty: 5}", true},
      {"equals: {flag: 5}", true},
      {"equals: {http: {code: 404, method: GET}}", true},
      {"equals: {http.code: 404}", true},
      {"equals: {missing: 1}", false},
      {"equals: {'@metadata.pipeline': p1}", true},
      {"equals: {}", true},
      // Only the first test in order is used.
      {"{equals: {status: 200}, contains: {message: nope}}", true},
      {"{contains: {message: nope}, equals: {status: 200}}", true},
      // contains and regexp.
      {"contains: {message: err}", true},
      {"contains: {message: warn}", false},
      {"contains: {tags: err}", true},
      {"contains: {tags: zzz}", false},
      {"contains: {status: '2'}", false},
      {"contains: {missing: a}", false},
      {"regexp: {message: '^an (error|warning)'}", true},
      {"regexp: {message: '^error'}", false},
      {"regexp: {tags: '^err\\d$'}", true},
      {"regexp: {status: '2'}", false},
      // range.
      {"range: {code: {gte: 200, lt: 300}}", true},
      {"range: {half: {gte: 200, lt: 300}}", true},
      {"range: {c300: {gte: 200, lt: 300}}", false},
      {"range: {sstatus: {gte: 100}}", false},
      {"range: {missing: {gte: 100}}", false},
      {"range: {code.gt: 200}", false},
      {"range: {code.gt: 199.5}", true},
      {"range: {code.lte: '200'}", true},
      {"range: {code.lt: 200}", false},
      {"range: {http.code: {gte: 400, lte: 499}}", true},
      {"range: {ustatus: {gte: 200, lte: 200}}", true},
      {"range: {nothing: {gte: 0}}", false},
      // has_fields.
      {"has_fields: [status, http.code]", true},
      {"has_fields: [nothing]", true},
      {"has_fields: [status, missing]", false},
      {"has_fields: ['@metadata.pipeline']", true},
      // network.
      {"network: {ip: private}", true},
      {"network: {ip6: private}", true},
      {"network: {pub: private}", false},
      {"network: {pub: public}", true},
      {"network: {lo: public}", false},
      {"network: {lo: [10.0.0.0/8, loopback]}", true},
      {"network: {ip: [10.0.0.0/8, loopback]}", false},
      {"network: {ip: 192.168.0.0/16, lo: loopback}", true},
      {"network: {ip: 192.168.0.0/16, pub: loopback}", false},
      {"network: {text: private}", false},
      {"network: {status: private}", false},
      {"network: {missing: private}", false},
      // or, and, not.
      {"or: [{equals: {status: 500}}, {contains: {message: error}}]", true},
      {"or: [{equals: {status: 500}}, {contains: {message: nope}}]", false},
      {"and: [{equals: {status: 200}}, {contains: {message: error}}]", true},
      {"and: [{equals: {status: 200}}, {contains: {message: nope}}]", false},
      {"not: {has_fields: [missing]}", true},
      {"not: {has_fields: [status]}", false},
      {"not: {or: [{equals: {status: 1}}, {and: [{has_fields: [ip]}, {network: {ip: private}}]}]}",
       false},
  };
  torva::Event event = SampleEvent();
  for (const Case& c : cases) {
    auto cond = MustBuild(c.yaml);
    // MustBuild has already reported the failure; going on lets the other rows run.
    if (!cond) continue;
    EXPECT_EQ(cond->CheckEvent(event), c.want) << c.yaml << " (" << cond->String() << ")";
  }
}

TEST(ConditionTest, MapStrValuesSource) {
  MapStr m{{"a", Value(MapStr{{"b", Value("x")}})}};
  auto cond = MustBuild("equals: {a.b: x}");
  ASSERT_NE(cond, nullptr);
  EXPECT_TRUE(cond->Check(MapStrValues(m)));
  // The condition keeps nothing of the map it checked, so changing a.b from x to y turns the same
  // object's result from true to false.
  m.Put("a.b", Value("y")).value();
  EXPECT_FALSE(cond->Check(MapStrValues(m)));
}

TEST(ConditionTest, BuildErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"foo: 1", "missing or invalid condition"},
      {"or: []", "missing or invalid condition"},
      {"and: []", "missing or invalid condition"},
      {"network: {}", "missing or invalid condition"},
      {"equals: 5", "wrong type, expect map"},
      {"range: [1, 2]", "wrong type, expect map"},
      {"equals: {f: 1.5}",
       "condition attempted to set 'f' -> '1.5' and encountered unexpected type 'float', only "
       "strings, ints, and booleans are allowed"},
      {"equals: {f: null}",
       "condition attempted to set 'f' -> '<nil>' and encountered unexpected type 'null', only "
       "strings, ints, and booleans are allowed"},
      {"contains: {f: 5}", "unexpected type int of 5"},
      {"regexp: {f: true}", "unexpected type bool of true"},
      {"range: {code: {ge: 200}}", "unexpected range operator ge"},
      {"range: {code: {gte: true}}", "unknown type bool passed to ExtractFloat"},
      {"range: {code: {gte: abc}}", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"network: {ip: 5}",
       "network condition attempted to set 'ip' -> '5' and encountered unexpected type 'int', "
       "only strings or []strings are allowed"},
      {"network: {ip: [private, 5]}",
       "network condition attempted to set 'ip' -> '[\"private\",5]' and encountered unexpected "
       "type 'array', only strings or []strings are allowed"},
      {"network: {ip: 10.0.0.0}",
       "failed to parse CIDR, values must be an IP address and prefix length, like "
       "'192.0.2.0/24' or '2001:db8::/32', as defined in RFC 4632 and RFC 4291.: invalid CIDR "
       "address: 10.0.0.0"},
      {"network: {ip: 10.0.0.0/33}",
       "failed to parse CIDR, values must be an IP address and prefix length, like "
       "'192.0.2.0/24' or '2001:db8::/32', as defined in RFC 4632 and RFC 4291.: invalid CIDR "
       "address: 10.0.0.0/33"},
      // Member errors come back unchanged.
      {"or: [{equals: {s: 1}}, {range: {x: {ge: 1}}}]", "unexpected range operator ge"},
      {"not: {foo: 1}", "missing or invalid condition"},
  };
  for (const Case& c : cases) {
    auto cond = Build(c.yaml);
    // Must stop the test here, since the next line reads the error of a result that has to be a
    // failure.
    ASSERT_FALSE(cond.ok()) << c.yaml;
    EXPECT_EQ(cond.status().message(), c.error) << c.yaml;
  }
  // A default-constructed configuration is nil, which has its own message, unlike a dictionary
  // without a known test.
  EXPECT_EQ(NewCondition(cfg::Config()).status().message(), "missing condition config");
  // For an invalid pattern, here an unclosed group, just the failure is checked and not its text.
  EXPECT_FALSE(Build("regexp: {f: 'a('}").ok());
}

TEST(ConditionTest, Strings) {
  struct Case {
    std::string yaml;
    std::string text;
  };
  // In the network text, AND joins the fields and OR joins the alternatives of one field, matching
  // how they are evaluated. A has_fields list is joined with spaces and without commas.
  const std::vector<Case> cases = {
      {"has_fields: [a, b.c]", "has_fields: [a b.c]"},
      {"network: {ip: private, src: [10.0.0.0/8, loopback]}",
       "network:(ip:private AND src:10.0.0.0/8 OR loopback)"},
      {"equals: {a: 1, b: x}", "equals: a=1, b=x"},
      {"contains: {m: err}", "contains: m=err"},
      {"regexp: {m: '^e'}", "regexp: m=^e"},
      {"range: {code: {gte: 200, lt: 300}}", "range: code:[gte=200 lt=300]"},
      {"or: [{has_fields: [a]}, {has_fields: [b]}]", "has_fields: [a] or has_fields: [b]"},
      {"and: [{has_fields: [a]}, {has_fields: [b]}]", "has_fields: [a] and has_fields: [b]"},
      {"not: {has_fields: [a]}", "!has_fields: [a]"},
  };
  for (const Case& c : cases) {
    auto cond = MustBuild(c.yaml);
    if (cond) {
      EXPECT_EQ(cond->String(), c.text) << c.yaml;
    }
  }
}

TEST(ConditionTest, WarnsOnUnexpectedEventTypes) {
  // The observer has to exist before the checks run, or their records would be missed.
  auto observer = logp::ObserveLogs(logp::Level::kDebug, {"conditions"});
  struct Case {
    std::string yaml;
    std::string message;
  };
  // The types named are those of the event's values, not of the configuration: `equals: {fstatus:
  // 200}` is built with a valid integer, and the message is about the float 200.0 found in the
  // event.
  const std::vector<Case> cases = {
      {"equals: {fstatus: 200}",
       "unexpected type float64 in equals condition as it accepts only integers, strings, or "
       "booleans."},
      {"regexp: {status: '2'}",
       "unexpected type int64 in regexp condition as it accepts only strings."},
      {"contains: {http: a}",
       "unexpected type MapStr in contains condition as it accepts only strings."},
      {"range: {sstatus: {gte: 1}}", "unexpected type string in range condition."},
      {"network: {text: private}", "Invalid IP address in field=text for network condition"},
  };
  torva::Event event = SampleEvent();
  for (const Case& c : cases) {
    auto cond = MustBuild(c.yaml);
    ASSERT_NE(cond, nullptr);
    // The wrong type must not surface as an error: the check is false and the log record alone
    // tells why.
    EXPECT_FALSE(cond->CheckEvent(event)) << c.yaml;
    std::vector<std::string> messages = observer->Messages();
    // Building a condition logs a debug record of its own, so the expected text is searched for
    // among all captured messages instead of being compared with a single one.
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end()) << c.yaml;
  }
}

}  // namespace
}  // namespace torva::conditions
