/*
 * Checks MapStr, its fmt formatter and the helpers around it: field merging, tag appending, number
 * conversion and the string set. Most tests are tables whose rows give JSON text; M decodes it,
 * the operation runs, and the outcome is compared as JSON text again, which works because keys are
 * kept sorted. Where an operation can fail, the row names an Err class and ExpectErr matches the
 * returned status against it. Table rows decode their own maps, so one row cannot disturb another.
 */
#include "libtorva/common/mapstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "libtorva/common/json_decoder.h"
#include "libtorva/common/mapstr_format.h"

namespace torva::common {
namespace {

// Builds a map from JSON text so that cases read like the data they describe.
MapStr M(std::string_view json) {
  JsonDecoder d;
  MapStr m;
  platform::Status st = d.DecodeObject(json, &m);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After a
  // decode failure the test runs on with whatever m holds, so read this message first when several
  // checks fail together.
  EXPECT_TRUE(st.ok()) << st.message() << " in " << json;
  return m;
}

// The two failures differ: kNotFound means a key on the path is absent, kType means the path has
// to go through a value that is not a map.
enum class Err { kNone, kNotFound, kType };

// Uses non-fatal checks, so the caller continues after a mismatch. Callers therefore test ok()
// themselves before dereferencing a result.
void ExpectErr(const platform::Status& st, Err want) {
  switch (want) {
    case Err::kNone:
      EXPECT_TRUE(st.ok()) << st.message();
      break;
    case Err::kNotFound:
      EXPECT_TRUE(IsKeyNotFound(st)) << st.message();
      EXPECT_EQ(st.message(), "key not found");
      break;
    case Err::kType:
      // Searching backwards from position 0 can match only at index 0, so this is a "starts with"
      // test. The type name at the end is left open; TypeErrorNamesTheType checks it.
      EXPECT_EQ(st.message().rfind("expected map but type is ", 0), 0u) << st.message();
      break;
  }
}

// Expects the whole remaining key to be tried literally at each level before it is split at its
// first dot. For "a.b.c" in {"a":{"b.c":1}} the head "a" leads to the inner map, where "b.c"
// exists as it stands and is replaced, giving back 1. Absent parents are created, but a scalar in
// the way is a type error rather than being overwritten.
TEST(MapStrPut, DottedKeyRules) {
  struct Case {
    std::string start, key;
    Value value;
    Err err;
    std::string want_map;
    // The value Put replaced, or a null Value when the key was new. It is compared only when Put
    // succeeds.
    Value want_prev;
  };
  const Case cases[] = {
      {"{}", "a.b.c", 1, Err::kNone, R"({"a":{"b":{"c":1}}})", Value()},
      {R"({"a":{"b":{"c":1}}})", "a.b.c", 2, Err::kNone, R"({"a":{"b":{"c":2}}})", 1},
      {R"({"a":"x"})", "a.b", 1, Err::kType, R"({"a":"x"})", Value()},
      {R"({"a":{"b":"x"}})", "a.b.c", 1, Err::kType, R"({"a":{"b":"x"}})", Value()},
      // A literal dotted key that equals the whole remaining key is the target.
      {R"({"a.b":5})", "a.b", 6, Err::kNone, R"({"a.b":6})", 5},
      {R"({"a":{"b.c":1}})", "a.b.c", 2, Err::kNone, R"({"a":{"b.c":2}})", 1},
      // A dotted key is not split further once it is a literal prefix only.
      {R"({"a.b":{"c":1}})", "a.b.c", 2, Err::kNone, R"({"a":{"b":{"c":2}},"a.b":{"c":1}})",
       Value()},
      {R"({"a":{"x":1}})", "a.y", 2, Err::kNone, R"({"a":{"x":1,"y":2}})", Value()},
      {R"({"a":{"x":1}})", "a", "s", Err::kNone, R"({"a":"s"})", Value(MapStr{{"x", 1}})},
      {"{}", "", 1, Err::kNone, R"({"":1})", Value()},
      {"{}", "a.", 1, Err::kNone, R"({"a":{"":1}})", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " put " + c.key);
    MapStr m = M(c.start);
    auto got = m.Put(c.key, c.value);
    ExpectErr(got.status(), c.err);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want_prev);
    }
    // Checked after failures too, so the kType rows also prove that a refused Put leaves the map
    // as it was.
    EXPECT_EQ(m.String(), c.want_map);
  }
}

