/*
 * Runs the two factories on small YAML configs with a connector whose outlets throw events away.
 * One table compares the status messages of accepted and refused settings; the other runs the
 * created inputs over a temporary directory and looks at the file states they keep. Both choose
 * the factory from the YAML text instead of going through the type registry.
 */
#include "kestrup/input/container/input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrup/input/log/input.h"
#include "libtorva/cfg/config.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::input::container {
namespace {

// Accepts events and drops them until Close; from then on OnEvent returns false and the Done token
// reports the stop. A second Close changes nothing, as request_stop takes effect once.
class Discard final : public channel::Outleter {
 public:
  platform::Status Close() override {
    done_.request_stop();
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event) override { return !done_.stop_requested(); }

 private:
  std::stop_source done_;
};

// Every connection gets a Discard of its own, so closing one outlet leaves the others open.
class DiscardConnector final : public channel::Connector {
 public:
  platform::Result<std::shared_ptr<channel::Outleter>> Connect(const torva::cfg::Config&) override {
    return std::shared_ptr<channel::Outleter>(std::make_shared<Discard>());
  }
  platform::Result<std::shared_ptr<channel::Outleter>> ConnectWith(
      const torva::cfg::Config& c, torva::publisher::ClientConfig) override {
    return Connect(c);
  }
};

// Reports just the creation status: a created input is destroyed on return without a call to Run.
platform::Status Create(const std::string& yaml) {
  auto cfg = torva::cfg::NewConfigFrom(yaml);
  // EXPECT rather than ASSERT, which needs a function returning void.
  EXPECT_TRUE(cfg.ok()) << cfg.status().message();
  auto connector = std::make_shared<DiscardConnector>();
  auto in = yaml.find("type: docker") != std::string::npos
                ? NewDockerInput(*cfg, connector, Context{})
                : NewContainerInput(*cfg, connector, Context{});
  return in.status();
}

TEST(ContainerInputTest, SettingsAreChecked) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: accepted
  };
  // The missing paths error has no prefix because it comes from the log input and is passed on
  // unchanged. The dotted key containers.ids and the nested containers map name the same setting.
  const std::vector<Case> cases = {
      {"{type: container, paths: [/tmp/none/*.log]}", ""},
      {"{type: container, paths: [/tmp/none/*.log], stream: stderr, format: CRI}", ""},
      {"{type: container, paths: [/tmp/none/*.log], stream: both}",
       "reading container input config: invalid value for stream: both, supported values are: "
       "all, stdout, stderr"},
      {"{type: container, paths: [/tmp/none/*.log], format: syslog}",
       "reading container input config: invalid value for format: syslog, supported values are: "
       "auto, docker, cri"},
      {"{type: container}", "each input must have at least one path defined"},
      {"{type: docker, containers.ids: [abc]}", ""},
      {"{type: docker, containers.ids: ['']}",
       "Docker input requires at least one entry under 'containers.ids' or 'containers.paths'"},
      {"{type: docker}",
       "Docker input requires at least one entry under 'containers.ids' or 'containers.paths'"},
      {"{type: docker, containers: {ids: [abc], stream: both}}",
       "update input config: Invalid value for containers.stream: both, supported values are: "
       "all, stdout, stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    platform::Status st = Create(c.yaml);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want);
    }
  }
}

// A stream-filtered input's states carry the stream in their meta (their identity differs from an
// unfiltered input's over the same file); the docker input finds the files under its IDs.
TEST(ContainerInputTest, StatesAndPaths) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/abc");
  // The temporary stream is closed at the end of the statement, so the empty file exists before an
  // input looks for it.
  std::ofstream(dir.path() + "/abc/abc-json.log") << "";
  struct Case {
    std::string yaml;
    input::file::MetaMap meta;
  };
  // The container cases find the file by a pattern over all subdirectories, the docker case
  // through its path plus the ID abc.
  const std::vector<Case> cases = {
      {"{type: container, paths: ['" + dir.path() + "/*/*.log']}", {}},
      {"{type: container, paths: ['" + dir.path() + "/*/*.log'], stream: stderr}",
       {{"stream", "stderr"}}},
      {"{type: docker, containers: {path: '" + dir.path() + "', ids: [abc], stream: stdout}}",
       {{"stream", "stdout"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = torva::cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    auto connector = std::make_shared<DiscardConnector>();
    auto in = c.yaml.starts_with("{type: docker") ? NewDockerInput(*cfg, connector, Context{})
                                                  : NewContainerInput(*cfg, connector, Context{});
    ASSERT_TRUE(in.ok()) << in.status().message();
    // The cast gives access to States() and also proves that both factories return a log input.
    auto* log_input = dynamic_cast<log::Input*>(in->get());
    ASSERT_NE(log_input, nullptr);
    (*in)->Run();
    // Taken after Run has found the file and before Stop. The size is asserted first because the
    // checks below index the list.
    const auto states = log_input->States().GetStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].source, dir.path() + "/abc/abc-json.log");
    EXPECT_EQ(states[0].meta, c.meta);
    (*in)->Stop();
  }
}

}  // namespace
}  // namespace kestrup::input::container
