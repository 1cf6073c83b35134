/*
 * Checks an envelope's path and method, and writes its message as JSON, or "null" without one.
 */
#include "lib/vqclient/envelope.h"

#include <fmt/format.h>

#include "lib/vqclient/json.h"

namespace plo::vqclient {

Error Envelope::Validate() const {
  if (!Path.starts_with('/')) {
    return Error::New(fmt::format("path \"{}\" does not start with /", Path));
  }
  // The comparison is case-sensitive, so "put" fails.
  if (Method != "PUT" && Method != "POST") {
    return Error::New(fmt::format("method \"{}\" is not PUT or POST", Method));
  }
  return {};
}

Result<std::string> Envelope::Marshal() const {
  if (Message == nullptr) return std::string("null");
  JSONWriter w;
  Message->WriteJSON(w);
  // A writer error fails the whole result, with no partial text.
  if (w.Err()) return Fail(w.Err());
  return w.Take();
}

}  // namespace plo::vqclient
