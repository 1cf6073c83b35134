// Loading the configured enumeration files at start-up: path resolution below the base directory,
// reading through a replaceable reader (files can be served from memory), validation, and the
// all-or-nothing rule per plo_type.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/enumeration/config.h"
#include "lib/enumeration/enumeration.h"

namespace plo::enumeration {

// The plo_type texts of the two kinds of files that are loaded.
inline constexpr std::string_view kMeasurementsType = "measurements";
inline constexpr std::string_view kCountersType = "counters";

// An open readable stream that its user closes exactly once.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual std::istream& Stream() = 0;
  virtual Error Close() = 0;
};

// Opens the file at path for reading.
using EnumerationFilesReader =
    std::function<Result<std::unique_ptr<ReadCloser>>(const std::string& path)>;

// Opens the file read-only from the file system.
Result<std::unique_ptr<ReadCloser>> DefaultReader(const std::string& path);

// Opens, parses and validates one file; closes the stream on every path after a successful open
// (a close failure is logged and does not fail the read).
Result<EnumerationV1> ReadFile(const EnumerationFilesReader& reader, const std::string& path);

// The files of one plo_type, in configuration order. A file that cannot be read fails the whole
// type (nothing of that type is returned); no file configured for the type is an error too.
Result<std::vector<EnumerationV1>> RetrieveByType(const EnumerationFilesReader& reader,
                                                  const Enumerations& enumerations,
                                                  std::string_view type);

// RetrieveByType with defaultReader, its error wrapped with the type.
Result<std::vector<EnumerationV1>> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                            std::string_view type);

struct LoadedEnumerations {
  std::vector<EnumerationV1> Measurements;
  std::vector<EnumerationV1> Counters;
  // Both types' errors joined, one per line; success when both loaded.
  plo::Error Error;
};

// Loads the measurement-type and the counter-type files.
LoadedEnumerations LoadEnumerationFiles(const Enumerations& enumerations);

}  // namespace plo::enumeration
