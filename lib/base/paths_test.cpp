/*
 * Checks JoinPath and CleanPath against a table of base, name and expected path, covering doubled
 * slashes, "." and ".." at the root and in relative paths, and empty inputs.
 */
#include "lib/base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plo {
namespace {

TEST(PathTest, JoinAndClean) {
  struct Case {
    std::string base;
    std::string name;
    std::string path;
  };
  // The "", "" case expects the empty text while CleanPath("") below gives ".", because JoinPath
  // returns before it cleans.
  const std::vector<Case> cases = {
      {"/etc/e", "x.yaml", "/etc/e/x.yaml"},
      {"/etc/e", "../x.yaml", "/etc/x.yaml"},
      {"/etc/e/", "/x.yaml", "/etc/e/x.yaml"},
      {"/etc//e", "./sub/../x.yaml", "/etc/e/x.yaml"},
      {"/", "../../x.yaml", "/x.yaml"},
      {"rel", "../../x.yaml", "../x.yaml"},
      {"", "a//b/", "a/b"},
      {"/etc/e", "", "/etc/e"},
      {"", "", ""},
      {".", ".", "."},
      {"examples", "map.yml", "examples/map.yml"},
      {"/etc/kova/", "map.yml", "/etc/kova/map.yml"},
      {"/etc//kova", "/map.yml", "/etc/kova/map.yml"},
      {"", "map.yml", "map.yml"},
      {"./a/./b", "../c.yml", "a/c.yml"},
      {"/..", "x", "/x"},
      {"..", "x", "../x"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.name), c.path) << c.base << " + " << c.name;
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

}  // namespace
}  // namespace plo
