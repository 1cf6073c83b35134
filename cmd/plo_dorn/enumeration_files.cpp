/*
 * Divides loaded enumeration files into measurement, configuration and counter lists, keeping one
 * file per identifier in each list. It also finds a file's configured frequency together with the
 * configuration key it came from.
 */
#include "cmd/plo_dorn/enumeration_files.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lib/configloader/value.h"
#include "lib/logging/log.h"

namespace plo::entry {

namespace {

constexpr std::string_view kConfigurationsMarker = "configurations";
constexpr std::string_view kFilesKey = "enumerations.files";
constexpr std::string_view kFrequencyKey = "frequency";

// A linear search by identifier: a duplicate overwrites the earlier entry in its position, so the
// list order follows first appearance while the content of the later file wins.
void AddFile(std::vector<enumeration::EnumerationV1>& to, enumeration::EnumerationV1 file) {
  auto same = std::find_if(to.begin(), to.end(), [&file](const enumeration::EnumerationV1& e) {
    return e.Header.Identifier == file.Header.Identifier;
  });
  if (same == to.end()) {
    to.push_back(std::move(file));
    return;
  }
  log::Warn("enumeration file '{}' is listed more than once, using the later one",
            file.Header.Identifier);
  *same = std::move(file);
}

}  // namespace

EnumerationFiles SplitEnumerationFiles(enumeration::LoadedEnumerations loaded) {
  EnumerationFiles files;
  for (enumeration::EnumerationV1& file : loaded.Measurements) {
    // A substring match anywhere in the identifier, so "train_configurations_v1" goes to
    // configurations.
    auto& to = file.Header.Identifier.find(kConfigurationsMarker) != std::string::npos
                   ? files.Configurations
                   : files.Measurements;
    AddFile(to, std::move(file));
  }
  // Counter files are never checked for the marker.
  for (enumeration::EnumerationV1& file : loaded.Counters) AddFile(files.Counters, std::move(file));
  return files;
}

Result<ConfiguredDuration> FindEnumerationFileFrequency(
    const enumeration::Enumerations& enumerations, std::string_view identifier) {
  // The first match wins; its index goes into the key, so index 1 gives
  // "enumerations.files[1].frequency".
  for (size_t i = 0; i < enumerations.Files.size(); ++i) {
    const enumeration::File& file = enumerations.Files[i];
    if (file.Name == identifier) {
      return ConfiguredDuration{
          configloader::ChildPath(configloader::ElementPath(kFilesKey, i), kFrequencyKey),
          file.Frequency};
    }
  }
  return Fail(
      Error::New(fmt::format("no enumeration file with identifier '{}' found", identifier)));
}

}  // namespace plo::entry
