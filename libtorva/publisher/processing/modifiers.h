// Modifiers: sources of the fields the processing chain adds to every event of the agent (built-in
// fields) or of one client (client fields).
#pragma once

#include <memory>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "libtorva/publisher/client.h"
#include "libtorva/torva/info.h"

namespace torva::publisher::processing {

class Modifier {
 public:
  virtual ~Modifier() = default;
  // Fields added to every event; empty for none.
  virtual common::MapStr BuiltinFields(const torva::Info& info) const = 0;
  // Fields added to the events of the client with `config`; empty for none.
  virtual common::MapStr ClientFields(const torva::Info& info,
                                      const publisher::ProcessingConfig& config) const = 0;
};

// ucx.version = "1.5.0".
std::shared_ptr<Modifier> WithUCX();
// host.name = Info.name, also when that is empty.
std::shared_ptr<Modifier> WithHost();
// agent.ephemeral_id, agent.id (canonical UUID texts), agent.name (Info.name, or Info.hostname
// when the name is empty), agent.type (Info.torva), agent.version, agent.hostname.
std::shared_ptr<Modifier> WithAgentMeta();

// WithUCX, WithHost, WithAgentMeta, in this order.
std::vector<std::shared_ptr<Modifier>> DefaultModifiers();

}  // namespace torva::publisher::processing
