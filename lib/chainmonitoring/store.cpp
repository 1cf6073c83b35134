/*
 * Keeps chain-monitoring metrics in a map from check name to a list of entries, each holding a
 * metric's kind, identifier, display title and shared pointer. Gauge, Rate and Histogram first
 * validate the names. They then call FindOrAdd, which under metricsLock_ either returns the entry
 * matching kind and identifier or builds a new one through the given factory and re-sorts that
 * check's list by title. ForEachMetric and ForEachStat each take their own lock and pass every
 * entry to a visitor through the shared static ForEach, which joins the visitor's errors into one.
 */
#include "lib/chainmonitoring/store.h"

#include <algorithm>
#include <utility>

#include "lib/logging/log.h"

namespace plo::chainmonitoring {

namespace {

// Gauge and rate share this message; histogram builds its own text because it has no subtitle.
Error InvalidTitleError(std::string_view title, std::string_view subtitle) {
  return Error::New(
      fmt::format("invalid title, contains spaces or special characters: title '{}', subtitle '{}'",
                  title, subtitle));
}

}  // namespace

template <typename M, typename Make>
std::shared_ptr<M> Store::FindOrAdd(std::string_view check, MetricType type,
                                    std::vector<std::string> identifier, const Make& make,
                                    bool& added) {
  // The lock covers both the lookup and the insertion, so two threads asking for the same metric
  // cannot both create one; make() also runs under it.
  MutexLock lock(metricsLock_);
  auto it = metrics_.find(check);
  // Looking up a string_view key relies on the transparent std::less<> comparator. A new check
  // starts with an empty list, so the scan below finds nothing and creation follows.
  if (it == metrics_.end()) it = metrics_.emplace(std::string(check), std::vector<Entry>{}).first;
  std::vector<Entry>& list = it->second;
  for (const Entry& e : list) {
    // Both kind and identifier must match, so a gauge and a rate with the same names are separate
    // entries. The lookup is a linear scan of the check's list.
    if (e.Type == type && e.Identifier == identifier) {
      added = false;
      // Each shown caller pairs its M with its own MetricType, so an entry that matches the type
      // was created as that M.
      return std::static_pointer_cast<M>(e.Metric);
    }
  }
  std::shared_ptr<M> metric = make();
  list.push_back(Entry{type, std::move(identifier), metric->GetTitle(), metric});
  // stable_sort keeps insertion order among equal titles, and comparison is by byte value. For
  // example, "B" sorts before "a", and a rate "a" added before a gauge "a" stays ahead of it.
  std::ranges::stable_sort(list, std::less<>{}, &Entry::Title);
  added = true;
  return metric;
}

std::shared_ptr<GaugeMetric> Store::Gauge(std::string_view check, std::string_view title,
                                          std::string_view subtitle) {
  // Names are checked before the store is touched, so an invalid name never creates a check. Every
  // rejected call logs again.
  if (!IsValidName(title) || !IsValidName(subtitle)) {
    log::WithError(InvalidTitleError(title, subtitle))
        .Error("Cannot add Chain monitoring gauge metric");
    return nullptr;
  }
  bool added = false;
  auto metric = FindOrAdd<GaugeMetric>(
      check, MetricType::Gauge, MakeIdentifier(title, subtitle),
      [&] { return std::make_shared<GaugeMetric>(std::string(title), std::string(subtitle)); },
      added);
  // added is true only for the call that created the metric, so this debug line appears once per
  // metric.
  if (added) log::Debug("Added Chain Monitoring gauge metric {}", metric->GetTitle());
  return metric;
}

std::shared_ptr<RateMetric> Store::Rate(std::string_view check, std::string_view title,
                                        std::string_view subtitle) {
  if (!IsValidName(title) || !IsValidName(subtitle)) {
    log::WithError(InvalidTitleError(title, subtitle))
        .Error("Cannot add Chain Monitoring rate metric");
    return nullptr;
  }
  bool added = false;
  auto metric = FindOrAdd<RateMetric>(
      check, MetricType::Rate, MakeIdentifier(title, subtitle),
      [&] { return std::make_shared<RateMetric>(std::string(title), std::string(subtitle)); },
      added);
  if (added) log::Debug("Added Chain Monitoring rate metric {}", metric->GetTitle());
  return metric;
}

std::shared_ptr<HistogramMetric> Store::Histogram(std::string_view check, std::string_view title,
                                                  std::chrono::nanoseconds interval) {
  if (!IsValidName(title)) {
    log::WithError(Error::New(fmt::format(
                       "invalid title, contains spaces or special characters: '{}'", title)))
        .Error("Cannot add Chain Monitoring histogram metric");
    return nullptr;
  }
  bool added = false;
  auto metric = FindOrAdd<HistogramMetric>(
      check, MetricType::Histogram, MakeIdentifier(title, {}),
      [&] { return std::make_shared<HistogramMetric>(std::string(title), interval); }, added);
  if (added) log::Debug("Added Chain Monitoring histogram metric {}", metric->GetTitle());
  return metric;
}

Error Store::ForEach(const Registry& registry, const Visit& visit) {
  std::vector<Error> errors;
  for (const auto& [check, list] : registry) {
    // visit runs for every entry even after an earlier one fails, and each result, OK or not, goes
    // to Join.
    for (const Entry& e : list) errors.push_back(visit(check, *e.Metric));
  }
  return Error::Join(std::move(errors));
}

Error Store::ForEachMetric(const Visit& visit) const {
  // The lock stops entries from being added during the walk; the metrics' own values are read by
  // visit without it.
  MutexLock lock(metricsLock_);
  return ForEach(metrics_, visit);
}

Error Store::ForEachStat(const Visit& visit) const {
  // A separate lock, so walks over stats_ and metrics_ do not block each other.
  MutexLock lock(statsLock_);
  return ForEach(stats_, visit);
}

}  // namespace plo::chainmonitoring
