#include "package_session.h"

#include <map>
#include <stdexcept>

#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/script/lua_script_system.h"
#include "nalvo/world/authored_components.h"
#include "tick_timings.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* kind_name(nalvo::AssetKind kind) {
  switch (kind) {
    case nalvo::AssetKind::Texture: return "texture";
    case nalvo::AssetKind::Mesh: return "mesh";
    case nalvo::AssetKind::Sound: return "sound";
    case nalvo::AssetKind::Animation: return "animation";
    case nalvo::AssetKind::Script: return "script";
    case nalvo::AssetKind::Material: return "material";
    case nalvo::AssetKind::Font: return "font";
    default: return "other";
  }
}

std::string component_names(const nalvo::CookedEntity& entity) {
  std::string names;
  for (const nalvo::ComponentRecord& component : entity.components) {
    if (!names.empty()) names += ", ";
    const std::optional<std::size_t> index = nalvo::authored_component_index(component.type_id);
    names += index ? std::string(nalvo::authored_component_type_names[*index])
                   : "type " + std::to_string(component.type_id.value);
  }
  return names.empty() ? "no components" : names;
}

std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), pattern, a, b, c, d);
  return buffer;
}

}  // namespace

PackageSession::PackageSession(const std::filesystem::path& scene) {
  const Clock::time_point read_start = Clock::now();
  LocalPackageScene local = read_local_package_scene(scene);
  project_ = std::move(local.project);
  scene_ = std::move(local.scene);
  content_store_ = project_.manifest.content_store;
  nalvo::PackageScene& loaded = local.loaded;
  snapshot_bytes_ = loaded.snapshot_bytes;
  fetched_payloads_ = loaded.fetched_payloads;
  fetched_bytes_ = loaded.fetched_bytes;
  read_milliseconds_ = milliseconds_since(read_start);

  const Clock::time_point build_start = Clock::now();
  auto scripts = std::make_unique<nalvo::LuaScriptSystem>();
  scripts_ = scripts.get();
  world_.set_script_system(std::move(scripts));
  world_.load_snapshot(loaded.snapshot);
  content_notices_ = world_.take_content_notices();
  // The bodies are made now rather than on the first step, so the report below can say
  // which entities the world's body limit leaves out.
  world_.physics_system().prepare(world_.registry());
  entities_without_body_ = world_.physics_system().entities_without_body();
  build_milliseconds_ = milliseconds_since(build_start);

  loaded_ = std::move(loaded.snapshot);
  for (nalvo::CookedAssetBlob& asset : loaded_.assets) asset.compressed_payload = {};
}

PackageSession::~PackageSession() = default;

void PackageSession::tick(float delta_seconds) {
  const Clock::time_point start = Clock::now();
  world_.tick(delta_seconds);
  tick_milliseconds_.push_back(milliseconds_since(start));
  for (const nalvo::LuaStoppedBehaviour& stopped : world_.script_system().take_stopped_behaviours()) {
    std::fprintf(stderr, "%s\n", stopped.log_line().c_str());
  }
  simulated_seconds_ += delta_seconds;
}

