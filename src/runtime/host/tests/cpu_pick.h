#pragma once

// A pick pass on the processor for tests: each pixel of a pick region is answered by casting
// the pixel's ray against the boxes of the candidate render items, the way the GPU pick pass
// writes its target (token, depth-buffer depth, octahedral normal).

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "free_camera.h"
#include "host_geometry.h"
#include "nalvo/host/runtime_app_state.h"
#include "selection_state.h"

namespace nalvo::runtime::testing {

struct BoxHit {
  float distance = 0;
  Vec3 normal{};
};

// The nearest hit of the ray with the item's box (dimensions × scale, turned by its rotation).
inline std::optional<BoxHit> hit_item_box(const ScreenRay& ray, const nalvo::render::RenderItem& item) {
  const Vec3 half = hadamard(item.dimensions, item.scale) * 0.5f;
  const Quat inverse = quat_conj(quat_normalize(item.rotation));
  const Vec3 o = quat_rotate(inverse, ray.origin - item.position);
  const Vec3 d = quat_rotate(inverse, ray.direction);
  const float os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z}, hs[3] = {half.x, half.y, half.z};
  float near = -std::numeric_limits<float>::infinity(), far = std::numeric_limits<float>::infinity();
  int axis = -1;
  float sign = 1;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(ds[i]) < 1e-9f) {
      if (os[i] < -hs[i] || os[i] > hs[i]) return std::nullopt;
      continue;
    }
    float t1 = (-hs[i] - os[i]) / ds[i], t2 = (hs[i] - os[i]) / ds[i];
    float entry_sign = -1;
    if (t1 > t2) {
      std::swap(t1, t2);
      entry_sign = 1;
    }
    if (t1 > near) {
      near = t1;
      axis = i;
      sign = entry_sign;
    }
    far = std::min(far, t2);
  }
  if (near > far || far <= 0 || axis < 0 || near <= 0) return std::nullopt;
  Vec3 local{axis == 0 ? sign : 0.0f, axis == 1 ? sign : 0.0f, axis == 2 ? sign : 0.0f};
  return BoxHit{near, normalize(quat_rotate(item.rotation, local))};
}

inline float depth_buffer_value(const CameraView& camera, float distance) {
  const float n = std::max(camera.near, 1e-5f), f = std::max(camera.far, n + 1e-4f);
  if (camera.orthographic) return (distance - n) / (f - n);
  return f * (distance - n) / (distance * (f - n));
}

inline std::array<float, 2> octahedral(Vec3 n) {
  const float l1 = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  float x = n.x / l1, y = n.y / l1;
  if (n.z < 0) {
    const float fx = (1 - std::fabs(y)) * (x >= 0 ? 1.0f : -1.0f);
    const float fy = (1 - std::fabs(x)) * (y >= 0 ? 1.0f : -1.0f);
    x = fx;
    y = fy;
  }
  return {x * 0.5f + 0.5f, y * 0.5f + 0.5f};
}

// The readback the pick pass would produce for a pick taken into flight.
inline SokolGpuPickReadback cpu_pick_readback(const RuntimeAppState& s, const GpuPickInFlight& pick) {
  const GpuPickRequest& r = pick.request;
  SokolGpuPickReadback readback;
  readback.request_id = r.request_id;
  readback.width = r.region_width;
  readback.height = r.region_height;
  readback.valid = true;
  for (int y = 0; y < r.region_height; ++y) {
    for (int x = 0; x < r.region_width; ++x) {
      const Vec2 pixel{static_cast<float>(r.pixel_x + x) + 0.5f, static_cast<float>(r.pixel_y + y) + 0.5f};
      float token = 0, depth = 1;
      std::array<float, 2> normal{0.5f, 0.5f};
      if (std::optional<ScreenRay> ray = screen_ray_for_camera(pixel, r.camera, r.view_width, r.view_height)) {
        float best = std::numeric_limits<float>::infinity();
        for (std::size_t k = 0; k < pick.candidates.size(); ++k) {
          const nalvo::render::RenderItem* item = candidate_item_locked(s, pick.candidates[k]);
          if (item == nullptr) continue;
          if (std::optional<BoxHit> hit = hit_item_box(*ray, *item); hit && hit->distance < best) {
            best = hit->distance;
            token = static_cast<float>(k + 1);
            depth = depth_buffer_value(r.camera, hit->distance);
            normal = octahedral(hit->normal);
          }
        }
      }
      readback.data.insert(readback.data.end(), {token, depth, normal[0], normal[1]});
    }
  }
  return readback;
}

// Finished readbacks waiting for the host's poll.
class ReadbackQueue {
 public:
  void push(SokolGpuPickReadback readback) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(readback));
  }
  std::vector<SokolGpuPickReadback> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<SokolGpuPickReadback> pending_;
};

}  // namespace nalvo::runtime::testing
