/*
 * Finds a service's configuration file path on its command line. ParseConfigFlag walks the
 * arguments after the program name and returns one of three results: a path (the last -config
 * value, or the default from DefaultConfigFilePath), a help request, or an error. It has no side
 * effects. GetConfigFilePathFromFlag turns help and errors into usage text on standard error and a
 * process exit. ProcessArgs supplies the real arguments by splitting /proc/self/cmdline, which it
 * reads through the loader's ReadFile.
 */
#include "lib/configloader/flag.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "lib/configloader/loader.h"

namespace plo::configloader {

namespace {

constexpr std::string_view kOptionName = "config";
constexpr std::string_view kOptionDescription = "path to the configuration file";
constexpr std::string_view kDefaultPathPattern = "/etc/kova/{}.{}";
constexpr std::string_view kConfigExtension = "yml";
constexpr std::string_view kCmdlinePath = "/proc/self/cmdline";

ConfigFlagResult Failure(std::string error) {
  return {ConfigFlagOutcome::Error, {}, Error::New(std::move(error))};
}

// Writes text with fwrite rather than a formatting call, so braces or percent signs in it are
// printed as they stand.
[[noreturn]] void Exit(int status, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

std::string DefaultConfigFilePath(std::string_view serviceName) {
  return fmt::format(fmt::runtime(kDefaultPathPattern), serviceName, kConfigExtension);
}

std::string ConfigFlagUsage(std::string_view serviceName, std::string_view program) {
  return fmt::format("Usage of {}:\n  -{} string\n    \t{} (default \"{}\")\n", program,
                     kOptionName, kOptionDescription, DefaultConfigFilePath(serviceName));
}

ConfigFlagResult ParseConfigFlag(std::string_view serviceName, std::span<const std::string> args) {
  // Starts from the default so that no arguments, or only non-options, still yield a path.
  ConfigFlagResult result{ConfigFlagOutcome::Path, DefaultConfigFilePath(serviceName), {}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Stops and leaves the rest unread: after "run", a later "-unknown" is never checked.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    // Catches "---config" (name "-config") and "-=x" (name "=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--config=/a=b.yml" gives the value "/a=b.yml" and "-config="
    // gives the empty value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help wins even after a valid -config, but an unknown option placed before it returns an
    // error first.
    if (name == "h" || name == "help") return {ConfigFlagOutcome::Help, {}, {}};
    if (name != kOptionName)
      return Failure(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 == args.size()) return Failure(fmt::format("flag needs an argument: -{}", name));
      // Takes the next argument whatever it looks like, so "-config -x" sets the path "-x"; the
      // increment keeps it from being read as an option.
      value = args[++i];
    }
    result.Path = std::string(*value);
  }
  return result;
}

std::vector<std::string> ProcessArgs() {
  auto cmdline = ReadFile(std::string(kCmdlinePath));
  std::vector<std::string> args;
  // An unreadable file gives no arguments, which the parser turns into the default path.
  if (!cmdline) return args;
  // NUL-separated, the program name first.
  size_t start = 0;
  for (size_t i = 0; i < cmdline->size(); ++i) {
    if ((*cmdline)[i] != '\0') continue;
    // Each NUL closes one argument: "prog\0-config\0/a.yml\0" yields prog, -config and /a.yml.
    args.emplace_back(*cmdline, start, i - start);
    start = i + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string GetConfigFilePathFromFlag(std::string_view serviceName,
                                      std::span<const std::string> args) {
  ConfigFlagResult result = ParseConfigFlag(serviceName, args);
  switch (result.Outcome) {
    case ConfigFlagOutcome::Path:
      break;
    case ConfigFlagOutcome::Help:
      // Uses the service name as the program name in the usage text.
      Exit(kExitHelp, ConfigFlagUsage(serviceName, serviceName));
    case ConfigFlagOutcome::Error:
      Exit(kExitUsageError,
           fmt::format("{}\n{}", result.Error, ConfigFlagUsage(serviceName, serviceName)));
  }
  return result.Path;
}

std::string GetConfigFilePathFromFlag(std::string_view serviceName) {
  return GetConfigFilePathFromFlag(serviceName, ProcessArgs());
}

}  // namespace plo::configloader
