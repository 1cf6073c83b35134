/*
 * Builds the layered key tree that the loader decodes. Each YAML file is read from a given
 * FileTree or from the file system, checked to be a dictionary and merged in order. The
 * environment is then turned into VariableSetting entries and merged as two more layers.
 * VariableSettings makes one pass for prefixed names and one for the mapping table. LoadTree
 * applies the unmapped layer before the mapped one, so a mapped variable wins wherever it stands
 * in the environment.
 */
#include "lib/configloader/loader.h"

#include <unistd.h>

#include <algorithm>

#include "lib/base/ascii.h"
#include "lib/yaml/yaml.h"

namespace plo::configloader {

namespace {

// Separates the prefix and the levels of a key in a variable name (PLO_DORN__SERVER__PORT).
constexpr std::string_view kEnvKeySeparator = "__";

// "NAME=value" split at the first '='; an entry without one is a name with the empty value.
std::pair<std::string_view, std::string_view> SplitEntry(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {entry, {}};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

// Lower-cases the rest of the name and turns each "__" into the key separator, scanning left to
// right. "SERVER__PORT" gives "server.port", and "NEAR_STOP__INTERVAL" keeps its single underscore
// as "near_stop.interval".
std::string EnvNameToKey(std::string_view rest) {
  std::string key = ToLowerASCII(rest);
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    if (std::string_view(key).substr(i).starts_with(kEnvKeySeparator)) {
      out += kKeySeparator;
      i += kEnvKeySeparator.size();
    } else {
      out += key[i++];
    }
  }
  return out;
}

// The layer of the settings that come from variables of the one kind.
Value VariableLayer(const std::vector<VariableSetting>& settings, bool mapped) {
  Value::Dict layer;
  for (const VariableSetting& setting : settings) {
    // Settings are applied in list order, so a later variable that sets the same key replaces an
    // earlier one.
    if (setting.Mapped == mapped) SetPath(layer, setting.Key, Value{setting.Text});
  }
  return Value{std::move(layer)};
}

Result<Value> LoadFile(const std::string& path, const FileTree* files) {
  auto content = ReadFile(path, files);
  if (!content) return Fail(content.error());
  auto parsed = ParseYAML(*content);
  if (!parsed) return Fail(Errorf(parsed.error(), "parsing {}: {}", path, parsed.error()));
  // An empty file parses as null and becomes an empty dictionary, so it loads and leaves every
  // field unset.
  if (parsed->IsNull()) return Value{Value::Dict{}};
  if (parsed->AsDict() == nullptr) {
    return Fail(Error::New(fmt::format("parsing {}: the document is a {}, not a dictionary", path,
                                       parsed->KindName())));
  }
  return parsed;
}

}  // namespace

Environ ProcessEnviron() {
  Environ env;
  // environ is the process's global variable list; each "NAME=value" entry is copied as one
  // string.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::string> ReadFile(const std::string& path, const FileTree* tree) {
  if (tree != nullptr) {
    auto it = tree->find(path);
    if (it == tree->end()) {
      return Fail(Error::New(fmt::format("open {}: file does not exist", path)));
    }
    return it->second;
  }
  return yaml::ReadDocumentFile(path);
}

std::vector<VariableSetting> VariableSettings(std::string_view prefix,
                                              const CustomEnvToConfigMapping* mapping,
                                              const Environ& env) {
  const std::string envPrefix =
      prefix.empty() ? std::string() : ToUpperASCII(prefix) + std::string(kEnvKeySeparator);
  std::vector<VariableSetting> settings;
  for (const std::string& entry : env) {
    auto [name, value] = SplitEntry(entry);
    if (name.starts_with(envPrefix)) {
      std::string key = EnvNameToKey(name.substr(envPrefix.size()));
      // A name that is only the prefix, such as "SVC__", gives the empty key and is skipped.
      if (!key.empty()) settings.push_back({std::string(name), std::move(key), std::string(value)});
    }
  }
  if (mapping != nullptr) {
    for (const std::string& entry : env) {
      auto [name, value] = SplitEntry(entry);
      if (auto it = mapping->find(name); it != mapping->end()) {
        settings.push_back({std::string(name), it->second, std::string(value), true});
      }
    }
  }
  return settings;
}

Result<Value> LoadTree(std::string_view prefix, const FileTree* files,
                       std::span<const std::string> paths, const CustomEnvToConfigMapping* mapping,
                       const Environ& env) {
  Value tree{Value::Dict{}};
  std::vector<Error> failures;
  bool loaded = false;
  for (const std::string& path : paths) {
    auto layer = LoadFile(path, files);
    if (!layer) {
      failures.push_back(layer.error());
      continue;
    }
    Merge(tree, std::move(*layer));
    loaded = true;
  }
  // Variables are read only after some file has loaded. With no paths at all the failure list is
  // empty, so a fixed message is returned instead of a join.
  if (!loaded) {
    if (failures.empty()) return Fail(Error::New("no configuration file given"));
    return Fail(Error::Join(std::move(failures)));
  }
  const std::vector<VariableSetting> settings = VariableSettings(prefix, mapping, env);
  Merge(tree, VariableLayer(settings, false));
  Merge(tree, VariableLayer(settings, true));
  return tree;
}

}  // namespace plo::configloader