// A literal match wins over a nested one at the same level. In the last row "a.b.c" is no
// top-level key, so the search enters "a" and finds the literal "b.c" with 2 before it would
// descend into "b" for 1; the top-level "a.b" is a mere prefix and is not used. A null is a valid
// result at the end of a path, but going through it is a type error.
TEST(MapStrGetValue, DottedKeyRules) {
  struct Case {
    std::string map, key;
    Err err;
    Value want;
  };
  const Case cases[] = {
      {R"({"a.b":5})", "a.b", Err::kNone, 5},
      {R"({"a":{"b":5}})", "a.b", Err::kNone, 5},
      {"{}", "a.b", Err::kNotFound, Value()},
      {"{}", "a", Err::kNotFound, Value()},
      {R"({"a":{}})", "a.b", Err::kNotFound, Value()},
      {R"({"a.b":{"c":1}})", "a.b.c", Err::kNotFound, Value()},
      {R"({"a":1})", "a.b", Err::kType, Value()},
      {R"({"a":null})", "a", Err::kNone, Value()},
      {R"({"a":null})", "a.b", Err::kType, Value()},
      {R"({"a":{"b":[1,2]}})", "a.b", Err::kNone, Value(List{1, 2})},
      // Keys that sort between the head and the whole key ('-' sorts before '.').
      {R"({"a":{"b":1},"a-z":2,"a.b":3})", "a.b", Err::kNone, 3},
      {R"({"a":{"b":1},"a-z":2})", "a.b", Err::kNone, 1},
      {R"({"a-z":2,"a.b":3})", "a.b", Err::kNone, 3},
      {R"({"a-z":{"b":1}})", "a.b", Err::kNotFound, Value()},
      {R"({"a":{"b":1},"a.a":7,"a.c":8})", "a.b", Err::kNone, 1},
      {R"({"a":{"b":1},"a.a":7,"a.b":9,"a.c":8})", "a.b", Err::kNone, 9},
      {R"({"a":{"b":{"c":1},"b.c":2},"a.b":{"c":3}})", "a.b.c", Err::kNone, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map + " get " + c.key);
    // Kept in a named variable because the result points into the map, and the last check compares
    // that address with the one Find returns.
    const MapStr m = M(c.map);
    auto got = m.GetValue(c.key);
    ExpectErr(got.status(), c.err);
    if (got.ok()) {
      // The first star opens the result, the second follows the pointer to the value inside the
      // map.
      EXPECT_EQ(**got, c.want);
    }
    // The pre-split key finds the very same value, and nothing where GetValue fails.
    EXPECT_EQ(m.Find(DottedKey(c.key)), got.ok() ? *got : nullptr);
  }
}

TEST(MapStrGetValue, TypeErrorNamesTheType) {
  MapStr m = M(R"({"s":"x","n":1,"l":[]})");
  EXPECT_EQ(m.GetValue("s.a").status().message(), "expected map but type is string");
  // The decoder stores the JSON number 1 as int64, hence the type named here.
  EXPECT_EQ(m.GetValue("n.a").status().message(), "expected map but type is int64");
  EXPECT_EQ(m.GetValue("l.a").status().message(), "expected map but type is list");
}

