/*
 * Builds a histogram name for a traced HTTP request and records the request's duration under it.
 * NormalisePattern checks patterns and puts them in colon form; a PathPatternMatcher keeps them
 * sorted and matches paths segment by segment. End joins the title, the matched pattern with its
 * separators cleaned, and the status class, then appends the milliseconds to the spooler's
 * histogram of that name.
 */
#include "lib/chainmonitoring/client_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "lib/chainmonitoring/metric.h"
#include "lib/chainmonitoring/spooler.h"

namespace plo::chainmonitoring {
namespace {

constexpr char kSeparator = '_';

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The URL's unreserved characters (RFC 3986): what a pattern name may hold.
bool IsUnreserved(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsName(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsUnreserved); }

// The pattern with every braced segment in the colon form, or nothing when it is not a pattern.
std::optional<std::string> NormalisePattern(std::string_view pattern) {
  std::string out;
  std::string_view rest = pattern;
  // Each pass takes one "/" and one segment: "/api/{id}/" becomes "/api/:id", and the final "/"
  // dropped by the break is put back after the loop. An empty segment, as in "//", fails IsName.
  while (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) break;  // the optional final "/"
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view segment = rest.substr(0, end);
    rest.remove_prefix(end);
    out += '/';
    if (segment.starts_with('{')) {
      // ends_with is tested first, so substr is only reached for segments of at least two
      // characters.
      if (!segment.ends_with('}') || !IsName(segment.substr(1, segment.size() - 2))) {
        return std::nullopt;
      }
      out += ':';
      out += segment.substr(1, segment.size() - 2);
      continue;
    }
    if (segment.starts_with(':')) {
      out += ':';
      segment.remove_prefix(1);
    }
    if (!IsName(segment)) return std::nullopt;
    out += segment;
  }
  if (pattern.ends_with('/')) out += '/';
  return out;
}

// Whether path has as many "/"-separated segments as pattern and each is equal to the pattern's
// or taken by a parameter of it. Compared in place: every request's trace asks once.
bool MatchesSegments(std::string_view pattern, std::string_view path) {
  while (true) {
    const size_t patternEnd = pattern.find('/');
    const size_t pathEnd = path.find('/');
    const std::string_view segment = pattern.substr(0, patternEnd);
    // A pattern segment that starts with ":" accepts any path segment, even an empty one. Both
    // sides must end together: "/api/:id" matches "/api/7" but not "/api/7/x", and "/api/" does
    // not match "/api".
    if (!segment.starts_with(':') && segment != path.substr(0, pathEnd)) return false;
    if (patternEnd == std::string_view::npos || pathEnd == std::string_view::npos) {
      return patternEnd == pathEnd;
    }
    pattern.remove_prefix(patternEnd + 1);
    path.remove_prefix(pathEnd + 1);
  }
}

Result<std::string_view> GetTitleSuffix(int status) {
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return Fail(Error::New(fmt::format("not interested in response code {}", status)));
}

// The characters a pattern name may hold beyond those of a valid metric name part.
bool IsTitleSeparatorInPattern(char c) { return c == '-' || c == '.' || c == '~'; }

}  // namespace

Error PathPatternMatcher::AddPattern(std::string_view pattern) {
  if (pattern.empty()) return Error::New("cannot add empty path pattern");
  std::optional<std::string> normalised = NormalisePattern(pattern);
  if (!normalised) {
    return Error::New(fmt::format("cannot add invalid path pattern '{}'", pattern));
  }
  patterns.push_back(std::move(*normalised));
  // The list is re-sorted after every addition, with duplicates kept, so GetMatch can rely on byte
  // order.
  std::ranges::sort(patterns);
  return {};
}

Result<std::string> PathPatternMatcher::GetMatch(std::string_view path) const {
  // Where two patterns first differ at ":" against a literal, the ":" sorts after digits, "-" and
  // "." but before letters, "_" and "~". So given "/api/:id" and "/api/state", the path
  // "/api/state" matches the literal pattern.
  for (const std::string& pattern : std::views::reverse(patterns)) {
    if (MatchesSegments(pattern, path)) return pattern;
  }
  return Fail(Error::New(fmt::format("path \"{}\" cannot be matched to a pattern", path)));
}

std::string RemoveExtraSeparators(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == kSeparator && !out.empty() && out.back() == kSeparator) continue;
    out += c;
  }
  // After collapsing, at most one separator is left at each end: "__a___b_" becomes "_a_b_", then
  // "a_b".
  if (out.starts_with(kSeparator)) out.erase(0, 1);
  if (out.ends_with(kSeparator)) out.pop_back();
  return out;
}

Result<std::shared_ptr<HttpClientTrace>> WithPathClientTrace(Spooler& spooler,
                                                             std::string_view title,
                                                             std::string_view path) {
  PathPatternMatcher matcher = NewPathPatternMatcher();
  if (Error err = matcher.AddPattern(path)) return Fail(err);
  return WithPatternMatchingClientTrace(spooler, title, std::move(matcher));
}

Result<std::shared_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
    Spooler& spooler, std::string_view title, std::optional<PathPatternMatcher> matcher) {
  if (title.empty() || !IsValidName(title)) {
    return Fail(Error::New(
        fmt::format("invalid title name '{}', contains spaces or special characters", title)));
  }
  auto trace = std::make_shared<HttpClientTrace>();
  trace->spooler = &spooler;
  trace->title = std::string(title);
  trace->pm = std::move(matcher);
  return trace;
}

HttpClientTrace::Clock::duration HttpClientTrace::GetDuration() const {
  // For example, with no lookup, ConnectStart at 10 ms, GotConn at 30 ms and End at 50 ms measure
  // 40 ms from t1.
  const std::optional<Clock::time_point> start = t0 ? t0 : (t1 ? t1 : t3);
  if (!t7 || !start) return Clock::duration::zero();
  return *t7 - *start;
}

Error HttpClientTrace::End(int status, std::string_view requestPath, Clock::time_point at) {
  // t7 is set before GetDuration, which returns zero without it; t7 stays set even if End then
  // fails.
  t7 = at;
  const Clock::duration duration = GetDuration();
  std::string histogramTitle = title;
  if (pm) {
    Result<std::string> match = pm->GetMatch(requestPath);
    if (!match) return match.error();
    // "-", "." and "~" are valid in metric names but read as word separators in a path.
    std::ranges::replace_if(*match, IsTitleSeparatorInPattern, kSeparator);
    const std::string cleaned =
        RemoveExtraSeparators(ReplaceInvalidCharacters(*match, std::string(1, kSeparator)));
    // An empty cleaned pattern adds nothing, so the title never gets a doubled separator before
    // the status class.
    if (!cleaned.empty()) {
      histogramTitle += kSeparator;
      histogramTitle += cleaned;
    }
  }
  // A 1xx or 3xx status, or any status outside 200 to 599, fails here after the pattern has
  // matched, and nothing is recorded.
  Result<std::string_view> suffix = GetTitleSuffix(status);
  if (!suffix) return suffix.error();
  histogramTitle += kSeparator;
  histogramTitle += *suffix;

  // If the spooler gives no histogram, nothing is recorded, yet End still succeeds. duration_cast
  // truncates, so 1.9 ms counts as 1.
  if (std::shared_ptr<HistogramMetric> histogram = spooler->Histogram(histogramTitle)) {
    histogram->WithUnit(Unit::Milliseconds);
    histogram->Append(static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  }
  return {};
}

}  // namespace plo::chainmonitoring
