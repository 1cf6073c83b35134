/*
 * Loads a service's configuration through configloader, combining the file named by a flag with
 * environment variables mapped onto configuration keys. It also parses the channel-name mapping
 * YAML into a list of name pairs and builds the morak-to-channel map from it. Parsing collects one
 * error per bad element and keeps the rest, and MapChannelName logs failures instead of returning
 * them, so a missing or broken file gives an empty or partial map.
 */
#include "internal/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "lib/base/ascii.h"
#include "lib/base/paths.h"
#include "lib/configloader/flag.h"
#include "lib/logging/log.h"
#include "lib/yaml/yaml.h"

namespace plo::config {

namespace {

constexpr std::string_view kNameKey = "name";
constexpr std::string_view kMorakNameKey = "moraknaam";

// yaml-cpp counts lines from zero, so one is added; the line goes both into the text and into the
// error's location, with an empty key.
Error AtLine(const YAML::Node& node, std::string_view what) {
  const int line = node.Mark().line + 1;
  return Error::New(fmt::format("line {}: {}", line, what)).At({.Key = "", .Line = line});
}

// A text field of a mapping element: a scalar as written, null as the empty text.
Error DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  // A null value such as "name:" or "name: ~" clears out rather than failing.
  if (node.IsNull()) {
    out.clear();
  } else if (node.IsScalar()) {
    out = node.Scalar();
  } else {
    // Sequences and mappings are rejected with the key and line named.
    return AtLine(node, fmt::format("cannot decode a non-scalar value as text for \"{}\"", key));
  }
  return {};
}

// The dictionary in the form "map[key:value ...]", keys in byte order.
std::string FormatMap(const MorakToChannelNameMap& map) {
  // unordered_map iteration order is unspecified; sorting views of the pairs makes the debug text
  // stable without copying the strings. Keys are unique, so the order is decided by key alone.
  std::vector<std::pair<std::string_view, std::string_view>> entries(map.begin(), map.end());
  std::ranges::sort(entries);
  std::string out = "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}:{}", entries[i].first, entries[i].second);
  }
  out += ']';
  return out;
}

}  // namespace

// Case-insensitive membership: "TRUE" is lowered to "true" before it is looked up among
// kValidBooleanEnvironmentValues.
bool CCEthernetValue::IsTrue() const {
  const std::string lower = ToLowerASCII(Text);
  return std::ranges::find(kValidBooleanEnvironmentValues, lower) !=
         kValidBooleanEnvironmentValues.end();
}

Config NewConfig() { return Config{}; }

// Environment variable name to the dotted configuration key it sets.
CustomEnvToConfigMapping NewCustomEnvToConfigMapping() {
  return {
      {"AMQP_URL", "amqp.url"},
      {"AMQP_CREDENTIAL", "amqp.credential"},
      {"AMQP_SECRET", "amqp.secret"},
      {"ENUMERATIONS_BASE_DIR", "enumerations.base_directory"},
      {"KOVA_FEATURE_CCETHERNET", "features.cc_ethernet"},
  };
}

// Uses the process's own arguments and environment; the overload below takes them explicitly.
Error LoadIntoForService(Config& config, std::string_view serviceName,
                         const CustomEnvToConfigMapping& mapping) {
  return LoadIntoForService(config, serviceName, mapping, configloader::ProcessArgs(),
                            configloader::ProcessEnviron());
}

Error LoadIntoForService(Config& config, std::string_view serviceName,
                         const CustomEnvToConfigMapping& mapping, std::span<const std::string> args,
                         const configloader::Environ& env) {
  std::string path = configloader::GetConfigFilePathFromFlag(serviceName, args);
  return configloader::LoadInto(config, serviceName, path, &mapping, env);
}

// A partial result: the mappings that decoded, with all failures joined. An empty document gives
// no mappings and no error, and a non-list gives one error. A null element becomes a mapping with
// both texts empty, a non-mapping element only adds an error, and non-scalar or unknown keys are
// ignored. A key repeated in one element overwrites the earlier value.
Partial<std::vector<ChannelNameMapping>> ParseChannelNameMappings(std::string_view content) {
  auto loaded = yaml::Load(content);
  if (!loaded) return {.Values = {}, .Error = Error::Join({loaded.error()})};
  const YAML::Node& root = *loaded;
  if (root.IsNull()) return {};
  if (!root.IsSequence()) {
    return {.Values = {},
            .Error =
                Error::Join({AtLine(root, "the document is not a list of channel name mappings")})};
  }
  std::vector<ChannelNameMapping> mappings;
  std::vector<Error> failures;
  for (const YAML::Node& element : root) {
    if (element.IsNull()) {
      mappings.emplace_back();
      continue;
    }
    if (!element.IsMap()) {
      failures.push_back(AtLine(element, "a channel name mapping must be a mapping"));
      continue;
    }
    ChannelNameMapping& mapping = mappings.emplace_back();
    for (const auto& field : element) {
      if (!field.first.IsScalar()) continue;
      const std::string& key = field.first.Scalar();
      if (key == kNameKey) {
        failures.push_back(DecodeText(field.second, key, mapping.Name));
      } else if (key == kMorakNameKey) {
        failures.push_back(DecodeText(field.second, key, mapping.MorakName));
      }
    }
  }
  return {.Values = std::move(mappings), .Error = Error::Join(std::move(failures))};
}

// An unreadable file is logged and parsed as empty text, giving an empty map; parse errors are
// logged but the mappings that parsed are still used. A later mapping with the same morak name
// replaces the earlier one.
MorakToChannelNameMap Config::MapChannelName() const {
  std::string path =
      JoinPath(ChannelNameMapping.BaseDirectory, ChannelNameMapping.ChannelNameMappingFile);
  auto content = configloader::ReadFile(path);
  if (!content) {
    log::Error("Error while reading channellist mapping file: {}", content.error());
    content = std::string();
  }
  auto parsed = ParseChannelNameMappings(*content);
  if (parsed.Error)
    log::Error("Error while unmarshalling channellist mapping file: {}", parsed.Error);

  MorakToChannelNameMap morakToChannelNameMap;
  for (auto& mapping : parsed.Values) {
    morakToChannelNameMap[std::move(mapping.MorakName)] = std::move(mapping.Name);
  }
  // Checked first so that the map is only sorted and formatted when debug logging is on.
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("morakChannelmap: {}", FormatMap(morakToChannelNameMap));
  }
  return morakToChannelNameMap;
}

}  // namespace plo::config
