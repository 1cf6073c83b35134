#include "lib/amqp/proton_value.h"

#include <proton/binary.hpp>
#include <proton/codec/vector.hpp>
#include <proton/uuid.hpp>
#include <utility>
#include <vector>

namespace plo::amqp {

namespace {

proton::binary ToProtonBinary(const Binary& binary) {
  return proton::binary(binary.Bytes.begin(), binary.Bytes.end());
}

proton::uuid ToProtonUuid(const Uuid& uuid) {
  proton::uuid out;
  std::copy(uuid.Bytes.begin(), uuid.Bytes.end(), out.begin());
  return out;
}

}  // namespace

size_t CountValues(const Value& value) {
  size_t count = 1;
  if (value.Is<List>()) {
    for (const Value& item : value.As<List>()) count += CountValues(item);
  } else if (value.Is<Map>()) {
    for (const auto& [key, item] : value.As<Map>().Entries()) {
      count += CountValues(key) + CountValues(item);
    }
  }
  return count;
}

proton::value ToProtonValue(const Value& value) {
  return std::visit(
      [](const auto& v) -> proton::value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return proton::value();
        } else if constexpr (std::is_same_v<T, Binary>) {
          return ToProtonBinary(v);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return ToProtonUuid(v);
        } else if constexpr (std::is_same_v<T, List>) {
          std::vector<proton::value> items;
          items.reserve(v.size());
          for (const Value& item : v) items.push_back(ToProtonValue(item));
          return items;
        } else if constexpr (std::is_same_v<T, Map>) {
          std::vector<std::pair<proton::value, proton::value>> entries;
          entries.reserve(v.Size());
          for (const auto& [key, item] : v.Entries()) {
            entries.emplace_back(ToProtonValue(key), ToProtonValue(item));
          }
          return entries;
        } else {
          return v;
        }
      },
      value.Get());
}

proton::scalar ToProtonScalar(const Value& value) {
  return std::visit(
      [](const auto& v) -> proton::scalar {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, List> ||
                      std::is_same_v<T, Map>) {
          return proton::scalar();
        } else if constexpr (std::is_same_v<T, Binary>) {
          return ToProtonBinary(v);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return ToProtonUuid(v);
        } else {
          return v;
        }
      },
      value.Get());
}

}  // namespace plo::amqp
