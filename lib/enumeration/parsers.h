// Text parsers of the typed payloads: decimal integers of a given width, floats, booleans, and the
// read-only table from AMQP type name to the parser that turns a text into a value of that type.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/amqp/value.h"
#include "lib/base/error.h"

namespace plo::enumeration {

// Causes of a failed number parse; the returned errors wrap one of them.
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// Decimal digits only (no sign, no blanks, leading zeros allowed), fitting in bits (8..64).
Result<uint64_t> ParseUnsignedDecimal(std::string_view text, int bits);
// An optional + or - then decimal digits, fitting in bits (8..64) as two's complement.
Result<int64_t> ParseSignedDecimal(std::string_view text, int bits);
// Decimal notation with optional sign, fraction and exponent, or NaN, [+-]Inf, [+-]Infinity in
// any letter case. bits is 32 or 64; the result is the nearest value of that format (exactly a
// float for 32). A finite number beyond the format's range is an error; underflow is not.
Result<double> ParseFloat(std::string_view text, int bits);

// The boolean of one of the twelve accepted forms (1 t T TRUE true True, 0 f F FALSE false False).
std::optional<bool> BooleanForm(std::string_view text);
// BooleanForm as a value, or "failed to parse string '%s' as bool: %w".
Result<amqp::Value> ParseBoolean(std::string_view text);

// Turns the text of a field of the given AMQP type into a value.
using TextParser = Result<amqp::Value> (*)(std::string_view text, std::string_view type);

// The parser of an AMQP type name, or nullptr for a name without one.
TextParser FindParser(std::string_view type);

}  // namespace plo::enumeration
