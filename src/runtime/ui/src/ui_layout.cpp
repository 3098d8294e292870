// The layout pass: canvases into screen rects, draw commands and the hit-test order.

#include <algorithm>
#include <cmath>

#include "nalvo/ui/ui_system.h"

namespace nalvo {

// Rebuilds the whole interface from the canvases down whenever something was marked dirty or the
// viewport changed. prepare() collects the sorted child lists once, then starts layout_element()
// on each canvas that is shown; that method records one element's rect and draw commands and hands
// its children to layout_children(), which measures and places them and calls layout_element()
// again. draw_commands_ and interactive_entities_ are filled in the same walk, parents before
// children, and the pointer code relies on that order. set_text() and set_visible() only change
// components and mark the state dirty, so their effect on the layout waits for the next prepare().
struct UiSystem::ChildLists {
  std::unordered_map<StableEntityId, std::vector<StableEntityId>> by_parent;

  // Null for a leaf. The pointer stays valid during the walk because prepare() completes the map
  // before it starts.
  const std::vector<StableEntityId>* of(StableEntityId id) const {
    auto it = by_parent.find(id);
    return it == by_parent.end() ? nullptr : &it->second;
  }
};

namespace {

// Elements at depths 0 to 256 are laid out; deeper ones get no computed layout and no commands.
constexpr int kMaxDepth = 256;
constexpr std::array<float, 4> kNoTint{1, 1, 1, 1};

// Also turns NaN into 0. A NaN inset would never equal the stored one, and prepare() would then
// rebuild on every call.
float sanitize_inset(float value) { return std::isfinite(value) && value > 0 ? value : 0.0f; }

std::array<float, 4> multiply(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3]};
}

// Rects that do not meet give size 0, not a negative one: spans 0 to 50 and 80 to 100 yield x 80,
// width 0. layout_element() treats such a clip as invisible.
Rect intersect(const Rect& a, const Rect& b) {
  const float x = std::max(a.x, b.x);
  const float y = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width);
  const float bottom = std::min(a.y + a.height, b.y + b.height);
  return Rect{x, y, std::max(right - x, 0.0f), std::max(bottom - y, 0.0f)};
}

// Pixels follow the canvas scale, percentages do not, as the extent is already in screen units: 50
// pixels at scale 2 is 100, 50 percent of 300 is 150.
float resolve(const UiLength& length, float scale, float extent, float automatic) {
  switch (length.unit) {
    case UiLengthUnit::Pixels: return scale * length.value;
    case UiLengthUnit::Percent: return extent * length.value * 0.01f;
    default: return automatic;
  }
}

// One child between measuring and placing. Main runs along the parent's direction, cross at right
// angles to it; the intrinsic sizes stay 0 for a child without text.
struct ChildMeasure {
  StableEntityId id;
  UiLayout layout;
  float main = 0;
  float cross = 0;
  float grow = 0;
  float intrinsic_width = 0;
  float intrinsic_height = 0;
};

}  // namespace

