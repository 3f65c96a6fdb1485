/*
 * Turns an input's configuration into an open outlet on the pipeline. The factory hands its stop
 * token, counter and agent info to a connector; each connect call merges the input's settings into
 * the client settings, opens a pipeline client with them, wraps it in an outlet and ties that
 * outlet to the stop token. An error in the settings or from the pipeline is returned before any
 * outlet exists.
 */
#include "kestrup/channel/outlet_factory.h"

#include "kestrup/channel/index_processor.h"
#include "kestrup/channel/outlet.h"
#include "libtorva/common/config_value.h"
#include "libtorva/processors/processors.h"

namespace kestrup::channel {

using torva::common::MapStr;
namespace publisher = torva::publisher;

torva::common::Value ToEventValue(const torva::cfg::Value& v) {
  return torva::common::FromConfigValue(v);
}

platform::Result<publisher::ClientConfig> CompleteClientConfig(const torva::cfg::Config& input,
                                                               publisher::ClientConfig client,
                                                               const torva::Info& info) {
  InputOutletConfig cfg;
  SKARVEL_RETURN_IF_ERROR(input.Unpack(&cfg));
  // The index name first, then the caller's processor, then the input's own processors (which run
  // before the global ones, see the processing chain).
  std::vector<std::shared_ptr<publisher::Processor>> chain;
  if (!cfg.index.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<IndexProcessor> index,
                             IndexProcessor::New(cfg.index, info));
    chain.push_back(std::move(index));
  }
  if (client.processing.processor) chain.push_back(client.processing.processor);
  if (!cfg.processors.IsNil()) {
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<torva::processors::Processors> list,
                             torva::processors::NewFromConfig(cfg.processors));
    chain.push_back(std::shared_ptr<publisher::ProcessorList>(std::move(list)));
  }
  // A chain that is just one processor list is used directly instead of being nested in a second
  // list. Anything else is wrapped: with only `index` set, the single entry is an IndexProcessor,
  // so it goes into a new list. An empty chain means the caller set no processor either, and the
  // field stays null.
  if (chain.size() == 1 && std::dynamic_pointer_cast<publisher::ProcessorList>(chain[0])) {
    client.processing.processor = std::dynamic_pointer_cast<publisher::ProcessorList>(chain[0]);
  } else if (!chain.empty()) {
    std::shared_ptr<torva::processors::Processors> list = torva::processors::NewList();
    for (auto& p : chain) list->Add(std::move(p));
    client.processing.processor = std::move(list);
  }

  // The additions below go into clones, so maps that the caller's settings may still share are not
  // written to.
  MapStr meta = client.processing.meta.Clone();
  MapStr fields = client.processing.fields.Clone();
  std::string service_type = cfg.service_type.empty() ? cfg.module_name : cfg.service_type;
  if (!cfg.pipeline.empty()) (void)meta.Put("pipeline", cfg.pipeline);
  if (!cfg.fileset_name.empty()) (void)fields.Put("fileset.name", cfg.fileset_name);
  if (!service_type.empty()) (void)fields.Put("service.type", service_type);
  if (!cfg.type.empty()) (void)fields.Put("input.type", cfg.type);
  if (!cfg.module_name.empty()) {
    // Module "nginx" with fileset "access" gives the dataset "nginx.access". Without a module no
    // event fields are added, even when a fileset is named.
    MapStr event{{"module", cfg.module_name}};
    if (!cfg.fileset_name.empty()) {
      event.Set("dataset", cfg.module_name + "." + cfg.fileset_name);
    }
    fields.Set("event", std::move(event));
  }
  if (client.publish_mode == publisher::PublishMode::ModeDefault) {
    client.publish_mode = publisher::PublishMode::ModeGuaranteed;
  }
  torva::common::Value custom = ToEventValue(cfg.fields);
  // Without custom fields in the input, the caller's own stay in place. The tags and flags below
  // differ: they replace the caller's values even when the input leaves them out.
  if (const MapStr* m = custom.AsMap()) client.processing.event_metadata.fields = *m;
  client.processing.event_metadata.fields_under_root = cfg.fields_under_root;
  client.processing.event_metadata.tags = cfg.tags;
  client.processing.meta = std::move(meta);
  client.processing.fields = std::move(fields);
  client.processing.keep_null = cfg.keep_null;
  client.processing.disable_host = cfg.disable_host;
  return client;
}

namespace {

class PipelineConnector : public Connector {
 public:
  PipelineConnector(std::optional<std::stop_token> done, std::shared_ptr<EventCounter> counter,
                    std::shared_ptr<publisher::PipelineConnector> pipeline, torva::Info info)
      : done_(std::move(done)),
        counter_(std::move(counter)),
        pipeline_(std::move(pipeline)),
        info_(std::move(info)) {}

  platform::Result<std::shared_ptr<Outleter>> Connect(const torva::cfg::Config& input) override {
    // The default client settings leave the publish mode open, so inputs connected this way get
    // guaranteed publishing.
    return ConnectWith(input, publisher::ClientConfig{});
  }

  platform::Result<std::shared_ptr<Outleter>> ConnectWith(const torva::cfg::Config& input,
                                                          publisher::ClientConfig client) override {
    SKARVEL_ASSIGN_OR_RETURN(publisher::ClientConfig complete,
                             CompleteClientConfig(input, std::move(client), info_));
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<publisher::Client> c,
                             pipeline_->ConnectWith(std::move(complete)));
    // The outlet takes sole ownership of the client, while the counter is shared by the outlets of
    // this connector.
    auto out = std::make_shared<Outlet>(counter_, std::move(c));
    // Without a token that can be stopped, the outlet is returned as it is. If the token has
    // already been stopped, the close callback runs during this call and the outlet comes back
    // closed.
    return CloseOnSignal(std::move(out), done_);
  }

 private:
  std::optional<std::stop_token> done_;
  std::shared_ptr<EventCounter> counter_;
  std::shared_ptr<publisher::PipelineConnector> pipeline_;
  torva::Info info_;
};

}  // namespace

OutletFactory::OutletFactory(std::optional<std::stop_token> done,
                             std::shared_ptr<EventCounter> counter, torva::Info info)
    : done_(std::move(done)), counter_(std::move(counter)), info_(std::move(info)) {}

std::shared_ptr<Connector> OutletFactory::Create(
    std::shared_ptr<publisher::PipelineConnector> pipeline) {
  // The connector keeps its own copies of the token, counter pointer and info, so it may outlive
  // the factory.
  return std::make_shared<PipelineConnector>(done_, counter_, std::move(pipeline), info_);
}

}  // namespace kestrup::channel