// A missing last key is a plain false, while a missing parent is an error: "a.b" gives false in
// {"a":{}} but kNotFound in {}. A key holding null counts as present.
TEST(MapStrHasKey, DottedKeyRules) {
  struct Case {
    std::string map, key;
    bool want;
    Err err;
  };
  const Case cases[] = {
      {R"({"a":{}})", "a.b", false, Err::kNone},
      {"{}", "a.b", false, Err::kNotFound},
      {"{}", "a", false, Err::kNone},
      {R"({"a":{"b":null}})", "a.b", true, Err::kNone},
      {R"({"a.b":1})", "a.b", true, Err::kNone},
      {R"({"a":3})", "a.b", false, Err::kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map + " has " + c.key);
    // Calling this on a temporary map is fine, as the result carries a bool and no pointer into
    // the map.
    auto got = M(c.map).HasKey(c.key);
    ExpectErr(got.status(), c.err);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Removes one entry, the literal key before the nested one, so {"a.b":1,"a":{"b":2}} loses only
// its top-level "a.b". A parent left empty stays as {}.
TEST(MapStrDelete, DottedKeyRules) {
  struct Case {
    std::string map, key;
    Err err;
    std::string want_map;
  };
  const Case cases[] = {
      {R"({"a":{"b":1}})", "a.b", Err::kNone, R"({"a":{}})"},
      {R"({"a.b":1,"a":{"b":2}})", "a.b", Err::kNone, R"({"a":{"b":2}})"},
      {R"({"a":{"b":1}})", "a.c", Err::kNotFound, R"({"a":{"b":1}})"},
      {R"({"a":{"b":1}})", "x.c", Err::kNotFound, R"({"a":{"b":1}})"},
      {R"({"a":1})", "a.b", Err::kType, R"({"a":1})"},
      {R"({"a":1,"b":2})", "a", Err::kNone, R"({"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map + " delete " + c.key);
    MapStr m = M(c.map);
    ExpectErr(m.Delete(c.key), c.err);
    // Also compared after an error, to show that a failed Delete changes nothing.
    EXPECT_EQ(m.String(), c.want_map);
  }
}

// Take is GetValue and Delete in one walk: same value, same map afterwards, same errors.
TEST(MapStrTake, MatchesGetValueThenDelete) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":{"b":{"c":1},"x":2}})", "a.b"},
      {R"({"a.b":1,"a":{"b":2}})", "a.b"},
      {R"({"a":{"b":1},"a-z":2,"a.a":3})", "a.b"},
      {R"({"a":{"b":1}})", "a.c"},
      {R"({"a":{"b":1}})", "x.c"},
      {R"({"a":1})", "a.b"},
      {R"({"a":null,"b":2})", "a"},
  };
  for (const auto& [json, key] : cases) {
    SCOPED_TRACE(json + " take " + key);
    // Two equal maps from the same text: Take works on one, the two-step reference on the other.
    MapStr taken = M(json), deleted = M(json);
    auto got = taken.Take(key);
    auto want = deleted.GetValue(key);
    // Fatal, because the branch below dereferences both results on the strength of got.ok() alone.
    ASSERT_EQ(got.ok(), want.ok());
    if (got.ok()) {
      // Must come before the Delete below: want points into deleted, and the value it points to
      // goes away with the key.
      EXPECT_EQ(*got, **want);
      ASSERT_TRUE(deleted.Delete(key).ok());
    } else {
      EXPECT_EQ(got.status(), want.status());
    }
    EXPECT_EQ(taken, deleted) << taken.String() << " != " << deleted.String();
  }
}

// The copied value lands under the same dotted path, with the parent "a" created in dst next to
// the existing "x".
TEST(MapStrCopyFieldsTo, CopiesDottedValueAndReportsMissing) {
  const MapStr src = M(R"({"a":{"b":{"c":1}}})");
  MapStr dst = M(R"({"x":1})");
  ASSERT_TRUE(src.CopyFieldsTo(dst, "a.b").ok());
  EXPECT_EQ(dst.String(), R"({"a":{"b":{"c":1}},"x":1})");
  // The copy is independent of the source.
  ASSERT_TRUE(dst.Put("a.b.c", 2).ok());
  EXPECT_EQ(src.String(), R"({"a":{"b":{"c":1}}})");
  EXPECT_TRUE(IsKeyNotFound(src.CopyFieldsTo(dst, "a.z")));
}

