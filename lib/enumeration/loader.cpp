/*
 * Loads the enumeration files for one plo_type, either from disk or through an injected reader.
 * LoadEnumerationFiles calls LoadEnumerationTypeFiles for measurements and then counters. That
 * calls RetrieveByType with DefaultReader, which joins each matching entry to the base directory
 * and hands it to ReadFile. ReadFile opens, parses, validates and then closes the file. Each level
 * adds context to errors, and the sentinels can still be found with Is().
 */
#include "lib/enumeration/loader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "lib/base/paths.h"
#include "lib/logging/log.h"

namespace plo::enumeration {

namespace {

class FileReadCloser : public ReadCloser {
 public:
  explicit FileReadCloser(std::string path) : path_(std::move(path)) {}

  Error Open() {
    // Cleared so that strerror reports the cause set by this open rather than a leftover value.
    errno = 0;
    file_.open(path_, std::ios::in | std::ios::binary);
    if (!file_.is_open()) {
      return Error::New(fmt::format("open {}: {}", path_, std::strerror(errno)));
    }
    return {};
  }

  std::istream& Stream() override { return file_; }

  Error Close() override {
    // Flags left over from parsing, such as eof or fail, are cleared first; otherwise fail() after
    // close would report a failure even when close succeeded.
    file_.clear();
    file_.close();
    if (file_.fail()) return Error::New(fmt::format("close {}: failed", path_));
    return {};
  }

 private:
  std::string path_;
  std::ifstream file_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> DefaultReader(const std::string& path) {
  auto file = std::make_unique<FileReadCloser>(path);
  // On failure the object is destroyed, and the error carries the path and the system's reason.
  if (Error err = file->Open()) return Fail(err);
  return file;
}

Result<EnumerationV1> ReadFile(const EnumerationFilesReader& reader, const std::string& path) {
  auto opened = reader(path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<ReadCloser> stream = std::move(*opened);

  // Parse errors get the "unmarshalling error: " prefix and keep the original as their cause;
  // validation errors are returned unchanged.
  Result<EnumerationV1> result = Parse(stream->Stream());
  if (!result) {
    result = Fail(Errorf(result.error(), "unmarshalling error: {}", result.error()));
  } else if (Error err = Validate(*result)) {
    result = Fail(err);
  }
  // Runs after a parse or validation failure too; a close error is only logged, so the result
  // still reflects the read.
  if (Error err = stream->Close()) {
    log::WithError(err).Error("failed to close enumeration file");
  }
  return result;
}

Result<std::vector<EnumerationV1>> RetrieveByType(const EnumerationFilesReader& reader,
                                                  const Enumerations& enumerations,
                                                  std::string_view type) {
  std::vector<EnumerationV1> files;
  std::vector<std::string> failed;
  // Kept apart from files, because a matched entry whose read fails still counts as configured.
  bool configured = false;
  // Each matching entry is attempted even after an earlier failure, so every bad name is logged
  // and listed. The type is compared exactly.
  for (const File& file : enumerations.Files) {
    if (file.PloType != type) continue;
    configured = true;
    auto loaded = ReadFile(reader, JoinPath(enumerations.BaseDirectory, file.Name));
    if (!loaded) {
      log::WithError(loaded.error()).Error("failed to read file '{}'", file.Name);
      failed.push_back(file.Name);
      continue;
    }
    files.push_back(std::move(*loaded));
  }
  // Checked before configured, so a type whose files all fail reports a read failure, not "not
  // found". For example, failures in b.yaml and c.yaml give "[b.yaml c.yaml]".
  if (!failed.empty()) {
    return Fail(Errorf(ErrEnumerationReadFailed, "{}: [{}]", ErrEnumerationReadFailed,
                       fmt::join(failed, " ")));
  }
  if (!configured) {
    return Fail(
        Errorf(ErrNoEnumerationFilesFound, "{}: type {}", ErrNoEnumerationFilesFound, type));
  }
  return files;
}

Result<std::vector<EnumerationV1>> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                            std::string_view type) {
  auto files = RetrieveByType(DefaultReader, enumerations, type);
  if (!files) {
    return Fail(
        Errorf(files.error(), "failed to parse enumeration files for {}: {}", type, files.error()));
  }
  return files;
}

// Both types are always attempted, and one type failing leaves the other loaded. The failed type's
// vector stays empty, and the joined Error is success only when both errors are empty.
LoadedEnumerations LoadEnumerationFiles(const Enumerations& enumerations) {
  LoadedEnumerations loaded;
  Error measurementsErr;
  Error countersErr;
  if (auto files = LoadEnumerationTypeFiles(enumerations, kMeasurementsType)) {
    loaded.Measurements = std::move(*files);
  } else {
    measurementsErr = files.error();
  }
  if (auto files = LoadEnumerationTypeFiles(enumerations, kCountersType)) {
    loaded.Counters = std::move(*files);
  } else {
    countersErr = files.error();
  }
  loaded.Error = Error::Join({measurementsErr, countersErr});
  return loaded;
}

}  // namespace plo::enumeration
