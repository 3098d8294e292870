// Where the review comments of the scene sit on screen: each anchor's entity is projected with
// the frame's camera at most once every 33 ms, and the host is told the positions only when
// they changed (an emptied list is always told, so the markers disappear).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "frame_snapshot.h"
#include "vector_math.h"

namespace nalvo::frame {

using nalvo::render::Vec3;

namespace {

std::optional<Vec3> anchor_point_locked(const RuntimeAppState& s, StableEntityId id) {
  using namespace nalvo::render::vmath;
  const nalvo::runtime::ViewState& view = s.view;
  if (auto i = view.item_index.find(id); i != view.item_index.end()) {
    const nalvo::render::RenderItem& item = view.items[i->second];
    const Vec3 scale = abs3(item.scale);
    return item.position + mul(scale, Vec3{item.bounds_center.x, item.bounds_center.y + item.bounds_size.y / 2, item.bounds_center.z});
  }
  if (auto i = view.light_index.find(id); i != view.light_index.end()) return view.lights[i->second].position;
  if (auto i = view.camera_index.find(id); i != view.camera_index.end()) return view.cameras[i->second].position;
  if (std::optional<RuntimeTransform> t = s.world.world_transform(id)) return Vec3{t->translation[0], t->translation[1], t->translation[2]};
  if (std::optional<Transform> t = s.world.registry().transform(id)) return Vec3{t->translation[0], t->translation[1], t->translation[2]};
  return std::nullopt;
}

std::string clean(std::string path) {
  for (char& c : path)
    if (c == '\n' || c == '\r' || c == '|') c = ' ';
  return path;
}

}  // namespace

std::optional<std::string> review_anchor_text_locked(RuntimeAppState& s, const nalvo::render::FrameRecords& frame) {
  if (!s.callbacks.on_review_comment_markers) return std::nullopt;
  if (s.review_comment_anchors.empty() && s.review_comment_markers_sent.empty()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (s.review_comment_markers_reported_at != nalvo::runtime::SteadyTime{} &&
      now - s.review_comment_markers_reported_at < std::chrono::milliseconds(33) && !s.review_comment_anchors.empty()) {
    return std::nullopt;
  }
  s.review_comment_markers_reported_at = now;
  std::string text;
  size_t written = 0;
  const float w = static_cast<float>(frame.width), h = static_cast<float>(frame.height);
  for (const nalvo::runtime::ReviewCommentAnchor& anchor : s.review_comment_anchors) {
    if (written >= 64 || frame.width < 2 || frame.height < 2) break;
    if (anchor.entity_path.empty()) continue;
    std::optional<StableEntityId> id = s.world.registry().entity_id_for_path(anchor.entity_path);
    if (!id) continue;
    std::optional<Vec3> point = anchor_point_locked(s, *id);
    if (!point) continue;
    std::optional<nalvo::render::Vec2> p = nalvo::render::project_world_with_camera(*point, frame.camera, {frame.width, frame.height});
    if (!p) continue;
    const float x = p->x / w, y = p->y / h;
    if (x < -0.08f || x > 1.08f || y < -0.08f || y > 1.08f) continue;
    char numbers[96];
    std::snprintf(numbers, sizeof(numbers), "|%f|%f|%d|%s", std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f),
                  std::max(anchor.count, 0), anchor.active ? "1" : "0");
    if (written > 0) text += '\n';
    text += clean(anchor.entity_path) + numbers;
    ++written;
  }
  if (text == s.review_comment_markers_sent) return std::nullopt;
  s.review_comment_markers_sent = text;
  return text;
}

}  // namespace nalvo::frame
