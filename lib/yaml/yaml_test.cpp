/*
 * Tests the YAML guards: Load refusing cycles, alias bombs, deep nesting and oversize content,
 * Load accepting ordinary aliases and merge keys close to the bounds, and ReadDocumentFile's size
 * bound and error texts on real files, a missing path, a directory and /dev/zero.
 */
#include "lib/yaml/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"

namespace plo::yaml {
namespace {

// `levels` anchored lists, each holding `width` aliases of the one before: width^levels leaves.
std::string AliasBomb(int levels, int width) {
  // For example AliasBomb(3, 2) gives "a0: &a0 [x, x]", "a1: &a1 [*a0, *a0]" and "a2: &a2 [*a1,
  // *a1]", one line each.
  std::string doc = "a0: &a0 [x";
  for (int i = 1; i < width; ++i) doc += ", x";
  doc += "]\n";
  for (int level = 1; level < levels; ++level) {
    doc += fmt::format("a{}: &a{} [*a{}", level, level, level - 1);
    for (int i = 1; i < width; ++i) doc += fmt::format(", *a{}", level - 1);
    doc += "]\n";
  }
  return doc;
}

TEST(LoadTest, RefusesWhatWouldNotEnd) {
  struct Case {
    std::string name;
    std::string document;
    Error want;
  };
  // AliasBomb(10, 10) is a short text that expands to 10^10 leaves. In the last alias case no
  // anchored list is deep by itself, but e's 40 levels plus those of d, c, b and a pass kMaxDepth
  // once the aliases are followed. kMaxDepth + 1 brackets fail because the 65th list is met with
  // 64 on the path.
  const std::vector<Case> cases = {
      {"list holding itself", "loop: &loop [*loop]", ErrCyclicAlias},
      {"mapping holding itself", "&l {x: *l}", ErrCyclicAlias},
      {"cycle through two nodes", "a: &a {b: &b [1, {c: *a}]}", ErrCyclicAlias},
      {"cycle through a key", "&k {? *k : 1}", ErrCyclicAlias},
      {"ten levels of ten aliases", AliasBomb(10, 10), ErrTooManyNodes},
      {"nesting too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       ErrTooDeep},
      {"nesting too deep through aliases",
       "a: &a [[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]\nb: &b [[[[[*a, *a]]]]]\nc: &c [[[[[*b]]]]]\n"
       "d: &d [[[[[*c]]]]]\ne: " +
           std::string(40, '[') + "*d" + std::string(40, ']'),
       ErrTooDeep},
      {"larger than the bound", std::string(kMaxDocumentBytes + 1, '#'), ErrTooLarge},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Load(c.document), IsError(c.want)) << c.name;
  }
}

TEST(LoadTest, AcceptsOrdinaryAliasesAndMerges) {
  // "deep" puts kMaxDepth - 1 lists under the root mapping, 64 collections on one path, the most
  // allowed; AliasBomb(4, 10) expands to 10^4 leaves, well under kMaxNodes.
  auto node = Load(
      "base: &base {type: uint8, description: shared}\n"
      "fields: [{<<: *base, name: a}, {<<: *base, name: b}, *base]\n"
      "deep: " +
      std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "\n" + AliasBomb(4, 10));
  ASSERT_OK(node);
  // Index 2 is the plain alias *base, so the lookup reads through the alias to the anchored
  // mapping.
  EXPECT_EQ((*node)["fields"][2]["type"].Scalar(), "uint8");
  EXPECT_THAT(Load(""), IsOk());
}

TEST(LoadTest, ParseErrorsNameTheLine) {
  auto node = Load("a: 1\nb: [unclosed\n");
  ASSERT_FALSE(node);
  EXPECT_THAT(node.error().Message(), testing::HasSubstr("line"));
  EXPECT_THAT(Load("x: *unknown"), testing::Not(IsOk()));
}

TEST(ReadDocumentTest, ReadsFilesUpToTheBound) {
  TempDir dir;
  const std::string atBound = dir.Write("at_bound.yml", std::string(kMaxDocumentBytes, '#'));
  const std::string overBound =
      dir.Write("over_bound.yml", std::string(kMaxDocumentBytes + 1, '#'));
  auto content = ReadDocumentFile(atBound);
  ASSERT_OK(content);
  EXPECT_EQ(content->size(), kMaxDocumentBytes);
  EXPECT_THAT(ReadDocumentFile(overBound), IsError(ErrTooLarge));
  // A device that never ends.
  EXPECT_THAT(ReadDocumentFile("/dev/zero"), IsError(ErrTooLarge));
  auto missing = ReadDocumentFile((dir.Path() / "missing.yml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir.Path() / "missing.yml").string() + ": No such file or directory");
  // The directory opens, so its failure comes from reading: badbit in ReadDocument, reported with
  // the "read <path>" prefix instead of "open".
  auto directory = ReadDocumentFile(dir.Path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path().string() + ": read error");
  std::istringstream stream("a: 1\n");
  EXPECT_EQ(ReadDocument(stream).value_or(""), "a: 1\n");
}

}  // namespace
}  // namespace plo::yaml
