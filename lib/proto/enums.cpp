/*
 * Converts between enumeration numbers and names through protobuf descriptors: EnumName looks up a
 * single number, and EnumValues copies every name and number of a type into a map.
 */
#include "lib/proto/enums.h"

namespace plo::proto {

std::string EnumName(const google::protobuf::EnumDescriptor& type, int number) {
  const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
  // A number the type does not define still gets a text form, so names stay usable in storage and
  // comparison.
  if (value == nullptr) return std::to_string(number);
  return value->name();
}

EnumDictionary EnumValues(const google::protobuf::EnumDescriptor& type) {
  EnumDictionary dictionary;
  for (int i = 0; i < type.value_count(); ++i) {
    dictionary.emplace(type.value(i)->name(), type.value(i)->number());
  }
  return dictionary;
}

}  // namespace plo::proto