TEST(MapStrMerge, UpdateAndDeepUpdates) {
  struct Case {
    // The last three fields are the expected maps after Update, DeepUpdate and
    // DeepUpdateNoOverwrite. For m {"n":{"x":1,"y":1}} and d {"n":{"y":2,"z":2}}, Update swaps the
    // whole "n" and loses x, DeepUpdate keeps x and takes y=2, and the last form keeps y=1 and
    // adds only z. Without overwrite a map from d still replaces a scalar or null, whereas a
    // scalar from d fills absent keys only.
    std::string name, m, d, want_update, want_deep, want_no_overwrite;
  };
  const Case cases[] = {
      {"scalar replaced by map", R"({"a":1,"b":"x"})", R"({"a":2,"b":{"c":3}})",
       R"({"a":2,"b":{"c":3}})", R"({"a":2,"b":{"c":3}})", R"({"a":1,"b":{"c":3}})"},
      {"nested maps merge", R"({"n":{"x":1,"y":1}})", R"({"n":{"y":2,"z":2}})",
       R"({"n":{"y":2,"z":2}})", R"({"n":{"x":1,"y":2,"z":2}})", R"({"n":{"x":1,"y":1,"z":2}})"},
      {"null counts as present", R"({"a":null})", R"({"a":1})", R"({"a":1})", R"({"a":1})",
       R"({"a":null})"},
      {"map replaces null", R"({"a":null})", R"({"a":{"b":1}})", R"({"a":{"b":1}})",
       R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {"non-map in d replaces map only with overwrite", R"({"a":{"b":1}})", R"({"a":5})",
       R"({"a":5})", R"({"a":5})", R"({"a":{"b":1}})"},
      {"empty d", R"({"a":1})", "{}", R"({"a":1})", R"({"a":1})", R"({"a":1})"},
      {"empty m", "{}", R"({"a":{"b":[1]}})", R"({"a":{"b":[1]}})", R"({"a":{"b":[1]}})",
       R"({"a":{"b":[1]}})"},
      {"new keys between, before and after present ones", R"({"c":1,"f":{"x":1},"k":3})",
       R"({"a":0,"d":4,"f":{"w":0,"y":2},"g":5,"z":{"q":1}})",
       R"({"a":0,"c":1,"d":4,"f":{"w":0,"y":2},"g":5,"k":3,"z":{"q":1}})",
       R"({"a":0,"c":1,"d":4,"f":{"w":0,"x":1,"y":2},"g":5,"k":3,"z":{"q":1}})",
       R"({"a":0,"c":1,"d":4,"f":{"w":0,"x":1,"y":2},"g":5,"k":3,"z":{"q":1}})"},
      {"all keys new and interleaved", R"({"b":1,"d":2})", R"({"a":1,"c":{"x":1},"e":3})",
       R"({"a":1,"b":1,"c":{"x":1},"d":2,"e":3})", R"({"a":1,"b":1,"c":{"x":1},"d":2,"e":3})",
       R"({"a":1,"b":1,"c":{"x":1},"d":2,"e":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapStr u = M(c.m), deep = M(c.m), keep = M(c.m);
    // Each merge gets a d decoded for it alone, so whatever one call does to its argument cannot
    // reach the next.
    u.Update(M(c.d));
    deep.DeepUpdate(M(c.d));
    keep.DeepUpdateNoOverwrite(M(c.d));
    EXPECT_EQ(u.String(), c.want_update);
    EXPECT_EQ(deep.String(), c.want_deep);
    EXPECT_EQ(keep.String(), c.want_no_overwrite);
    // The copying form gives the same and leaves its source alone.
    const MapStr d = M(c.d);
    MapStr deep_from = M(c.m), keep_from = M(c.m);
    deep_from.DeepUpdateFrom(d, /*overwrite=*/true);
    keep_from.DeepUpdateFrom(d, /*overwrite=*/false);
    EXPECT_EQ(deep_from.String(), c.want_deep);
    EXPECT_EQ(keep_from.String(), c.want_no_overwrite);
    // Compared with a fresh decode, since d itself has been through both merges by now.
    EXPECT_EQ(d.String(), M(c.d).String());
  }
}

// The clone must own its values at every depth, including maps held in lists. The changes cover a
// nested scalar, a new key beside it, and a map reached through the list, and orig must show none
// of them.
TEST(MapStrClone, NestedChangesDoNotReachTheOriginal) {
  const MapStr orig = M(R"({"a":{"b":{"c":1}},"l":[{"x":1}]})");
  MapStr clone = orig.Clone();
  ASSERT_TRUE(clone.Put("a.b.c", 2).ok());
  ASSERT_TRUE(clone.Put("a.new", 3).ok());
  (*clone.Find("l")->AsList())[0].AsMap()->Set("x", 9);
  EXPECT_EQ(orig.String(), R"({"a":{"b":{"c":1}},"l":[{"x":1}]})");
  EXPECT_EQ(clone.String(), R"({"a":{"b":{"c":2},"new":3},"l":[{"x":9}]})");
}

// A shared map reads like any map, copies share it, and whatever may change it (the non-const
// AsMap, and the dotted operations that go through it) gives that one value a copy of its own.
TEST(MapStrShared, ReadsAsAMapAndIsCopiedOnlyWhenChanged) {
  const MapStr original = M(R"({"name":"agent","id":"abc","nested":{"k":1}})");
  const Value shared = Value::Shared(original);
  ASSERT_TRUE(shared.is_shared());
  EXPECT_TRUE(shared.is_map());
  EXPECT_EQ(shared.kind(), Value::Kind::kMap);
  EXPECT_EQ(shared.TypeName(), "MapStr");
  EXPECT_EQ(*shared.AsMap(), original);
  EXPECT_EQ(shared, Value(original));
  // Equality is tested with the shared value on either side, so that neither operand order depends
  // on how the map is held.
  EXPECT_EQ(Value(original), shared);
  EXPECT_FALSE(shared == Value(M(R"({"name":"other"})")));
  EXPECT_FALSE(shared == Value("text"));
  EXPECT_EQ(shared.String(), Value(original).String());

  // Two events take the same fields; one of them changes its copy, in every way there is.
  MapStr a{{"agent", shared}};
  MapStr b{{"agent", shared}};
  // Compares addresses, not contents. as_const matters: through a non-const Value, AsMap would
  // first give a its own copy and the pointers would differ.
  EXPECT_EQ(std::as_const(a).Find("agent")->AsMap(), shared.AsMap()) << "a copy shares the map";
  // This first change separates a's value from the shared map; the Delete and the nested Put that
  // follow work on a's own copy.
  ASSERT_TRUE(a.Put("agent.name", "changed").ok());
  ASSERT_TRUE(a.Delete("agent.id").ok());
  ASSERT_TRUE(a.Put("agent.nested.k", 2).ok());
  EXPECT_FALSE(a.Find("agent")->is_shared());
  EXPECT_EQ(a, (MapStr{{"agent", M(R"({"name":"changed","nested":{"k":2}})")}}));
  // The non-const Find does not end sharing by itself; taking the non-const AsMap from the value
  // does.
  EXPECT_TRUE(b.Find("agent")->is_shared());
  EXPECT_EQ(b, (MapStr{{"agent", original}}));
  EXPECT_EQ(*shared.AsMap(), original);

  // Reads through a const path keep sharing; a deep merge into the event leaves the shared map
  // alone.
  const MapStr& cb = b;
  // Goes through cb because the const overloads leave the value shared, which the is_shared check
  // below confirms.
  EXPECT_EQ(**cb.GetValue("agent.nested.k"), Value(1));
  EXPECT_TRUE(*cb.HasKey("agent.name"));
  EXPECT_TRUE(b.Find("agent")->is_shared());
  // The merge has to descend into "agent" to add a key, so b's value gets its own copy here and
  // shared keeps the original fields.
  b.DeepUpdate(MapStr{{"agent", MapStr{{"extra", true}}}});
  EXPECT_EQ(b,
            (MapStr{{"agent", M(R"({"name":"agent","id":"abc","nested":{"k":1},"extra":true})")}}));
  EXPECT_EQ(*shared.AsMap(), original);

  // The last holder may change it too: the copy is made before the shared map goes.
  Value last = Value::Shared(M(R"({"x":1})"));
  last.AsMap()->Set("y", 2);
  EXPECT_EQ(last, Value(M(R"({"x":1,"y":2})")));
}

// Nested maps turn into dotted keys, so {"a":{"b":1}} becomes {"a.b":1}. An empty map has no leaf
// to name and disappears, a null is kept, and a list stays whole even when it holds maps.
TEST(MapStrFlatten, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":{}},"d":[1,2]})", R"({"a.b":1,"d":[1,2]})"},
      {R"({"a":{"b":{"c":{"d":"x"}}},"e":null})", R"({"a.b.c.d":"x","e":null})"},
      {R"({"l":[{"x":1}]})", R"({"l":[{"x":1}]})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.in).Flatten().String(), c.want) << c.in;
  }
}

TEST(MapStrKeys, StaySortedWhateverTheInsertionOrder) {
  MapStr m;
  // Eight insertions with "b" twice, so seven keys remain; the second Set replaces the value
  // instead of adding an entry.
  for (const char* k : {"m", "b", "z", "a", "b", "aa", "A", ""}) m.Set(k, k);
  std::string prev;
  bool first = true;
  for (const auto& [k, v] : m) {
    // The first key needs its own flag because the empty string is itself a key and sorts first:
    // compared with the initial empty prev, the strict less-than would fail.
    if (!first) {
      EXPECT_LT(prev, k);
    }
    prev = k;
    first = false;
  }
  EXPECT_EQ(m.size(), 7u);
  EXPECT_TRUE(m.Erase("aa"));
  EXPECT_FALSE(m.Erase("aa"));
  EXPECT_EQ(m.Find("aa"), nullptr);
  // Fatal, since the next line dereferences the pointer.
  ASSERT_NE(m.Find("z"), nullptr);
  EXPECT_EQ(*m.Find("z")->AsString(), "z");
}

TEST(MapStrPrint, StringAndIndentedForms) {
  MapStr m = M(R"({"b":[1,{}],"a":{"c":"<&>"},"e":{}})");
  EXPECT_EQ(m.String(), R"({"a":{"c":"\u003c\u0026\u003e"},"b":[1,{}],"e":{}})");
  EXPECT_EQ(m.StringToPrint(),
            "{\n  \"a\": {\n    \"c\": \"\\u003c\\u0026\\u003e\"\n  },\n  \"b\": [\n    1,\n"
            "    {}\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(MapStr().StringToPrint(), "{}");
}

// JSON has no NaN, so encoding fails. Both printing forms return the error text as their string,
// so callers need no separate error path.
TEST(MapStrPrint, UnencodableValueGivesNotValidJson) {
  MapStr m{{"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(m.String(), "Not valid json: json: unsupported value: NaN");
  EXPECT_EQ(m.StringToPrint(), "Not valid json: json: unsupported value: NaN");
}

// Expects masking to go by top-level key name. A list keeps its length with each element masked, a
// number becomes the string "xxxxx", and the "password" nested under "user" is printed unchanged.
TEST(MapStrPrint, MaskedFormHidesSecretsAndLeavesMapAlone) {
  MapStr m{{"password", "s"},
           {"hosts", List{"a", "b"}},
           {"user", MapStr{{"password", "p"}}},
           {"url", 5},
           {"name", "n"}};
  const std::string before = m.String();
  EXPECT_EQ(m.MaskedString(),
            R"({"hosts":["xxxxx","xxxxx"],"name":"n","password":"xxxxx","url":"xxxxx",)"
            R"("user":{"password":"p"}})");
  EXPECT_EQ(m.String(), before);
  // Shows that String itself does not mask; otherwise the comparison above could pass on two
  // masked texts.
  EXPECT_NE(before.find(R"("hosts":["a","b"])"), std::string::npos);
}

// The formatter reads at most one flag, + or #, and either selects String; with none it calls
// MaskedString.
TEST(MapStrPrint, FormatPlaceholdersMaskUnlessFlagged) {
  const MapStr m{{"pass", "p"}, {"urls", List{"u"}}, {"x", 1}};
  EXPECT_EQ(fmt::format("{}", m), R"({"pass":"xxxxx","urls":["xxxxx"],"x":1})");
  EXPECT_EQ(fmt::format("{:+}", m), R"({"pass":"p","urls":["u"],"x":1})");
  EXPECT_EQ(fmt::format("{:#}", m), R"({"pass":"p","urls":["u"],"x":1})");
}

TEST(MergeFieldsTest, Cases) {
  struct Case {
    std::string name, target, from;
    // under_root is passed on and merges into the target itself instead of its "fields" map, which
    // is created when absent. deep is no argument but picks which of the two functions runs.
    bool under_root, deep;
    std::string want;
    bool want_ok;
  };
  const Case cases[] = {
      {"creates fields", R"({"a":1})", R"({"x":{"y":1}})", false, false,
       R"({"a":1,"fields":{"x":{"y":1}}})", true},
      {"fields not a map", R"({"fields":"s"})", R"({"x":1})", false, false, R"({"fields":"s"})",
       false},
      {"under root shallow", R"({"x":{"a":1}})", R"({"x":{"b":2}})", true, false,
       R"({"x":{"b":2}})", true},
      {"under root deep", R"({"x":{"a":1}})", R"({"x":{"b":2}})", true, true,
       R"({"x":{"a":1,"b":2}})", true},
      {"deep into fields", R"({"fields":{"x":{"a":1}}})", R"({"x":{"b":2}})", false, true,
       R"({"fields":{"x":{"a":1,"b":2}}})", true},
      {"empty from is a no-op", R"({"fields":"s"})", "{}", false, false, R"({"fields":"s"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapStr target = M(c.target);
    platform::Status st = c.deep ? MergeFieldsDeep(&target, M(c.from), c.under_root)
                                 : MergeFields(&target, M(c.from), c.under_root);
    EXPECT_EQ(st.ok(), c.want_ok) << st.message();
    if (!c.want_ok) {
      EXPECT_EQ(st.message(), "expected map but type is string");
    }
    // Compared on failure as well: a "fields" that is not a map must survive. An empty source
    // succeeds even then, as there is nothing to merge.
    EXPECT_EQ(target.String(), c.want);
  }
  // A null target is accepted and reported as success, even with fields to merge.
  EXPECT_TRUE(MergeFields(nullptr, MapStr{{"a", 1}}, false).ok());
}

// Tags are appended without removing duplicates: ["a"] plus a and b gives ["a","a","b"]. An
// existing string is refused and kept, yet an empty tag list succeeds even there. A dotted key
// creates its parents.
TEST(AddTagsTest, Cases) {
  struct Case {
    std::string name, start, key;
    std::vector<std::string> tags;
    std::string want;
    bool want_ok;
  };
  const Case cases[] = {
      {"missing stores list", "{}", "tags", {"a", "b"}, R"({"tags":["a","b"]})", true},
      {"appends keeping duplicates",
       R"({"tags":["a"]})",
       "tags",
       {"a", "b"},
       R"({"tags":["a","a","b"]})",
       true},
      {"string fails", R"({"tags":"x"})", "tags", {"a"}, R"({"tags":"x"})", false},
      {"dotted key creates parents", "{}", "x.y", {"t"}, R"({"x":{"y":["t"]}})", true},
      {"empty tags no-op", R"({"tags":"x"})", "tags", {}, R"({"tags":"x"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapStr m = M(c.start);
    platform::Status st = AddTagsWithKey(&m, c.key, c.tags);
    EXPECT_EQ(st.ok(), c.want_ok) << st.message();
    if (!c.want_ok) {
      EXPECT_EQ(st.message(), "expected string array by type is string");
    }
    EXPECT_EQ(m.String(), c.want);
  }
  MapStr m;
  // The short form stores under the key "tags".
  ASSERT_TRUE(AddTags(&m, {"z"}).ok());
  EXPECT_EQ(m.String(), R"({"tags":["z"]})");
}

// Integers of different widths convert, and the largest uint64 wraps modulo 2^64 to -1 instead of
// failing. A string must be a decimal integer from end to end, with an optional sign: "4x" and
// "1.0" are refused, and so is a twenty-digit number beyond the int64 range. Floating-point
// values, bools and null give nullopt.
TEST(TryToIntTest, Cases) {
  struct Case {
    Value in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {int8_t{-5}, -5},
      {uint16_t{7}, 7},
      {int64_t{-9}, -9},
      {std::numeric_limits<uint64_t>::max(), -1},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"4x", std::nullopt},
      {"", std::nullopt},
      {"1.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {1.0, std::nullopt},
      {Float{2}, std::nullopt},
      {true, std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TryToInt(c.in), c.want) << c.in.String();
  }
}

// Integer values are refused although the string "+7" converts. Strings may use an exponent but
// must be consumed whole, and hexadecimal text is rejected.
TEST(TryToFloat64Test, Cases) {
  struct Case {
    Value in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {1.5, 1.5},
      {1.5f, 1.5},
      {Float{2.25}, 2.25},
      {"3.5", 3.5},
      {"1e3", 1000.0},
      {"-2E-2", -0.02},
      {"+7", 7.0},
      {"1.5x", std::nullopt},
      {"", std::nullopt},
      {7, std::nullopt},
      {uint64_t{7}, std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    // Exact comparison works here: 1.5 and 2.25 are the same in float and double, and -0.02 is
    // rounded to the nearest double on both sides.
    EXPECT_EQ(TryToFloat64(c.in), c.want) << c.in.String();
  }
}

// The second "a" adds nothing. Order is by byte value, which puts "B" before "a", and matching is
// case-sensitive, so removing "b" leaves "B" in place.
TEST(StringSetTest, ToSliceIsSortedAndUnique) {
  StringSet s{"b", "a"};
  s.Add("c");
  s.Add("a");
  s.Add("B");
  EXPECT_EQ(s.ToSlice(), (std::vector<std::string>{"B", "a", "b", "c"}));
  s.Remove("b");
  EXPECT_FALSE(s.Has("b"));
  EXPECT_TRUE(s.Has("B"));
}

}  // namespace
}  // namespace torva::common
