// The layout pass: canvas scaling, flow and absolute placement, clipping, order and caching.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ui_fixture.h"

namespace nalvo::test {
namespace {

// The tolerance of a thousandth of a pixel absorbs float rounding in scaled and percent lengths;
// the label tells which case failed when many share one test body.
void expect_rect(const Rect& actual, const Rect& expected, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-3) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-3) << what;
  EXPECT_NEAR(actual.width, expected.width, 1e-3) << what;
  EXPECT_NEAR(actual.height, expected.height, 1e-3) << what;
}

// (child, expected rect) pairs.
using Placements = std::vector<std::pair<StableEntityId, Rect>>;

struct LayoutCase {
  // Doubles as the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  // Builds children under the canvas root and returns where they must land.
  std::function<Placements(UiScene&, StableEntityId)> build;
};

UiLayout flow(UiLength width, UiLength height) {
  UiLayout l;
  l.width = width;
  l.height = height;
  return l;
}

// A row whose children keep their own cross size instead of stretching.
UiLayout start_aligned_row() {
  UiLayout l;
  l.direction = UiDirection::Row;
  l.align = UiAlign::Start;
  return l;
}

// The lambdas are only stored here. Each one runs later, inside its own test, on a fresh scene
// with an 800 x 600 canvas, and may still change the viewport width before the layout.
std::vector<LayoutCase> layout_cases() {
  return {
      {"ColumnWithMarginsStacksAndStretches",
       [](UiScene& s, StableEntityId root) {
         auto a = s.add("a", root), b = s.add("b", root);
         UiLayout la = flow({}, px(100));
         la.margin_top = 10;
         la.margin_left = 5;
         s.set(a, la);
         s.set(b, flow({}, px(50)));
         // The left margin shifts a and narrows the stretched width: 800 - 5 = 795. Then b starts
         // where a ends, 10 + 100 = 110. Neither sets an order, so a coming first rests on the
         // tie-break by id.
         return Placements{{a, {5, 10, 795, 100}}, {b, {0, 110, 800, 50}}};
       }},
      {"RowGrowSharesFreeSpace",
       [](UiScene& s, StableEntityId root) {
         UiLayout lr;
         lr.direction = UiDirection::Row;
         s.set(root, lr);
         auto a = s.add("a", root), b = s.add("b", root);
         UiLayout la = flow(px(100), {}), lb = flow(px(100), {});
         la.grow = 1;
         lb.grow = 3;
         s.set(a, la);
         s.set(b, lb);
         s.width = 600;
         // The free space is 600 - 2 * 100 = 400, split 1 to 3: a gets 100 + 100 = 200 and b gets
         // 100 + 300 = 400. With no height set, both stretch to the full 600.
         return Placements{{a, {0, 0, 200, 600}}, {b, {200, 0, 400, 600}}};
       }},
      {"JustifyCenterEndAndSpaceBetween",
       [](UiScene& s, StableEntityId root) {
         Placements out;
         const UiJustify justify[] = {UiJustify::Center, UiJustify::End, UiJustify::SpaceBetween};
         // Two 100-wide children in a 600-wide row leave 400 free: centring puts half of it in
         // front (200), End all of it (400), and SpaceBetween all of it between the children, so
         // the second starts at 100 + 400 = 500.
         const float first_x[] = {200, 400, 0};
         const float second_x[] = {300, 500, 500};
         for (int i = 0; i < 3; ++i) {
           auto row = s.add("row" + std::to_string(i), root);
           UiLayout l = flow({}, px(100));
           l.direction = UiDirection::Row;
           l.justify = justify[i];
           l.align = UiAlign::Start;
           l.order = i;  // siblings sort by order, then by id
           s.set(row, l);
           auto a = s.add("a" + std::to_string(i), row), b = s.add("b" + std::to_string(i), row);
           s.set(a, flow(px(100), px(10)));
           s.set(b, flow(px(100), px(10)));
           // Each row is 100 high and they stack in the root column, so row i starts at 100 * i.
           const float y = 100.0f * float(i);
           out.push_back({a, {first_x[i], y, 100, 10}});
           out.push_back({b, {second_x[i], y, 100, 10}});
         }
         s.width = 600;
         return out;
       }},
      {"CrossAlignmentWithExplicitSize",
       [](UiScene& s, StableEntityId root) {
         Placements out;
         const UiAlign align[] = {UiAlign::Start, UiAlign::Center, UiAlign::End, UiAlign::Stretch};
         // Each row is as high as the canvas, so a 100-high child has 500 to spare: centred at
         // 250, at the end 500. Stretch leaves an explicit height alone, so that child stays 100
         // high at the top.
         const float y[] = {0, 250, 500, 0};
         for (int i = 0; i < 4; ++i) {
           auto row = s.add("row" + std::to_string(i), root);
           UiLayout l;
           // Taken out of the flow, the four rows all cover the canvas from its origin instead of
           // stacking, so the expected y needs no row offset.
           l.positioning = UiPositioning::Absolute;
           l.direction = UiDirection::Row;
           l.align = align[i];
           l.order = i;
           s.set(row, l);
           auto child = s.add("c" + std::to_string(i), row);
           s.set(child, flow(px(50), px(100)));
           out.push_back({child, {0, y[i], 50, 100}});
         }
         return out;
       }},
      {"PercentOfThePaddedContentBox",
       [](UiScene& s, StableEntityId root) {
         UiLayout lr;
         lr.padding_left = lr.padding_right = 10;
         lr.padding_top = 20;
         s.set(root, lr);
         auto a = s.add("a", root);
         s.set(a, flow(percent(50), percent(10)));
         // Percentages refer to what the padding leaves: 50% of 800 - 20 is 390, and 10% of 600 -
         // 20 is 58. The padding also moves the origin to (10, 20).
         return Placements{{a, {10, 20, 390, 58}}};
       }},
      {"TextSizesAutoLengths",
       [](UiScene& s, StableEntityId root) {
         s.set(root, start_aligned_row());
         auto label = s.add("label", root);
         s.set(label, UiLayout{});
         UiText text;
         text.text = "abcd";
         text.font_size = 20;
         s.set(label, text);
         // The height is 1.35 times the font size, 20 * 1.35 = 27, and the width equals 4 * 20 *
         // 0.62 = 49.6. Start alignment matters here: a stretched label would take the row's
         // height instead.
         return Placements{{label, {0, 0, 49.6f, 27}}};
       }},
      {"SpacingSeparatesFlowChildren",
       [](UiScene& s, StableEntityId root) {
         UiLayout lr;
         lr.spacing = 10;
         s.set(root, lr);
         auto a = s.add("a", root), b = s.add("b", root), c = s.add("c", root);
         UiLayout la = flow({}, px(50)), lb = la, lc = la;
         lb.margin_top = 5;
         lb.order = 1;
         lc.order = 2;
         s.set(a, la);
         s.set(b, lb);
         s.set(c, lc);
         // Spacing and margin add up rather than collapse: b starts at 50 + 10 + 5 = 65 and ends
         // at 115, so c starts at 115 + 10 = 125.
         return Placements{
             {a, {0, 0, 800, 50}}, {b, {0, 65, 800, 50}}, {c, {0, 125, 800, 50}}};
       }},
      {"SpaceBetweenGapAddsTheSpacing",
       [](UiScene& s, StableEntityId root) {
         UiLayout lr = start_aligned_row();
         lr.justify = UiJustify::SpaceBetween;
         lr.spacing = 20;
         s.set(root, lr);
         Placements out;
         // The 340 is three widths of 100 plus two spacings of 20, so the gap is 20 + 130 = 150
         // and the children start 250 apart.
         const float x[] = {0, 250, 500};  // gap 20 + (600 - 340) / 2
         for (int i = 0; i < 3; ++i) {
           auto child = s.add("c" + std::to_string(i), root);
           UiLayout l = flow(px(100), px(10));
           l.order = i;
           s.set(child, l);
           out.push_back({child, {x[i], 0, 100, 10}});
         }
         s.width = 600;
         return out;
       }},
      // A text whose font size is not a number measures as the smallest font, and a length
      // that is not a number takes no room: the siblings after them keep their places.
      {"NonFiniteSizesLeaveTheSiblingsInPlace",
       [](UiScene& s, StableEntityId root) {
         auto label = s.add("label", root), gap = s.add("gap", root), box = s.add("box", root);
         s.set(label, UiLayout{});
         UiText text;
         text.text = "abcd";
         text.font_size = std::numeric_limits<float>::quiet_NaN();
         s.set(label, text);
         UiLayout lg = flow({}, px(std::numeric_limits<float>::quiet_NaN()));
         lg.order = 1;
         s.set(gap, lg);
         UiLayout lb = flow({}, px(50));
         lb.order = 2;
         s.set(box, lb);
         // The label is 1.35 high, which is the line height at font size 1, and box starts right
         // below it because gap adds nothing. The rect of gap itself is not checked.
         return Placements{{label, {0, 0, 800, 1.35f}}, {box, {0, 1.35f, 800, 50}}};
       }},
      {"ImagesHaveNoIntrinsicSize",
       [](UiScene& s, StableEntityId root) {
         // Without start alignment the image would stretch to the row's height, which would hide
         // that it has no size of its own.
         s.set(root, start_aligned_row());
         auto image = s.add("image", root), box = s.add("box", root);
         s.set(image, UiLayout{});
         s.set(image, UiImage{});
         UiLayout lb = flow(px(100), px(10));
         lb.order = 1;
         s.set(box, lb);
         return Placements{{image, {0, 0, 0, 0}}, {box, {0, 0, 100, 10}}};
       }},
      {"AbsoluteAnchoring",
       [](UiScene& s, StableEntityId root) {
         auto corner = s.add("corner", root), band = s.add("band", root);
         UiLayout lc;
         lc.positioning = UiPositioning::Absolute;
         lc.right = px(10);
         lc.bottom = px(20);
         lc.width = px(100);
         lc.height = px(50);
         s.set(corner, lc);
         UiLayout lb;
         lb.positioning = UiPositioning::Absolute;
         lb.left = px(30);
         lb.right = percent(10);
         lb.top = px(5);
         s.set(band, lb);
         // Right and bottom offsets are measured from the far edges: x = 800 - 10 - 100 = 690 and
         // y = 600 - 20 - 50 = 530. With both sides given and no width, band spans what is left:
         // 800 - 30 - 80 = 690. Only its top is given, so it keeps the full parent height of 600
         // and extends to 605.
         return Placements{{corner, {690, 530, 100, 50}},
                                                             {band, {30, 5, 690, 600}}};
       }},
  };
}