void UiSystem::prepare(RuntimeRegistry& registry, int width, int height, std::array<float, 4> safe_area) {
  // The insets are left, top, right, bottom. They are cleaned before the comparison below, so that
  // it sees the same values that get stored.
  for (float& inset : safe_area) inset = sanitize_inset(inset);
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (!dirty_ && width == viewport_width_ && height == viewport_height_ && safe_area == safe_area_) return;

  viewport_width_ = width;
  viewport_height_ = height;
  safe_area_ = safe_area;
  dirty_ = false;
  draw_commands_.clear();
  interactive_entities_.clear();
  ecs::Registry& reg = registry.entt_registry();
  // Elements this pass does not reach, such as those under a disabled canvas, must not keep an old
  // rect that hit testing could still find.
  reg.clear<UiComputedLayout>();

  // Siblings go by their layout order, then by id; each child's order is read once.
  std::unordered_map<StableEntityId, std::vector<std::pair<int, StableEntityId>>> ordered;
  for (StableEntityId id : registry.entity_ids()) {
    if (auto parent = registry.parent(id)) {
      const UiLayout* layout = registry.try_get<UiLayout>(id);
      ordered[*parent].emplace_back(layout ? layout->order : 0, id);
    }
  }
  ChildLists children;
  for (auto& [parent, list] : ordered) {
    std::sort(list.begin(), list.end());
    std::vector<StableEntityId>& ids = children.by_parent[parent];
    ids.reserve(list.size());
    for (const auto& [order, id] : list) ids.push_back(id);
  }

  std::vector<std::pair<StableEntityId, UiCanvas>> canvases;
  reg.view<StableIdComponent, UiCanvas>().each(
      [&](StableIdComponent& sid, UiCanvas& canvas) { canvases.emplace_back(sid.id, canvas); });
  std::sort(canvases.begin(), canvases.end(), [](const auto& a, const auto& b) {
    // Ties go by id, so canvases with equal sort order overlap the same way on each rebuild.
    return a.second.sort_order != b.second.sort_order ? a.second.sort_order < b.second.sort_order
                                                       : a.first.value < b.first.value;
  });

  const float w = static_cast<float>(width), h = static_cast<float>(height);
  for (const auto& [id, canvas] : canvases) {
    if (!canvas.enabled) continue;
    if (canvas.touch_only && !touch_input_available_) continue;
    if (canvas.hide_with_gamepad && gamepad_connected_) continue;
    const float m = std::clamp(canvas.height_weight, 0.0f, 1.0f);
    // The lower limits keep both ratios above zero, where log2 is finite.
    const float width_ratio = std::max(w / std::max(canvas.reference_width, 1.0f), 0.0001f);
    const float height_ratio = std::max(h / std::max(canvas.reference_height, 1.0f), 0.0001f);
    // Blends the ratios as powers of two: with ratios 2 and 0.5 and m 0.5 the scale is 1, where a
    // plain average would give 1.25. With m 0 only the width counts, with m 1 only the height.
    const float scale = std::exp2((1 - m) * std::log2(width_ratio) + m * std::log2(height_ratio));
    Rect rect{0, 0, w, h};
    if (canvas.use_safe_area) {
      rect = Rect{safe_area[0], safe_area[1], std::max(w - safe_area[0] - safe_area[2], 0.0f),
                  std::max(h - safe_area[1] - safe_area[3], 0.0f)};
    }
    layout_path_.clear();
    // The canvas element takes this rect as it is; its own width, height and margins play no part.
    // The clip is the full viewport even when the rect keeps to the safe area.
    layout_element(registry, children, id, rect, Rect{0, 0, w, h}, scale, true, 0);
  }
  ++revision_;
  // The rebuilt commands show each knob at rest, so sticks still held need their offset put back.
  sync_all_stick_visuals(registry);
}

