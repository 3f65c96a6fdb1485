/*
 * Builds and runs the JavaScript processor. New checks the language, loads and compiles the source
 * and makes a first session, so a script that cannot load is refused before any event arrives. Run
 * borrows a session from the idle pool, or makes one when the pool is empty, calls the script
 * without holding the lock and puts the session back. The call's result then decides whether the
 * event goes on, is dropped, or goes on with an error.
 */
#include "libtorva/processors/script/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "libtorva/common/config_value.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/monitoring/histogram.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/prometheus.h"
#include "libtorva/processors/script/config.h"
#include "libtorva/processors/script/session.h"

namespace torva::processors::script {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps the status code of the cause and puts the processor's name, and its tag if there is one,
// before the message.
platform::Status Wrap(const std::string& tag, const platform::Status& cause) {
  if (tag.empty()) {
    return platform::Status(cause.code(),
                            fmt::format("failed in processor.javascript: {}", cause.message()));
  }
  return platform::Status(cause.code(), fmt::format("failed in processor.javascript with id={}: {}",
                                                    tag, cause.message()));
}

// Both pointers stay null without a tag; Run tests process_time on behalf of the two.
struct Stats {
  std::shared_ptr<monitoring::Int> exceptions;
  std::shared_ptr<monitoring::Histogram> process_time;
};

Stats NewStats(const std::string& tag) {
  const std::string name = "processor.javascript." + tag;
  monitoring::DeclareKeyedNamespace({"processor.javascript.{tag}", {}});
  monitoring::Registry* root = monitoring::Default();
  std::shared_ptr<monitoring::Registry> reg = root->GetRegistry(name);
  if (reg != nullptr) {
    // A processor built again with the same tag takes over the existing registry and starts its
    // counts from nothing.
    reg->Clear();
  } else {
    reg = root->NewRegistry(name, monitoring::kDoNotReport);
  }
  Stats s;
  s.exceptions = monitoring::NewInt(reg.get(), "exceptions");
  s.process_time = monitoring::NewHistogram(reg.get(), "histogram.process_time", 2048);
  return s;
}

class JsProcessor final : public Processor {
 public:
  JsProcessor(Config c, std::unique_ptr<Program> program, std::unique_ptr<Session> first)
      : c_(std::move(c)), program_(std::move(program)) {
    idle_.push_back(std::move(first));
    if (!c_.tag.empty()) stats_ = NewStats(c_.tag);
  }

  RunResult Run(torva::Event event) override {
    std::unique_ptr<Session> session = Take();
    // No idle session means that all are in use. The new one is made outside the lock, so other
    // threads can go on taking and returning theirs, and it joins the pool afterwards.
    if (session == nullptr) {
      auto made = Session::New(*program_, false);
      if (!made.ok()) return {std::move(event), Wrap(c_.tag, made.status())};
      session = std::move(*made);
    }
    // The clock starts once a session is at hand, so the histogram leaves out the cost of making
    // one.
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    CallResult r = session->Process(event, c_.timeout, &cancelled);
    if (stats_.process_time) {
      stats_.process_time->Update(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
      if (!r.ok) stats_.exceptions->Inc();
    }
    Give(std::move(session));

    if (r.ok) {
      if (cancelled) return {std::nullopt, platform::Status::OK()};
      return {std::move(event), platform::Status::OK()};
    }
    // Logged before the tag and error.message are added, so the entry shows the event as the
    // script left it.
    if (r.panic) LogPanic(event, r);
    if (!c_.tag_on_exception.empty()) {
      (void)common::AddTagsWithKey(&event.fields, "tags", {c_.tag_on_exception});
    }
    (void)AppendString(event.fields, "error.message", r.error, false);
    platform::Status err =
        r.panic ? platform::Status::Error(
                      fmt::format("unexpected panic in javascript processor: {}", r.error))
                : platform::Status::Error(fmt::format("failed in process function: {}", r.error));
    // Cancel followed by a panic drops the event but still reports the error. After an ordinary
    // exception the event goes on even if the script had cancelled it.
    if (r.panic && cancelled) return {std::nullopt, Wrap(c_.tag, err)};
    return {std::move(event), Wrap(c_.tag, err)};
  }

  std::string String() const override {
    return fmt::format("script=[type=javascript, id={}, sources={}]", c_.tag,
                       program_->source_name);
  }

 private:
  std::unique_ptr<Session> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Session> s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }

  void Give(std::unique_ptr<Session> s) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
  }

  void LogPanic(const torva::Event& event, const CallResult& r) const {
    std::string original;
    (void)common::AppendJson(&original, event.fields);
    program_->log.Errorw(
        "The javascript processor caused an unexpected panic while processing an event. "
        "Recovering, but please report this.",
        {{"event", nlohmann::ordered_json{{"original", original}}},
         {"panic", r.error},
         {"stack", r.stack}});
  }

  const Config c_;
  // Declared before idle_, so that the sessions, which are made from it, are destroyed first.
  const std::unique_ptr<Program> program_;
  Stats stats_;
  // Guards idle_ alone; no other member is replaced after construction.
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings,
                                                 const Registry* registry) {
  auto lang = settings.String("lang");
  // A missing or unreadable `lang` becomes the empty string and gets the same error as an unknown
  // language.
  const std::string l = lang.ok() ? Lower(*lang) : "";
  if (l != "javascript" && l != "js") {
    return platform::Status::Invalid("script type must be declared (e.g. type: javascript)");
  }
  Config c;
  SKARVEL_RETURN_IF_ERROR(settings.Unpack(&c));

  auto program = std::make_unique<Program>();
  program->registry = registry;
  if (!c.tag.empty()) program->log = program->log.With({{"instance_id", c.tag}});
  auto source = LoadSource(c);
  if (!source.ok()) return Wrap(c.tag, source.status());
  program->source_name = source->name;
  SKARVEL_ASSIGN_OR_RETURN(program->bytecode, Compile(source->name, source->text));
  if (!c.params.is_null()) {
    common::Value params = common::FromConfigValue(c.params);
    if (!params.is_map()) {
      return Wrap(c.tag, platform::Status::Invalid("params must be a map"));
    }
    // An empty map counts as no params at all, so such a script needs no register function.
    if (!params.AsMap()->empty()) program->params = std::move(params);
  }
  auto first = Session::New(*program, true);
  if (!first.ok()) return Wrap(c.tag, first.status());
  // Moving the unique_ptr leaves the Program at its address, so the first session's link to it
  // still holds.
  return std::shared_ptr<Processor>(
      std::make_shared<JsProcessor>(std::move(c), std::move(program), std::move(*first)));
}

platform::Status Register(Registry& registry) {
  // The stored constructor keeps this address, so the registry must stay in place as long as
  // processors are built from it.
  const Registry* r = &registry;
  return registry.Register("script", [r](const cfg::Config& settings) { return New(settings, r); });
}

}  // namespace torva::processors::script