class UiLayoutRules : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(UiLayoutRules, ProducesExactRects) {
  UiScene scene;
  const StableEntityId root = scene.canvas("canvas");
  // Has to run before the layout, since it creates the children and may change scene.width.
  const auto expected = GetParam().build(scene, root);
  // Cases that change the viewport keep a one-to-one reference size.
  scene.get<UiCanvas>(root)->reference_width = float(scene.width);
  scene.prepare();
  for (const auto& [id, rect] : expected) expect_rect(scene.rect(id), rect, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Rules, UiLayoutRules, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(UiLayout, CanvasScaleBlendsWidthAndHeightRatios) {
  struct Case {
    float height_weight;
    int width, height;
    float scale;
  };
  // The width ratio is 960 / 1920 = 0.5 in all three cases. Weight 0 uses it alone and weight 1
  // uses the height ratio, 1080 / 1080 = 1. Weight 0.5 expects the geometric mean, sqrt(0.5 * 1) =
  // 0.707, not the arithmetic 0.75.
  for (const Case c : {Case{0, 960, 540, 0.5f}, Case{1, 960, 1080, 1.0f}, Case{0.5f, 960, 1080, std::sqrt(0.5f)}}) {
    UiScene scene;
    const auto root = scene.canvas("canvas");
    scene.get<UiCanvas>(root)->reference_width = 1920;
    scene.get<UiCanvas>(root)->reference_height = 1080;
    scene.get<UiCanvas>(root)->height_weight = c.height_weight;
    auto child = scene.add("child", root);
    UiLayout l;
    l.height = px(100);
    l.margin_top = 10;
    scene.set(child, l);
    // The viewport is passed directly because it must differ from the reference size;
    // scene.prepare() would use the fixture's 800 x 600.
    scene.ui.prepare(scene.registry, c.width, c.height, {0, 0, 0, 0});
    EXPECT_NEAR(scene.get<UiComputedLayout>(child)->scale, c.scale, 1e-5);
    // Lengths in the layout are reference pixels while the computed rect is in viewport pixels, so
    // a margin of 10 at scale 0.5 lands at y = 5.
    EXPECT_NEAR(scene.rect(child).y, 10 * c.scale, 1e-4);
    EXPECT_NEAR(scene.rect(child).height, 100 * c.scale, 1e-4);
  }
}

TEST(UiLayout, SafeAreaInsetsAreSanitised) {
  UiScene scene;
  const auto root = scene.canvas("canvas");
  scene.get<UiCanvas>(root)->use_safe_area = true;
  scene.ui.prepare(scene.registry, 800, 600, {10, 20, 30, 40});
  // The insets run left, top, right, bottom: the width is 800 - 10 - 30 = 760 and the height 600 -
  // 20 - 40 = 540.
  expect_rect(scene.rect(root), {10, 20, 760, 540}, "insets");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An empty or negative viewport and negative, NaN or infinite insets must still give a finite
  // rect, here one pixel at the origin, so that nothing further down the tree works with NaN or a
  // negative size.
  scene.ui.prepare(scene.registry, 0, -5, {-3, nan, std::numeric_limits<float>::infinity(), 0});
  expect_rect(scene.rect(root), {0, 0, 1, 1}, "sanitised");
}

TEST(UiLayout, DrawOrderFollowsCanvasesThenTreeGroups) {
  UiScene scene;
  // Created in the opposite order to their sort_order, so creation order alone cannot produce the
  // expected result.
  const auto late = scene.canvas("late", 5);
  const auto early = scene.canvas("early", -1);
  scene.set(late, UiVisual{});
  scene.set(early, UiVisual{});
  // The element called bare never gets a UiLayout, which puts it in the first of the three groups.
  auto absolute = scene.add("absolute", early), flowing = scene.add("flowing", early), bare = scene.add("bare", early);
  UiLayout la;
  la.positioning = UiPositioning::Absolute;
  la.order = -10;  // order sorts within a group; groups still come bare, flow, absolute
  scene.set(absolute, la);
  UiLayout lf;
  lf.height = px(10);  // an empty auto-sized element has no area and draws nothing
  scene.set(flowing, lf);
  for (auto id : {absolute, flowing, bare}) scene.set(id, UiVisual{});
  scene.prepare();
  std::vector<StableEntityId> drawn;
  for (const auto& command : scene.ui.draw_commands()) drawn.push_back(command.entity);
  // A canvas draws itself, then its whole subtree, before the next canvas starts; that is why late
  // comes after the children of early.
  EXPECT_EQ(drawn, (std::vector<StableEntityId>{early, bare, flowing, absolute, late}));
}

TEST(UiLayout, CanvasesWithEqualSortOrderGoByAscendingId) {
  UiScene scene;
  const auto first = scene.canvas("first", 2), second = scene.canvas("second", 2);
  scene.set(first, UiVisual{});
  scene.set(second, UiVisual{});
  scene.prepare();
  std::vector<StableEntityId> drawn;
  for (const auto& command : scene.ui.draw_commands()) drawn.push_back(command.entity);
  // The ids are made from the names, so the test does not assume which is smaller and works out
  // the expected order with min and max.
  EXPECT_EQ(drawn, (std::vector<StableEntityId>{std::min(first, second), std::max(first, second)}));
}

TEST(UiLayout, ClippedAndHiddenSubtreesDrawNothingAndCannotBeHit) {
  UiScene scene;
  const auto root = scene.canvas("canvas");
  auto clipper = scene.add("clipper", root);
  UiLayout lc;
  lc.positioning = UiPositioning::Absolute;
  lc.left = px(900);  // outside the viewport
  lc.width = px(100);
  lc.clip_children = true;
  scene.set(clipper, lc);
  const auto inside = scene.button("inside", clipper, {0, 0, 50, 50});
  const auto panel = scene.button("panel", root, {0, 0, 200, 200});
  const auto nested = scene.button("nested", panel, {10, 10, 20, 20});
  scene.prepare();
  EXPECT_FALSE(scene.get<UiComputedLayout>(inside)->visible);
  // The clipper covers x from 900 to 1000, beyond the 800-wide viewport, so the overlap left for
  // its child has no width.
  EXPECT_EQ(scene.get<UiComputedLayout>(inside)->clip_rect.width, 0);

  // The flag is set on panel only; nested must drop out through its parent. The prepare() that
  // follows carries this into the computed layouts.
  ASSERT_TRUE(scene.ui.set_visible(scene.registry, panel, false));
  scene.prepare();
  EXPECT_TRUE(scene.ui.interactive_entities().empty());
  // The point (15, 15) lies inside both panel and nested, so an id of 0, meaning no hit, shows
  // that neither is left.
  EXPECT_EQ(scene.ui.hit_test(scene.registry, 15, 15).value, 0u);
  EXPECT_FALSE(scene.get<UiComputedLayout>(nested)->visible);
}

TEST(UiLayout, UnchangedInputsDoNotLayOutAgain) {
  UiScene scene;
  scene.canvas("canvas");
  scene.prepare();
  // The revision serves as a layout counter here: it stays put when prepare() finds the same
  // inputs and rises by one for each new layout.
  const auto revision = scene.ui.revision();
  scene.prepare();
  EXPECT_EQ(scene.ui.revision(), revision);
  scene.ui.invalidate();
  scene.prepare();
  EXPECT_EQ(scene.ui.revision(), revision + 1);
  // One pixel of extra width is enough to count as a changed input, with no call to invalidate().
  scene.ui.prepare(scene.registry, 801, 600, {0, 0, 0, 0});
  EXPECT_EQ(scene.ui.revision(), revision + 2);
}

TEST(UiLayout, ParentCyclesAndDeepTreesEnd) {
  UiScene scene;
  const auto root = scene.canvas("canvas");
  auto a = scene.add("a", root), b = scene.add("b", a);
  scene.registry.set_parent(root, b);  // canvas -> a -> b -> canvas
  StableEntityId parent = root;
  // Hangs a chain of 300 elements under the canvas, so its last one lies past the depth limit.
  for (int i = 0; i < 300; ++i) parent = scene.add("deep" + std::to_string(i), parent);
  scene.prepare();
  // Reaching this line at all shows that the walk ended despite the cycle; b must still have been
  // laid out on the way.
  EXPECT_TRUE(scene.get<UiComputedLayout>(b) != nullptr);
  // An element past the limit gets no UiComputedLayout at all, so code that reads one has to allow
  // for null.
  EXPECT_EQ(scene.get<UiComputedLayout>(parent), nullptr);  // below depth 256
}

}  // namespace
}  // namespace nalvo::test