void UiSystem::layout_element(RuntimeRegistry& registry, const ChildLists& children, StableEntityId id,
                              const Rect& rect, const Rect& clip, float scale, bool inherited_visible, int depth) {
  if (depth > kMaxDepth) return;
  // layout_path_ holds the elements now being walked. A failed insert returns without erasing,
  // since the entry belongs to an outer call; each exit after a successful insert has to erase it.
  if (!layout_path_.insert(id).second) return;  // a parent cycle
  auto entity = registry.entt_entity(id);
  if (!entity) {
    layout_path_.erase(id);
    return;
  }
  ecs::Registry& reg = registry.entt_registry();
  const ecs::Entity e = *entity;
  const UiLayout* layout = reg.try_get<UiLayout>(e);
  // Size is left out here, so a zero-sized parent does not hide its children; a hidden one does.
  const bool v = inherited_visible && registry.enabled_in_hierarchy(id) && (layout == nullptr || layout->visible);
  // Clipping applies to the children alone; the element itself keeps the clip it was given.
  const Rect child_clip = (layout != nullptr && layout->clip_children) ? intersect(rect, clip) : clip;

  UiComputedLayout computed{rect, clip, scale,
                            v && rect.width > 0 && rect.height > 0 && clip.width > 0 && clip.height > 0};
  // Hidden elements get a layout too, with visible false, and readers have to check that flag.
  reg.emplace_or_replace<UiComputedLayout>(e, computed);

  const RuntimeUiInteraction* state = reg.try_get<RuntimeUiInteraction>(e);
  const UiInteraction* interaction = reg.try_get<UiInteraction>(e);
  std::array<float, 4> tint = kNoTint;
  if (state != nullptr && interaction != nullptr) {
    // Pressed wins over hovered. tint_for() has to keep the same order, because
    // sync_command_interaction() divides this tint out of the colour again.
    if (state->pressed) tint = interaction->pressed_tint;
    else if (state->hovered) tint = interaction->hover_tint;
  }

  if (computed.visible) {
    UiDrawCommand base;
    base.entity = id;
    base.layout = computed;
    base.hovered = state != nullptr && state->hovered;
    base.pressed = state != nullptr && state->pressed;
    if (interaction != nullptr) {
      // Both tints travel with the command so that a later hover or press can recolour it without
      // a layout pass.
      base.hover_tint = interaction->hover_tint;
      base.pressed_tint = interaction->pressed_tint;
    }
    // One element can emit up to three commands, in the order visual, image, text.
    if (const UiVisual* visual = reg.try_get<UiVisual>(e)) {
      UiDrawCommand command = base;
      command.kind = UiDrawKind::Visual;
      // Opacity affects alpha only: colour alpha 0.8, tint 1 and opacity 0.5 give 0.4.
      command.color = {tint[0] * visual->color[0], tint[1] * visual->color[1], tint[2] * visual->color[2],
                       visual->color[3] * tint[3] * visual->opacity};
      command.border_color = visual->border_color;
      command.border_width = visual->border_width * scale;
      command.corner_radius = visual->corner_radius * scale;
      draw_commands_.push_back(std::move(command));
    }
    if (const UiImage* image = reg.try_get<UiImage>(e)) {
      UiDrawCommand command = base;
      command.kind = UiDrawKind::Image;
      command.color = multiply(image->tint, tint);
      command.asset_id = image->asset_id;
      command.fit_mode = image->fit_mode;
      draw_commands_.push_back(std::move(command));
    }
    if (const UiText* text = reg.try_get<UiText>(e)) {
      UiDrawCommand command = base;
      command.kind = UiDrawKind::Text;
      command.color = multiply(text->color, tint);
      command.asset_id = text->font_asset_id;
      command.text = text->text;
      command.font_size = text->font_size * scale;
      command.horizontal_alignment = text->horizontal_alignment;
      command.vertical_alignment = text->vertical_alignment;
      command.wrap = text->wrap;
      draw_commands_.push_back(std::move(command));
    }
    if (interaction != nullptr && interaction->enabled) interactive_entities_.push_back(id);
  }

  const std::vector<StableEntityId>* list = children.of(id);
  // Runs for hidden elements as well, so their descendants also get a computed layout.
  if (list != nullptr && !list->empty()) layout_children(registry, children, id, rect, child_clip, scale, v, depth);
  layout_path_.erase(id);
}

