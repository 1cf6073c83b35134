// Timing of outgoing HTTP requests for chain monitoring. The HTTP client calls a trace's hooks
// where it really resolves the host, starts connecting and obtains its connection (new or
// reused), and calls End once the status line and headers have arrived; End adds the time in
// whole milliseconds to the histogram named by the flow, the request's path pattern and the
// status class (ToKOVA_VQ_api_v1_state_2xx).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace plo::chainmonitoring {

class Spooler;

// Path patterns: segments "/" followed by a name, ":" and a name (a parameter), or a name in
// braces (rewritten to the colon form); an optional "/" may end a pattern. A name is one or more
// of the URL's unreserved characters: letters, digits, "-", ".", "_", "~".
class PathPatternMatcher {
 public:
  Error AddPattern(std::string_view pattern);
  // The last pattern in byte order that matches path segment by segment.
  Result<std::string> GetMatch(std::string_view path) const;

 private:
  std::vector<std::string> patterns;  // ascending byte order
};

inline PathPatternMatcher NewPathPatternMatcher() { return {}; }

// One traced request. The hooks run on the client's thread during the request, before End.
class HttpClientTrace {
 public:
  using Clock = std::chrono::steady_clock;

  // Name lookup started (t0) and finished (t1).
  void DNSStart(Clock::time_point at = Clock::now()) { t0 = at; }
  void DNSDone(Clock::time_point at = Clock::now()) { t1 = at; }
  // Dialling started: sets t1 only when no lookup finished before.
  void ConnectStart(Clock::time_point at = Clock::now()) {
    if (!t1) t1 = at;
  }
  // The request obtained its connection, new or reused (t3).
  void GotConn(Clock::time_point at = Clock::now()) { t3 = at; }

  // Records the duration up to now in the spooler's histogram for the request path's pattern and
  // the status class; records nothing and fails for a status outside 2xx, 4xx and 5xx or a path
  // that matches no pattern.
  Error End(int status, std::string_view requestPath, Clock::time_point at = Clock::now());

  // t7 minus the earliest start: t0, else t1, else t3.
  Clock::duration GetDuration() const;

 private:
  friend Result<std::shared_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
      Spooler& spooler, std::string_view title, std::optional<PathPatternMatcher> matcher);

  Spooler* spooler = nullptr;  // set by the constructing function; outlives the trace
  std::string title;
  std::optional<PathPatternMatcher> pm;
  std::optional<Clock::time_point> t0, t1, t3, t7;
};

// A trace for title (a valid chain-monitoring name, not empty) whose requests are matched
// against the single pattern path; it records into the spooler's store, and spooler must
// outlive it.
Result<std::shared_ptr<HttpClientTrace>> WithPathClientTrace(Spooler& spooler,
                                                             std::string_view title,
                                                             std::string_view path);
// A trace for title matching request paths against matcher; without a matcher the histogram
// title is the title and the status class.
Result<std::shared_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
    Spooler& spooler, std::string_view title, std::optional<PathPatternMatcher> matcher);

// Runs of "_" made single, then one leading and one trailing "_" dropped.
std::string RemoveExtraSeparators(std::string_view title);

}  // namespace plo::chainmonitoring
