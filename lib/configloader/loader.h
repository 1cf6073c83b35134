// The layered configuration loader: a record is filled from YAML files, then from variables
// with the service's prefix, then from a table of plain variable names; every layer overrides
// the ones before it. The environment and the file system are passed in, so that tests (and
// callers with their own sources) need not touch the process.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/configloader/decode.h"
#include "lib/configloader/value.h"

namespace plo::configloader {

// Plain environment variable name (exact, case-sensitive) -> dotted configuration key.
using CustomEnvToConfigMapping = std::map<std::string, std::string, std::less<>>;

// A read-only file tree: path -> content. Given to the loader, it replaces the file system.
using FileTree = std::map<std::string, std::string, std::less<>>;

// Environment entries "NAME=value", in the form and order the process environment lists them.
using Environ = std::vector<std::string>;

// The process environment, copied.
Environ ProcessEnviron();

// The content of a file, from tree when given, otherwise from the file system (bounded as
// lib/yaml/yaml.h says).
Result<std::string> ReadFile(const std::string& path, const FileTree* tree = nullptr);

// A key that a variable sets.
struct VariableSetting {
  std::string Name;     // the variable
  std::string Key;      // the dotted key it sets
  std::string Text;     // its value
  bool Mapped = false;  // named in the mapping table (the top layer), not by the prefix
};

// The keys the environment sets, in the order they are applied: the variables with the prefix
// (see LoadTree, step 2), then those the mapping names (step 3).
std::vector<VariableSetting> VariableSettings(std::string_view prefix,
                                              const CustomEnvToConfigMapping* mapping,
                                              const Environ& env);

// The merged key tree, lowest layer first:
// 1. each path in order, parsed as YAML 1.2 and merged; a path that fails is skipped, and when
//    none loads the failures, joined, are the result;
// 2. variables whose name begins with the upper-cased prefix and "__" (every variable when the
//    prefix is empty); the rest of the name, lower-cased, with "__" as the key separator, is the
//    key; a variable whose key is empty is skipped; values are text;
// 3. when mapping is given, variables named in it set their mapped key to their text (an empty
//    variable sets the empty text).
Result<Value> LoadTree(std::string_view prefix, const FileTree* files,
                       std::span<const std::string> paths, const CustomEnvToConfigMapping* mapping,
                       const Environ& env);

// Loads the layers into record, decoding leniently (see decode.h). The record's own values are
// the lowest layer: fields that no layer sets keep them. Returns the loading error, or the
// failures of all fields that could not be converted, each naming its key.
template <Record T>
Error LoadIntoMultiple(T& record, std::string_view prefix, const FileTree* files,
                       std::span<const std::string> paths, const CustomEnvToConfigMapping* mapping,
                       const Environ& env = ProcessEnviron()) {
  auto tree = LoadTree(prefix, files, paths, mapping, env);
  if (!tree) return tree.error();
  return Decode(*tree, record);
}

// LoadIntoMultiple with the service name as prefix, the real file system and one path.
template <Record T>
Error LoadInto(T& record, std::string_view serviceName, const std::string& path,
               const CustomEnvToConfigMapping* mapping, const Environ& env = ProcessEnviron()) {
  return LoadIntoMultiple(record, serviceName, nullptr, std::span(&path, 1), mapping, env);
}

}  // namespace plo::configloader
