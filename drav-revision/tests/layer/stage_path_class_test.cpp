// A staged path is placed inside one layer, above some, or apart from all of them, by the bytes
// of the layers' target paths.
#include <gtest/gtest.h>

#include "drav_revision/file/stage_layers.h"

namespace {

using namespace drav_revision::file::stage;

TEST(StagePathClass, PathsArePlacedByTheLayersTargetPaths) {
  const std::vector<std::string> layers = {"art", "a/b", "", "a/b/c"};
  struct Case {
    std::string path;
    StagePathClass expected;
  };
  const std::vector<Case> cases = {
      {"art", InLayer{0, ""}},
      {"art/x/y.png", InLayer{0, "x/y.png"}},
      {"a/b/c/d", InLayer{1, "c/d"}},  // the first layer in list order wins
      {"a/bc", Outside{}},
      {"artwork", Outside{}},
      {"Art", Outside{}},
      {"a", ContainsLayers{{1, 3}}},
      {"", ContainsLayers{{0, 1, 2, 3}}},
      {"readme.txt", Outside{}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_stage_path(c.path, layers), c.expected) << c.path;
  EXPECT_EQ(classify_stage_path("", {}), StagePathClass(Outside{}));
  EXPECT_EQ(classify_stage_path("art", {}), StagePathClass(Outside{}));
}

}  // namespace