void PackageSession::print_loaded(std::FILE* out) const {
  std::fprintf(out, "Opened package %s: \"%s\" (project %s, content store %s)\n", project_.root.c_str(),
               nalvo::displayed_project_text(project_.manifest.name).c_str(),
               nalvo::displayed_project_text(project_.manifest.id).c_str(),
               nalvo::displayed_project_text(content_store_).c_str());
  std::fprintf(out, "Scene %s, revision %llu\n", scene_.c_str(), static_cast<unsigned long long>(loaded_.revision));
  std::fprintf(out, "  runtime snapshot %llu bytes; %zu payloads (%llu bytes) from the content store\n",
               static_cast<unsigned long long>(snapshot_bytes_), fetched_payloads_,
               static_cast<unsigned long long>(fetched_bytes_));
  std::map<std::string, int> kinds;
  for (const nalvo::CookedAssetBlob& asset : loaded_.assets) ++kinds[kind_name(asset.kind)];
  std::string kind_list;
  for (const auto& [kind, count] : kinds) {
    if (!kind_list.empty()) kind_list += ", ";
    kind_list += std::to_string(count) + " " + kind;
  }
  std::fprintf(out, "  %zu assets: %s\n", loaded_.assets.size(), kind_list.empty() ? "none" : kind_list.c_str());
  for (const nalvo::CookedAssetBlob& asset : loaded_.assets) {
    std::fprintf(out, "    %-8s %-16s %7llu bytes  %s\n", kind_name(asset.kind), asset.name.c_str(),
                 static_cast<unsigned long long>(asset.uncompressed_size), asset.content_key.c_str());
  }
  std::fprintf(out, "  %zu entities:\n", loaded_.entities.size());
  for (const nalvo::CookedEntity& entity : loaded_.entities) {
    std::fprintf(out, "    %s: %s\n", entity.entity_path.c_str(), component_names(entity).c_str());
  }
  std::size_t bodies = 0;
  std::size_t texts = 0;
  for (const nalvo::StableEntityId id : world_.registry().entity_ids()) {
    if (world_.registry().try_get<nalvo::RigidBody>(id) != nullptr) ++bodies;
    if (world_.registry().try_get<nalvo::UiText>(id) != nullptr) ++texts;
  }
  std::fprintf(out, "  world: %zu rigid bodies, %zu UI texts, behaviour scripts %s\n", bodies, texts,
               scripts_->has_modules() ? "loaded" : "none");
  if (entities_without_body_ > 0) {
    std::fprintf(out, "  physics: %s\n", nalvo::PhysicsSystem::body_limit_notice(entities_without_body_).c_str());
  }
  if (!content_notices_.empty()) {
    std::fprintf(out, "  content the world could not take as it was:\n");
    for (const std::string& notice : content_notices_) std::fprintf(out, "    %s\n", notice.c_str());
  }
  std::fprintf(out, "Load timings: package read %.2f ms, world built %.2f ms\n", read_milliseconds_,
               build_milliseconds_);
}

void PackageSession::print_timings(std::FILE* out) const {
  std::fprintf(out, "%s\n", tick_timings_line(tick_milliseconds_, simulated_seconds_).c_str());
  if (tick_milliseconds_.empty()) return;
  for (const std::string& line : status_lines()) std::fprintf(out, "  %s\n", line.c_str());
}

std::vector<std::string> PackageSession::status_lines() const {
  std::vector<std::string> lines;
  lines.push_back(format("simulation tick %.0f, %.2f s", static_cast<double>(world_.simulation_tick()),
                         static_cast<double>(world_.simulation_time())));
  for (const nalvo::CookedEntity& entity : loaded_.entities) {
    const nalvo::RigidBody* body = world_.registry().try_get<nalvo::RigidBody>(entity.entity_id);
    if (body == nullptr || body->body_type != 1) continue;
    const std::optional<nalvo::RuntimeTransform> pose = world_.world_transform(entity.entity_id);
    if (!pose) continue;
    lines.push_back(entity.entity_path +
                    format(" at (%.2f, %.2f, %.2f)", pose->translation[0], pose->translation[1], pose->translation[2]));
  }
  for (const nalvo::CookedEntity& entity : loaded_.entities) {
    if (const nalvo::UiText* text = world_.registry().try_get<nalvo::UiText>(entity.entity_id)) {
      lines.push_back(entity.entity_path + ": \"" + text->text + "\"");
    }
  }
  const std::vector<nalvo::LuaScriptDiagnostic>& diagnostics = scripts_->diagnostics();
  if (diagnostics.empty()) {
    lines.push_back("script diagnostics: none");
  } else {
    for (const nalvo::LuaScriptDiagnostic& diagnostic : diagnostics) {
      lines.push_back("script " + diagnostic.module + ": " + diagnostic.message +
                      (diagnostic.repeats > 1 ? " (" + std::to_string(diagnostic.repeats) + " times)" : std::string()));
    }
  }
  return lines;
}

}  // namespace vesk