// Expects the entity and its child list to exist, which layout_element() has checked. Children
// without a UiLayout are placed first, then the flow children, then the absolute ones, and the
// draw order follows that.
void UiSystem::layout_children(RuntimeRegistry& registry, const ChildLists& children, StableEntityId id,
                               const Rect& rect, const Rect& clip, float scale, bool v, int depth) {
  ecs::Registry& reg = registry.entt_registry();
  const ecs::Entity parent_entity = *registry.entt_entity(id);
  UiLayout parent_layout;  // defaults: Column, Start, Stretch, no padding, no spacing
  if (const UiLayout* layout = reg.try_get<UiLayout>(parent_entity)) parent_layout = *layout;

  const float pad_l = std::max(parent_layout.padding_left * scale, 0.0f);
  const float pad_t = std::max(parent_layout.padding_top * scale, 0.0f);
  const float pad_r = std::max(parent_layout.padding_right * scale, 0.0f);
  const float pad_b = std::max(parent_layout.padding_bottom * scale, 0.0f);
  // A rect 200 wide with padding 10 on both sides at scale 2 leaves 160; padding larger than the
  // rect leaves 0.
  const Rect content{rect.x + pad_l, rect.y + pad_t, std::max(rect.width - pad_l - pad_r, 0.0f),
                     std::max(rect.height - pad_t - pad_b, 0.0f)};
  const bool row = parent_layout.direction == UiDirection::Row;
  const float main_extent = row ? content.width : content.height;
  const float cross_extent = row ? content.height : content.width;

  std::vector<ChildMeasure> flow, absolute;
  for (StableEntityId child : *children.of(id)) {
    auto child_entity = registry.entt_entity(child);
    if (!child_entity) continue;
    const UiLayout* layout = reg.try_get<UiLayout>(*child_entity);
    // Such a child fills the content box and takes no room from the flow.
    if (layout == nullptr) {
      layout_element(registry, children, child, content, clip, scale, v, depth + 1);
      continue;
    }
    ChildMeasure measure;
    measure.id = child;
    measure.layout = *layout;
    measure.grow = layout->grow;
    if (const UiText* text = reg.try_get<UiText>(*child_entity)) {
      // fmax, not std::max: a font size that is not a number measures as the smallest font
      // instead of carrying NaN into the place of every sibling after it.
      const float f = std::fmax(scale * text->font_size, 1.0f);
      const float n = static_cast<float>(text->text.size());
      // An estimate from the string length, not from glyphs: 10 characters at size 20 give 124 by
      // 27. Empty text still measures one font size wide.
      measure.intrinsic_width = std::max(f, f * 0.62f * n);
      measure.intrinsic_height = f * 1.35f;
    }
    const float width = resolve(layout->width, scale, content.width, measure.intrinsic_width);
    const float height = resolve(layout->height, scale, content.height, measure.intrinsic_height);
    // fmax also turns NaN into 0, so one bad length cannot spoil the sums below.
    measure.main = std::fmax(row ? width : height, 0.0f);
    measure.cross = std::fmax(row ? height : width, 0.0f);
    (layout->positioning == UiPositioning::Absolute ? absolute : flow).push_back(std::move(measure));
  }

  // Flow children along the main axis.
  auto main_start_margin = [&](const UiLayout& l) { return row ? l.margin_left : l.margin_top; };
  auto main_end_margin = [&](const UiLayout& l) { return row ? l.margin_right : l.margin_bottom; };
  auto cross_start_margin = [&](const UiLayout& l) { return row ? l.margin_top : l.margin_left; };
  auto cross_end_margin = [&](const UiLayout& l) { return row ? l.margin_bottom : l.margin_right; };
  const std::size_t n = flow.size();
  if (n > 0) {
    // n is unsigned, so n - 1 is only meaningful inside this check for a non-empty flow.
    float total = scale * parent_layout.spacing * static_cast<float>(n - 1);
    float grow_sum = 0;
    for (const ChildMeasure& c : flow) {
      total += c.main + scale * (main_start_margin(c.layout) + main_end_margin(c.layout));
      grow_sum += c.grow;
    }
    // Children that overflow get no free space, but they are not shrunk either.
    const float free = std::max(main_extent - total, 0.0f);
    // Growing children use up all the free space, which leaves nothing for justify to distribute.
    const float used = total + (grow_sum > 0 ? free : 0.0f);
    float offset = 0;
    float gap = scale * parent_layout.spacing;
    switch (parent_layout.justify) {
      case UiJustify::Center: offset = std::max((main_extent - used) * 0.5f, 0.0f); break;
      case UiJustify::End: offset = std::max(main_extent - used, 0.0f); break;
      case UiJustify::SpaceBetween:
        // With extent 300, three children and 210 used, each of the two gaps grows by 45. A single
        // child stays at the start.
        if (n >= 2 && grow_sum <= 0) gap = scale * parent_layout.spacing + std::max((main_extent - used) / float(n - 1), 0.0f);
        break;
      default: break;
    }
    for (ChildMeasure& c : flow) {
      float main_size = c.main;
      // Free space is added to the measured size by share: 90 free with grow 1 and 2 gives 30 and
      // 60 more.
      if (c.grow > 0 && grow_sum > 0) main_size += free * c.grow / grow_sum;
      const float ms = scale * cross_start_margin(c.layout);
      const float me = scale * cross_end_margin(c.layout);
      const UiLengthUnit cross_unit = row ? c.layout.height.unit : c.layout.width.unit;
      float cross_size = c.cross;
      float cross_offset = ms;
      // Only an Auto cross size stretches; a size in pixels or percent is kept and the child sits
      // at its start margin.
      if (cross_unit == UiLengthUnit::Auto && parent_layout.align == UiAlign::Stretch) {
        cross_size = std::max(cross_extent - ms - me, 0.0f);
      } else if (parent_layout.align == UiAlign::Center) {
        // Size 40 in an extent of 100 starts at 30. The start margin is the lower limit, so an
        // oversized child does not spill over the start edge.
        cross_offset = std::max(ms, (cross_extent - cross_size) * 0.5f);
      } else if (parent_layout.align == UiAlign::End) {
        cross_offset = std::max(ms, cross_extent - cross_size - me);
      }
      const float main_position = offset + scale * main_start_margin(c.layout);
      const Rect child_rect = row ? Rect{content.x + main_position, content.y + cross_offset, main_size, cross_size}
                                  : Rect{content.x + cross_offset, content.y + main_position, cross_size, main_size};
      layout_element(registry, children, c.id, child_rect, clip, scale, v, depth + 1);
      // main_position already holds the old offset and the start margin: from 0, with margins of
      // 5, size 50 and gap 10, the next offset is 70.
      offset = main_position + main_size + scale * main_end_margin(c.layout) + gap;
    }
  }

  // Absolute children against the content box.
  for (const ChildMeasure& c : absolute) {
    const UiLayout& l = c.layout;
    // An Auto edge counts as 0 and a negative one is raised to 0. Margins are not used for
    // absolute children.
    const float left = std::max(resolve(l.left, scale, content.width, 0), 0.0f);
    const float right = std::max(resolve(l.right, scale, content.width, 0), 0.0f);
    const float top = std::max(resolve(l.top, scale, content.height, 0), 0.0f);
    const float bottom = std::max(resolve(l.bottom, scale, content.height, 0), 0.0f);
    // Two set edges span the space between them: content 400 with left 50 and right 30 gives 320.
    // Otherwise the text size is used, or the full content width without text. An explicit width
    // below overrides both.
    float width = (l.left.unit != UiLengthUnit::Auto && l.right.unit != UiLengthUnit::Auto)
                      ? std::max(content.width - left - right, 0.0f)
                      : (c.intrinsic_width > 0 ? c.intrinsic_width : content.width);
    if (l.width.unit != UiLengthUnit::Auto) width = resolve(l.width, scale, content.width, 0);
    width = std::max(width, 0.0f);
    float height = (l.top.unit != UiLengthUnit::Auto && l.bottom.unit != UiLengthUnit::Auto)
                       ? std::max(content.height - top - bottom, 0.0f)
                       : (c.intrinsic_height > 0 ? c.intrinsic_height : content.height);
    if (l.height.unit != UiLengthUnit::Auto) height = resolve(l.height, scale, content.height, 0);
    height = std::max(height, 0.0f);
    // The right edge anchors only when left is Auto: content 400, right 30 and width 100 start at
    // 270. With both set, left decides.
    const float x = (l.right.unit != UiLengthUnit::Auto && l.left.unit == UiLengthUnit::Auto)
                        ? content.x + content.width - right - width
                        : content.x + left;
    const float y = (l.bottom.unit != UiLengthUnit::Auto && l.top.unit == UiLengthUnit::Auto)
                        ? content.y + content.height - bottom - height
                        : content.y + top;
    layout_element(registry, children, c.id, Rect{x, y, width, height}, clip, scale, v, depth + 1);
  }
}

