// Escaping of texts for the places the service writes them: JSON string literals and
// double-quoted literals in log lines.
#pragma once

#include <string>
#include <string_view>

namespace plo {

// The inside of a JSON string: quotes, backslashes and control characters escaped; bytes that are
// not well-formed UTF-8 become U+FFFD, so the result is always valid JSON. With htmlSafe, <, >, &
// and the line and paragraph separators U+2028 and U+2029 are written as \u escapes too, so the
// text can be embedded in HTML and scripts.
void AppendJSONEscaped(std::string_view s, std::string& out, bool htmlSafe = false);
// The same between double quotes.
void AppendJSONString(std::string_view s, std::string& out, bool htmlSafe = false);

// A double-quoted literal: \" \\ \n \r \t, \xNN for other control characters; bytes from 0x80 up
// are kept as they are.
void AppendQuoted(std::string_view s, std::string& out);

}  // namespace plo
