/*
 * Decides which files of a project folder count as visible, then lists, compares and copies them
 * between two folders. The hidden-path rule is the base: the folder walk uses it to skip entries
 * and the check on selected paths uses it to refuse them. Mirroring writes straight into the
 * target, while the checked restore stages a regular file beside its destination, renames it into
 * place and compares the bytes. Comparison and restore use the same path form, relative to both
 * roots, so the result of the first passes the check of the second.
 */
#include "nalvo/workspace/project_files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "project_tree.h"
#include "workspace_files.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace workspace_detail {

// The folder prefixes end in a slash, so Build/out.bin is hidden while the entry Build itself and
// Builder/a.txt are not. Matching is case-sensitive.
bool project_relative_path_is_hidden(const fs::path& relative) {
  const std::string text = relative.generic_string();
  if (text.empty()) return true;
  if (text == "project.json.tmp") return true;
  const std::string name = relative.filename().string();
  // The number 20 is the length of the prefix text and has to change with it. Only the last
  // component is tested, so such a file is hidden in subfolders too.
  if (name.size() >= 20 && name.compare(0, 20, "project.json.before-") == 0) return true;
  for (const char* prefix : {"Build/", "Cooked/", "Content/", "Contents/", "Workspaces/", ".derived/", ".drav/", "."}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  // The lone dot in the list above covers the first component only; this covers dot names further
  // down, such as maps/.cache/a.bin.
  return text.find("/.") != std::string::npos;
}

bool is_valid_selected_path(const fs::path& relative) {
  // Normalizing comes first so that the tests see where the path really leads: maps/../../x
  // becomes ../x and is refused, while maps/../a.txt becomes a.txt and passes.
  const fs::path normal = relative.lexically_normal();
  const std::string text = normal.generic_string();
  if (text.empty() || normal.has_root_directory() || normal.has_root_name()) return false;
  if (text.rfind("..", 0) == 0) return false;
  return !project_relative_path_is_hidden(normal);
}

// An unreadable root gives an empty list and a walk that fails midway gives what was found so far;
// neither case throws.
std::vector<std::string> visible_project_files(const fs::path& root) {
  std::vector<std::string> files;
  std::error_code error;
  const fs::path base = fs::weakly_canonical(root, error);
  if (error) return files;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) return files;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    // Links are resolved before the path is made relative, so a linked file outside the root gets
    // a path that climbs out of it and is not listed.
    const fs::path canonical = fs::weakly_canonical(it->path(), entry_error);
    if (entry_error) continue;
    const fs::path relative = canonical.lexically_relative(base).lexically_normal();
    if (relative.empty() || relative == ".") continue;
    const bool is_directory = it->is_directory(entry_error);
    if (project_relative_path_is_hidden(relative)) {
      // Keeps the walk out of a hidden folder. Build itself is not hidden, so it is entered and
      // its entries are turned away one by one.
      if (is_directory) it.disable_recursion_pending();
      continue;
    }
    if (!is_directory && it->is_regular_file(entry_error)) files.push_back(relative.generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void mirror_visible_project_files(const fs::path& source, const fs::path& target) {
  const std::vector<std::string> source_files = visible_project_files(source);
  const std::vector<std::string> target_files = visible_project_files(target);
  const std::set<std::string> wanted(source_files.begin(), source_files.end());
  // Stale files go before anything is copied, because a stale file can hold a name the source
  // needs as a folder: with maps as a file in the target and maps/a.txt in the source, creating
  // the folder would fail.
  for (const std::string& file : target_files) {
    if (wanted.count(file)) continue;
    std::error_code error;
    fs::remove(target / file, error);
    if (error) throw std::runtime_error("could not remove stale main workspace file: " + error.message());
  }
  for (const std::string& file : source_files) {
    std::error_code error;
    fs::create_directories((target / file).parent_path(), error);
    if (error) throw std::runtime_error("could not create main workspace snapshot folder: " + error.message());
    fs::copy_file(source / file, target / file, fs::copy_options::overwrite_existing, error);
    if (error) throw std::runtime_error("could not snapshot main workspace file: " + error.message());
  }
}

void mirror_selected_project_files(const fs::path& source, const fs::path& target,
                                   const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const fs::path normal = fs::path(path).lexically_normal();
    if (!is_valid_selected_path(normal)) {
      throw std::runtime_error("invalid changed project path while persisting workspace: " + path);
    }
    std::error_code error;
    const fs::file_status status = fs::status(source / normal, error);
    // An existing source entry is copied; the code below this branch handles a path the source no
    // longer has by deleting it from the target.
    if (fs::exists(status)) {
      fs::create_directories((target / normal).parent_path(), error);
      if (error) throw std::runtime_error("could not create changed workspace folder: " + error.message());
      fs::copy_file(source / normal, target / normal, fs::copy_options::overwrite_existing, error);
      if (error) throw std::runtime_error("could not snapshot changed workspace file: " + error.message());
      continue;
    }
    if (error && error != std::errc::no_such_file_or_directory) {
      throw std::runtime_error("could not inspect changed workspace file: " + error.message());
    }
    error.clear();
    // Removing a path that is already gone is not an error, so a path missing on both sides
    // passes.
    fs::remove(target / normal, error);
    if (error) throw std::runtime_error("could not remove changed workspace file: " + error.message());
  }
}

}  // namespace workspace_detail

namespace {

// Compares in blocks of 65536 bytes. For two equal files of 70000 bytes the reads give 65536, 4464
// and then 0, and the 0 ends the loop with true. A file that cannot be opened counts as different.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  if (!left || !right) return false;
  std::vector<char> x(65536), y(65536);
  while (true) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    const std::streamsize n = left.gcount(), m = right.gcount();
    if (n != m || !std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    if (n == 0) return true;
  }
}

