#include "lib/yaml/yaml.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace plo::yaml {

const Error ErrTooLarge =
    Error::New(fmt::format("the document is larger than {} bytes", kMaxDocumentBytes));
const Error ErrCyclicAlias = Error::New("an alias refers to a node that contains it");
const Error ErrTooManyNodes =
    Error::New(fmt::format("the document expands to more than {} nodes", kMaxNodes));
const Error ErrTooDeep =
    Error::New(fmt::format("the document nests more than {} levels deep", kMaxDepth));

namespace {

constexpr size_t kReadChunk = 64 * 1024;

Error AtLine(const Error& sentinel, const YAML::Node& node) {
  const int line = node.Mark().line + 1;
  return Errorf(sentinel, "line {}: {}", line, sentinel).At({.Key = "", .Line = line});
}

// Walks the document as a tree, the way a decoder will, with the nodes of the current path on a
// stack: meeting one of them again is a cycle. Every node visited counts, so an alias used many
// times counts many times.
class ExpansionCheck {
 public:
  Error Visit(const YAML::Node& node) {
    if (!node.IsMap() && !node.IsSequence()) return Count(node);
    if (std::any_of(path_.begin(), path_.end(),
                    [&node](const YAML::Node& open) { return open.is(node); })) {
      return AtLine(ErrCyclicAlias, node);
    }
    if (path_.size() == kMaxDepth) return AtLine(ErrTooDeep, node);
    if (Error err = Count(node)) return err;
    path_.push_back(node);
    for (const auto& item : node) {
      if (node.IsMap()) {
        if (Error err = Visit(item.first)) return err;
        if (Error err = Visit(item.second)) return err;
      } else if (Error err = Visit(item)) {
        return err;
      }
    }
    path_.pop_back();
    return {};
  }

 private:
  Error Count(const YAML::Node& node) {
    if (++nodes_ > kMaxNodes) return AtLine(ErrTooManyNodes, node);
    return {};
  }

  std::vector<YAML::Node> path_;
  size_t nodes_ = 0;
};

}  // namespace

Result<std::string> ReadDocument(std::istream& stream) {
  std::string content;
  std::string chunk(kReadChunk, '\0');
  while (stream) {
    stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    content.append(chunk.data(), static_cast<size_t>(stream.gcount()));
    if (content.size() > kMaxDocumentBytes) return Fail(ErrTooLarge);
  }
  // A read error (reading a directory, an I/O failure) sets badbit; the end sets only eof.
  if (stream.bad()) return Fail(Error::New("read error"));
  return content;
}

Result<std::string> ReadDocumentFile(const std::string& path) {
  errno = 0;
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open())
    return Fail(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  auto content = ReadDocument(file);
  if (!content) return Fail(Errorf(content.error(), "read {}: {}", path, content.error()));
  return content;
}

Result<YAML::Node> Load(std::string_view content) {
  if (content.size() > kMaxDocumentBytes) return Fail(ErrTooLarge);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    // The message already carries line and column.
    return Fail(Error::New(e.what()));
  }
  if (Error err = ExpansionCheck().Visit(root)) return Fail(err);
  return root;
}

}  // namespace plo::yaml
