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

bool GenericEventConverter::IsGeneric(const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::kDouble:
    case Value::Kind::kTime:
      return false;
    case Value::Kind::kList:
      return std::all_of(v.AsList()->begin(), v.AsList()->end(),
                         [this](const Value& item) { return IsGeneric(item); });
    case Value::Kind::kMap:
      return std::all_of(v.AsMap()->begin(), v.AsMap()->end(), [this](const auto& entry) {
        return (keep_null_ || !entry.second.is_null()) && IsGeneric(entry.second);
      });
    default:
      return true;
  }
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
      // A shared map is read first: the usual one (fields every event carries) is generic
      // already, and changing it would cost each event a copy of its own.
      if (v->is_shared() && IsGeneric(*v)) return;
      // A map still in JSON text is only marked: it is built (or encoded) in the generic form.
      if (RawJson* raw = v->AsRaw(); raw != nullptr && raw->MarkGeneric(keep_null_)) return;
      ConvertMapInPlace(v->AsMap());
      return;
    default:
      return;
  }
}

}  // namespace torva::common
