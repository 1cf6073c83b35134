#include "lib/amqp/proton_value.h"

#include <proton/binary.hpp>
#include <proton/null.hpp>
#include <proton/uuid.hpp>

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

void EncodeValue(proton::codec::encoder& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out << proton::null();
        } else if constexpr (std::is_same_v<T, Binary>) {
          out << ToProtonBinary(v);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          out << ToProtonUuid(v);
        } else if constexpr (std::is_same_v<T, List>) {
          out << proton::codec::start::list();
          for (const Value& item : v) EncodeValue(out, item);
          out << proton::codec::finish();
        } else if constexpr (std::is_same_v<T, Map>) {
          out << proton::codec::start::map();
          for (const auto& [key, item] : v.Entries()) {
            EncodeValue(out, key);
            EncodeValue(out, item);
          }
          out << proton::codec::finish();
        } else {
          out << v;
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
