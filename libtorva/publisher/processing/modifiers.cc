/*
 * Builds the nested maps of fields that describe the running agent. Each source fills
 * BuiltinFields from a constant or from torva::Info, a common base answers that there are no
 * client fields, and the factory functions at the end return the sources as Modifier pointers.
 */
#include "libtorva/publisher/processing/modifiers.h"

namespace torva::publisher::processing {
namespace {

using common::MapStr;

// A modifier that contributes built-in fields only.
class BuiltinOnly : public Modifier {
 public:
  // A source that needs fields per client has to override this or derive from Modifier directly.
  MapStr ClientFields(const torva::Info&, const publisher::ProcessingConfig&) const override {
    return {};
  }
};

class UCX final : public BuiltinOnly {
 public:
  MapStr BuiltinFields(const torva::Info&) const override {
    return MapStr{{"ucx", MapStr{{"version", "1.5.0"}}}};
  }
};

class Host final : public BuiltinOnly {
 public:
  MapStr BuiltinFields(const torva::Info& info) const override {
    return MapStr{{"host", MapStr{{"name", info.name}}}};
  }
};

class AgentMeta final : public BuiltinOnly {
 public:
  MapStr BuiltinFields(const torva::Info& info) const override {
    // With an empty name and the hostname "h1", agent.name becomes "h1", while host.name from the
    // class above stays empty.
    return MapStr{{"agent", MapStr{
                                {"ephemeral_id", torva::UUIDString(info.ephemeral_id)},
                                {"id", torva::UUIDString(info.id)},
                                {"name", info.name.empty() ? info.hostname : info.name},
                                {"type", info.torva},
                                {"version", info.version},
                                {"hostname", info.hostname},
                            }}};
  }
};

}  // namespace

std::shared_ptr<Modifier> WithUCX() { return std::make_shared<UCX>(); }
std::shared_ptr<Modifier> WithHost() { return std::make_shared<Host>(); }
std::shared_ptr<Modifier> WithAgentMeta() { return std::make_shared<AgentMeta>(); }

std::vector<std::shared_ptr<Modifier>> DefaultModifiers() {
  return {WithUCX(), WithHost(), WithAgentMeta()};
}

}  // namespace torva::publisher::processing
