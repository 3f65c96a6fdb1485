/*
 * Runs the `script` action end to end. A test writes its JavaScript into YAML, has the fixture
 * build a processor from a registry of its own, feeds it events given as JSON and compares the
 * printed fields and the error text. The tests go from settings that must be refused, through the
 * event methods and the ways a call can fail, to session state, threads and the modules a script
 * can load.
 */
#include "libtorva/processors/script/script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/histogram.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/processors/testing/testing.h"
#include "platform/testing/temp_dir.h"

namespace torva::processors::script {
namespace {

using namespace std::chrono_literals;
using processors::testing::BuildOne;
using processors::testing::EventOf;

// The settings of one script action as YAML for BuildOne: `keys` are extra "key: value" lines.
std::string Yaml(const std::string& source, const std::vector<std::string>& keys = {}) {
  // The script goes in as a literal block: its lines are indented by eight spaces, two more than
  // the `source` key, so YAML strips the indentation and keeps the line breaks. Quotes and colons
  // in the JavaScript therefore need no escaping.
  std::string y = "script:\n      lang: javascript\n";
  for (const std::string& k : keys) y += "      " + k + "\n";
  if (!source.empty()) {
    y += "      source: |\n";
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) y += "        " + line + "\n";
  }
  return y;
}

// What one run left behind, as text. RunBody also reports a failed build through it, with "BUILD"
// in `fields` and the build's message in `error`, so checking `error` first catches both kinds of
// failure.
struct Outcome {
  std::string fields;  // "DROPPED" when the event was dropped
  std::string error;
};

class ScriptTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so fills its own registry, leaving the process-wide one
  // alone. Processors are built inside the test bodies and are gone before the registry, whose
  // address the script constructor keeps.
  void SetUp() override { ASSERT_TRUE(RegisterBuiltinProcessors(registry_).ok()); }

  platform::Result<std::shared_ptr<Processor>> Build(const std::string& yaml) {
    return BuildOne(registry_, yaml);
  }

  Outcome Run(Processor& p, const std::string& in) {
    RunResult r = p.Run(EventOf(in));
    // The event is optional in the result: an empty one means the processor dropped it, which no
    // JSON text could be confused with.
    return {r.event ? r.event->fields.String() : "DROPPED", r.error.message()};
  }

  // Builds a script whose process function has `body` and runs it on `in`.
  Outcome RunBody(const std::string& body, const std::string& in) {
    // Every call builds a new processor with an interpreter of its own, so globals or module
    // changes made by one body are not seen by the next.
    auto p = Build(Yaml("function process(evt) {\n" + body + "\n}"));
    if (!p.ok()) return {"BUILD", p.status().message()};
    return Run(**p, in);
  }

  Registry registry_;
};

