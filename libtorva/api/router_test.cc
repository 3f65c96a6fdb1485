/*
 * Checks the JSON form of registries, the path matching of the router and the two kinds of
 * handler, all without a socket. Registries are filled directly, then the handlers or SnapshotJson
 * are called in the test's own thread and the exact text is compared. The expected strings
 * therefore also pin key order, escaping and indentation.
 */
#include "libtorva/api/router.h"

#include <gtest/gtest.h>

#include "libtorva/monitoring/metrics.h"

namespace torva::api {
namespace {

using monitoring::Registry;

TEST(SnapshotJsonTest, MirrorsTheTreeAndLeavesOutEmptyRegistries) {
  struct Case {
    std::string name;
    std::function<void(Registry*)> fill;
    std::string compact;
  };
  const Case cases[] = {
      {"nothing registered", [](Registry*) {}, "null"},
      {"only empty registries",
       [](Registry* r) {
         // Here "a" holds only the empty "b", so ToValue fails for b, then a, then c, and at last
         // for the root, which gives "null".
         r->NewRegistry("a")->NewRegistry("b");
         r->NewRegistry("c");
       },
       "null"},
      {"values beside empty registries",
       [](Registry* r) {
         auto out = r->NewRegistry("output");
         // The dot in the name makes a group: "events.acked" under "output" is printed as
         // {"events":{"acked":7}}.
         monitoring::NewInt(out.get(), "events.acked")->Set(7);
         out->NewRegistry("empty");
         monitoring::NewBool(r, "ok")->Set(true);
         monitoring::NewString(r, "name")->Set("50% <done>");
       },
       R"({"name":"50% \u003cdone\u003e","ok":true,"output":{"events":{"acked":7}}})"},
      {"func groups and lists",
       [](Registry* r) {
         monitoring::NewFunc(r, "runtime", [](monitoring::Mode, monitoring::Visitor& v) {
           monitoring::ReportFloat(v, "load", 1.5);
           monitoring::ReportStringSlice(v, "tags", {"a", "b"});
           // A group whose callback reports nothing arrives as an object without values and is
           // left out, just like an empty registry.
           monitoring::ReportNamespace(v, "none", [] {});
         });
       },
       R"({"runtime":{"load":1.5,"tags":["a","b"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry root;
    c.fill(&root);
    EXPECT_EQ(SnapshotJson(root, false), c.compact);
  }
}

TEST(SnapshotJsonTest, PrettyIsTheSameObjectIndentedTwoSpaces) {
  Registry root;
  monitoring::NewInt(&root, "a.b")->Set(1);
  monitoring::NewString(&root, "c")->Set("x");
  EXPECT_EQ(SnapshotJson(root, true), "{\n  \"a\": {\n    \"b\": 1\n  },\n  \"c\": \"x\"\n}");
  // The "null" answer is the same with and without indentation.
  EXPECT_EQ(SnapshotJson(Registry(), true), "null");
}

TEST(RouterTest, ServesExactPathsOnlyAnd404Otherwise) {
  Router router;
  router.Handle("/", [](const Request&, Response& r) { r.body = "root"; });
  router.Handle("/stats", [](const Request&, Response& r) { r.body = "stats"; });
  // The failing paths differ from a route by a trailing slash, by case, or by being empty; none of
  // them is normalised before the lookup.
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "root"},
      {"/stats", 200, "stats"},
      {"/stats/", 404, "404 page not found"},
      {"/Stats", 404, "404 page not found"},
      {"/other", 404, "404 page not found"},
      {"", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.path = c.path;
    // The handlers above set only the body, so the expected 200 is the status a new Response
    // starts with.
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(NamespaceHandlerTest, CreatesTheRootAndAnswersJson) {
  // Nothing has asked this namespace for its registry yet; the first request does, and finds it
  // empty.
  monitoring::Namespace ns("handler-test");
  Handler handler = NamespaceHandler(&ns);
  Request req;
  req.path = "/";
  Response first;
  handler(req, first);
  EXPECT_EQ(first.body, "null");
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].first, "Content-Type");
  EXPECT_EQ(first.headers[0].second, "application/json; charset=utf-8");

  auto n = monitoring::NewUint(ns.GetRegistry(), "n");
  n->Add(3);
  // A bare parameter without a value is enough to switch on indentation. The same handler object
  // answers again and sees the counter added since the first call.
  req.query = "pretty";
  Response second;
  handler(req, second);
  EXPECT_EQ(second.body, "{\n  \"n\": 3\n}");
}

TEST(PrometheusHandlerTest, ExposesStatsWithTheIdentityAsInfoLabels) {
  monitoring::Namespace stats("prometheus-handler-stats");
  monitoring::Namespace info("prometheus-handler-info");
  monitoring::NewString(info.GetRegistry(), "version")->Set("1.2.3");
  // The dot puts this string below the top level, so it must not appear among the labels expected
  // below.
  monitoring::NewString(info.GetRegistry(), "nested.skipped")->Set("x");
  monitoring::NewUint(stats.GetRegistry(), "libtorva.output.events.acked")->Add(9);
  Request req;
  req.path = "/metrics";
  Response res;
  PrometheusHandler(&stats, &info)(req, res);
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second, "text/plain; version=0.0.4; charset=utf-8");
  // The info line carries its data in the labels and has the constant value 1. The counter's name
  // gets the "skarvel_" prefix, underscores for dots and a "_total" suffix.
  EXPECT_EQ(res.body,
            "# TYPE skarvel_info gauge\n"
            "skarvel_info{version=\"1.2.3\"} 1\n"
            "# TYPE skarvel_libtorva_output_events_acked_total counter\n"
            "skarvel_libtorva_output_events_acked_total 9\n");
}

}  // namespace
}  // namespace torva::api
