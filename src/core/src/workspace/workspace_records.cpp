/*
 * Turns workspace names into ids, builds distinguishable display names, and reads and writes the
 * JSON index of workspaces kept under the project's Workspaces folder. Changes to the index go
 * through one locked cycle of read, parse, change and write, while plain reads and writes take no
 * lock. "main" is left out of the index in both directions, so code that needs it has to supply
 * it. Parsing is lenient: damaged or incomplete text gives fewer entries or default values, not an
 * error from the checks made here.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "flat_json.h"
#include "nalvo/workspace/project_workspace.h"
#include "workspace_files.h"
#include "workspace_index_lock.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// Explicit ranges keep the result independent of the process locale, unlike std::isalnum, so the
// same text gives the same id on any machine.
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void trim_dashes(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Lowercases letters and folds each run of other characters into one dash: "  My  Scene! " becomes
// "my-scene". Underscores become dashes too. Text with no ASCII letter or digit gives "workspace".
// The result passes is_valid_workspace_id, but different names can give the same id, so uniqueness
// is left to the caller.
std::string normalize_workspace_id(std::string text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (ascii_alnum(c)) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  trim_dashes(out);
  if (out.empty()) return "workspace";
  if (out.size() > 63) {
    out.resize(63);
    // The cut at 63 can land just after a dash, so the end is trimmed again. The first character
    // is a letter or digit, so the text cannot become empty.
    trim_dashes(out);
  }
  return out;
}

// Wider than what normalize_workspace_id produces: capitals, underscores and a trailing dash are
// accepted, so a valid id is not necessarily a normalized one.
bool is_valid_workspace_id(const std::string& text) {
  if (text.empty() || text.size() > 63) return false;
  if (!ascii_alnum(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// Returns one label per workspace, in input order. Labels that normalize to the same id, such as
// "My Scene" and "my-scene", form a group and get a suffix; a label alone in its group stays as it
// is.
std::vector<std::string> project_workspace_display_names(const std::vector<ProjectWorkspace>& workspaces) {
  std::vector<std::string> labels;
  labels.reserve(workspaces.size());
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    const ProjectWorkspace& w = workspaces[i];
    labels.push_back(!w.name.empty() ? w.name : (w.id == "main" ? std::string("Main") : w.id));
    groups[normalize_workspace_id(labels.back())].push_back(i);
  }
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::vector<std::string> stems, ordinals;
    for (const std::size_t i : members) {
      const std::string& id = workspaces[i].id;
      const std::size_t dash = id.rfind('-');
      // Splits "test-2" into stem "test" and ordinal "2". An id without a numeric tail counts as
      // number 1 of its own stem, so "test" and "test-2" belong together.
      if (dash != std::string::npos && dash + 1 < id.size() && all_digits(id.substr(dash + 1))) {
        stems.push_back(id.substr(0, dash));
        ordinals.push_back(id.substr(dash + 1));
      } else {
        stems.push_back(id);
        ordinals.push_back("1");
      }
    }
    const bool same_stem = !stems.front().empty() &&
                           std::all_of(stems.begin(), stems.end(), [&](const std::string& s) { return s == stems.front(); });
    const bool unique_ordinals = std::set<std::string>(ordinals.begin(), ordinals.end()).size() == ordinals.size();
    for (std::size_t k = 0; k < members.size(); ++k) {
      std::string& label = labels[members[k]];
      // Two workspaces named "Test" with ids "test" and "test-2" become "Test 1" and "Test 2".
      // With ids "test" and "test-1" both ordinals are "1", so the full ids are shown: "Test
      // (test)" and "Test (test-1)".
      if (same_stem && unique_ordinals) {
        label += " " + ordinals[k];
      } else {
        label += " (" + workspaces[members[k]].id + ")";
      }
    }
  }
  return labels;
}

fs::path project_workspaces_index_path(const fs::path& project) {
  return absolute_normalized(project) / "Workspaces" / "workspaces.json";
}
fs::path project_reviews_index_path(const fs::path& project) {
  return absolute_normalized(project) / "Workspaces" / "reviews.json";
}
fs::path project_comments_index_path(const fs::path& project) {
  return absolute_normalized(project) / "Workspaces" / "comments.json";
}

namespace workspace_detail {

std::string workspaces_index_text(const std::vector<ProjectWorkspace>& workspaces) {
  std::string text = "{\n  \"version\": 1,\n  \"default\": \"main\",\n  \"workspaces\": [\n";
  bool first = true;
  for (const ProjectWorkspace& w : workspaces) {
    if (w.id == "main") continue;
    if (!first) text += ",\n";
    first = false;
    text += "    {\"id\":" + json_quoted(w.id) + ",\"name\":" + json_quoted(w.name) +
            ",\"parentId\":" + json_quoted(w.parent_id) + ",\"baseScene\":" + json_quoted(w.base_scene) +
            ",\"headKey\":" + json_quoted(w.head_key) + ",\"archived\":" + (w.archived ? "true" : "false") +
            ",\"createdAt\":" + json_quoted(w.created_at) + ",\"updatedAt\":" + json_quoted(w.updated_at) +
            ",\"author\":" + json_quoted(w.author) + "}";
  }
  text += "\n  ]\n}\n";
  return text;
}

// Text without a usable "workspaces" array gives an empty list. The array runs from the first '['
// after the key to the last ']' in the whole text, so no other array may follow it in the file.
std::vector<ProjectWorkspace> parse_workspaces_index(const std::string& text) {
  std::vector<ProjectWorkspace> result;
  if (text.empty()) return result;
  const std::size_t key = text.find("\"workspaces\"");
  if (key == std::string::npos) return result;
  const std::size_t open = text.find('[', key);
  const std::size_t close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close <= open) return result;
  const std::string_view array(text.data() + open + 1, close - open - 1);
  for (const std::string& object : json_top_level_object_entries(array)) {
    ProjectWorkspace w;
    w.id = json_string(object, "id").value_or("");
    // The id has to be read first, because it is the default for a missing name.
    w.name = json_string(object, "name").value_or(w.id);
    w.parent_id = json_string(object, "parentId").value_or("main");
    w.base_scene = json_string(object, "baseScene").value_or("Scenes/Main.usda");
    w.head_key = json_string(object, "headKey").value_or("");
    w.archived = json_bool(object, "archived");
    w.created_at = json_string(object, "createdAt").value_or("");
    w.updated_at = json_string(object, "updatedAt").value_or("");
    w.author = json_string(object, "author").value_or("");
    // An entry with a missing or invalid id is dropped here, so the next update_workspaces_index
    // also removes it from the file.
    if (is_valid_workspace_id(w.id) && w.id != "main") result.push_back(std::move(w));
  }
  return result;
}

// The lock spans reading, changing and writing, so two updates cannot overwrite each other's
// result. The change callback runs under that lock and must not start another update of the same
// project. If it throws, the file is not written.
void update_workspaces_index(const fs::path& project,
                             const std::function<void(std::vector<ProjectWorkspace>&)>& change) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(workspaces_index_mutex(root));
  const fs::path path = project_workspaces_index_path(root);
  std::vector<ProjectWorkspace> workspaces = parse_workspaces_index(read_index_text_for_update(path));
  change(workspaces);
  write_workspaces_without_main(root, workspaces);
}

}  // namespace workspace_detail

std::vector<ProjectWorkspace> read_workspaces_without_main(const fs::path& project) {
  return parse_workspaces_index(read_text_file(project_workspaces_index_path(project)));
}

// Replaces the whole index and takes no lock. To alter existing entries use
// update_workspaces_index; a separate read followed by this write could lose a change made in
// between.
void write_workspaces_without_main(const fs::path& project, const std::vector<ProjectWorkspace>& workspaces) {
  write_text_file_atomically(project_workspaces_index_path(project), workspaces_index_text(workspaces));
}

}  // namespace nalvo
