#include "kestrup/input/redis/input.h"

#include <fmt/format.h>

#include "kestrup/harvester/registry.h"
#include "kestrup/input/redis/config.h"
#include "kestrup/input/redis/harvester.h"
#include "libtorva/common/redis/pool.h"
#include "libtorva/logp/logger.h"

namespace kestrup::input::redis {

using platform::Status;
namespace resp = torva::common::redis;

namespace {

class Input : public input::Input {
 public:
  Input(Config config, std::shared_ptr<channel::Outleter> outlet)
      : config_(std::move(config)),
        outlet_(std::move(outlet)),
        forwarder_(std::make_shared<channel::SubOutletForwarder>(outlet_)) {}
  ~Input() override { Stop(); }

  // Starts one harvester per host; a new scan starts new ones even while earlier ones still run.
  void Run() override {
    torva::logp::Debug("redis", "Run redis input with hosts: [{}]", fmt::join(config_.hosts, " "));
    if (config_.hosts.empty()) {
      torva::logp::Err("No redis hosts configured");
      return;
    }
    for (const std::string& host : config_.hosts) {
      auto h =
          std::make_shared<Harvester>(torva::NewRandomUUID(), NewPool(host), forwarder_->NewSub());
      if (Status st = registry_.Start(std::move(h)); !st.ok()) {
        torva::logp::Err("Harvester start failed: {}", st.message());
      }
    }
  }

  void Stop() override {
    registry_.Stop();
    (void)outlet_->Close();
  }

  // Waits for the harvesters of the last scan: in run-once mode the entries they took from the
  // servers (and reset there) must reach the pipeline before the agent counts what is left.
  void Wait() override { registry_.WaitForCompletion(); }

 private:
  // A pool of one host's connections: idle ones closed after idle_timeout, which is also every
  // connection's connect, read and write time-out; AUTH right after dialing with a password.
  std::shared_ptr<resp::Pool> NewPool(const std::string& host) const {
    resp::DialOptions dial;
    dial.network = config_.network;
    dial.connect_timeout = dial.read_timeout = dial.write_timeout = config_.idle_timeout;
    dial.password = config_.password;
    return resp::Pool::New({static_cast<size_t>(config_.maxconn), config_.idle_timeout,
                            [host, dial] { return resp::Conn::Dial(host, dial); }});
  }

  const Config config_;
  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<channel::SubOutletForwarder> forwarder_;
  kestrup::harvester::Registry registry_;
};

}  // namespace

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  torva::logp::Logger("cfgwarn").Warnf("EXPERIMENTAL: Redis slowlog input is enabled.");
  Config config;
  SKARVEL_RETURN_IF_ERROR(settings.Unpack(&config));
  torva::publisher::ClientConfig client;
  client.processing.dynamic_fields = context.dynamic_fields;
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           connector->ConnectWith(settings, std::move(client)));
  return std::unique_ptr<input::Input>(std::make_unique<Input>(std::move(config), outlet));
}

Status Register(input::TypeRegistry& types) { return types.Register("redis", NewInput); }

}  // namespace kestrup::input::redis
