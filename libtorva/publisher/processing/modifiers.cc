#include "libtorva/publisher/processing/modifiers.h"

namespace torva::processing {
namespace {

using common::MapStr;

// A modifier that contributes built-in fields only.
class BuiltinOnly : public Modifier {
 public:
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
    return MapStr{{"host", MapStr{{"name", info.Name}}}};
  }
};

class AgentMeta final : public BuiltinOnly {
 public:
  MapStr BuiltinFields(const torva::Info& info) const override {
    return MapStr{{"agent", MapStr{
                                {"ephemeral_id", torva::UUIDString(info.EphemeralID)},
                                {"id", torva::UUIDString(info.ID)},
                                {"name", info.Name.empty() ? info.Hostname : info.Name},
                                {"type", info.Torva},
                                {"version", info.Version},
                                {"hostname", info.Hostname},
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

}  // namespace torva::processing
