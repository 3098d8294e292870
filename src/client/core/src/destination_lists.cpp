/*
 * Prepares project and workspace lists for display and supplies the fixed texts of the pickers,
 * also as JSON. Raw entries are cleaned, named and sorted by one shared template; workspaces get a
 * guaranteed "main" entry before that. The tree builder then turns a workspace list into rows that
 * point back into it by index, so the list must not be reordered while its rows are in use.
 */
#include "nalvo/client/destination_lists.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "text.h"

namespace nalvo::client {
namespace {

template <typename Summary>
std::vector<Summary> normalize_summaries(std::vector<Summary> entries) {
  std::vector<Summary> kept;
  std::set<std::string> seen;
  for (Summary& entry : entries) {
    // Entries without an id are dropped, and of entries sharing an id the first one wins.
    if (entry.id.empty() || !seen.insert(entry.id).second) continue;
    // Names are filled in before sorting, so an unnamed entry is ordered by its id.
    if (entry.name.empty()) entry.name = entry.id;
    kept.push_back(std::move(entry));
  }
  // The current entry leads and the rest follow by name regardless of case. A stable sort keeps
  // entries with equal names in input order.
  std::stable_sort(kept.begin(), kept.end(), [](const Summary& a, const Summary& b) {
    if (a.current != b.current) return a.current;
    return ascii_lower(a.name) < ascii_lower(b.name);
  });
  return kept;
}

constexpr DestinationPickerCopy kProjectCopy{
    "Projects",       "Choose a project to open.", "Search projects", "Loading projects",
    "No projects found", "Couldn\u2019t Load Projects", "Open", "Current", "Retry", "Cancel", "New Project"};
constexpr DestinationPickerCopy kWorkspaceCopy{
    "Workspaces",       "Choose a workspace to open.", "Search workspaces", "Loading workspaces",
    "No workspaces found", "Couldn\u2019t Load Workspaces", "Open", "Current", "Retry", "Cancel", "New Workspace"};

void append_copy_json(std::string& out, const DestinationPickerCopy& copy) {
  const std::pair<const char*, std::string_view> fields[] = {
      {"title", copy.title},           {"subtitle", copy.subtitle},         {"searchPlaceholder", copy.search_placeholder},
      {"loadingLabel", copy.loading_label}, {"emptyTitle", copy.empty_title}, {"errorTitle", copy.error_title},
      {"primaryLabel", copy.primary_label}, {"currentLabel", copy.current_label}, {"retryLabel", copy.retry_label},
      {"cancelLabel", copy.cancel_label},   {"createLabel", copy.create_label}};
  out += '{';
  bool first = true;
  for (const auto& [key, text] : fields) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":\"";
    out += text;  // the fixed texts hold no character that JSON would need escaped
    out += '"';
  }
  out += '}';
}

}  // namespace

std::string project_display_name(const ProjectSummary& project) {
  return project.name.empty() ? project.id : project.name;
}

std::string workspace_display_name(const WorkspaceSummary& workspace) {
  if (!workspace.name.empty()) return workspace.name;
  return workspace.id == "main" ? "Main" : workspace.id;
}

std::vector<ProjectSummary> normalize_projects(std::vector<ProjectSummary> projects) {
  return normalize_summaries(std::move(projects));
}

std::vector<WorkspaceSummary> normalize_workspaces(std::vector<WorkspaceSummary> workspaces) {
  const bool has_main =
      std::any_of(workspaces.begin(), workspaces.end(), [](const WorkspaceSummary& w) { return w.id == "main"; });
  if (!has_main) workspaces.push_back(WorkspaceSummary{"main", "Main", false, ""});
  // Must precede the shared clean-up, which would otherwise name this entry "main" after its id.
  for (WorkspaceSummary& w : workspaces) {
    if (w.id == "main" && w.name.empty()) w.name = "Main";
  }
  return normalize_summaries(std::move(workspaces));
}

// Normalizes twice: first to add "main" and remove duplicates, then to sort again, since changing
// the current flags changes which entry leads. An id found nowhere in the list leaves no entry
// current.
std::vector<WorkspaceSummary> reconcile_current_workspace(std::vector<WorkspaceSummary> workspaces,
                                                          std::string_view current_id) {
  std::vector<WorkspaceSummary> list = normalize_workspaces(std::move(workspaces));
  const std::string_view key = current_id.empty() ? std::string_view("main") : current_id;
  for (WorkspaceSummary& w : list) w.current = w.id == key;
  return normalize_summaries(std::move(list));
}

// Walks the tree depth first, each parent before its children, and gives each distinct id one row.
std::vector<WorkspaceTreeRow> workspace_tree_rows(const std::vector<WorkspaceSummary>& workspaces) {
  std::set<std::string> ids;
  for (const WorkspaceSummary& w : workspaces) ids.insert(w.id);
  std::vector<std::size_t> roots;
  std::map<std::string, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    const WorkspaceSummary& w = workspaces[i];
    // A workspace that has no parent, names itself as parent, or names one not in the list becomes
    // a root, so it still appears.
    if (!w.parent_id.empty() && w.parent_id != w.id && ids.count(w.parent_id) != 0) {
      children[w.parent_id].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  std::vector<WorkspaceTreeRow> rows;
  std::set<std::string> visited;
  // An explicit stack keeps long parent chains from exhausting the call stack.
  const auto visit = [&](std::size_t start) {
    std::vector<std::pair<std::size_t, std::int32_t>> stack{{start, 0}};
    while (!stack.empty()) {
      const auto [index, depth] = stack.back();
      stack.pop_back();
      const WorkspaceSummary& w = workspaces[index];
      // Ids already shown are skipped, which ends the walk when parents form a loop and drops
      // duplicate ids.
      if (!visited.insert(w.id).second) continue;
      rows.push_back(WorkspaceTreeRow{index, depth});
      auto it = children.find(w.id);
      if (it == children.end()) continue;
      // Pushed in reverse because the stack hands back the last one first; siblings thus come out
      // in list order.
      for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) stack.emplace_back(*child, depth + 1);
    }
  };
  for (std::size_t root : roots) visit(root);
  // Workspaces whose parents form a loop have no root and are still unvisited here. If a and b
  // name each other, the one listed first gets depth 0 and the other depth 1.
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    if (visited.count(workspaces[i].id) == 0) visit(i);
  }
  return rows;
}

const DestinationPickerCopy& destination_picker_copy(DestinationKind kind) {
  return kind == DestinationKind::project ? kProjectCopy : kWorkspaceCopy;
}

std::string destination_experience_json() {
  std::string out = "{\"project\":";
  append_copy_json(out, kProjectCopy);
  out += ",\"workspace\":";
  append_copy_json(out, kWorkspaceCopy);
  out += '}';
  return out;
}

}  // namespace nalvo::client
