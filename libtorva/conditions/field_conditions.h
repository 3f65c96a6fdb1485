// The field tests of conditions: equals, contains, regexp, range and has_fields. Each takes the
// configured value of its key (read from the tree with references resolved).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/cfg/value.h"
#include "libtorva/conditions/condition.h"
#include "platform/status.h"

namespace torva::conditions {

// The leaves of a configured field map: a nested map contributes "outer.inner" keys, a list
// "key.<index>" keys, recursively. With `keep_lists` lists stay whole values. A value that is not a
// map fails with "wrong type, expect map". Keys come out sorted by their first component.
platform::Result<std::vector<std::pair<std::string, cfg::Value>>> FlattenFields(
    const cfg::Value& fields, bool keep_lists = false);

platform::Result<std::unique_ptr<Condition>> NewEqualsCondition(const cfg::Value& fields);
platform::Result<std::unique_ptr<Condition>> NewContainsCondition(const cfg::Value& fields);
platform::Result<std::unique_ptr<Condition>> NewRegexpCondition(const cfg::Value& fields);
platform::Result<std::unique_ptr<Condition>> NewRangeCondition(const cfg::Value& fields);
std::unique_ptr<Condition> NewHasFieldsCondition(std::vector<std::string> fields);

// The network test: each field holds a network name, a CIDR block, or a list of them.
platform::Result<std::unique_ptr<Condition>> NewNetworkCondition(const cfg::Value& fields);

}  // namespace torva::conditions