// Dropping RuntimeUiInteraction also loses the focus. Held pointers vanish without release
// one-shots, and the input capability flags are kept.
void UiSystem::clear(RuntimeRegistry& registry) {
  ecs::Registry& reg = registry.entt_registry();
  reg.clear<UiComputedLayout>();
  reg.clear<RuntimeUiInteraction>();
  draw_commands_.clear();
  interactive_entities_.clear();
  actions_.clear();
  pressed_pointers_.clear();
  hovered_pointers_.clear();
  stick_vectors_.clear();
  clear_gameplay_one_shots();
  viewport_width_ = 0;
  viewport_height_ = 0;
  safe_area_ = {0, 0, 0, 0};
  dirty_ = true;
  // Counted up, not reset, so a reader comparing revisions notices that the commands are gone.
  ++revision_;
}

bool UiSystem::has_canvas(const RuntimeRegistry& registry) const {
  // The const lookup gives null when the registry has no storage for the type. Disabled canvases
  // count too.
  const auto* storage = registry.entt_registry().storage<UiCanvas>();
  return storage != nullptr && storage->size() > 0;
}

bool UiSystem::set_text(RuntimeRegistry& registry, StableEntityId id, std::string text) {
  UiText* component = registry.try_get<UiText>(id);
  if (component == nullptr) return false;
  component->text = std::move(text);
  // The text length feeds the measuring of Auto sizes, so siblings may move as well.
  dirty_ = true;
  return true;
}

bool UiSystem::set_visible(RuntimeRegistry& registry, StableEntityId id, bool visible) {
  // The flag lives in UiLayout, so an element without one cannot be hidden this way.
  UiLayout* component = registry.try_get<UiLayout>(id);
  if (component == nullptr) return false;
  component->visible = visible;
  dirty_ = true;
  return true;
}

}  // namespace nalvo
