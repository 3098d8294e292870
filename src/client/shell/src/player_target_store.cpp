/*
 * Remembers the last chosen target in a small text file under the user's data directory: a format
 * number, then five quoted strings. Saving and loading share one path function and both refuse a
 * target whose server, project, scene or address is empty, while an empty workspace becomes
 * "main". Nothing in the file names the fields, so the reader and the writer must keep the same
 * order.
 */
#include "nalvo/client/player_target_store.h"

#include <fstream>
#include <iomanip>
#include <system_error>

#include "nalvo/client/xdg_places.h"

namespace nalvo::client {

std::filesystem::path last_player_target_path() {
  const std::filesystem::path data = xdg_data_home();
  // An empty result tells callers there is no data directory; appending to it would give a path
  // relative to the working directory.
  return data.empty() ? data : data / "Vesk Player" / "last-target";
}

std::optional<PlayerTarget> load_last_player_target() {
  const std::filesystem::path path = last_player_target_path();
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  int version = 0;
  PlayerTarget t;
  // std::quoted undoes the backslash escapes and reads an unquoted field as one word.
  if (!(in >> version) || version != 2) return std::nullopt;
  for (std::string* field : {&t.server_url, &t.project_id, &t.scene, &t.workspace, &t.address}) {
    if (!(in >> std::quoted(*field))) return std::nullopt;
  }
  if (t.server_url.empty() || t.project_id.empty() || t.scene.empty() || t.address.empty()) return std::nullopt;
  if (t.workspace.empty()) t.workspace = "main";
  return t;
}

bool save_last_player_target(const PlayerTarget& target) {
  if (target.server_url.empty() || target.project_id.empty() || target.scene.empty() || target.address.empty()) {
    return false;
  }
  const std::filesystem::path path = last_player_target_path();
  if (path.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  std::filesystem::path temporary = path;
  // The temporary file sits in the same directory so that the rename replaces the old file in one
  // step, and a failed write leaves the old one intact.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    out << 2 << '\n'
        << std::quoted(target.server_url) << '\n'
        << std::quoted(target.project_id) << '\n'
        << std::quoted(target.scene) << '\n'
        << std::quoted(target.workspace.empty() ? std::string("main") : target.workspace) << '\n'
        << std::quoted(target.address) << '\n';
    // Buffered write errors show up in the stream state only after a flush, so this must come
    // before the check.
    out.flush();
    if (!out) return false;
  }
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace nalvo::client
