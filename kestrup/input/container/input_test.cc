#include "kestrup/input/container/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/cfg/config.h"

namespace kestrup::input::container {
namespace {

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

platform::Status Create(const std::string& yaml) {
  auto cfg = torva::cfg::NewConfigFrom(yaml);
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

}  // namespace
}  // namespace kestrup::input::container
