// One queued request for the VQ client: where it goes, how, what it carries, and whether it is
// retried until delivered. The state tasks put envelopes on the bounded envelope queue; the
// client's worker is its only reader.
#pragma once

#include <memory>
#include <string>

#include "lib/base/channel.h"
#include "lib/base/error.h"

namespace plo::vqclient {

class JSONWriter;

// A message body: a record that writes itself as one JSON value.
class Record {
 public:
  virtual ~Record() = default;
  virtual void WriteJSON(JSONWriter& w) const = 0;
};

struct Envelope {
  std::string Path;    // request path on VQ; must start with "/"
  std::string Method;  // "PUT" or "POST"
  std::shared_ptr<const Record> Message;
  bool Retry = false;  // retry until delivered; false for every state envelope

  // "path \"<path>\" does not start with /", then "method \"<method>\" is not PUT or POST".
  Error Validate() const;
  // The JSON of Message (null for none); fails for a number that is not finite.
  Result<std::string> Marshal() const;
};

// Room of the envelope queue between the state tasks and the client.
inline constexpr size_t kQueueCapacity = 30;

using EnvelopeQueue = Channel<Envelope>;

}  // namespace plo::vqclient
