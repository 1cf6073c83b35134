// Text forms of the TCMS enumerations and the full names of the generated messages. Other parts
// of the service store and compare enumeration values by name, so a number that an enumeration
// does not define still has a text form: its decimal digits.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plo::proto {

// The name of number in type, or its decimal digits when type defines no value with that number.
std::string EnumName(const google::protobuf::EnumDescriptor& type, int number);

template <typename E>
std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Name to number for every value of an enumeration.
using EnumDictionary = std::map<std::string, int, std::less<>>;

EnumDictionary EnumValues(const google::protobuf::EnumDescriptor& type);

// The dictionary of a generated enumeration, built once.
template <typename E>
const EnumDictionary& EnumValues() {
  static const EnumDictionary kDictionary = EnumValues(*google::protobuf::GetEnumDescriptor<E>());
  return kDictionary;
}

// The value named name (case-sensitive), if the enumeration has one.
template <typename E>
std::optional<E> EnumFromName(std::string_view name) {
  const EnumDictionary& dictionary = EnumValues<E>();
  auto it = dictionary.find(name);
  if (it == dictionary.end()) return std::nullopt;
  return static_cast<E>(it->second);
}

// "package.Message", for example tcms_kova_interface.v1.Measurements.
template <typename M>
const std::string& FullName() {
  return M::descriptor()->full_name();
}

}  // namespace plo::proto
