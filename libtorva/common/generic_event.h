// The generic-event conversion: normalises an event's field map into the form the outputs expect.
//
// Times become UTC, 32- and 64-bit floats become Float (JSON "%.6f"), nested maps and lists are
// converted element by element, and map entries holding null are dropped unless the converter
// keeps them (list elements that are null stay). Unsigned integers are kept exactly as they are.
// Every value of the value set has a generic form, so the conversion cannot fail.
#pragma once

#include "libtorva/common/mapstr.h"

namespace torva::common {

class GenericEventConverter {
 public:
  explicit GenericEventConverter(bool keep_null) : keep_null_(keep_null) {}

  // Returns the converted map. Takes the map by value: callers that hand their map over (move)
  // pay no copy; callers that keep it pass a copy and their map stays unchanged.
  MapStr Convert(MapStr m) const;
  Value ConvertValue(Value v) const;

 private:
  void ConvertMapInPlace(MapStr* m) const;
  void ConvertInPlace(Value* v) const;
  // True when the conversion would leave `v` as it is.
  bool IsGeneric(const Value& v) const;

  bool keep_null_;
};

inline GenericEventConverter NewGenericEventConverter(bool keep_null) {
  return GenericEventConverter(keep_null);
}

}  // namespace torva::common