// Every case has to fail while the processor is built, before an event is run. They cover the
// choice of language and source, reading the files, compiling, running the top level of the
// script, and the checks on its process, register and test functions.
TEST_F(ScriptTest, ConstructionErrors) {
  // Nothing is written into this directory, so missing.js cannot be opened and *.none matches
  // nothing. The first is an open error, the second the error for an empty list of sources.
  platform::testing::TempDir dir;
  struct Case {
    std::string yaml;
    std::string error;  // a part of the error text
  };
  // Where a script throws, the text proves how far it got: "bad 1" can only appear if register was
  // called with the params map {a: 1}, and "Error: no" only if test() ran during the build. Params
  // given to a script without register are refused rather than ignored.
  const std::vector<Case> cases = {
      {"script: {lang: javascript}",
       "javascript must be defined via 'file', 'files', or inline as 'source'"},
      {"script: {lang: js, source: 'function process(e){}', file: a.js}",
       "javascript can be defined in only one of 'file', 'files', or inline as 'source'"},
      {"script: {lang: lua, source: 'function process(e){}'}",
       "script type must be declared (e.g. type: javascript)"},
      {"script: {source: 'function process(e){}'}",
       "script type must be declared (e.g. type: javascript)"},
      {Yaml("var x = 1;"), "failed in processor.javascript: process function not found"},
      {Yaml("var process = 3;", {"tag: t1"}),
       "failed in processor.javascript with id=t1: process is not a function"},
      {Yaml("function process(e) {}", {"params: {a: 1}"}),
       "params were provided but no register function was found"},
      {Yaml("function process(e) {}\nfunction register(p) { throw new Error('bad ' + p.a); }",
            {"params: {a: 1}"}),
       "failed to register script_params: Error: bad 1"},
      {Yaml("function process(e) {}\nvar register = 1;", {"params: {a: 1}"}),
       "register is not a function"},
      {Yaml("function process(e) {}\nfunction test() { throw new Error('no'); }"),
       "failed in test() function: Error: no"},
      {Yaml("function process(e) {}\nvar test = 'x';"), "test is not a function"},
      {Yaml("function process(e) { "), "SyntaxError"},
      {Yaml("x = 1; function process(e) {}"), "ReferenceError"},  // strict mode
      {"script: {lang: js, file: " + dir / "missing.js" + "}",
       "failed to open file " + dir / "missing.js" + ": No such file or directory"},
      {"script: {lang: js, files: ['" + dir / "*.none" + "']}",
       "no sources were found in " + dir / "*.none"},
      {Yaml("function process(e) {}", {"timeout: -1s"}), "timeout"},
  };
  for (const Case& c : cases) {
    auto p = Build(c.yaml);
    ASSERT_FALSE(p.ok()) << c.yaml;
    // Only a part is compared, since the tag, the wrapping prefix and the interpreter's own
    // details stand around it.
    EXPECT_NE(p.status().message().find(c.error), std::string::npos)
        << c.yaml << "\n  got: " << p.status().message();
  }
}

