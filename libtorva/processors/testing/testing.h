// Helpers for processor tests: build one action from YAML through a registry, as a configuration
// file would, and write event fields as JSON.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/common/json_decoder.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/processors/processors.h"
#include "libtorva/processors/registry.h"

namespace torva::processors::testing {

// Builds the single action of `yaml` (for example "fingerprint: {fields: [a]}") as the first
// element of a `processors` list, so error texts carry the path processors.0.<name>.
inline platform::Result<std::shared_ptr<Processor>> BuildOne(const Registry& registry,
                                                             const std::string& yaml) {
  auto config = cfg::NewConfigFrom("processors:\n  - " + yaml);
  if (!config.ok()) return config.status();
  auto list_config = config->Child("processors");
  if (!list_config.ok()) return list_config.status();
  SKARVEL_ASSIGN_OR_RETURN(auto list, NewFromConfig(*list_config, registry));
  if (list->List().size() != 1) return platform::Status::Error("not one processor: " + yaml);
  return list->List()[0];
}

// The fields of a JSON object text.
inline common::MapStr Fields(const std::string& json) {
  common::MapStr m;
  common::JsonDecoder decoder;
  platform::Status st = decoder.DecodeObject(json, &m);
  EXPECT_TRUE(st.ok()) << json << ": " << st.message();
  return m;
}

inline torva::Event EventOf(const std::string& json) {
  torva::Event e;
  e.fields = Fields(json);
  return e;
}

}  // namespace torva::processors::testing
