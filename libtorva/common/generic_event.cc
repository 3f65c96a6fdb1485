#include "libtorva/common/generic_event.h"

#include <algorithm>

namespace torva::common {

MapStr GenericEventConverter::Convert(MapStr m) const {
  ConvertMapInPlace(&m);
  return m;
}

Value GenericEventConverter::ConvertValue(Value v) const {
  ConvertInPlace(&v);
  return v;
}

void GenericEventConverter::ConvertMapInPlace(MapStr* m) const {
  bool has_null = false;
  for (auto& entry : *m) {
    ConvertInPlace(&entry.second);
    has_null |= entry.second.is_null();
  }
  // Nulls are rare; the map is not walked a second time without one.
  if (keep_null_ || !has_null) return;
  m->EraseIf([](const std::string&, const Value& v) { return v.is_null(); });
}

void GenericEventConverter::ConvertInPlace(Value* v) const {
  switch (v->kind()) {
    case Value::Kind::kDouble:
      *v = Float{*v->AsDouble()};
      return;
    case Value::Kind::kTime:
      *v = v->AsTime()->UTC();
      return;
    case Value::Kind::kList:
      for (Value& item : *v->AsList()) ConvertInPlace(&item);
      return;
    case Value::Kind::kMap:
      ConvertMapInPlace(v->AsMap());
      return;
    default:
      return;
  }
}

}  // namespace torva::common
