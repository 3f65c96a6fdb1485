#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {

std::string PairsString(const std::vector<FromTo>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += " ";
    out += pairs[i].String();
  }
  return out + "]";
}

common::Value ToFieldValue(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::kNull:
      return common::Value();
    case cfg::Value::Type::kBool:
      return common::Value(v.as_bool());
    case cfg::Value::Type::kInt:
      return common::Value(v.as_int());
    case cfg::Value::Type::kUint:
      return common::Value(v.as_uint());
    case cfg::Value::Type::kFloat:
      return common::Value(v.as_float());
    case cfg::Value::Type::kString:
      return common::Value(v.as_string());
    case cfg::Value::Type::kList: {
      common::List list;
      list.reserve(v.as_list().size());
      for (const cfg::Value& e : v.as_list()) list.push_back(ToFieldValue(e));
      return common::Value(std::move(list));
    }
    case cfg::Value::Type::kMap: {
      common::MapStr m;
      m.reserve(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) m.AppendOrdered(k) = ToFieldValue(e);
      return common::Value(std::move(m));
    }
  }
  return common::Value();
}

bool PutFails(const common::MapStr& fields, std::string_view key) {
  const common::MapStr* m = &fields;
  while (m->Find(key) == nullptr) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) return false;
    const common::Value* head = m->Find(key.substr(0, dot));
    if (head == nullptr) return false;
    if (!head->is_map()) return true;
    m = head->AsMap();
    key = key.substr(dot + 1);
  }
  return false;
}

bool IsMissing(const platform::Status& st) {
  if (common::IsKeyNotFound(st)) return true;
  if (st.code() != platform::Code::kNotFound) return false;
  const std::string& m = st.message();
  static constexpr std::string_view kSuffix = ": key not found";
  return m.size() >= kSuffix.size() &&
         m.compare(m.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace torva::processors::actions
