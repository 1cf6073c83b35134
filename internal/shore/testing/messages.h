// Test support for the shore senders: enumeration files and what a sent message carries (read
// back through Proton).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/enumeration/enumeration.h"

namespace plo::shore::testing {

// An enumeration file with the identifier and (name, type) fields.
inline enumeration::EnumerationV1 EnumerationFile(
    std::string identifier, std::vector<std::pair<std::string, std::string>> fields) {
  enumeration::EnumerationV1 file;
  file.Version = "1.0.0";
  file.Header.Identifier = std::move(identifier);
  for (auto& [name, type] : fields) file.Fields.push_back({.Name = name, .Type = type});
  return file;
}

// The body's list of values.
inline std::vector<proton::value> BodyList(const proton::message& m) {
  return proton::get<std::vector<proton::value>>(m.body());
}

// The one map of the body's one-element list.
inline std::map<std::string, proton::value> BodyMap(const proton::message& m) {
  auto list = BodyList(m);
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return {};
  return proton::get<std::map<std::string, proton::value>>(list.at(0));
}

inline int64_t Sequence(const proton::message& m) {
  return proton::get<int64_t>(m.properties().get("sequence"));
}

}  // namespace plo::shore::testing
