// Conversion of the payload value type to the AMQP client's values, each alternative to exactly
// its own AMQP type (uint8_t to ubyte, List to list, Map to map with its entry order, ...).
#pragma once

#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include "lib/amqp/value.h"

namespace plo::amqp {

proton::value ToProtonValue(const Value& value);

// For application properties, which take AMQP scalars only: a list or a map gives null.
proton::scalar ToProtonScalar(const Value& value);

}  // namespace plo::amqp
