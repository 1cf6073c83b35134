// libFuzzer entry for the configuration file: any bytes given as the file must fill the Config
// record or give an error value, never a crash, a hang or unbounded memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/config.h"
#include "lib/configloader/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<std::string, 1> kPaths = {"/fuzz/plo_dorn.yml"};
  const plo::configloader::FileTree files = {
      {kPaths[0], std::string(reinterpret_cast<const char*>(data), size)}};
  plo::config::Config config = plo::config::NewConfig();
  (void)plo::configloader::LoadIntoMultiple(config, "plo_dorn", &files, kPaths, nullptr, {});
  return 0;
}
