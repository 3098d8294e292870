#pragma once

// A scene opened from a local project package and run without the online service: the
// package's runtime snapshot and its payloads from the project's content store become a live
// world (physics, behaviour scripts, UI) that the player ticks once a frame. The session
// prints what it loaded, and the load and tick timings when asked.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "local_package.h"
#include "nalvo/project/project.h"
#include "nalvo/runtime_world/runtime_world.h"

namespace vesk {

class PackageSession {
 public:
  // Opens the package around the scene, reads its runtime snapshot and payloads and builds
  // the world. Throws std::runtime_error with a plain message (no package around the scene,
  // a broken manifest, missing or damaged content).
  explicit PackageSession(const std::filesystem::path& scene);
  ~PackageSession();

  // One frame of the world; the time the tick took is kept for the timing report.
  void tick(float delta_seconds);

  void print_loaded(std::FILE* out) const;
  void print_timings(std::FILE* out) const;
  // A few lines on the state of the running world: clock, dynamic bodies, texts, scripts.
  std::vector<std::string> status_lines() const;

  const nalvo::WorldSettings& world_settings() const { return world_.world_settings(); }
  const nalvo::Project& project() const { return project_; }

 private:
  nalvo::Project project_;
  std::filesystem::path scene_;
  std::string content_store_;
  std::uint64_t snapshot_bytes_ = 0;
  std::size_t fetched_payloads_ = 0;
  std::uint64_t fetched_bytes_ = 0;
  nalvo::CookedSceneSnapshot loaded_;  // the snapshot as read, without payload bytes
  nalvo::RuntimeWorld world_;
  const nalvo::ScriptSystem* scripts_ = nullptr;  // owned by the world
  double read_milliseconds_ = 0;
  double build_milliseconds_ = 0;
  std::size_t entities_without_body_ = 0;  // left out by the body limit when the world was built
  std::vector<std::string> content_notices_;  // what the world could not take as it was
  std::vector<double> tick_milliseconds_;
  double simulated_seconds_ = 0;
};

}  // namespace vesk
