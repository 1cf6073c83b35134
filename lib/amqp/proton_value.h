// Conversion of the payload value type to the AMQP client's values, each alternative to exactly
// its own AMQP type (uint8_t to ubyte, List to list, Map to map with its entry order, ...).
#pragma once

#include <cstddef>
#include <proton/codec/encoder.hpp>
#include <proton/scalar.hpp>

#include "lib/amqp/value.h"

namespace plo::amqp {

// The most values one converted value can hold, itself included: the AMQP client numbers the
// values of a body with 16 bits and cannot encode more.
inline constexpr size_t kMaxProtonValues = 65535;

// The number of values of the tree: the value itself, every element of a list, every key and
// value of a map, at any depth.
size_t CountValues(const Value& value);

// Appends the value to out, in place: no intermediate AMQP values are built.
// Precondition: CountValues(value) <= kMaxProtonValues.
void EncodeValue(proton::codec::encoder& out, const Value& value);

// For application properties, which take AMQP scalars only: a list or a map gives null.
proton::scalar ToProtonScalar(const Value& value);

}  // namespace plo::amqp
