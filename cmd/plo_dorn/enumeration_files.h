// The entry's division of the loaded enumeration files among the services that send them, and the
// sending frequency of each measurement file. One file per identifier: a file listed twice would
// otherwise get two sending tasks on one record.
#pragma once

#include <string_view>
#include <vector>

#include "cmd/plo_dorn/durations.h"
#include "lib/base/error.h"
#include "lib/enumeration/config.h"
#include "lib/enumeration/enumeration.h"
#include "lib/enumeration/loader.h"

namespace plo::entry {

// The loaded enumeration files by the service that sends them, each list in loaded order.
struct EnumerationFiles {
  std::vector<enumeration::EnumerationV1> Measurements;
  std::vector<enumeration::EnumerationV1> Configurations;
  std::vector<enumeration::EnumerationV1> Counters;
};

// Measurement-type files whose identifier contains "configurations" go to the configurations
// service, the others to the measurement service; counter-type files to the counters service.
// Within each list an identifier occurs once: a later file with the same identifier replaces the
// earlier one in its place, with a warning naming the identifier.
EnumerationFiles SplitEnumerationFiles(enumeration::LoadedEnumerations loaded);

// The frequency of the first configured file named like the identifier, with its key
// ("enumerations.files[2].frequency").
Result<ConfiguredDuration> FindEnumerationFileFrequency(
    const enumeration::Enumerations& enumerations, std::string_view identifier);

}  // namespace plo::entry