// The number 12 is split across the two files: a1.js ends in "1" and a2.js begins with "2); }".
// Joined byte for byte they read evt.Put('n', 12); }, while even a line break between them would
// leave two numbers side by side and a syntax error.
TEST_F(ScriptTest, FilesAreJoinedInOrderWithoutSeparator) {
  platform::testing::TempDir dir;
  // Each stream is a temporary, destroyed at the end of its statement, which flushes and closes
  // the file before Build reads it.
  std::ofstream(dir / "a1.js") << "function process(evt) { evt.Put('n', 1";
  std::ofstream(dir / "a2.js") << "2); }";
  // The mixed case of `lang` is deliberate input too: New lowers it before comparing.
  auto p = Build("script: {lang: JavaScript, tag: files, files: ['" + dir / "a*.js" + "']}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->String(), "script=[type=javascript, id=files, sources=" + dir / "a1.js" + ";" +
                                dir / "a2.js" + "]");
  EXPECT_EQ(Run(**p, "{}").fields, R"({"n":12})");

  // The first half alone leaves the call and the function body open, so it must not compile. This
  // shows that the pair above was compiled as one program and not file by file.
  auto one = Build("script: {lang: js, file: " + dir / "a1.js" + "}");
  ASSERT_FALSE(one.ok());
  EXPECT_NE(one.status().message().find("SyntaxError"), std::string::npos);
}

// Pins down what each event method returns and leaves in the event. Get gives null for a missing
// key, Put gives the value it replaced, and Rename and Delete say whether they did anything.
// Writing through evt.fields changes the event just as the methods do.
TEST_F(ScriptTest, EventMethods) {
  struct Case {
    std::string body;
    std::string in;
    std::string out;
  };
  // Some results need tracing. Rename onto an existing key returns false and keeps both fields.
  // AppendTo stores a bare "x" in an absent field; adding "y" to "x" makes ["x","y"], and adding
  // "x" once more changes nothing. Tag turns a single string into a list and skips a tag already
  // there. The value put under @metadata can be read back but is not printed, because it is kept
  // outside the fields.
  const std::vector<Case> cases = {
      {"evt.Put('r', evt.Get('a.b') + 1);", R"({"a":{"b":2}})", R"({"a":{"b":2},"r":3})"},
      {"evt.Put('r', evt.Get('missing') === null);", "{}", R"({"r":true})"},
      {"evt.Put('r', evt.Get().a.b);", R"({"a":{"b":"x"}})", R"({"a":{"b":"x"},"r":"x"})"},
      {"evt.Put('r', evt.Put('a', 5));", R"({"a":4})", R"({"a":5,"r":4})"},
      {"evt.Put('x.y', [1, 'two', {z: true}, null, 1.5]);", "{}",
       R"({"x":{"y":[1,"two",{"z":true},null,1.5]}})"},
      {"evt.Put('r', evt.Rename('a', 'b'));", R"({"a":1})", R"({"b":1,"r":true})"},
      {"evt.Put('r', evt.Rename('a', 'b'));", R"({"a":1,"b":2})", R"({"a":1,"b":2,"r":false})"},
      {"evt.Put('r', evt.Rename('none', 'b'));", "{}", R"({"r":false})"},
      {"evt.Put('r', evt.Delete('a.b'));", R"({"a":{"b":1,"c":2}})", R"({"a":{"c":2},"r":true})"},
      {"evt.Put('r', evt.Delete('none'));", "{}", R"({"r":false})"},
      {"evt.Cancel();", R"({"a":1})", "DROPPED"},
      {"evt.Tag('a'); evt.Tag('a'); evt.Tag('b');", "{}", R"({"tags":["a","b"]})"},
      {"evt.Tag('b');", R"({"tags":"a"})", R"({"tags":["a","b"]})"},
      {"evt.AppendTo('m', 'x');", "{}", R"({"m":"x"})"},
      {"evt.AppendTo('m', 'y'); evt.AppendTo('m', 'x');", R"({"m":"x"})", R"({"m":["x","y"]})"},
      {"evt.AppendTo('m.n', 'y');", R"({"m":{"n":[1,"y"]}})", R"({"m":{"n":[1,"y"]}})"},
      {"evt.fields.a.b = 7; evt.fields.c = {d: 'e'}; delete evt.fields.x;",
       R"({"a":{"b":1},"x":1})", R"({"a":{"b":7},"c":{"d":"e"}})"},
      {"evt.Put('keys', Object.keys(evt.fields).join()); evt.Put('has', 'a' in evt.fields);",
       R"({"a":1,"b":2})", R"({"a":1,"b":2,"has":true,"keys":"a,b"})"},
      {"evt.Put('same', evt._private === evt);", "{}", R"({"same":true})"},
      {"var e = new Event({k: 'v'}); e.Put('k2', 1); evt.Put('made', e.Get());", "{}",
       R"({"made":{"k":"v","k2":1}})"},
      {"evt.Put('@metadata.m', 1); evt.Put('r', evt.Get('@metadata.m'));", "{}", R"({"r":1})"},
  };
  for (const Case& c : cases) {
    Outcome o = RunBody(c.body, c.in);
    // Checked first because a script that failed to build shows its message here.
    EXPECT_EQ(o.error, "") << c.body;
    // The printed keys are in ascending order, whatever order the script wrote them in: `keys` is
    // put before `has` but comes after it.
    EXPECT_EQ(o.fields, c.out) << c.body;
  }
}

// Failures of event methods cannot be caught by the script; the call ends as a panic.
TEST_F(ScriptTest, MethodFailuresEndTheCall) {
  // Has to be in place before the scripts run, since the entries looked for at the end are logged
  // during Run.
  auto observer = logp::ObserveLogs(logp::Level::kDebug, {"*"});
  struct Case {
    std::string body;
    std::string in;
    std::string error;
  };
  // The first script would leave `caught` behind if its catch block ran and `after` if the call
  // simply went on. The other cases are wrong argument counts, a wrong argument type, and events
  // whose fields do not have the shape the method needs.
  const std::vector<Case> cases = {
      {"try { evt.Put('a'); } catch (e) { evt.Put('caught', 1); } evt.Put('after', 1);", "{}",
       "Put requires two arguments (key and value)"},
      {"evt.Rename('a');", "{}", "Rename requires two arguments (from and to)"},
      {"evt.Delete();", "{}", "Delete requires one argument"},
      {"evt.Tag();", "{}", "Tag requires one argument"},
      {"evt.AppendTo('a');", "{}", "AppendTo requires two arguments (field and value)"},
      {"evt.Tag('a');", R"({"tags":5})", "unexpected type int64 found for tags field"},
      {"new Event();", "{}", "Event constructor requires one argument"},
      {"new Event('s');", "{}",
       "Event constructor requires a map[string]interface{} argument but got string"},
      {"evt.Put('a.b', 1);", R"({"a":"s"})", "expected map but type is"},
  };
  for (const Case& c : cases) {
    // All cases share the tag m, so from the second build on NewStats finds the registry already
    // there and clears it.
    auto p = Build(Yaml("function process(evt) {\n" + c.body + "\n}", {"tag: m"}));
    ASSERT_TRUE(p.ok()) << p.status().message();
    RunResult r = (*p)->Run(EventOf(c.in));
    // A panic does not cost the event: it must come back along with the error.
    ASSERT_TRUE(r.event) << c.body;
    EXPECT_NE(r.error.message().find(
                  "failed in processor.javascript with id=m: unexpected panic in javascript "
                  "processor: " +
                  c.error),
              std::string::npos)
        << c.body << "\n  got: " << r.error.message();
    EXPECT_EQ(r.event->fields.Find("caught"), nullptr);
    EXPECT_EQ(r.event->fields.Find("after"), nullptr);
    if (c.in.find("tags") != std::string::npos) continue;  // a number: no tag can be added
    auto tags = r.event->GetValue("tags");
    ASSERT_TRUE(tags.ok());
    EXPECT_NE(tags->String().find("_js_exception"), std::string::npos) << tags->String();
  }
  // One matching entry is enough. It must carry both the panic text and the event, the fields that
  // LogPanic attaches to its message.
  bool logged = false;
  for (const auto& e : observer->Entries()) {
    if (e.message.find("caused an unexpected panic") != std::string::npos &&
        e.fields.contains("panic") && e.fields.contains("event")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// An exception thrown by the script itself is an ordinary failure: the error says "failed in
// process function" rather than "unexpected panic", and the event goes on, marked with the tag and
// the message.
TEST_F(ScriptTest, ExceptionsTagTheEvent) {
  auto p = Build(Yaml("function process(evt) { throw new Error('boom'); }", {"tag: exc"}));
  ASSERT_TRUE(p.ok()) << p.status().message();
  RunResult r = (*p)->Run(EventOf("{}"));
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.error.message(),
            "failed in processor.javascript with id=exc: failed in process function: Error: boom");
  EXPECT_EQ(r.event->fields.String(),
            R"({"error":{"message":"Error: boom"},"tags":["_js_exception"]})");
  // The same exception again adds no second message (the tag is added as tags always are).
  r = (*p)->Run(std::move(*r.event));
  EXPECT_EQ(r.event->fields.String(),
            R"({"error":{"message":"Error: boom"},"tags":["_js_exception","_js_exception"]})");

  // The statistics are found under the tag given above. Without a tag no such registry is made.
  auto stats = monitoring::Default()->GetRegistry("processor.javascript.exc");
  ASSERT_NE(stats, nullptr);
  auto exceptions = std::dynamic_pointer_cast<monitoring::Int>(stats->Get("exceptions"));
  ASSERT_NE(exceptions, nullptr);
  // Both runs threw, so the exception counter stands at 2, and the histogram also holds two
  // samples because failed calls are timed like any other.
  EXPECT_EQ(exceptions->Get(), 2);
  auto hist =
      std::dynamic_pointer_cast<monitoring::Histogram>(stats->Get("histogram.process_time"));
  ASSERT_NE(hist, nullptr);
  EXPECT_EQ(hist->Count(), 2u);

  // An empty `tag_on_exception` replaces the default and switches the tag off, while error.message
  // is still written. A thrown string is reported as it stands, without the "Error: " that an
  // Error object brings, and with no tag set the prefix has no id.
  auto untagged = Build(Yaml("function process(evt) { throw 'plain'; }", {"tag_on_exception: ''"}));
  ASSERT_TRUE(untagged.ok());
  Outcome o = Run(**untagged, "{}");
  EXPECT_EQ(o.fields, R"({"error":{"message":"plain"}})");
  EXPECT_EQ(o.error, "failed in processor.javascript: failed in process function: plain");
}

// The script loops for ever and catches whatever is thrown inside the loop, so it ends only if the
// interruption is raised again after each catch. The `loop` field lets the same script also run to
// its end.
TEST_F(ScriptTest, TimeoutInterruptsAndTheSessionRunsOn) {
  auto p =
      Build(Yaml("function process(evt) {\n"
                 "  if (evt.Get('loop')) { while (true) { try { for (;;) {} } catch (e) {} } }\n"
                 "  evt.Put('done', true);\n"
                 "}",
                 {"timeout: 50ms"}));
  ASSERT_TRUE(p.ok()) << p.status().message();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = Run(**p, R"({"loop":true})");
  // The limit is 50 ms; five seconds leaves ample room for a slow machine. Without a working
  // interruption the call above would never return, so the test would hang rather than fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The text is the processor's own and not the interpreter's "RangeError: execution timeout". It
  // is reported as a failure of the process function, not as a panic.
  EXPECT_EQ(o.error,
            "failed in processor.javascript: failed in process function: javascript processor "
            "execution timeout");
  EXPECT_EQ(o.fields,
            R"({"error":{"message":"javascript processor execution timeout"},"loop":true,)"
            R"("tags":["_js_exception"]})");
  // The next event in the same session is not interrupted by the earlier deadline.
  std::this_thread::sleep_for(60ms);
  // The pause of 60 ms outlasts the 50 ms limit, so a deadline left over from the first call would
  // stop this run at once. With a single caller, the pool hands out the very session that was
  // interrupted.
  o = Run(**p, "{}");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.fields, R"({"done":true})");
}

// Traces the start of a session. register sets the prefix to "p" plus the list's length, "p2".
// test() then runs process once, sees "p2-1" and sets n back to 0, so the first real event is
// again number 1. If register ran after test(), the prefix would still be undefined and test()
// would throw.
TEST_F(ScriptTest, ParamsStateAndSessions) {
  auto p =
      Build(Yaml("var n = 0, prefix;\n"
                 "function register(params) { prefix = params.prefix + params.list.length; }\n"
                 "function test() { var e = new Event({}); process(e); if (e.Get('v') !== 'p2-1') "
                 "throw new Error('test saw ' + e.Get('v')); n = 0; }\n"
                 "function process(evt) { n++; evt.Put('v', prefix + '-' + n); }",
                 {"params: {prefix: p, list: [a, b]}"}));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(Run(**p, "{}").fields, R"({"v":"p2-1"})");
  // One caller at a time keeps getting the same session, whose global n goes on counting from 1 to
  // 2.
  EXPECT_EQ(Run(**p, "{}").fields, R"({"v":"p2-2"})");
}

// Many threads at once: each takes a session of its own, so per-session state stays consistent.
TEST_F(ScriptTest, ConcurrentCallersGetSessionsOfTheirOwn) {
  // The flag is a global of the script. If two threads ran in one interpreter, one could find it
  // set by the other and throw. The loop keeps each call busy long enough for calls to overlap,
  // and its sum 0 + 1 + ... + 1999 is 1999 * 2000 / 2 = 1999000.
  auto p =
      Build(Yaml("var busy = false;\n"
                 "function process(evt) {\n"
                 "  if (busy) throw new Error('session shared');\n"
                 "  busy = true; var s = 0; for (var i = 0; i < 2000; i++) { s += i; }\n"
                 "  evt.Put('s', s); busy = false;\n"
                 "}"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Four threads need at most four sessions. The processor starts with one and makes another only
  // when a caller finds the pool empty.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        RunResult r = (*p)->Run(EventOf("{}"));
        // Failures are counted in an atomic and checked once after the joins, so the 800 runs
        // share nothing else that needs a lock.
        if (!r.error.ok() || !r.event || r.event->fields.String() != R"({"s":1999000})") ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Each expression is evaluated in a script and its value put into the event as JSON text, so the
// wanted strings carry their own quotes and escapes. Four backslashes in a C++ literal are two in
// the script and one in the path itself; JSON then writes that one as two again.
TEST_F(ScriptTest, Modules) {
  struct Case {
    std::string expr;
    std::string want;  // the JSON of the expression's value
  };
  // The plain path module follows the Windows rules: its separator is character 92, the backslash,
  // and 'C:x' is not absolute because it has a drive but no root. The posix variant uses 47, the
  // slash. format appends arguments left over after the last placeholder, separated by a space. An
  // IPv4 address mapped into IPv6 counts as version 4. The case that overwrites util.format shows
  // that console looks the function up at each call.
  const std::vector<Case> cases = {
      {"require('util').format('%s=%d %j %%', 'a', 42, {b: 1}, 'extra')",
       R"("a=42 {\"b\":1} % extra")"},
      {"require('net').isIP('10.0.0.1')", "4"},
      {"require('net').isIP('::ffff:10.0.0.1')", "4"},
      {"require('net').isIP('fe80::1')", "6"},
      {"require('net').isIP('x')", "0"},
      {"require('net').isIPv4('1.2.3.4') && require('net').isIPv6('::1')", "true"},
      {"require('path').sep", "92"},
      {"require('path').posix.sep", "47"},
      {"require('path').win32.sep", "92"},
      {"require('path').basename('C:\\\\dir\\\\file.txt')", R"("file.txt")"},
      {"require('path').basename('')", R"(".")"},
      {"require('path').basename('\\\\\\\\')", R"("\\")"},
      {"require('path').dirname('C:\\\\dir\\\\file.txt')", R"("C:\\dir")"},
      {"require('path').dirname('\\\\\\\\host\\\\share\\\\f')", R"("\\\\host\\share\\")"},
      {"require('path').extname('a/b.tar.gz')", R"(".gz")"},
      {"require('path').isAbsolute('C:/x')", "true"},
      {"require('path').isAbsolute('C:x')", "false"},
      {"require('path').isAbsolute('\\\\\\\\host\\\\share')", "true"},
      {"require('path').normalize('C:/a//b/./c/../d')", R"("C:\\a\\b\\d")"},
      {"require('path').normalize('../a/..')", R"("..")"},
      {"require('path').posix.normalize('/a//b/../c/')", R"("/a/c")"},
      {"require('path').posix.basename('/a/b/')", R"("b")"},
      {"require('path').posix.dirname('/a/b')", R"("/a")"},
      {"require('path').posix.isAbsolute('a/b')", "false"},
      {"(function () { try { require('crypto'); } catch (e) { return e.message; } })()",
       R"("cannot load crypto, only built-in modules are supported")"},
      {"(function () { var u = require('util'); var f = u.format; u.format = 1; "
       "try { require('console').log('x'); } catch (e) { u.format = f; return e.name + ': ' + "
       "e.message; } })()",
       R"("TypeError: util.format is not a function")"},
      {"(function () { var c = require('console'); c.log('l %s', 1); c.info('i'); "
       "c.debug('d'); c.warn('w'); c.error('e'); return 1; })()",
       "1"},
  };
  for (const Case& c : cases) {
    Outcome o = RunBody("evt.Put('r', JSON.stringify(" + c.expr + "));", "{}");
    EXPECT_EQ(o.error, "") << c.expr;
    // "BUILD" is not JSON, so an empty event stands in for it and the assertion below reports the
    // build error instead of a parse failure.
    auto r = EventOf(o.fields == "BUILD" ? "{}" : o.fields).GetValue("r");
    ASSERT_TRUE(r.ok()) << c.expr << ": " << o.fields << " " << o.error;
    EXPECT_EQ(*r->AsString(), c.want) << c.expr;
  }
}

// Every processor the module offers is built and run from a script.
TEST_F(ScriptTest, ProcessorModuleBuildsEveryScriptProcessor) {
  // Pairs a constructor's name with its settings, written as a JavaScript object literal.
  // Processors that depend on their surroundings get settings that let the event through all the
  // same: the DNS entry names a field the event does not have, and the process and SID entries
  // ignore missing fields.
  const std::vector<std::pair<std::string, std::string>> ctors = {
      {"AddFields", "{target: '', fields: {added: 1}}"},
      {"CopyFields", "{fields: [{from: 'msg', to: 'copy'}]}"},
      {"DecodeBase64Field", "{field: {from: 'b64', to: 'decoded'}}"},
      {"DecodeJSONFields", "{fields: ['json']}"},
      {"Rename", "{fields: [{from: 'ren', to: 'renamed'}]}"},
      {"Replace", "{fields: [{field: 'rep', pattern: 'x', replacement: 'y'}]}"},
      {"TruncateFields", "{fields: ['long'], max_characters: 2}"},
      {"AddCloudMetadata", "{providers: ['openstack'], host: '127.0.0.1:9', timeout: '10ms'}"},
      {"AddHostMetadata", "{}"},
      {"AddID", "{target_field: 'gen_id'}"},
      {"AddLocale", "{}"},
      {"AddObserverMetadata", "{}"},
      {"AddProcessMetadata", "{match_pids: ['nopid'], ignore_missing: true}"},
      {"CommunityID", "{}"},
      {"Convert", "{fields: [{from: 'num', type: 'integer'}]}"},
      {"Dissect", "{field: 'msg', tokenizer: '%{first} %{second}'}"},
      {"DNS", "{type: 'reverse', fields: {nofield: 'host'}, nameservers: ['127.0.0.1:9']}"},
      {"ExtractArray", "{field: 'arr', mappings: {first_el: 0}}"},
      {"Fingerprint", "{fields: ['msg'], target_field: 'fp'}"},
      {"RegisteredDomain", "{field: 'domain', target_field: 'rd'}"},
      {"TranslateSID", "{field: 'nosid', ignore_missing: true, account_name_target: 'acct'}"},
      {"URLDecode", "{fields: [{from: 'url', to: 'url_dec'}]}"},
      {"DecodeCSVField", "{fields: {csv: 'csv_dec'}}"},
      {"Timestamp", "{field: 'ts', layouts: ['2006-01-02'], target_field: 'ts_parsed'}"},
  };
  // Ties the table to the registry: registering another script processor fails here until a case
  // for it is added.
  EXPECT_EQ(registry_.ScriptNames().size(), ctors.size());
  std::string body = "var P = require('processor');\n";
  for (const auto& [name, settings] : ctors) {
    // Run gives back the same event object when the event is kept, so identity is the check. All
    // processors go into one script and work on one event in turn, and the thrown name tells which
    // of them failed.
    body += "if (P." + name + "(" + settings + ").Run(evt) !== evt) throw new Error('" + name +
            " dropped the event');\n";
  }
  // The inputs are chosen so that each result is easy to tell from its source: "aGk=" is Base64
  // for "hi", "abc" is cut to the two characters allowed, and "a%20b" holds one escaped space.
  const std::string in =
      R"({"msg":"a b","b64":"aGk=","json":"{\"j\":1}","ren":1,"rep":"x","long":"abc",)"
      R"("num":"7","arr":[5],"domain":"www.example.co.uk","url":"a%20b","csv":"1,2",)"
      R"("ts":"2020-01-02"})";
  Outcome o = RunBody(body, in);
  ASSERT_EQ(o.error, "");
  torva::Event e = EventOf(o.fields);
  // The values are compared in printed form, where strings keep their quotes. So a bare 7 shows
  // that Convert turned the string "7" into a number, and ["1","2"] that the CSV columns stayed
  // strings. The registered domain keeps three labels because co.uk is itself a public suffix.
  const std::vector<std::pair<std::string, std::string>> want = {{"added", "1"},
                                                                 {"copy", R"("a b")"},
                                                                 {"decoded", R"("hi")"},
                                                                 {"json", R"({"j":1})"},
                                                                 {"renamed", "1"},
                                                                 {"rep", R"("y")"},
                                                                 {"long", R"("ab")"},
                                                                 {"num", "7"},
                                                                 {"dissect.first", R"("a")"},
                                                                 {"dissect.second", R"("b")"},
                                                                 {"first_el", "5"},
                                                                 {"rd", R"("example.co.uk")"},
                                                                 {"url_dec", R"("a b")"},
                                                                 {"csv_dec", R"(["1","2"])"}};
  for (const auto& [key, value] : want) {
    auto v = e.GetValue(key);
    ASSERT_TRUE(v.ok()) << key << " in " << o.fields;
    EXPECT_EQ(v->String(), value) << key;
  }
  // Values such as the generated id and the host name differ between runs or machines, so only
  // their presence is checked.
  for (const char* key :
       {"gen_id", "fp", "host.hostname", "observer.hostname", "ts_parsed", "event.timezone"}) {
    EXPECT_TRUE(e.GetValue(key).ok()) << key << " in " << o.fields;
  }
}

// Covers chains built in a script, and the errors of the processor module, which a script can
// catch, unlike the failures of the event methods.
TEST_F(ScriptTest, ProcessorObjectsAndChains) {
  struct Case {
    std::string body;
    std::string out;
  };
  // In the first case the function reads the x that AddFields has just set, so y = 1 + 1 shows
  // that the steps run in the order added. In the second the inner chain cancels the event: the
  // outer chain stops there, Run returns null, and the cancellation reaches the processor's own
  // event. In the third the helper t collects one message for each mistake.
  const std::vector<Case> cases = {
      {"var c = new (require('processor').Chain)().AddFields({target: '', fields: {x: 1}})"
       ".Add(function (e) { e.Put('y', e.Get('x') + 1); }).Build(); c.Run(evt);",
       R"({"x":1,"y":2})"},
      {"var P = require('processor'); var inner = new P.Chain().Add(function (e) { e.Cancel(); "
       "}).Build(); var r = new P.Chain().Add(inner).Add(function (e) { e.Put('never', 1); })"
       ".Build().Run(evt); if (r !== null) throw new Error('not null');",
       "DROPPED"},
      {"var P = require('processor'); var msgs = [];\n"
       "function t(f) { try { f(); } catch (e) { msgs.push(e.message); } }\n"
       "t(function () { new P.Chain().Build(); });\n"
       "t(function () { new P.Chain(1); });\n"
       "t(function () { new P.Chain().Add(); });\n"
       "t(function () { new P.Chain().Add(5); });\n"
       "t(function () { P.AddFields({target: '', fields: {a: 1}}).Run(); });\n"
       "t(function () { P.AddFields({target: '', fields: {a: 1}}).Run({}); });\n"
       "t(function () { P.Convert({fields: [{from: 'a', type: 'nope'}]}); });\n"
       "evt.Put('msgs', msgs);",
       R"({"msgs":["no processors have been added to the chain","Chain accepts no arguments",)"
       R"("Add requires a processor object parameter, but got undefined",)"
       R"("arg0 must be a processor object, but got int64","Run requires one argument",)"
       R"("arg 0 must be an Event",)"},
  };
  for (const Case& c : cases) {
    Outcome o = RunBody(c.body, "{}");
    EXPECT_EQ(o.error, "") << c.body;
    // Only the beginning is compared, as long as the wanted text. The third case needs this: its
    // list is cut off after the sixth message, so the seventh, from Convert's unknown type, must
    // exist but may have any wording.
    EXPECT_EQ(o.fields.substr(0, c.out.size()), c.out) << c.body;
  }
}

}  // namespace
}  // namespace torva::processors::script
