// YAML documents read from files the service does not control (configuration, enumeration files,
// the channel-name mapping): every read and parse goes through here, so that an endless file, an
// alias that contains itself or an alias bomb gives an error instead of eating memory or stack.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::yaml {

// A document larger than this is refused before it is parsed (real files are a few hundred kB).
inline constexpr size_t kMaxDocumentBytes = size_t{8} << 20;
// Nodes of a document counted with every alias expanded, as a walk of the document sees them
// (a mapping file of 10000 channels has 50000).
inline constexpr size_t kMaxNodes = 200'000;
// Nesting of collections, aliases expanded.
inline constexpr size_t kMaxDepth = 64;

extern const Error ErrTooLarge;
extern const Error ErrCyclicAlias;
extern const Error ErrTooManyNodes;
extern const Error ErrTooDeep;

// The whole stream; ErrTooLarge once it holds more than kMaxDocumentBytes (a device such as
// /dev/zero never ends), another error when it cannot be read.
Result<std::string> ReadDocument(std::istream& stream);

// The whole file at path, as ReadDocument; "open <path>: <reason>" when it cannot be opened.
Result<std::string> ReadDocumentFile(const std::string& path);

// Parses one document (an empty one is a null node). Besides yaml-cpp's parse errors it refuses
// content larger than kMaxDocumentBytes, an alias inside the node it names (ErrCyclicAlias), and
// documents that expand to more than kMaxNodes nodes or kMaxDepth levels. A node it returns can be
// walked recursively, aliases and all, within those bounds.
Result<YAML::Node> Load(std::string_view content);

}  // namespace plo::yaml