// Status of one side of a comparison: absent, a regular file, or an error naming the side.
bool present_file(const fs::path& path, const std::string& relative, const char* side) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing path may be reported through the error code, which here means absence and not
  // failure.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::runtime_error(std::string("could not inspect ") + side + " workspace file: " + error.message());
  }
  if (!fs::exists(status)) return false;
  if (!fs::is_regular_file(status)) {
    throw std::runtime_error("workspace restore encountered an unsupported project entry: " + relative);
  }
  return true;
}

}  // namespace

std::vector<std::string> differing_project_workspace_files(const fs::path& historical, const fs::path& live) {
  std::vector<std::string> all = visible_project_files(historical);
  const std::vector<std::string> more = visible_project_files(live);
  // Files of both sides are joined, so one that exists only in the live folder is found as well as
  // one that exists only in the historical folder. Sorting is needed before unique, which drops
  // only neighbouring duplicates.
  all.insert(all.end(), more.begin(), more.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> differing;
  for (const std::string& file : all) {
    const fs::path n = fs::path(file).lexically_normal();
    const bool in_historical = present_file(historical / n, file, "historical");
    const bool in_live = present_file(live / n, file, "live");
    // Both can be absent when a file vanishes between the listing and this check.
    if (!in_historical && !in_live) continue;
    if (in_historical != in_live) {
      differing.push_back(file);
      continue;
    }
    std::error_code e1, e2;
    const auto s1 = fs::file_size(historical / n, e1);
    const auto s2 = fs::file_size(live / n, e2);
    // The cheap size test runs before the byte comparison. A size that cannot be read counts as a
    // difference.
    if (e1 || e2 || s1 != s2 || !same_bytes(historical / n, live / n)) differing.push_back(file);
  }
  return differing;
}

std::uint64_t materialize_project_workspace_files_checked(const fs::path& source, const fs::path& live,
                                                          const std::vector<std::string>& paths) {
  // The whole list is checked before the live folder is touched, so an invalid path leaves it
  // unchanged.
  std::vector<fs::path> valid;
  for (const std::string& path : paths) {
    const fs::path normal = fs::path(path).lexically_normal();
    if (!is_valid_selected_path(normal)) throw std::runtime_error("invalid restored project path: " + path);
    valid.push_back(normal);
  }
  std::sort(valid.begin(), valid.end());
  // Paths are compared in normalized form, so a.txt and ./a.txt are restored once and counted
  // once.
  valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
  std::uint64_t count = 0;
  for (const fs::path& n : valid) {
    const fs::path src = source / n, dst = live / n;
    std::error_code error;
    const fs::file_status status = fs::status(src, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw std::runtime_error("could not inspect restored source file: " + error.message());
    }
    if (!fs::exists(status)) {
      error.clear();
      // The live side may hold a folder under this name, hence the recursive removal. A path that
      // is already gone gives no error.
      fs::remove_all(dst, error);
      if (error) throw std::runtime_error("could not remove file absent from restored revision: " + error.message());
      std::error_code check;
      // The entry itself is inspected, without following links, so a link whose target is missing
      // still counts as present.
      const bool still = fs::exists(fs::symlink_status(dst, check));
      if (still || (check && check != std::errc::no_such_file_or_directory)) {
        throw std::runtime_error("restore verification failed for deleted path: " + n.generic_string());
      }
    } else if (fs::is_directory(status)) {
      // Only the folder is created; its contents are restored just when they are listed as paths
      // of their own.
      fs::create_directories(dst, error);
      std::error_code check;
      if (error || !fs::is_directory(dst, check)) {
        throw std::runtime_error("restore verification failed for directory: " + n.generic_string());
      }
    } else if (!fs::is_regular_file(status)) {
      throw std::runtime_error("restore contains an unsupported project entry: " + n.generic_string());
    } else {
      fs::create_directories(dst.parent_path(), error);
      if (error) throw std::runtime_error("could not create restored workspace folder: " + error.message());
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // The temporary file sits in the destination's folder, so the rename stays within that
      // folder and the destination never shows a half-written copy. Time and thread hash keep the
      // names of parallel restores apart.
      const fs::path temporary = dst.string() + ".vesk-restore-" + std::to_string(millis) + "-" +
                                 std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
      std::error_code ignored;
      fs::remove(temporary, ignored);
      fs::copy_file(src, temporary, fs::copy_options::overwrite_existing, error);
      if (error) {
        fs::remove(temporary, ignored);
        throw std::runtime_error("could not stage restored workspace file: " + error.message());
      }
      fs::rename(temporary, dst, error);
      if (error) {
        // A rename can be refused because of what is already there, for example an empty folder
        // under the file's name. Clearing the destination allows a second try.
        fs::remove(dst, ignored);
        error.clear();
        fs::rename(temporary, dst, error);
        if (error) {
          fs::remove(temporary, ignored);
          throw std::runtime_error("could not install restored workspace file: " + error.message());
        }
      }
      // Both files are read again in full, so a source that changed after the copy also fails the
      // check.
      const auto a = read_binary_file(src), b = read_binary_file(dst);
      if (!a || !b || *a != *b) {
        throw std::runtime_error("restore verification failed for live file: " + n.generic_string());
      }
    }
    // Deletions and folders count as well as copied files, so the result is the number of distinct
    // paths.
    ++count;
  }
  return count;
}

}  // namespace nalvo
