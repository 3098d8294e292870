#pragma once

// The runtime host as the frame renderer sees it: the host and world services the renderer's
// set-up, frame and teardown call, and the world stage that advances the world each frame
// under the state lock. The shell installs them with the renderer's other services.

#include <functional>
#include <string>

#include "renderer_services.h"
#include "renderer_stages.h"

namespace nalvo::runtime {

nalvo::render::RendererHost& renderer_host();
nalvo::render::RendererWorld& renderer_world();

// Frame stages whose world stage ticks the world, refreshes the view and serves pick
// requests; the drawing stages are the defaults until the renderer's own replace them.
class HostFrameStages : public nalvo::render::RendererStages {
 public:
  void world_stage_locked(nalvo::render::FrameRecords& frame) override;
  void deferred_callbacks(nalvo::render::FrameRecords& frame) override;

 private:
  std::function<void(const std::string&)> scene_request_;
  std::string scene_id_;
};

}  // namespace nalvo::runtime
