#include "drav_revision/merge/diff3.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/merge/last_merged.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/sink/change_sink.h"
#include "kind_clash.h"

namespace drav_revision::merge {

namespace {

namespace kinds = drav_base::error;
using change::FileAction;
using change::Flags;
using drav_base::Err;
using state::StateErrors;
using state::StateResult;

constexpr const char* kTarget = "drav_revision::revision";
// History walks of conflicts in flight at once.
constexpr std::size_t kHistoryWalkTasks = 24;
// The comparison consults the view part of the filter.
constexpr std::uint16_t kCompareFlags = filter::View;

// Whether a change leaves a node as it was: the same content and the same mode. A change of
// the executable bit alone is a change of its side.
bool same_content(const NodeChange& change) {
  const drav_base::Hash& from = change.from.address.hash;
  return from != drav_base::Hash() && from == change.to.address.hash && change.from.mode == change.to.mode;
}

bool is_file(const change::NodeChangeState& side) {
  return side.flags.contains(node::NodeFlags::File) && !side.flags.contains(node::NodeFlags::Link);
}

// Both sides changed one file that both kept in place, and at least one of them left its
// bytes as the base had them: the other side's content with the mode that either side
// changed. The change that realizes it (none when the target already is that), or nothing
// when the two are no such pair.
std::optional<std::optional<NodeChange>> merged_mode_change(const NodeChange& s, const NodeChange& t) {
  if (s.action != FileAction::Keep || t.action != FileAction::Keep) return std::nullopt;
  if (!is_file(s.from) || !is_file(s.to) || !is_file(t.from) || !is_file(t.to)) return std::nullopt;
  // All four sides are files here, so an all-zero hash is an empty file's content.
  const drav_base::Hash& base = s.from.address.hash;
  if (base != t.from.address.hash) return std::nullopt;
  const bool source_kept_bytes = s.to.address.hash == base;
  const bool target_kept_bytes = t.to.address.hash == base;
  if (!source_kept_bytes && !target_kept_bytes && s.to.address.hash != t.to.address.hash) return std::nullopt;
  const std::uint16_t mode = changed_mode(s).value_or(t.to.mode);
  if (source_kept_bytes) {
    // The target's content stays; only its mode may have to follow the source.
    if (mode == t.to.mode) return std::optional<NodeChange>();
    NodeChange change = t;
    change.mode = mode;
    return std::optional<NodeChange>(std::move(change));
  }
  // The source's content, over the target's unchanged bytes (or the same bytes).
  if (s.to.address.hash == t.to.address.hash && mode == t.to.mode) return std::optional<NodeChange>();
  NodeChange change = s;
  change.from = t.to;
  if (mode != s.to.mode) change.mode = mode;
  return std::optional<NodeChange>(std::move(change));
}

bool is_delete(const NodeChange& change) { return change.action == FileAction::Delete; }

// A folder's deletion: the change leaves no node, from a node that is neither file nor link.
bool deletes_folder(const NodeChange& change) {
  return is_delete(change) && change.from.holds_node() &&
         !change.from.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link);
}

// The folders one side deleted, by path lower-cased: a name is one node whatever its case, so
// the other side's changes in such a folder are found below it also where that side renamed a
// folder above it in case.
std::vector<std::string> deleted_folders(const std::vector<NodeChange>& changes) {
  std::vector<std::string> folders;
  for (const NodeChange& c : changes)
    if (deletes_folder(c)) folders.emplace_back(c.path.lowercase());
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Whether a change moves its node to another place, not only respelling its name in case.
bool moves_elsewhere(const NodeChange& c) {
  return c.action == FileAction::Move && c.from_path && c.from_path->lowercase() != c.path.lowercase();
}

// Whether a change moves its node only to another spelling of the same path: a rename in case,
// of the node or of a folder above it, or a move into a folder made anew in the old one's name.
bool respells_in_place(const NodeChange& c) {
  return c.action == FileAction::Move && c.from_path && c.from_path->lowercase() == c.path.lowercase();
}

// Whether `path` lies below the folder `folder` (not the folder itself).
bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A folder the side renamed in letter case only, in its own place.
bool respells_folder(const NodeChange& c) {
  return respells_in_place(c) && c.from_path->as_str() != c.path.as_str() && c.to.holds_node() &&
         !c.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link);
}

// Whether a folder above `path`, spelled as `path` spells it, is one of the `added` folders.
bool in_folder_made_anew(const RelativePath& path, const std::unordered_set<std::string>& added) {
  const std::string_view text = path.as_str();
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1))
    if (added.contains(std::string(text.substr(0, slash)))) return true;
  return false;
}

// The folders, lower-cased, that the source made anew in the name of a base folder spelled in
// another case and moved a base file back into, from that old folder: the base's folder moved
// away and the new one is another folder, though the file's path differs only in case.
std::unordered_set<std::string> folders_refilled_anew(const std::vector<NodeChange>& sources,
                                                      const std::unordered_set<std::string>& added) {
  std::unordered_set<std::string> refilled;
  for (const NodeChange& s : sources) {
    if (!respells_in_place(s)) continue;
    const std::string_view text = s.path.as_str();
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1))
      if (const std::string folder(text.substr(0, slash)); added.contains(folder))
        refilled.emplace(RelativePath::parse(folder).lowercase());
  }
  return refilled;
}

// The source's move of a file away from its name, which a conflict may hold back: the target's
// file then stays in that name until the user settles it.
bool moves_source_file_away(const NodeChange& c, const std::shared_ptr<State>& source) {
  return c.to.state == source && moves_elsewhere(c) && is_file(c.to);
}

// Turns the change in place at `k` into the old file's deletion there and the new file's
// addition, appended at the end (references into `changes` do not survive it).
void split_into_deletion_and_addition(std::vector<NodeChange>& changes, std::size_t k) {
  NodeChange& c = changes[k];
  NodeChange addition = c;
  addition.action = FileAction::Add;
  addition.from = c.from.invalid_like();
  addition.from_path.reset();
  c.action = FileAction::Delete;
  c.flags = Flags::from_node_flags(c.from.flags);
  c.to = c.to.invalid_like();
  c.from_path.reset();
  changes.push_back(std::move(addition));
}

// A name that one file left and another file took, both moves staged with the move call: the
// comparison, which pairs by path, sees one file changed in place, from one lineage to another,
// and both moves are lost (what arrived elsewhere, and what left elsewhere, pair with nothing).
// Where the file that left the name arrives elsewhere on this side and the file that took it
// left another place, the change becomes the first file's deletion and the second's addition,
// which then pair as the two moves, as they do where the arrival spells the name in another
// case. A file written anew in the name, or one moved in while the old one was deleted, keeps
// its change in place.
void split_crossed_lineages(std::vector<NodeChange>& changes) {
  std::unordered_set<drav_base::Context> arrive, leave;
  for (const NodeChange& c : changes) {
    if (c.action == FileAction::Add && !c.to.address.context.is_zero()) arrive.insert(c.to.address.context);
    if (c.action == FileAction::Delete && !c.from.address.context.is_zero()) leave.insert(c.from.address.context);
  }
  if (arrive.empty() || leave.empty()) return;
  const std::size_t count = changes.size();
  for (std::size_t k = 0; k < count; ++k) {
    NodeChange& c = changes[k];
    if (c.action != FileAction::Keep || !is_file(c.from) || !is_file(c.to)) continue;
    const drav_base::Context& left = c.from.address.context;
    const drav_base::Context& took = c.to.address.context;
    if (left.is_zero() || took.is_zero() || left == took) continue;
    if (!arrive.count(left) || !leave.count(took)) continue;
    split_into_deletion_and_addition(changes, k);
  }
}

// A folder the side renamed in case, as the comparison pairs it, may be a folder made anew in
// the old one's name after the old one moved away: a file in it whose content is of another
// lineage than the base's file of that name, while the side holds the base's file elsewhere (of
// its lineage, or of its bytes where it moved on disk), is another file, not the base's file
// respelled and changed. The change becomes the base file's deletion, in the base's spelling, and
// the new file's addition, which pair as any other deletion and addition do (a move, where the
// base's file kept its lineage). A file written anew in a folder only respelled, the base's file
// gone, stays the file changed. Whether anything was split.
bool split_refilled_names(std::vector<NodeChange>& changes) {
  std::vector<std::pair<std::string, std::string>> respelled;  // new spelling, old spelling
  for (const NodeChange& c : changes)
    if (respells_folder(c))
      respelled.emplace_back(std::string(c.path.as_str()), std::string(c.from_path->as_str()));
  if (respelled.empty()) return false;
  const std::size_t count = changes.size();
  for (std::size_t k = 0; k < count; ++k) {
    NodeChange& c = changes[k];
    if (c.action != FileAction::Keep || !is_file(c.from) || !is_file(c.to) || !state::of_two_lineages(c.from, c.to))
      continue;
    const std::string_view path = c.path.as_str();
    // The deepest folder respelled above the file spells the base's path down to it.
    const std::pair<std::string, std::string>* above = nullptr;
    for (const auto& folder : respelled)
      if (below(path, folder.first) && (!above || folder.first.size() > above->first.size()))
        above = &folder;
    if (!above) continue;
    const auto holds_base_file = [&](const NodeChange& a) {
      return (a.action == FileAction::Add || moves_elsewhere(a)) && is_file(a.to) &&
             a.path.lowercase() != c.path.lowercase() &&
             (a.to.address.context == c.from.address.context || a.to.address.hash == c.from.address.hash);
    };
    if (std::none_of(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(count), holds_base_file)) continue;
    RelativePath base_spelling = RelativePath::parse(above->second + std::string(path.substr(above->first.size())));
    split_into_deletion_and_addition(changes, k);
    changes[k].path = std::move(base_spelling);
  }
  return changes.size() != count;
}

// The lineages of the base's files that a side's changes take away from their places: deleted
// there, or replaced there by a file of another lineage.
std::unordered_set<drav_base::Context> lineages_taken_away(const std::vector<NodeChange>& changes) {
  std::unordered_set<drav_base::Context> lineages;
  for (const NodeChange& c : changes) {
    if (!is_file(c.from) || c.from.address.context.is_zero()) continue;
    if (is_delete(c) || (c.action == FileAction::Keep && state::of_two_lineages(c.from, c.to)))
      lineages.insert(c.from.address.context);
  }
  return lineages;
}

// Names are one node whatever their case, so a side that deleted a file and put another in its
// name spelled in another case in the same folder (added there, or moved there from elsewhere)
// replaced the file in that name: the comparison sees two nodes, but the working tree and the
// other side can hold only one. Each such pair becomes the name respelled and changed to the
// arriving file, as the same work under one spelling compares; a file moved in leaves its old
// place deleted. Where the other side deleted the file as well, the deletion is both sides' and
// the arriving file stands on its own, as a new file does. So does a file written anew in the name
// where the other side moved the deleted one away, their contents of two lineages: the name is
// free on that side, and the comparison lists the new file as another file, as every later pass
// must read it (joined, the move would carry the new file's bytes as the moved file changed, and
// the new file would be laid out once more in its name).
void join_respelled_replacements(std::vector<NodeChange>& changes, const std::vector<NodeChange>& others) {
  std::unordered_set<std::string> deleted_by_others, moved_away_by_others;
  for (const NodeChange& c : others) {
    if (is_delete(c)) deleted_by_others.emplace(c.path.lowercase());
    if (moves_elsewhere(c)) moved_away_by_others.emplace(c.from_path->lowercase());
  }
  std::unordered_map<std::string, std::size_t> deleted;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (const NodeChange& c = changes[i];
        is_delete(c) && is_file(c.from) && !deleted_by_others.contains(std::string(c.path.lowercase())))
      deleted.emplace(c.path.lowercase(), i);
  if (deleted.empty()) return;
  // The folders the side renamed in case only, old spelling and new: a file in one of them is in
  // the same folder under either spelling.
  std::set<std::pair<std::string, std::string>, std::less<>> respelled_folders;
  for (const NodeChange& c : changes)
    if (c.action == FileAction::Move && c.from_path && !is_file(c.to) && c.from_path->as_str() != c.path.as_str() &&
        c.from_path->lowercase() == c.path.lowercase())
      respelled_folders.emplace(std::string(c.from_path->as_str()), std::string(c.path.as_str()));
  // A folder renamed in case above the file, however far up, leaves it in the same folder:
  // each folder the two paths spell apart on the way down is such a rename, old spelling and
  // new.
  const auto same_folder = [&](const RelativePath& a, const RelativePath& b) {
    const auto pa = a.parent(), pb = b.parent();
    if (pa == pb) return true;
    if (!pa || !pb) return false;
    const std::string_view old_folder = *pa, new_folder = *pb;
    if (respelled_folders.contains(std::pair<std::string, std::string>(old_folder, new_folder))) return true;
    if (old_folder.size() != new_folder.size() ||
        util::path::to_lowercase(std::string(old_folder)) != util::path::to_lowercase(std::string(new_folder)))
      return false;
    std::size_t start = 0;
    while (start < old_folder.size()) {
      std::size_t end = old_folder.find('/', start);
      if (end == std::string_view::npos) end = old_folder.size();
      if (old_folder.substr(start, end - start) != new_folder.substr(start, end - start) &&
          !respelled_folders.contains(std::pair<std::string, std::string>(old_folder.substr(0, end),
                                                                          new_folder.substr(0, end))))
        return false;
      start = end + 1;
    }
    return true;
  };
  std::vector<char> joined(changes.size(), 0);
  std::vector<NodeChange> left_behind;
  for (NodeChange& c : changes) {
    if ((c.action != FileAction::Add && !moves_elsewhere(c)) || !is_file(c.to)) continue;
    const auto found = deleted.find(std::string(c.path.lowercase()));
    if (found == deleted.end() || joined[found->second]) continue;
    const NodeChange& gone = changes[found->second];
    // Only the file's own name respelled, or its folder's by a rename in case: in a folder of
    // another spelling made anew the arriving file is in another folder (the old one moved
    // away), no version of the deleted one.
    if (gone.path.as_str() == c.path.as_str() || !same_folder(gone.path, c.path)) continue;
    if (c.action == FileAction::Add && moved_away_by_others.contains(std::string(gone.path.lowercase())) &&
        state::of_two_lineages(gone.from, c.to))
      continue;
    if (c.action == FileAction::Move) {
      NodeChange vacated = gone;
      vacated.from = c.from;
      vacated.path = *c.from_path;
      left_behind.push_back(std::move(vacated));
    }
    c.action = FileAction::Move;
    c.from = gone.from;
    c.from_path = gone.path;
    joined[found->second] = 1;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (!joined[i]) changes[kept++] = std::move(changes[i]);
  changes.resize(kept);
  if (left_behind.empty()) return;
  for (NodeChange& c : left_behind) changes.push_back(std::move(c));
  // A file moved in leaves its old name free, and another file may have been moved into that
  // name under another spelling: the old place is replaced in turn. Each round turns at least one
  // arrival into a rename in place, so the rounds end.
  join_respelled_replacements(changes, others);
}

// A side that replaced a node by one of the other kind under another spelling of its name (a file
// made in the name of a folder it moved away, say) holds a deletion and an addition that the
// comparison, which meets names as they are spelled, leaves apart. Names are one node whatever
// their case: each is given the other's node, as a replacement under one spelling carries both,
// and the two meet what the other side did there as that replacement does. A node moved into the
// name from elsewhere keeps where it came from, as under one spelling: only the deletion becomes
// the replacement, which then holds the moved node. Left apart, the merge lays both into one
// folder under two spellings of one name, which the staged state cannot tell apart.
void join_replacements_of_other_kind(std::vector<NodeChange>& changes) {
  const auto kind = [](const change::NodeChangeState& state) {
    return state.flags.contains(node::NodeFlags::Link) ? 2 : state.flags.contains(node::NodeFlags::File) ? 1 : 0;
  };
  std::unordered_map<std::string, std::size_t> deleted;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const NodeChange& c = changes[i];
    if (is_delete(c) && c.from.holds_node() && !c.to.holds_node()) deleted.emplace(c.path.lowercase(), i);
  }
  if (deleted.empty()) return;
  for (NodeChange& added : changes) {
    const bool made = added.action == FileAction::Add && !added.from.holds_node();
    if ((!made && !moves_elsewhere(added)) || !added.to.holds_node()) continue;
    const auto found = deleted.find(std::string(added.path.lowercase()));
    if (found == deleted.end()) continue;
    NodeChange& deletion = changes[found->second];
    if (deletion.path.as_str() == added.path.as_str() || kind(deletion.from) == kind(added.to)) continue;
    deletion.to = added.to;
    if (made) added.from = deletion.from;
  }
}

// Whether the lower-cased `path` lies below one of the sorted `folders`.
bool below_any(const std::vector<std::string>& folders, std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (std::binary_search(folders.begin(), folders.end(), path.substr(0, slash))) return true;
  return false;
}

// A repository seen through another filter, for the narrowed target walk.
class NarrowedRepository final : public state::StateRepository {
 public:
  NarrowedRepository(RepositoryRef inner, std::shared_ptr<const filter::Filter> filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}
  std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return inner_->immutable_store(); }
  drav_base::Context id() const override { return inner_->id(); }
  immutable::RepositoryRuntimeSettings runtime_settings() const override { return inner_->runtime_settings(); }
  drav_base::runtime::Task<
      drav_base::Result<std::shared_ptr<immutable::RemoteConnection>, drav_storage::ProtocolError>>
  remote() override {
    auto asking = inner_->remote();
    co_return co_await std::move(asking);
  }
  drav_base::runtime::Task<RepositoryRef> to_link_context(drav_base::Context id) override {
    auto linking = inner_->to_link_context(id);
    co_return co_await std::move(linking);
  }
  instance::WorkingCopy* working_copy() override { return inner_->working_copy(); }
  std::shared_ptr<const filter::Filter> filter() const override { return filter_; }

 private:
  RepositoryRef inner_;
  std::shared_ptr<const filter::Filter> filter_;
};

// Source changes sorted by path: the entry with this path, when there is one.
std::optional<std::size_t> find_by_path(const std::vector<NodeChange>& sorted, const RelativePath& path) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), path.as_str(),
                             [](const NodeChange& c, std::string_view p) { return c.path.as_str() < p; });
  if (it == sorted.end() || it->path.as_str() != path.as_str()) return std::nullopt;
  return static_cast<std::size_t>(it - sorted.begin());
}

StateTask<std::vector<NodeChange>> compare(RepositoryRef repository, std::shared_ptr<State> from,
                                           std::shared_ptr<State> to, std::optional<RelativePath> path) {
  std::vector<NodeChange> changes;
  state::ChangeSink sink(changes);
  auto comparing = state::diff(repository, std::move(from), repository, std::move(to), std::move(path), sink,
                               kCompareFlags);
  auto compared = co_await std::move(comparing);
  if (!compared) co_return Err(std::move(compared).error());
  // The comparison walks folders in parallel, so its changes come in no fixed order; the merge's
  // pairing of one side's deletion and addition at a path with the other side's changes must
  // not depend on it. By path, and at one path the deletion first.
  std::stable_sort(changes.begin(), changes.end(), [](const NodeChange& a, const NodeChange& b) {
    if (a.path.as_str() != b.path.as_str()) return a.path.as_str() < b.path.as_str();
    return is_delete(a) && !is_delete(b);
  });
  co_return changes;
}

// Whether a path lies outside the target walk: true when the path, or a directory above it, is
// excluded. The walk does not enter an excluded directory, so its changes never reach it.
using Excludes = std::function<bool(std::string_view lower, std::string_view name, bool is_directory)>;

bool walk_excludes(const Excludes& excludes, std::string_view lower, bool is_directory) {
  if (lower.empty()) return false;
  for (std::size_t slash = lower.find('/'); slash != std::string_view::npos; slash = lower.find('/', slash + 1)) {
    const std::string_view above = lower.substr(0, slash);
    const std::size_t name_start = above.rfind('/');
    if (excludes(above, name_start == std::string_view::npos ? above : above.substr(name_start + 1), true)) return true;
  }
  const std::size_t name_start = lower.rfind('/');
  return excludes(lower, name_start == std::string_view::npos ? lower : lower.substr(name_start + 1), is_directory);
}

// A change lies outside the target walk when its path does; a move, when its earlier path does
// too (the walk reaches a move from either end).
bool walk_excludes(const Excludes& excludes, const NodeChange& change) {
  const change::NodeChangeState& side = change.to.node != node::INVALID ? change.to : change.from;
  const bool is_directory = !side.flags.contains(node::NodeFlags::File) && !side.flags.contains(node::NodeFlags::Link);
  if (!walk_excludes(excludes, change.path.lowercase(), is_directory)) return false;
  return !change.from_path || walk_excludes(excludes, change.from_path->lowercase(), is_directory);
}

// The narrowing filter of the source paths when every path is plain text (no '*' or '?'),
// answered by lookups instead of pattern matching; with the same answers: a path without '/'
// lets through every path of that name, a deeper path lets through itself, everything below it
// and the directories that lead to it; case does not matter.
class PlainNarrowing {
 public:
  static std::optional<PlainNarrowing> of(const std::vector<NodeChange>& changes) {
    PlainNarrowing narrowing;
    for (const NodeChange& c : changes) {
      if (!narrowing.add(c.path.as_str())) return std::nullopt;
      if (c.from_path && !narrowing.add(c.from_path->as_str())) return std::nullopt;
    }
    return narrowing;
  }

  bool excludes(std::string_view lower, std::string_view name, bool is_directory) const {
    if (names_.contains(name) || exact_.contains(lower)) return false;
    if (is_directory && directories_.contains(lower)) return false;
    for (std::size_t slash = lower.find('/'); slash != std::string_view::npos; slash = lower.find('/', slash + 1)) {
      if (below_.contains(lower.substr(0, slash))) return false;
    }
    return true;
  }

 private:
  bool add(std::string_view path) {
    if (path.find_first_of("*?") != std::string_view::npos) return false;
    const std::string lower = util::path::to_lowercase(path);
    if (lower.find('/') == std::string::npos) {
      names_.insert(lower);
      return true;
    }
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1))
      directories_.insert(lower.substr(0, slash));
    exact_.insert(lower);
    below_.insert(lower);
    return true;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Texts = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  Texts names_, directories_, exact_, below_;
};

// The target's changes that the narrowed walk would have seen: those at source paths (by the
// plain lookups, or the filter when a path holds pattern characters); with too many source
// changes, or paths that cannot be patterns, those the repository's own view lets through.
std::vector<NodeChange> target_walk_changes(std::vector<NodeChange> all, const std::vector<NodeChange>& sources,
                                            const RepositoryRef& repository) {
  // What the target did inside a folder the source deleted decides what of the folder goes.
  const std::vector<std::string> deleted = deleted_folders(sources);
  Excludes excludes;
  std::optional<PlainNarrowing> plain;
  std::optional<filter::Filter> narrowed;
  if (sources.size() < kNarrowedTargetWalkLimit) {
    narrowed = filter_from_source_changes(sources);
    if (narrowed) plain = PlainNarrowing::of(sources);
  }
  if (plain) {
    excludes = [&plain](std::string_view lower, std::string_view name, bool is_directory) {
      return plain->excludes(lower, name, is_directory);
    };
  } else {
    const filter::FilterInstance& view = narrowed ? narrowed->view() : repository->filter()->view();
    excludes = [&view](std::string_view lower, std::string_view, bool is_directory) {
      return view.excludes(RelativePath::parse(lower), is_directory);
    };
  }
  std::erase_if(all, [&](const NodeChange& change) {
    return !below_any(deleted, change.path.lowercase()) && walk_excludes(excludes, change);
  });
  return all;
}

// Names are one node whatever their case, so a folder one side renamed in case only still
// holds the very files the other side sees at the old spelling, and the comparison reports the
// folder alone. A file below it that the other side deleted, or moved away, is met as the rename
// moved it: one move per such file, read from `renamed_in`, as a move of the folder reports its
// files, so that the deletion or the other move stands against it as a conflict instead of
// taking the file silently.
StateTask<std::vector<NodeChange>> moves_below_case_renames(const RepositoryRef& repository,
                                                            const std::shared_ptr<State>& renamed_in,
                                                            const std::vector<NodeChange>& renames,
                                                            const std::vector<NodeChange>& others,
                                                            std::unordered_set<drav_base::Context> left_elsewhere) {
  std::vector<NodeChange> moves;
  // A file below two folders renamed in case (one inside the other) is met once: a second move of
  // it would stand beside the first, which alone meets the other side's change.
  std::unordered_set<std::string> met;
  // A file the renaming side deleted itself is no file the rename carries: what that side holds
  // in its name now is a file of its own made anew (and the other side's deletion meets that
  // side's as the same deletion).
  std::unordered_set<std::string> deleted_here;
  // The base's files the renaming side's comparison pairs with what that side holds in their
  // names, changed there: each is the base's file, also where its new content was written anew.
  // Not where that content is another base file's, which that side took away from its own place
  // (`left_elsewhere`, read from all of that side's changes): that file moved into the name, and a
  // move keeps its identity.
  std::unordered_set<std::string> changed_in_place;
  for (const NodeChange& own : renames) {
    if (is_delete(own) && is_file(own.from)) deleted_here.emplace(own.path.lowercase());
    if (own.action == FileAction::Keep && is_file(own.from) && is_file(own.to) &&
        !(state::of_two_lineages(own.from, own.to) && left_elsewhere.contains(own.to.address.context)))
      changed_in_place.emplace(own.path.lowercase());
  }
  for (const NodeChange& rename : renames) {
    if (!respells_folder(rename)) continue;
    const std::string below = std::string(rename.from_path->lowercase()) + "/";
    // Where the other side deleted the folder itself, that deletion meets the rename whole; the
    // files it moved elsewhere before (the folder moved whole) meet the rename each as a move.
    const bool folder_deleted = std::any_of(others.begin(), others.end(), [&](const NodeChange& other) {
      return is_delete(other) && !is_file(other.from) && below.starts_with(std::string(other.path.lowercase()) + "/");
    });
    for (const NodeChange& other : others) {
      // A file the other side moved away from the folder left it as a deletion does; one it
      // renamed in case only stays in the folder, the one node it was.
      const bool moved_away = other.action == FileAction::Move && other.from_path &&
                              other.from_path->lowercase() != other.path.lowercase();
      if (folder_deleted && !moved_away) continue;
      const RelativePath& left = moved_away ? *other.from_path : other.path;
      if ((!is_delete(other) && !moved_away) || !is_file(other.from) || !left.lowercase().starts_with(below)) continue;
      if (deleted_here.contains(std::string(left.lowercase()))) continue;
      const std::string_view spelled = left.as_str();
      const std::string_view rest = spelled.substr(std::min(spelled.size(), rename.from_path->as_str().size()));
      if (!rest.starts_with('/')) continue;
      auto finding = renamed_in->find_relative_node_link(repository, std::string(left.as_str()), 0);
      auto found = co_await std::move(finding);
      if (!found) {
        if (found.error().template get<kinds::NodeNotFound>()) continue;
        co_return Err(std::move(found).error());
      }
      if (!node::is_link_to_node(found.value().node) || found.value().repository.bytes != repository->id().bytes)
        continue;
      auto reading = renamed_in->node(repository, found.value().node);
      auto read = co_await std::move(reading);
      if (!read) co_return Err(std::move(read).error());
      if (!read.value().is_file() || read.value().is_link()) continue;
      std::string path = std::string(rename.path.as_str()) + std::string(rest);
      // The file itself may be renamed in case too on the renaming side: it is where that side
      // spells it, and that side's own move of it already carries it there.
      auto naming = renamed_in->node_path(repository, found.value().node);
      auto named = co_await std::move(naming);
      if (named && util::path::to_lowercase(named.value()) == util::path::to_lowercase(path)) path = named.value();
      const std::string lower = util::path::to_lowercase(path);
      // A file of another lineage in the name (the base's deleted and one written anew there,
      // perhaps in the slot the old one had) is no version of the base's file: the rename did not
      // carry it, and it meets the other side as the addition the comparison lists it as. Read as
      // the base's file moved, it would meet that side a second time at the same path. Where the
      // comparison lists it as the base's file changed in place (its own name spelled as the
      // base spelled it), it is that file, renamed with the folder, as any other edit of it is.
      auto there = change::NodeChangeState::of(repository, renamed_in, found.value().node, read.value());
      if (state::of_two_lineages(other.from, there) && !changed_in_place.contains(lower)) continue;
      const bool carried = std::any_of(renames.begin(), renames.end(), [&](const NodeChange& own) {
        return own.action == FileAction::Move && own.from_path && own.path.lowercase() == lower;
      });
      if (carried || !met.emplace(left.lowercase()).second) continue;
      moves.push_back(NodeChange{FileAction::Move, Flags(), other.from,
                                 change::NodeChangeState::of(repository, renamed_in, found.value().node, read.value()),
                                 RelativePath::parse(path), left, std::nullopt});
    }
  }
  co_return moves;
}

// A folder that one side replaced by a file (or a link) is reported as that replacement alone,
// where a folder deleted outright reports each file it held. The files of such a folder that a
// move took away, on either side, are the deletions the replacement hides: without them the
// replacing side's own move out of the folder is an addition only, and the other side's move
// out of it meets nothing, and the file lives on silently where one side removed it.
bool replaces_folder(const NodeChange& change) {
  return is_delete(change) && change.from.holds_node() &&
         !change.from.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link) && change.to.holds_node();
}

// What a walk below a folder lists: its files, or its folders.
enum class Below { Files, Folders };

// The files, or the folders, of `state` below the folder `path` (not the folder itself), each as
// its path and its version there; links are neither.
StateTask<std::vector<std::pair<std::string, change::NodeChangeState>>> nodes_below(
    const RepositoryRef& repository, const std::shared_ptr<State>& state, const RelativePath& path, Below listed) {
  std::vector<std::pair<std::string, change::NodeChangeState>> nodes;
  auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
  auto found = co_await std::move(finding);
  if (!found) {
    if (found.error().template get<kinds::NodeNotFound>()) co_return nodes;
    co_return Err(std::move(found).error());
  }
  if (!node::is_link_to_node(found.value().node) || found.value().repository.bytes != repository->id().bytes)
    co_return nodes;
  std::vector<std::uint32_t> pending = {found.value().node};
  while (!pending.empty()) {
    const std::uint32_t folder = pending.back();
    pending.pop_back();
    auto listing = state->node_children(repository, folder);
    auto children = co_await std::move(listing);
    if (!children) co_return Err(std::move(children).error());
    for (const std::uint32_t child : children.value()) {
      auto reading = state->node(repository, child);
      auto read = co_await std::move(reading);
      if (!read) co_return Err(std::move(read).error());
      if (read.value().is_link()) continue;
      const bool is_folder = !read.value().is_file();
      if (is_folder) pending.push_back(child);
      if (is_folder != (listed == Below::Folders)) continue;
      auto naming = state->node_path(repository, child);
      auto named = co_await std::move(naming);
      if (!named) co_return Err(std::move(named).error());
      nodes.emplace_back(std::move(named).value(), change::NodeChangeState::of(repository, state, child, read.value()));
    }
  }
  co_return nodes;
}

// The base's files at and below the folder `path`, each as its base version and its path.
StateTask<std::vector<std::pair<std::string, change::NodeChangeState>>> base_files_below(
    const RepositoryRef& repository, const std::shared_ptr<State>& base, const RelativePath& path) {
  return nodes_below(repository, base, path, Below::Files);
}

// The deletions, on the side whose `changes` replaced a folder, of the base's files in it that
// a move took away: this side's own moves (files it added whose identity, the context of their
// address, is the base file's) when `own` is set, else the other side's moves in `others`. Also,
// when `own` is not set, the files of the replaced folder that lie below a folder the other side
// renamed in case only and left unchanged: the rename carries them, one node each, to the new
// spelling, where a deletion must meet them as it does when the folder goes outright; unlisted,
// they were dropped without a conflict.
StateTask<std::vector<NodeChange>> hidden_deletions(const RepositoryRef& repository, const std::shared_ptr<State>& base,
                                                    const std::vector<NodeChange>& changes,
                                                    const std::vector<NodeChange>& others, bool own) {
  std::vector<NodeChange> deletions;
  std::unordered_set<drav_base::Context> arrived;
  std::unordered_map<std::string, const NodeChange*> moved_from;
  std::vector<std::string> respelled;  // lower-cased
  std::unordered_set<std::string> changed_there;  // lower-cased
  if (own) {
    for (const NodeChange& c : changes)
      if (c.action == FileAction::Add && is_file(c.to) && !c.to.address.context.is_zero())
        arrived.insert(c.to.address.context);
    if (arrived.empty()) co_return deletions;
  } else {
    for (const NodeChange& c : others) {
      if (c.action == FileAction::Move && c.from_path && is_file(c.from))
        moved_from.emplace(std::string(c.from_path->lowercase()), &c);
      if (respells_folder(c)) respelled.emplace_back(c.from_path->lowercase());
      changed_there.emplace(c.path.lowercase());
      if (c.from_path) changed_there.emplace(c.from_path->lowercase());
    }
    if (moved_from.empty() && respelled.empty()) co_return deletions;
  }
  std::unordered_set<std::string> changed;
  for (const NodeChange& c : changes) changed.emplace(c.path.lowercase());
  // A file this side moved out of the folder, which the other side moved elsewhere too, is that
  // move's: the two moves of one file meet as a conflict of the two, and no deletion hides behind
  // it. (Against a rename of case only, which leaves the file in the replaced folder, the deletion
  // stands, and meets the rename there.)
  if (!own) {
    for (const NodeChange& c : changes) {
      if (c.action != FileAction::Move || !c.from_path) continue;
      const auto other = moved_from.find(std::string(c.from_path->lowercase()));
      if (other != moved_from.end() && other->second->path.lowercase() != other->second->from_path->lowercase())
        changed.emplace(c.from_path->lowercase());
    }
  }
  for (const NodeChange& replacement : changes) {
    if (!replaces_folder(replacement)) continue;
    const std::string replaced(replacement.path.lowercase());
    const bool in_respelled = std::any_of(respelled.begin(), respelled.end(),
                                          [&](const std::string& folder) { return below(replaced, folder); });
    auto listing = base_files_below(repository, base, replacement.path);
    auto files = co_await std::move(listing);
    if (!files) co_return Err(std::move(files).error());
    for (auto& [path, version] : files.value()) {
      const std::string lower = util::path::to_lowercase(path);
      if (changed.contains(lower)) continue;
      const bool carried_by_rename = in_respelled && !changed_there.contains(lower);
      if (own ? !arrived.contains(version.address.context) : !moved_from.contains(lower) && !carried_by_rename)
        continue;
      changed.insert(lower);
      deletions.push_back(NodeChange{FileAction::Delete, Flags(), std::move(version), replacement.to.invalid_like(),
                                     RelativePath::parse(path), std::nullopt, std::nullopt});
    }
  }
  co_return deletions;
}

// The folders below the folder `path` of `state` (not the folder itself), each as its path and
// its version there.
StateTask<std::vector<std::pair<std::string, change::NodeChangeState>>> folders_below(
    const RepositoryRef& repository, const std::shared_ptr<State>& state, const RelativePath& path) {
  return nodes_below(repository, state, path, Below::Folders);
}

// A folder the side renamed in case, as the comparison pairs it, is a folder made anew in the old
// one's name where the side moved the base's folder away: every file the base held below it
// arrives below one folder the side added, each at its place relative to that folder. The rename
// becomes the base folder's deletion, in the base's spelling, and the new folder's addition, so
// that the other side's work on the base's folder meets the move of its files, not a rename in
// case of a folder the side never renamed. The folders below, which the comparison paired by name
// as the rename's own and so did not list, become the base's folders deleted and the new
// folder's folders added, as they are: without them the new folder's files would have no folder
// to arrive in, and the base's folders would outlive the deletion. A folder that keeps any of the
// base's files in place is the base's folder respelled. Whether anything was split.
StateTask<bool> split_refilled_folders(const RepositoryRef& repository, const std::shared_ptr<State>& base,
                                       std::vector<NodeChange>& changes, const std::vector<NodeChange>& others) {
  std::unordered_set<std::string> added;  // lower-cased
  for (const NodeChange& c : changes)
    if (c.action == FileAction::Add && c.to.holds_node() && !is_file(c.to)) added.insert(std::string(c.path.lowercase()));
  if (added.empty()) co_return false;
  // Each refilled folder's change, and the added folder the base's files went to.
  std::vector<std::pair<std::size_t, std::string>> refilled;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const NodeChange& c = changes[k];
    if (!respells_folder(c)) continue;
    const std::string old_folder(c.from_path->lowercase());
    // Where the other side renamed the base's folder into the same name, both sides' folders
    // there stand as one, and the files below meet as files.
    if (std::any_of(others.begin(), others.end(), [&](const NodeChange& o) {
          return respells_in_place(o) && o.from_path->lowercase() == old_folder;
        }))
      continue;
    std::optional<std::string> arrival;
    bool held_elsewhere = true;
    for (const NodeChange& a : changes) {
      if (!a.from_path || !is_file(a.from.holds_node() ? a.from : a.to)) continue;
      const std::string from(a.from_path->lowercase());
      if (!below(from, old_folder)) continue;
      const std::string to(a.path.lowercase());
      const std::string relative = from.substr(old_folder.size());
      if (a.action != FileAction::Move || to.size() <= relative.size() || !to.ends_with(relative) ||
          !added.contains(to.substr(0, to.size() - relative.size())) ||
          (arrival && *arrival != to.substr(0, to.size() - relative.size()))) {
        held_elsewhere = false;
        break;
      }
      arrival = to.substr(0, to.size() - relative.size());
    }
    if (held_elsewhere && arrival) refilled.emplace_back(k, std::move(*arrival));
  }
  if (refilled.empty()) co_return false;
  std::unordered_map<std::string, std::string> moved_to;  // base path -> where it went, lower-cased
  // The paths with a change, lower-cased: a folder below that the comparison did list (one of its
  // own renamed in case, split on its own above) keeps its change, and none is listed twice.
  std::unordered_set<std::string> deleted, added_below;
  for (const NodeChange& c : changes) {
    deleted.emplace(c.path.lowercase());
    added_below.emplace(c.path.lowercase());
    if (c.action == FileAction::Move && c.from_path)
      moved_to.emplace(std::string(c.from_path->lowercase()), std::string(c.path.lowercase()));
  }
  bool split = false;
  for (const auto& [k, arrival] : refilled) {
    const RelativePath base_spelling = *changes[k].from_path;
    const RelativePath new_spelling = changes[k].path;
    const std::shared_ptr<State> side = changes[k].to.state;
    const std::string old_folder(base_spelling.lowercase());
    auto listing = base_files_below(repository, base, base_spelling);
    auto files = co_await std::move(listing);
    if (!files) co_return Err(std::move(files).error());
    const bool all_moved = std::all_of(files.value().begin(), files.value().end(), [&](const auto& file) {
      const std::string lower = util::path::to_lowercase(file.first);
      const auto went = moved_to.find(lower);
      return went != moved_to.end() && went->second == arrival + lower.substr(old_folder.size());
    });
    if (files.value().empty() || !all_moved) continue;
    auto base_listing = folders_below(repository, base, base_spelling);
    auto base_folders = co_await std::move(base_listing);
    if (!base_folders) co_return Err(std::move(base_folders).error());
    auto side_listing = folders_below(repository, side, new_spelling);
    auto side_folders = co_await std::move(side_listing);
    if (!side_folders) co_return Err(std::move(side_folders).error());
    const change::NodeChangeState base_none = changes[k].from.invalid_like();
    const change::NodeChangeState side_none = changes[k].to.invalid_like();
    split_into_deletion_and_addition(changes, k);
    changes[k].path = base_spelling;
    for (auto& [path, version] : base_folders.value())
      if (deleted.emplace(util::path::to_lowercase(path)).second)
        changes.push_back(NodeChange{FileAction::Delete, Flags::from_node_flags(version.flags), std::move(version),
                                     side_none, RelativePath::parse(path), std::nullopt, std::nullopt});
    for (auto& [path, version] : side_folders.value())
      if (added_below.emplace(util::path::to_lowercase(path)).second)
        changes.push_back(NodeChange{FileAction::Add, Flags::from_node_flags(version.flags), base_none,
                                     std::move(version), RelativePath::parse(path), std::nullopt, std::nullopt});
    split = true;
  }
  co_return split;
}

// The moves found below the source's renames of case join the source's changes. Such a move
// already carries the source's version of the file, so the source's own edit of it, at the same
// path, goes: two changes of one file would write it twice, once where the other side's move took
// it and once where the rename left it. (The target's edit is the working tree's own already.)
void take_moves_below_case_renames(std::vector<NodeChange>& changes, std::vector<NodeChange> moves) {
  std::unordered_set<std::string> moved;
  for (const NodeChange& move : moves) moved.emplace(move.path.lowercase());
  std::erase_if(changes, [&](const NodeChange& c) {
    return c.action == FileAction::Keep && is_file(c.to) && moved.contains(std::string(c.path.lowercase()));
  });
  for (NodeChange& move : moves) changes.push_back(std::move(move));
}

// Names are one node whatever their case, so the comparison names what lies below a folder
// renamed in case only under the folder's old spelling, while the side that renamed it (and so
// the working tree a merge writes into) spells it anew: every path below such a folder takes the
// new spelling, so that what the merge writes lands in the renamed folder and the staged state
// and the disk agree on every name. The outer folders are respelled first, and each rename
// below them is read in their new spelling. Deletions keep the old spelling: they are written
// before the renames.
void respell_below_case_renames(std::vector<NodeChange>& changes, std::vector<ConflictPair>& conflicts) {
  std::vector<std::pair<std::string, std::string>> renames;
  const auto collect = [&](const NodeChange& c) {
    if (c.action != FileAction::Move || !c.from_path || !c.to.holds_node() ||
        c.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link) ||
        c.from_path->as_str() == c.path.as_str() || c.from_path->lowercase() != c.path.lowercase())
      return;
    renames.emplace_back(std::string(c.from_path->as_str()), std::string(c.path.as_str()));
  };
  for (const NodeChange& c : changes) collect(c);
  for (const ConflictPair& conflict : conflicts) {
    collect(conflict.first);
    collect(conflict.second);
  }
  if (renames.empty()) return;
  std::sort(renames.begin(), renames.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a < b;
  });
  // The folder is one node whatever the case of its name: a path that spells it another way
  // (as the other side's own rename of its case does) lies below it all the same.
  const auto respelled = [](const std::string& path, const std::pair<std::string, std::string>& rename) {
    if (path.size() <= rename.first.size() || path[rename.first.size()] != '/' ||
        util::path::to_lowercase(std::string_view(path).substr(0, rename.first.size())) !=
            util::path::to_lowercase(rename.first))
      return path;
    return rename.second + path.substr(rename.first.size());
  };
  for (std::size_t i = 0; i < renames.size(); ++i) {
    for (std::size_t j = i + 1; j < renames.size(); ++j) {
      renames[j].first = respelled(renames[j].first, renames[i]);
      renames[j].second = respelled(renames[j].second, renames[i]);
    }
  }
  const auto respell = [&](NodeChange& c, bool deletion_too) {
    // A deletion is written before the renames, at the spelling the working tree still has.
    if (c.action == FileAction::Delete && !deletion_too) return;
    std::string path(c.path.as_str());
    for (const auto& rename : renames) path = respelled(path, rename);
    if (path != c.path.as_str()) c.path = RelativePath::parse(path);
    if (!c.from_path) return;
    std::string from(c.from_path->as_str());
    for (const auto& rename : renames) from = respelled(from, rename);
    if (from != c.from_path->as_str()) c.from_path = RelativePath::parse(from);
  };
  for (NodeChange& c : changes) respell(c, false);
  // The two sides of a conflict are written at one path, after the renames: a deleting side
  // names the path the other side's version takes in the renamed folder.
  for (ConflictPair& conflict : conflicts) {
    respell(conflict.first, true);
    respell(conflict.second, true);
  }
}

// Names are one node whatever their case, and the working tree a merge writes into spells each
// folder as the target holds it. A node the source puts below a folder that the target holds
// under another spelling (a folder each side made in one name, say, one of them in another case)
// is written into the target's folder: written at the source's spelling it would stand on disk
// beside the target's folder, a second spelling of one name that the staged state does not hold
// and that an abort, which takes away what the staged state names, would leave behind.
// Deletions are left as they are; renames in case the source made are respelled after this.
StateTask<void> respell_into_target_folders(const RepositoryRef& repository, const std::shared_ptr<State>& target,
                                            std::vector<NodeChange>& changes, std::vector<ConflictPair>& conflicts) {
  // The target's spelling of each folder looked up, by the path as the change spells it.
  std::unordered_map<std::string, std::string> spelled;
  // A folder of the target that the merge deletes or moves away is no place to write into: what
  // the source puts in its name stands in a folder of the source's own.
  std::unordered_set<std::string> leaving;
  for (const NodeChange& c : changes) {
    if (deletes_folder(c)) leaving.emplace(c.path.lowercase());
    if (c.action == FileAction::Move && c.from_path && c.to.holds_node() &&
        !c.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link))
      leaving.emplace(c.from_path->lowercase());
  }
  // The two sides of a conflict are written at one path, the deleting side's included.
  std::vector<NodeChange*> writes;
  for (NodeChange& c : changes)
    if (c.action != FileAction::Delete) writes.push_back(&c);
  for (ConflictPair& conflict : conflicts) {
    writes.push_back(&conflict.first);
    writes.push_back(&conflict.second);
  }
  for (NodeChange* write : writes) {
    NodeChange& c = *write;
    const std::string path(c.path.as_str());
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string folder = path.substr(0, slash);
    auto known = spelled.find(folder);
    if (known == spelled.end()) {
      // The deepest folder on the way that the target holds gives the spelling of all above it.
      std::string held = folder;
      for (std::string at = folder; !at.empty();) {
        auto finding = target->find_relative_node_link(repository, at, 0);
        auto found = co_await std::move(finding);
        if (found && node::is_link_to_node(found.value().node) &&
            found.value().repository.bytes == repository->id().bytes) {
          auto reading = target->node(repository, found.value().node);
          auto record = co_await std::move(reading);
          if (!record) co_return Err(std::move(record).error());
          // A file or a link there is replaced by the source's folder, which the source spells.
          if (record.value().is_file() || record.value().is_link()) break;
          auto naming = target->node_path(repository, found.value().node);
          auto name = co_await std::move(naming);
          if (!name) co_return Err(std::move(name).error());
          const std::string lower = util::path::to_lowercase(at);
          if (name.value().size() == at.size() && name.value() != at && util::path::to_lowercase(name.value()) == lower &&
              !leaving.contains(lower))
            held = name.value() + folder.substr(at.size());
          break;
        }
        if (!found && !found.error().template get<kinds::NodeNotFound>()) co_return Err(std::move(found).error());
        const std::size_t up = at.rfind('/');
        at = up == std::string::npos ? std::string() : at.substr(0, up);
      }
      known = spelled.emplace(folder, std::move(held)).first;
    }
    if (known->second != folder) c.path = RelativePath::parse(known->second + path.substr(slash));
  }
  co_return StateResult<void>{};
}

// A joined walk; a walk task that did not finish is an internal failure.
StateTask<std::vector<NodeChange>> joined(drav_base::runtime::JoinHandle<state::StateResult<std::vector<NodeChange>>> walk) {
  try {
    co_return co_await std::move(walk);
  } catch (const std::exception& e) {
    co_return Err(StateErrors::internal(std::string("target walk task failure: ") + e.what()));
  }
}

// Whether a path text would not match itself as a filter pattern.
bool has_pattern_characters(std::string_view path) {
  return path.find_first_of("[]{}\\") != std::string_view::npos || (!path.empty() && path.front() == '!');
}

// Conflicts whose change on one side already reached the other side through a merge: a
// source change merged into the target is no conflict at all; a target change merged into the
// source leaves the source's change to carry, from the target's version.
StateTask<void> settle_merged_conflicts(RepositoryRef repository, std::shared_ptr<State> base,
                                        std::shared_ptr<State> source, std::shared_ptr<State> target,
                                        DiffResult& result) {
  DRAV_LOG_DEBUG(kTarget, "Identify resolved conflicts through merges");
  auto reading_source = revision_branch(repository, source);
  auto source_branch = co_await std::move(reading_source);
  if (!source_branch) co_return Err(std::move(source_branch).error());
  auto reading_target = revision_branch(repository, target);
  auto target_branch = co_await std::move(reading_target);
  if (!target_branch) co_return Err(std::move(target_branch).error());

  // Each conflict's two history walks run in one task, at most kHistoryWalkTasks at once; the
  // verdicts are taken in conflict order.
  using Verdicts = StateResult<std::pair<bool, bool>>;
  // The walks share the states they load.
  auto walks = [](drav_base::Context source_branch, drav_base::Context target_branch, std::shared_ptr<State> base,
                  NodeChange s, NodeChange t, HistoryStatesRef states) -> StateTask<std::pair<bool, bool>> {
    auto asking_target = is_last_change_merged(target_branch, source_branch, base, t, s, states);
    auto target_merged = co_await std::move(asking_target);
    if (!target_merged) co_return Err(std::move(target_merged).error());
    auto asking_source = is_last_change_merged(source_branch, target_branch, base, s, t, states);
    auto source_merged = co_await std::move(asking_source);
    if (!source_merged) co_return Err(std::move(source_merged).error());
    co_return std::pair<bool, bool>(source_merged.value(), target_merged.value());
  };
  const auto states = std::make_shared<HistoryStates>();
  std::vector<std::pair<bool, bool>> verdicts;
  verdicts.reserve(result.conflicts.size());
  for (std::size_t start = 0; start < result.conflicts.size(); start += kHistoryWalkTasks) {
    const std::size_t end = std::min(result.conflicts.size(), start + kHistoryWalkTasks);
    std::vector<drav_base::runtime::JoinHandle<Verdicts>> running;
    for (std::size_t i = start; i < end; ++i) {
      running.push_back(drav_base::runtime::spawn(drav_base::runtime::ObservedTask<Verdicts>(
          walks(source_branch.value(), target_branch.value(), base, result.conflicts[i].first,
                result.conflicts[i].second, states))));
    }
    std::optional<StateErrors> failure;
    for (auto& walk : running) {
      std::optional<Verdicts> verdict;
      try {
        verdict.emplace(co_await std::move(walk));
      } catch (const std::exception& e) {
        if (!failure) failure = StateErrors::internal(std::string("history walk task failure: ") + e.what());
        continue;
      }
      if (!*verdict) {
        if (!failure) failure = std::move(*verdict).error();
        continue;
      }
      verdicts.push_back(verdict->value());
    }
    if (failure) co_return Err(std::move(*failure));
  }

  std::vector<ConflictPair> remaining;
  for (std::size_t i = 0; i < result.conflicts.size(); ++i) {
    ConflictPair& conflict = result.conflicts[i];
    const NodeChange& s = conflict.first;
    const NodeChange& t = conflict.second;
    const auto [source_merged, target_merged] = verdicts[i];
    if (source_merged) {
      DRAV_LOG_DEBUG(kTarget, "Conflict resolved, source change merged: " + s.to_string() + " | " + t.to_string());
    } else if (target_merged) {
      DRAV_LOG_DEBUG(kTarget, "Conflict resolved: " + s.to_string() + " | " + t.to_string());
      NodeChange carried = s;
      carried.from = t.to;
      if (s.action == FileAction::Add && t.action != FileAction::Delete) carried.action = FileAction::Keep;
      result.changes.push_back(std::move(carried));
    } else {
      DRAV_LOG_DEBUG(kTarget, "Conflict remains: " + s.to_string() + " | " + t.to_string());
      remaining.push_back(std::move(conflict));
    }
  }
  result.conflicts = std::move(remaining);
  if (!result.conflicts.empty())
    DRAV_LOG_DEBUG(kTarget, "Final " + std::to_string(result.conflicts.size()) + " conflicts");
  co_return StateResult<void>();
}

// The old paths, lower-cased, of incoming moves that wait in a conflict at the place they go
// while this side still holds the file where it was: the file stays there with the move. A
// deletion of the moved node (under whatever path the comparison gives it), or a move of it by
// this side, leaves nothing there.
std::vector<std::string> waiting_move_sources(const std::vector<NodeChange>& changes,
                                              const std::vector<ConflictPair>& conflicts) {
  std::unordered_set<std::string> deleted;
  std::set<std::pair<std::uint32_t, drav_base::Address>> deleted_nodes;
  const auto note = [&](const NodeChange& c) {
    if (!is_delete(c)) return;
    deleted.emplace(c.path.lowercase());
    if (c.from.holds_node()) deleted_nodes.emplace(c.from.node, c.from.address);
  };
  for (const NodeChange& c : changes) note(c);
  for (const ConflictPair& conflict : conflicts) {
    note(conflict.first);
    note(conflict.second);
  }
  std::vector<std::string> sources;
  for (const ConflictPair& conflict : conflicts) {
    const NodeChange& move = conflict.first;
    const NodeChange& local = conflict.second;
    if (move.action != FileAction::Move || !move.from_path || !move.from.holds_node()) continue;
    const std::string from(move.from_path->lowercase());
    if (from == move.path.lowercase() || from == local.path.lowercase() ||
        (local.from_path && local.from_path->lowercase() == from) || deleted.contains(from) ||
        deleted_nodes.contains({move.from.node, move.from.address}))
      continue;
    sources.push_back(from);
  }
  return sources;
}

// Whether a folder's deletion lies at, above or below a path of one of the conflicts. Where a
// file (or a link) replaces the folder and the conflict at its path is the incoming side's
// alone (the local side's change is elsewhere, and the folder is all it has there), the conflict
// is the replacement's, which is written once the folder is gone. A folder that holds the old
// path of a move waiting in a conflict (`waiting`) keeps that file, and so stays too: its
// deletion would stage the file away while the disk keeps it.
bool around_conflict(const NodeChange& deletion, const std::vector<ConflictPair>& conflicts,
                     const std::vector<std::string>& waiting) {
  const std::string_view lower = deletion.path.lowercase();
  const bool replaced = replaces_folder(deletion);
  if (std::any_of(waiting.begin(), waiting.end(), [&](const std::string& from) {
        return below(from, lower);
      }))
    return true;
  return std::any_of(conflicts.begin(), conflicts.end(), [&](const ConflictPair& conflict) {
    const std::string_view incoming = conflict.first.path.lowercase(), local = conflict.second.path.lowercase();
    if (replaced && incoming == lower && local != lower) return util::path::overlaps_impl(lower, local);
    // The local side's change may be met at the name only because it follows the node the
    // incoming side moved in (a deletion of that file, say): the change was made elsewhere,
    // and the folder is still all the local side has there.
    if (replaced && incoming == lower && conflict.first.from.holds_node() && conflict.second.from.holds_node() &&
        conflict.first.from.node == conflict.second.from.node && conflict.second.from.node != deletion.from.node)
      return false;
    return util::path::overlaps_impl(lower, incoming) || util::path::overlaps_impl(lower, local);
  });
}

// A folder one side replaced by a file (or a link), whose deletion was held back because a
// conflict lies in it: the conflict keeps the local file there, and so the folder, where the
// replacement cannot be written. While a conflict still lies there, the replacement meets the
// folder as a conflict of the path (the incoming file laid beside the folder); where none is
// left (the history settled them), the deletion goes ahead and the replacement with it.
// The replacement may be the incoming side of a conflict of its own whose local side stands
// elsewhere (a file moved there that this side moved another way, say): it cannot be written at
// the path either, and meets the folder there instead, the local side staying where it is.
StateTask<void> hold_replacements_around_conflicts(const RepositoryRef& repository, const std::shared_ptr<State>& target,
                                                   std::vector<NodeChange> held, DiffResult& result) {
  const std::vector<std::string> waiting = waiting_move_sources(result.changes, result.conflicts);
  for (NodeChange& deletion : held) {
    if (!around_conflict(deletion, result.conflicts, waiting)) {
      result.changes.push_back(std::move(deletion));
      continue;
    }
    const std::string_view lower = deletion.path.lowercase();
    const auto arrival = std::find_if(result.changes.begin(), result.changes.end(), [&](const NodeChange& c) {
      return !is_delete(c) && c.to.holds_node() && c.path.lowercase() == lower;
    });
    const auto conflicted =
        arrival != result.changes.end()
            ? result.conflicts.end()
            : std::find_if(result.conflicts.begin(), result.conflicts.end(), [&](const ConflictPair& pair) {
                return !is_delete(pair.first) && pair.first.to.holds_node() && pair.first.path.lowercase() == lower &&
                       pair.second.path.lowercase() != lower;
              });
    if (arrival == result.changes.end() && conflicted == result.conflicts.end()) continue;
    // Only a folder that the target still holds there stands in the way.
    auto finding = target->find_relative_node_link(repository, std::string(deletion.path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found) {
      if (found.error().template get<kinds::NodeNotFound>()) continue;
      co_return Err(std::move(found).error());
    }
    if (!node::is_link_to_node(found.value().node) || found.value().repository.bytes != repository->id().bytes) continue;
    auto reading_folder = target->node(repository, found.value().node);
    auto folder = co_await std::move(reading_folder);
    if (!folder) co_return Err(std::move(folder).error());
    if (folder.value().is_file() || folder.value().is_link()) continue;
    NodeChange incoming;
    if (arrival != result.changes.end()) {
      incoming = std::move(*arrival);
      result.changes.erase(arrival);
    } else {
      incoming = std::move(conflicted->first);
      result.conflicts.erase(conflicted);
    }
    auto reading = unchanged_at(repository, target, incoming);
    auto local = co_await std::move(reading);
    if (!local) co_return Err(std::move(local).error());
    // The conflict is the folder's path, spelled as the target holds it: the incoming side may
    // spell the name in another case (it renamed its file in case), and at that spelling the
    // file would be staged as a node of its own in the folder's place, taking the conflicts
    // still inside the folder out of the staged state, and written beside the folder under the
    // other spelling instead of beside it as a side file.
    incoming.path = local.value().path;
    incoming.flags = Flags::Conflict;
    local.value().flags = Flags::Conflict;
    DRAV_LOG_DEBUG(kTarget, "Replacement of a folder that holds a conflict: " + std::string(incoming.path.as_str()));
    result.conflicts.emplace_back(std::move(incoming), std::move(local).value());
  }
  co_return StateResult<void>{};
}

// What `state` holds at `path`: its record, or `foreign` for a link into another repository;
// neither when nothing stands there.
struct AtPath {
  std::optional<node::Node> node;
  bool foreign = false;
};
StateTask<AtPath> look_at(const RepositoryRef& repository, const std::shared_ptr<State>& state, std::string_view path) {
  auto finding = state->find_relative_node_link(repository, std::string(path), 0);
  auto found = co_await std::move(finding);
  if (!found) {
    if (found.error().template get<kinds::NodeNotFound>()) co_return AtPath{};
    co_return Err(std::move(found).error());
  }
  if (!node::is_link_to_node(found.value().node)) co_return AtPath{};
  if (found.value().repository.bytes != repository->id().bytes) co_return AtPath{std::nullopt, true};
  auto reading = state->node(repository, found.value().node);
  auto read = co_await std::move(reading);
  if (!read) co_return Err(std::move(read).error());
  co_return AtPath{read.value()};
}

// Whether a folder above `path` is a file or a link in `state`: nothing can be written at the
// path there.
StateTask<bool> below_non_folder(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                 std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto looking = look_at(repository, state, path.substr(0, slash));
    auto at = co_await std::move(looking);
    if (!at) co_return Err(std::move(at).error());
    if (at.value().foreign) co_return true;
    if (!at.value().node) co_return false;
    if (at.value().node->is_file() || at.value().node->is_link()) co_return true;
  }
  co_return false;
}

// A conflict whose incoming version goes to a path of its own (a move there) below what the
// target holds as a file, where the local version stands elsewhere: the incoming version cannot
// be laid out at its path, so it is laid beside the local one, at the local path. The two are
// then no edits of one base to merge line by line: the conflict stays, with both versions in
// the working tree, whatever their bytes.
// So is an incoming change of a file that the target itself moved onto a folder above the
// file's old path: the local file stands where the incoming version would go, and the conflict
// is that file's, named at its path.
// A version that goes below a file here is not laid beside a local path that is already a
// conflict's own, both of its sides there (the other side's folder in the way of this side's
// file, or a file the other side put in the name): that conflict is the path's, its side files
// are its own, and the version, below the other side's folder, arrives with that folder. Two
// conflicts of one path would write the same side files at once and stage the path twice.
StateTask<void> lay_blocked_arrivals_beside_local(const RepositoryRef& repository, const std::shared_ptr<State>& target,
                                                  std::vector<ConflictPair>& conflicts) {
  std::unordered_set<std::string> own;
  // By path lower-cased: the local node a conflict of that path lays out there.
  std::unordered_map<std::string, std::uint32_t> own_local;
  for (const ConflictPair& pair : conflicts)
    if (pair.first.path.lowercase() == pair.second.path.lowercase()) {
      own.emplace(pair.first.path.lowercase());
      if (pair.second.to.holds_node()) own_local.emplace(pair.second.path.lowercase(), pair.second.to.node);
    }
  // By path lower-cased: the conflict whose local file stands there while its incoming version
  // goes elsewhere (the source moved that file away, the target kept or respelled it).
  std::unordered_map<std::string, std::size_t> kept_here;
  for (std::size_t i = 0; i < conflicts.size(); ++i)
    if (is_file(conflicts[i].second.to) && conflicts[i].first.path.lowercase() != conflicts[i].second.path.lowercase())
      kept_here.emplace(conflicts[i].second.path.lowercase(), i);
  std::vector<char> dropped(conflicts.size(), 0);
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    ConflictPair& pair = conflicts[i];
    NodeChange& incoming = pair.first;
    const NodeChange& local = pair.second;
    const auto lay = [&](const char* why, bool arrives_with_folder) {
      if (arrives_with_folder && own.contains(std::string(local.path.lowercase()))) {
        DRAV_LOG_DEBUG(kTarget, std::string(why) + ", left to the conflict of that path: " +
                                    std::string(incoming.path.as_str()) + " at " + std::string(local.path.as_str()));
        dropped[i] = 1;
        return;
      }
      DRAV_LOG_DEBUG(kTarget, std::string(why) + ": " + std::string(incoming.path.as_str()) + " at " +
                                  std::string(local.path.as_str()));
      incoming.path = local.path;
      incoming.from = incoming.from.invalid_like();
    };
    if (!is_delete(incoming) && is_file(incoming.to) && local.action == FileAction::Move && is_file(local.to) &&
        incoming.path.lowercase().starts_with(std::string(local.path.lowercase()) + "/")) {
      lay("Incoming change below the file moved here, laid beside it", true);
      continue;
    }
    // An incoming change of a file that the target moved away, putting a node of its own at
    // the old path (a folder, or another file, its name spelled in another case perhaps): the
    // incoming version cannot be laid at that path either, where it would stand beside or in
    // place of the target's node of that name.
    if (!is_delete(incoming) && is_file(incoming.to) && local.action == FileAction::Move && is_file(local.to) &&
        local.from_path && incoming.path.lowercase() == local.from_path->lowercase() &&
        incoming.path.lowercase() != local.path.lowercase()) {
      auto looking = look_at(repository, target, incoming.path.as_str());
      auto folder = co_await std::move(looking);
      if (!folder) co_return Err(std::move(folder).error());
      if (folder.value().node || folder.value().foreign) {
        lay("Incoming change of a file moved away from under a folder here, laid beside it", false);
        continue;
      }
    }
    if (incoming.action != FileAction::Move || !is_file(incoming.to) || !local.to.holds_node() ||
        incoming.path.lowercase() == local.path.lowercase())
      continue;
    // A file moved two ways whose incoming place is another conflict's own path, in any
    // spelling (the incoming side moved a file away from there, the target changed it in
    // place): that path is that conflict's, one node whatever its case, and the moved file's
    // incoming version goes beside its local version instead, where the user settles the two
    // moves. Written at the other conflict's path it would stand beside it in a second spelling,
    // a conflict that no status can name apart from the first.
    if (local.action == FileAction::Move && is_file(local.to) && incoming.from.node == local.from.node &&
        own.contains(std::string(incoming.path.lowercase()))) {
      lay("Incoming move into a path in conflict of its own, laid beside the local version", false);
      continue;
    }
    // A file the source moved into a name where another conflict keeps the target's own other
    // file, in any spelling (the source moved that file away, the target kept it there, edited
    // or respelled): the name holds the target's file until the user settles that conflict, so
    // this incoming version goes beside its local version. Written at the name it would stand
    // beside the target's file in a second spelling, or over it.
    if (const auto keeping = kept_here.find(std::string(incoming.path.lowercase()));
        keeping != kept_here.end() && keeping->second != i &&
        conflicts[keeping->second].second.to.node != local.to.node) {
      // Where the local version is itself laid out by a conflict of its own path (the source
      // put a new file in that name), there is no room beside it: the incoming version meets
      // the target's file kept in the name it moved to instead, a conflict of that name, as a
      // file arriving against a kept one does. Both would otherwise write that path's side
      // files at once.
      if (const auto owner = own_local.find(std::string(local.path.lowercase()));
          owner != own_local.end() && local.to.holds_node() && owner->second == local.to.node) {
        auto reading = unchanged_at(repository, target, incoming);
        auto kept = co_await std::move(reading);
        if (!kept) co_return Err(std::move(kept).error());
        if (kept.value().to.holds_node() && is_file(kept.value().to)) {
          NodeChange arriving = incoming;
          arriving.path = kept.value().path;
          arriving.flags = Flags::Conflict;
          kept.value().flags = Flags::Conflict;
          // Another file than the one arriving: the two grew from no common version.
          kept.value().from = change::NodeChangeState::invalid(repository, target);
          DRAV_LOG_DEBUG(kTarget, "Incoming move into a name another conflict keeps, its local version laid out by "
                                  "a conflict of its own, meets the kept file: " +
                                      std::string(arriving.path.as_str()));
          pair = ConflictPair(std::move(arriving), std::move(kept).value());
          continue;
        }
      }
      lay("Incoming move into a name another conflict keeps for the target's file, laid beside the local version",
          false);
      continue;
    }
    auto looking = below_non_folder(repository, target, incoming.path.as_str());
    auto blocked = co_await std::move(looking);
    if (!blocked) co_return Err(std::move(blocked).error());
    if (!blocked.value()) continue;
    lay("Incoming move below a file here, laid beside the local version", true);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < conflicts.size(); ++i)
    if (!dropped[i]) conflicts[kept++] = std::move(conflicts[i]);
  conflicts.resize(kept);
  co_return StateResult<void>{};
}

// A file the source writes at a path the target holds otherwise, where no change of the merge
// takes away what the target holds there first: the two meet there as a conflict of that path,
// both versions in the working tree, instead of one being written over the other (or failing half
// way on a folder). What stands in the target's way is one of two:
// - the target's own file, kept there by a conflict laid elsewhere: the source moved that file
//   away, while the target kept it in place or respelled it only, or the source's move of it is
//   itself in conflict where it went, and the source put a new file of its own at the name;
// - a folder the target made where it moved the base's file away (`target_left`), or another
//   file it put in that name (in any spelling), against the source's change of the moved file
//   there: the change cannot follow the move where the move is itself in conflict.
// `held` names more files of the target that stay in their names: files the source moved away
// whose moves a conflict of a folder took in, held back with the rest of that folder.
StateTask<void> meet_blocked_writes(const RepositoryRef& repository, const std::shared_ptr<State>& source,
                                    const std::shared_ptr<State>& target,
                                    const std::unordered_set<std::string>& target_left,
                                    std::vector<RelativePath> held, DiffResult& result) {
  // By path lower-cased: the target's node that such a conflict keeps there.
  std::unordered_map<std::string, std::uint32_t> kept;
  for (const ConflictPair& pair : result.conflicts)
    if (pair.second.to.holds_node() && is_file(pair.second.to) &&
        pair.first.path.lowercase() != pair.second.path.lowercase())
      kept.emplace(pair.second.path.lowercase(), pair.second.to.node);
  // A path in conflict on both sides is laid out by that conflict; one the merge deletes first
  // makes way.
  std::unordered_set<std::string> settled;
  for (const ConflictPair& pair : result.conflicts)
    if (pair.first.path.lowercase() == pair.second.path.lowercase()) settled.emplace(pair.first.path.lowercase());
  for (const NodeChange& c : result.changes)
    if (is_delete(c)) settled.emplace(c.path.lowercase());
  // A file the source moved away into a conflict (one the comparison found, or one met here):
  // the move waits for the user, and the target's file stays at its old name until then, in
  // whatever spelling the target gives it. What arrives at that name meets it there too.
  std::vector<RelativePath> waiting = std::move(held);
  for (const ConflictPair& pair : result.conflicts)
    if (moves_source_file_away(pair.first, source)) waiting.push_back(*pair.first.from_path);
  const auto arrives = [](const NodeChange& c) { return c.action == FileAction::Add || moves_elsewhere(c); };
  std::vector<NodeChange> blocked;
  for (bool first = true; first || !waiting.empty(); first = false) {
    bool grew = first;
    for (const RelativePath& from : waiting) {
      const std::string lower(from.lowercase());
      if (kept.contains(lower) || settled.contains(lower)) continue;
      auto finding = target->find_relative_node_link(repository, std::string(from.as_str()), 0);
      auto found = co_await std::move(finding);
      if (!found) {
        if (found.error().template get<kinds::NodeNotFound>()) continue;
        co_return Err(std::move(found).error());
      }
      if (!node::is_link_to_node(found.value().node) || found.value().repository.bytes != repository->id().bytes) continue;
      auto reading = target->node(repository, found.value().node);
      auto read = co_await std::move(reading);
      if (!read) co_return Err(std::move(read).error());
      if (!read.value().is_file() || read.value().is_link()) continue;
      kept.emplace(lower, found.value().node);
      grew = true;
    }
    waiting.clear();
    if (!grew) break;
    for (auto it = result.changes.begin(); it != result.changes.end();) {
      const NodeChange& c = *it;
      const std::string lower(c.path.lowercase());
      bool meets = false;
      const auto keeping = kept.find(lower);
      if (c.to.state == target && moves_elsewhere(c) && is_file(c.to) && !settled.contains(lower) &&
          keeping != kept.end() && keeping->second != c.to.node) {
        // The source's move of a file the target changed, carrying the target's version: it
        // arrives as the source's own move would, at a name the target's other file keeps.
        meets = true;
      } else if (first && c.to.state == source && !is_delete(c) && is_file(c.to) && settled.contains(lower) &&
                 target_left.contains(lower)) {
        // The source's change of a file the target moved away, where the move is itself in
        // conflict and a conflict of the target's other file holds the old name against the
        // source's deletion of it (in any spelling): the change takes the deletion's place in
        // that conflict, another file arriving against the kept one. Written at its own path it
        // would stand beside the conflict's file in a second spelling of one name, which no
        // status tells apart, or over it.
        const auto holding = std::find_if(result.conflicts.begin(), result.conflicts.end(), [&](const ConflictPair& p) {
          return p.first.to.state == source && is_delete(p.first) && !p.first.to.holds_node() &&
                 p.first.path.lowercase() == lower && p.second.path.lowercase() == lower && is_file(p.second.to) &&
                 (c.from.address.context.is_zero() || p.second.to.address.context != c.from.address.context);
        });
        if (holding != result.conflicts.end()) {
          NodeChange arriving = c;
          arriving.path = holding->second.path;
          arriving.from_path = std::nullopt;
          arriving.flags = Flags::Conflict;
          holding->first = std::move(arriving);
          // Another file than the one arriving: the two grew from no common version.
          holding->second.from = change::NodeChangeState::invalid(repository, target);
          DRAV_LOG_DEBUG(kTarget, "A change of a file moved away into a conflict meets the conflict of its old name: " +
                                      std::string(holding->second.path.as_str()));
          it = result.changes.erase(it);
          continue;
        }
      } else if (c.to.state == source && !is_delete(c) && is_file(c.to) && !settled.contains(lower)) {
        if (arrives(c) && keeping != kept.end()) {
          meets = true;
        } else if (first && target_left.contains(lower)) {
          auto looking = look_at(repository, target, c.path.as_str());
          auto at = co_await std::move(looking);
          if (!at) co_return Err(std::move(at).error());
          // Not the changed file itself, which the target may have moved into that name: a file
          // keeps its identity, the context of its address, through moves and edits.
          const std::optional<node::Node>& here = at.value().node;
          meets = here && !here->is_link() &&
                  (!here->is_file() || c.from.address.context.is_zero() ||
                   here->address.context != c.from.address.context);
        }
      }
      if (!meets) {
        ++it;
        continue;
      }
      if (moves_elsewhere(c)) waiting.push_back(*c.from_path);
      blocked.push_back(c);
      it = result.changes.erase(it);
    }
  }
  for (NodeChange& incoming : blocked) {
    auto reading = unchanged_at(repository, target, incoming);
    auto local = co_await std::move(reading);
    if (!local) co_return Err(std::move(local).error());
    incoming.path = local.value().path;
    incoming.flags = Flags::Conflict;
    local.value().flags = Flags::Conflict;
    // The file kept there is another file than the one arriving: the two grew from no common
    // version. Given the arriving one's, a side that left it as it was would merge away into the
    // kept file, and the arriving file would be dropped without a conflict to show for it.
    local.value().from = change::NodeChangeState::invalid(repository, target);
    DRAV_LOG_DEBUG(kTarget, "A file written where the target holds another node: " + std::string(incoming.path.as_str()));
    result.conflicts.emplace_back(std::move(incoming), std::move(local).value());
  }
  co_return StateResult<void>{};
}

// A conflict whose incoming file arrives at a name where the target keeps another file of its
// own, in any spelling, and that no change of the merge takes away (the source's move of it
// away waits in a conflict of its own, say), while the conflict's local side is elsewhere or
// nothing (the target moved the arriving file's base version elsewhere, or deleted it): the
// incoming file meets the kept file there, a conflict of that name, as an arrival that meets no
// change of the target does. Laid out at its own path it would stand beside the kept file in a
// second spelling of one name, which no status tells apart, or be written over it.
StateTask<void> meet_kept_names(const RepositoryRef& repository, const std::shared_ptr<State>& source,
                                const std::shared_ptr<State>& target, DiffResult& result) {
  // The names, lower-cased, that the merge empties or that a conflict lays out at its own path.
  std::unordered_set<std::string> vacated;
  for (const NodeChange& c : result.changes) {
    if (is_delete(c)) vacated.emplace(c.path.lowercase());
    if (moves_elsewhere(c)) vacated.emplace(c.from_path->lowercase());
  }
  std::unordered_map<std::string, std::size_t> laid;
  for (std::size_t i = 0; i < result.conflicts.size(); ++i)
    for (const NodeChange* side : {&result.conflicts[i].first, &result.conflicts[i].second})
      if (side->to.holds_node()) {
        // A name two conflicts lay out is no single conflict's own.
        const auto [at, added] = laid.emplace(side->path.lowercase(), i);
        if (!added && at->second != i) at->second = result.conflicts.size();
      }
  for (std::size_t i = 0; i < result.conflicts.size(); ++i) {
    ConflictPair& pair = result.conflicts[i];
    const NodeChange& incoming = pair.first;
    const NodeChange& local = pair.second;
    if (incoming.to.state != source || !is_file(incoming.to) ||
        (incoming.action != FileAction::Add && !moves_elsewhere(incoming)))
      continue;
    const std::string lower(incoming.path.lowercase());
    if (local.to.holds_node() && local.path.lowercase() == lower) continue;
    if (vacated.contains(lower)) continue;
    if (const auto other = laid.find(lower); other != laid.end() && other->second != i) continue;
    auto looking = look_at(repository, target, incoming.path.as_str());
    auto at = co_await std::move(looking);
    if (!at) co_return Err(std::move(at).error());
    if (!at.value().node || !at.value().node->is_file() || at.value().node->is_link()) continue;
    auto reading = unchanged_at(repository, target, incoming);
    auto kept = co_await std::move(reading);
    if (!kept) co_return Err(std::move(kept).error());
    if (local.to.holds_node() && kept.value().to.node == local.to.node) continue;
    NodeChange arriving = incoming;
    arriving.path = kept.value().path;
    arriving.flags = Flags::Conflict;
    kept.value().flags = Flags::Conflict;
    // Another file than the one arriving, as in the conflicts met above: no common version.
    kept.value().from = change::NodeChangeState::invalid(repository, target);
    DRAV_LOG_DEBUG(kTarget, "A file arriving in conflict where the target keeps another file: " +
                                std::string(arriving.path.as_str()));
    laid[lower] = i;
    pair = ConflictPair(std::move(arriving), std::move(kept).value());
  }
  co_return StateResult<void>{};
}

// A conflict whose incoming file arrives, against nothing of the target's, at a name where
// another conflict keeps the target's file (the source moved that file away, and the move waits
// in its conflict) under another spelling: the arrival takes the kept file's spelling. Names are
// one place whatever their case, and the arrival is laid out and recorded where the kept file
// stands, as it is where the source spells the name alike; under its own spelling it would be
// written beside the kept file, or, the folder spelled apart, over it, and taking a side would
// leave a second spelling of the name in the tree that no status lists.
void spell_arrivals_as_kept_files(const std::shared_ptr<State>& source, DiffResult& result) {
  std::unordered_map<std::string, RelativePath> kept;
  for (const ConflictPair& pair : result.conflicts) {
    const NodeChange& local = pair.second;
    if (local.to.holds_node() && is_file(local.to) && pair.first.path.lowercase() != local.path.lowercase())
      kept.emplace(std::string(local.path.lowercase()), local.path);
  }
  if (kept.empty()) return;
  for (ConflictPair& pair : result.conflicts) {
    NodeChange& incoming = pair.first;
    NodeChange& local = pair.second;
    if (incoming.to.state != source || !is_file(incoming.to) || local.to.holds_node() ||
        local.path.lowercase() != incoming.path.lowercase())
      continue;
    const auto at = kept.find(std::string(incoming.path.lowercase()));
    if (at == kept.end() || at->second.as_str() == incoming.path.as_str()) continue;
    incoming.path = at->second;
    local.path = at->second;
  }
}

}  // namespace

std::optional<std::uint16_t> changed_mode(const NodeChange& change) {
  if (!change.from.flags.contains(node::NodeFlags::File) || !change.to.flags.contains(node::NodeFlags::File))
    return std::nullopt;
  if (change.to.mode == change.from.mode) return std::nullopt;
  return change.to.mode;
}

std::optional<filter::Filter> filter_from_source_changes(const std::vector<NodeChange>& changes) {
  for (const NodeChange& c : changes) {
    if (has_pattern_characters(c.path.as_str()) || (c.from_path && has_pattern_characters(c.from_path->as_str())))
      return std::nullopt;
  }
  filter::FilterInstance narrowing;
  if (auto added = narrowing.add_exclusion("**"); !added) {
    DRAV_LOG_WARN(kTarget, "Failed to add target filter global exclusion: " + added.error().message());
    return std::nullopt;
  }
  for (const NodeChange& c : changes) {
    if (auto added = narrowing.add_inclusion(c.path.as_str()); !added) {
      DRAV_LOG_WARN(kTarget, "Failed to add target filter re-inclusion: " + added.error().message());
      return std::nullopt;
    }
    if (c.from_path) {
      if (auto added = narrowing.add_inclusion(c.from_path->as_str()); !added) {
        DRAV_LOG_WARN(kTarget, "Failed to add target filter re-inclusion of from path: " + added.error().message());
        return std::nullopt;
      }
    }
  }
  return filter::Filter(filter::FilterInstance(), std::move(narrowing));
}

// Whether the target made a folder of its own in the name of the source's folder `changes[m]`,
// renamed in case only, and the source changed nothing below that folder: the rename and the new
// folder are then two folders of one name, added on both sides.
bool renamed_folder_met_by_a_folder_made_anew(const std::vector<NodeChange>& changes, const std::vector<char>& of_source,
                                              std::size_t m) {
  const NodeChange& rename = changes[m];
  const std::string_view name = rename.path.lowercase();
  bool made = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const NodeChange& c = changes[i];
    if (i == m) continue;
    if (of_source[i]) {
      if (below(c.path.lowercase(), name) || (c.from_path && below(c.from_path->lowercase(), name))) return false;
      continue;
    }
    // The folder itself, or what the target put in it (a new folder is listed by its entries).
    if ((c.action == FileAction::Add || moves_elsewhere(c)) && c.to.holds_node() &&
        ((c.path.lowercase() == name && !c.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link)) ||
         below(c.path.lowercase(), name)))
      made = true;
  }
  return made;
}

void apply_move_from_path_pass(std::vector<NodeChange>& changes, std::vector<ConflictPair>& conflicts,
                               const std::shared_ptr<State>& source, const LineagesLeft& left) {
  std::vector<char> removed(changes.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // The target's pure moves that no source change meets are the target's own state already.
  std::vector<char> unmet(changes.size(), 0);
  // The paths each side moved a node away from, other than by a rename in case: a node that
  // side put there afterwards is a new one of its own, no version of the moved file.
  std::unordered_set<std::string> left_by_source, left_by_target;
  for (const NodeChange& c : changes)
    if (moves_elsewhere(c))
      (c.to.state == source ? left_by_source : left_by_target).emplace(c.from_path->lowercase());
  // Whose change each one is. A move that takes the other side's change along is rewritten to
  // hold that side's version, but it stays the moving side's arrival at its new path: a move of
  // the other side away from a name spelled like it (one node whatever its case) meets what that
  // side did there, not the file that arrived.
  std::vector<char> of_source(changes.size(), 0);
  for (std::size_t i = 0; i < changes.size(); ++i) of_source[i] = changes[i].to.state == source;
  // And whether each one puts a node at its path that was elsewhere or nowhere in the base: a
  // move rewritten so is a change in place at its new path by then, yet still that arrival, which
  // a move of the other side away from the name spelled in another case must not take along as
  // its own file changed (it would carry the arrived file's bytes, and leave the file it moved
  // nowhere).
  std::vector<char> arrives(changes.size(), 0);
  for (std::size_t i = 0; i < changes.size(); ++i)
    arrives[i] = changes[i].action == FileAction::Add || moves_elsewhere(changes[i]);
  for (std::size_t m = 0; m < changes.size(); ++m) {
    const NodeChange& move = changes[m];
    if (move.action != FileAction::Move || !move.from_path || removed[m]) continue;
    // Another file arriving in the name of one that went is no version of it, whatever its
    // bytes: the other side's change of the file that went cannot travel onto it, and meets it
    // as another file's bytes would.
    const bool one_file = !state::moves_onto_another_file(move);
    const bool same_bytes = move.from.address.hash == move.to.address.hash && move.from.mode == move.to.mode;
    const bool pure_move = one_file && same_bytes;
    // A move that changed the file's mode and nothing of its bytes: against a change of the
    // bytes where the file was, the two are a change of content on one side and of mode on the
    // other, which merge into the changed bytes with the changed mode at the new place.
    const bool moved_mode_only = one_file && move.from.address.hash == move.to.address.hash &&
                                 move.from.mode != move.to.mode && is_file(move.from) && is_file(move.to);
    const bool move_is_source = of_source[m];
    if (!move_is_source && same_bytes && same_content(move)) unmet[m] = 1;
    for (std::size_t o = 0; o < changes.size(); ++o) {
      if (o == m || removed[o]) continue;
      NodeChange& other = changes[o];
      // The same side's own change at the old path (a new file there) stands beside its move.
      if (static_cast<bool>(of_source[o]) == move_is_source) continue;
      // Both sides moved the file, to different places (a move of its folder on one side, a
      // rename on the other): the two moves are one conflict.
      if (moved_from_one_place(other, move) && other.path.lowercase() != move.path.lowercase()) {
        unmet[m] = 0;
        pairs.emplace_back(m, o);
        continue;
      }
      if (other.path.lowercase() != move.from_path->lowercase()) continue;
      // A folder the source renamed in case only, holding nothing the source changed, which the
      // target deleted and made anew in that name (a folder of its own, in either spelling): the
      // rename meets the target's folder as folders added on both sides meet, and the target's
      // keeps its spelling, as the merge the other way round reads it.
      if (move_is_source && is_delete(other) && respells_folder(move) &&
          renamed_folder_met_by_a_folder_made_anew(changes, of_source, m)) {
        removed[m] = 1;
        removed[o] = 1;
        break;
      }
      if (arrives[o] && (of_source[o] ? left_by_source : left_by_target)
                               .contains(std::string(move.from_path->lowercase())))
        continue;
      // Nor is a file the other side wrote anew in the old name spelled in another case, whose
      // content starts a lineage of its own: the comparison lists it as another file, added
      // beside that side's deletion of the moved one, which meets the move. Carried along, its
      // bytes would be laid where the move went as the moved file changed, and the moved file's
      // own bytes nowhere. The spelling does not tell: where this side's own move brought a file
      // of the same bytes into that name, the addition met it there and took this side's
      // spelling, and it is still that other file.
      if (other.action == FileAction::Add && state::of_two_lineages(move.from, other.to)) continue;
      unmet[m] = 0;
      // A folder (or link) the other side put at the old path is no version of the moved file:
      // it is that side's own further change there, beside its deletion of the file, which
      // meets the move.
      if (!is_delete(other) && other.to.holds_node() && !is_file(other.to)) continue;
      // Nor is another file of the base that the other side took into the old name (moved in
      // from its own place, which that side left): it never grew from the moved file, so equal
      // bytes there are no change made alike. The other side deleted the moved file, which meets
      // the move as any deletion does. A file that side wrote anew in the name, of a lineage of
      // its own, still makes the very change below.
      const bool another_base_file =
          state::of_two_lineages(move.from, other.to) &&
          (of_source[o] ? left.by_source : left.by_target).contains(other.to.address.context);
      // Nor where theirs moved the file away and put a node of its own in the old name spelled in
      // another case: mine's file there stays in the working tree, and that node arrives in its
      // name, one node whatever its case. Taken for the moved file's change, mine's file would be
      // left on disk beside the new node, the one name spelled twice in one folder; the two meet
      // as a conflict instead. (Where mine moved the file, theirs' file in the old name is
      // dropped with the change, and nothing of it reaches the working tree.)
      const bool name_taken_by_mover =
          move_is_source && std::any_of(changes.begin(), changes.end(), [&](const NodeChange& c) {
            const std::size_t i = static_cast<std::size_t>(&c - changes.data());
            return i != m && of_source[i] && arrives[i] && c.path.as_str() != move.from_path->as_str() &&
                   c.path.lowercase() == move.from_path->lowercase();
          });
      // The other side made the very change the move carries (the same bytes and mode, as two
      // sides that set one executable bit do): the move alone holds both. Another file arriving
      // carries no change of the file that went.
      if (!is_delete(other) && other.action != FileAction::Move && one_file && !pure_move && is_file(move.to) &&
          is_file(other.to) && other.to.address.hash == move.to.address.hash && other.to.mode == move.to.mode &&
          !another_base_file && !name_taken_by_mover) {
        if (!move_is_source) unmet[m] = 1;
        removed[o] = 1;
        break;
      }
      const bool carries_mode = moved_mode_only && is_file(other.to);
      if (is_delete(other) || !(pure_move || carries_mode) || other.action == FileAction::Move) {
        pairs.emplace_back(m, o);
        continue;
      }
      NodeChange& carried = changes[m];
      const std::uint16_t moved_mode = move.to.mode;  // `move` is `carried`, rewritten below
      if (move_is_source) {
        // Theirs moved the file that mine changed: mine's version, which the working tree holds
        // at the old path, travels to the new one (with theirs' mode, where that was theirs'
        // change).
        carried.from = other.to;
        carried.to = other.to;
        carried.mode = carries_mode ? std::optional<std::uint16_t>(moved_mode) : other.mode;
      } else {
        // Mine moved the file that theirs changed: theirs' version is written at mine's new
        // path (with mine's mode, where that was mine's change).
        NodeChange change = other;
        change.action = FileAction::Keep;
        change.from = carried.to;
        change.path = carried.path;
        change.from_path = std::nullopt;
        if (carries_mode) change.mode = moved_mode;
        carried = std::move(change);
      }
      removed[o] = 1;
      break;
    }
  }
  for (const auto& [m, o] : pairs) {
    if (removed[m] && removed[o]) continue;
    if (removed[m] || removed[o]) {
      // Both sides moved the file, and the target's move met another change first (the
      // source's deletion of the file, hidden behind its replacement of the file's folder by a
      // file, against the target's move into its folder renamed in case): the source's move
      // stands alone. The mode the target gave the file is the target's change, which the move
      // carries, as it would a change made in place. Where the file kept its own name, only a
      // folder above it respelled, the conflict of the folder holds no file of the target's
      // there: the move takes the target's working file along, with the bytes the target gave
      // it, so the target's version travels to the new path (with the source's mode, where that
      // was the source's change). A file renamed in case itself stays in its conflict, and the
      // move writes the source's bytes.
      const std::size_t kept = removed[m] ? o : m;
      const std::size_t gone = removed[m] ? m : o;
      NodeChange& move = changes[kept];
      const NodeChange& target_move = changes[gone];
      if (of_source[kept] && !of_source[gone] && moved_from_one_place(move, target_move) && is_file(move.to) &&
          is_file(target_move.to) && !move.mode) {
        const std::optional<std::uint16_t> source_mode = changed_mode(move);
        const bool same_bytes = move.from.address.hash == move.to.address.hash;
        if (same_bytes && target_move.from_path && target_move.path.name() == target_move.from_path->name() &&
            !state::of_two_lineages(move.from, target_move.to)) {
          move.from = target_move.to;
          move.to = target_move.to;
          if (source_mode) move.mode = *source_mode;
        } else if (!source_mode) {
          if (const auto mode = changed_mode(target_move)) move.mode = *mode;
        }
      }
      continue;
    }
    NodeChange first = changes[m];
    NodeChange second = changes[o];
    // A move against a deletion of what moved is one path in conflict: where the move put it,
    // with nothing on the deleting side (a deletion that made way for a folder names the folder).
    if (is_delete(second)) {
      second.path = first.path;
      second.to = second.to.invalid_like();
    }
    if (first.to.state != source) std::swap(first, second);
    // Names are one node whatever their case: a rename of case against another change is a
    // conflict of one path, spelled as the side that renamed it spells it.
    if (first.path.lowercase() == second.path.lowercase()) {
      if (first.action == FileAction::Move) second.path = first.path;
      else first.path = second.path;
    }
    first.flags = Flags::Conflict;
    second.flags = Flags::Conflict;
    conflicts.emplace_back(std::move(first), std::move(second));
    removed[m] = removed[o] = 1;
  }
  std::vector<NodeChange> kept;
  kept.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (!removed[i] && !unmet[i]) kept.push_back(std::move(changes[i]));
  changes = std::move(kept);
}

StateTask<DiffResult> diff3_states(RepositoryRef repository, std::shared_ptr<State> base,
                                   std::shared_ptr<State> source, std::shared_ptr<State> target,
                                   Diff3Options options) {
  DiffResult result;
  result.summary = {base->revision(), source->revision(), target->revision()};
  DRAV_LOG_INFO(kTarget, "Calculating 3-way diff between\n  base " + std::to_string(base->revision_number()) +
                             " -> " + base->revision().to_string() + "\n  source " +
                             std::to_string(source->revision_number()) + " -> " + source->revision().to_string() +
                             "\n  target " + std::to_string(target->revision_number()) + " -> " +
                             target->revision().to_string());
  DRAV_LOG_INFO(kTarget, "Diff source branch revisions (streaming)");
  DRAV_LOG_INFO(kTarget, "Diff target branch revisions (streaming)");

  // Both walks run at once. The target walk sees every path its filter-free repository holds,
  // and is then narrowed to what a walk limited to the source paths would have reported.
  auto no_filter = std::make_shared<NarrowedRepository>(repository, filter::empty_filter());
  auto target_walk = drav_base::runtime::spawn(drav_base::runtime::ObservedTask<state::StateResult<std::vector<NodeChange>>>(
      compare(no_filter, base, target, options.path)));
  auto source_walk = compare(repository, base, source, options.path);
  auto source_changes = co_await std::move(source_walk);
  auto target_changes = co_await joined(std::move(target_walk));
  if (!source_changes) co_return Err(std::move(source_changes).error());
  if (!target_changes) co_return Err(std::move(target_changes).error());
  std::vector<NodeChange> sources;
  for (NodeChange& c : source_changes.value()) {
    if (c.action != FileAction::Move && same_content(c)) continue;
    sources.push_back(std::move(c));
    if (options.source_cap && sources.size() > *options.source_cap)
      co_return Err(StateErrors(kinds::Oversized{"source-side diff change count exceeds configured limit of " +
                                                 std::to_string(*options.source_cap)}));
  }
  // Each side's moves out of a folder it replaced by a file are paired as any other move.
  auto own_source = hidden_deletions(repository, base, sources, {}, true);
  auto own_source_deletions = co_await std::move(own_source);
  if (!own_source_deletions) co_return Err(std::move(own_source_deletions).error());
  for (NodeChange& deletion : own_source_deletions.value()) sources.push_back(std::move(deletion));
  auto own_target = hidden_deletions(repository, base, target_changes.value(), {}, true);
  auto own_target_deletions = co_await std::move(own_target);
  if (!own_target_deletions) co_return Err(std::move(own_target_deletions).error());
  for (NodeChange& deletion : own_target_deletions.value()) target_changes.value().push_back(std::move(deletion));
  split_crossed_lineages(sources);
  split_crossed_lineages(target_changes.value());
  state::detect_and_coalesce_moves(sources);
  // The target's moves are paired too, so that a change the source made at a moved file's old
  // path finds the file where the target put it, and the path a file moved away from is free.
  // They are paired before the source's replacements are read against them: a file the target
  // moved away is no deletion of the target's, and the source's file in its name in another
  // case replaces it there as on any other file.
  state::detect_and_coalesce_moves(target_changes.value());
  join_respelled_replacements(sources, target_changes.value());
  DRAV_LOG_INFO(kTarget, "Sorting " + std::to_string(sources.size()) + " source changes");
  util::path::sort_by_path(sources);
  join_respelled_replacements(target_changes.value(), sources);
  const bool sources_split = split_refilled_names(sources);
  auto refilling_source = split_refilled_folders(repository, base, sources, target_changes.value());
  auto sources_refilled = co_await std::move(refilling_source);
  if (!sources_refilled) co_return Err(std::move(sources_refilled).error());
  if (sources_split || sources_refilled.value()) {
    state::detect_and_coalesce_moves(sources);
    util::path::sort_by_path(sources);
  }
  const bool targets_split = split_refilled_names(target_changes.value());
  auto refilling_target = split_refilled_folders(repository, base, target_changes.value(), sources);
  auto targets_refilled = co_await std::move(refilling_target);
  if (!targets_refilled) co_return Err(std::move(targets_refilled).error());
  if (targets_split || targets_refilled.value()) state::detect_and_coalesce_moves(target_changes.value());
  // And a move out of a folder that the other side replaced by a file meets that side's
  // deletion of the moved file.
  auto crossing_source = hidden_deletions(repository, base, sources, target_changes.value(), false);
  auto source_deletions = co_await std::move(crossing_source);
  if (!source_deletions) co_return Err(std::move(source_deletions).error());
  auto crossing_target = hidden_deletions(repository, base, target_changes.value(), sources, false);
  auto target_deletions = co_await std::move(crossing_target);
  if (!target_deletions) co_return Err(std::move(target_deletions).error());
  for (NodeChange& deletion : target_deletions.value()) target_changes.value().push_back(std::move(deletion));
  if (!source_deletions.value().empty()) {
    for (NodeChange& deletion : source_deletions.value()) sources.push_back(std::move(deletion));
    util::path::sort_by_path(sources);
  }
  DRAV_LOG_INFO(kTarget, "Narrowing " + std::to_string(target_changes.value().size()) + " target changes");
  for (std::vector<NodeChange>* side : {&sources, &target_changes.value()}) join_replacements_of_other_kind(*side);
  // A file replaced by a folder (or the reverse) is judged on everything each side did at and
  // below it, which the narrowing would hide on the target side.
  std::vector<NodeChange> unnarrowed;
  const bool kinds_clash = has_kind_changes(sources) || has_kind_changes(target_changes.value()) ||
                           adds_other_kinds(sources, target_changes.value());
  if (kinds_clash) {
    for (const NodeChange& t : target_changes.value())
      if (!same_content(t) || t.action == FileAction::Move) unnarrowed.push_back(t);
  }
  // And the other way round: a file the target deleted in a folder the source renamed in case,
  // found before the narrowing, which sees only the folder of the source's side.
  auto through_source =
      moves_below_case_renames(repository, source, sources, target_changes.value(), lineages_taken_away(sources));
  auto source_moves = co_await std::move(through_source);
  if (!source_moves) co_return Err(std::move(source_moves).error());
  if (!source_moves.value().empty()) {
    take_moves_below_case_renames(sources, std::move(source_moves).value());
    util::path::sort_by_path(sources);
  }
  // The lineages of the base's files that each side took away from their places, read before the
  // target's changes are narrowed to the source's paths: a file of one of them in another name is
  // that other file of the base, moved there.
  const LineagesLeft lineages_left{lineages_taken_away(sources), lineages_taken_away(target_changes.value())};
  std::vector<NodeChange> targets = target_walk_changes(std::move(target_changes).value(), sources, repository);
  auto through_target = moves_below_case_renames(repository, target, targets, sources, lineages_left.by_target);
  auto target_moves = co_await std::move(through_target);
  if (!target_moves) co_return Err(std::move(target_moves).error());
  // Such a move into a folder the source replaced by a file is the target's work below that
  // folder too, as the source's are on its side: the replacement meets it there.
  for (NodeChange& move : target_moves.value()) {
    const std::string moved_to(move.path.lowercase());
    if (kinds_clash && std::any_of(sources.begin(), sources.end(), [&](const NodeChange& source_change) {
          return replaces_folder(source_change) && below(moved_to, source_change.path.lowercase());
        }))
      unnarrowed.push_back(move);
    targets.push_back(std::move(move));
  }

  // A folder the source deleted takes away only what the source knew of: where the target
  // added to it or changed something in it, the folder stays, and the source's deletions of
  // its entries go on their own. A target change of a file that the source moved out of the
  // folder follows the move and keeps nothing there: the folder goes, or makes way for what
  // replaced it.
  std::set<std::string, std::less<>> kept_folders;
  if (const std::vector<std::string> deleted = deleted_folders(sources); !deleted.empty()) {
    // The old paths of the source's moves, lower-cased, with the node each move took away.
    std::unordered_map<std::string, std::uint32_t> moved_away;
    for (const NodeChange& s : sources)
      if (s.action == FileAction::Move && s.from_path) moved_away.emplace(s.from_path->lowercase(), s.from.node);
    // A folder the target itself moved, or renamed in case, meets the deletion as that move (a
    // conflict of the move pass), whatever the target put in it. Not a rename in case where the
    // source put a folder of its own in the name (one node whatever its case): the rename meets
    // that folder, as folders added on both sides meet, and never reaches the move pass; the
    // deletion then takes away only what the source knew of, as above.
    std::unordered_set<std::string> arrived_in_source;
    for (const NodeChange& s : sources)
      if ((s.action == FileAction::Add || moves_elsewhere(s)) && s.to.holds_node() &&
          !s.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link))
        arrived_in_source.emplace(s.path.lowercase());
    std::unordered_set<std::string> moved_by_target;
    for (const NodeChange& t : targets) {
      if (t.action != FileAction::Move || !t.from_path) continue;
      const std::string from(t.from_path->lowercase());
      if (!moves_elsewhere(t) && arrived_in_source.contains(from) && !moved_away.contains(from)) continue;
      moved_by_target.emplace(from);
    }
    // A file the target added in the moved file's name is another file (another spelling of the
    // name, say, after the target deleted the old one): it keeps the folder as any addition does.
    // So is a file the target moved into that name from elsewhere, another node than the one the
    // source took away: the deletion never knew of it.
    for (const NodeChange& t : targets) {
      if (is_delete(t)) continue;
      if (const auto moved = moved_away.find(std::string(t.path.lowercase()));
          moved != moved_away.end() && t.action != FileAction::Add && t.from.node == moved->second)
        continue;
      const std::string_view path = t.path.lowercase();
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view above = path.substr(0, slash);
        if (std::binary_search(deleted.begin(), deleted.end(), above) && !moved_by_target.contains(std::string(above)))
          kept_folders.emplace(above);
      }
    }
  }

  // Where the source put a node that the base did not have there: added, or moved to.
  const auto arrives = [](const NodeChange& c) { return c.action == FileAction::Add || c.action == FileAction::Move; };
  std::unordered_map<std::string, std::size_t> added_by_lowercase, changed_by_lowercase;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (arrives(sources[i])) added_by_lowercase.emplace(sources[i].path.lowercase(), i);
    else changed_by_lowercase.emplace(sources[i].path.lowercase(), i);
  }

  // The paths each side moved a node away from, other than by a rename in case: what that side
  // has there afterwards is a new node of its own.
  const auto moved_away_from = [](const std::vector<NodeChange>& changes) {
    std::unordered_set<std::string> paths;
    for (const NodeChange& c : changes)
      if (moves_elsewhere(c))
        paths.emplace(c.from_path->lowercase());
    return paths;
  };
  // A move of one side to where the other side put a file of its own (a move made on disk is a
  // deletion and an addition) is met there: as the same bytes, the other side holds it already;
  // as other bytes, the two meet as files added on both sides do. What that other side did at
  // the old path, a deletion or a new node in the name, is its own: the move neither meets it
  // nor takes it along, and a node there is a new one, which meets what the moving side put in
  // the name as nodes added on both sides do. The old paths, lower-cased, of such moves of
  // `movers` met by `others`.
  const auto met_at_destination = [](const std::vector<NodeChange>& movers, const std::vector<NodeChange>& others) {
    std::unordered_set<std::string> added, changed;
    for (const NodeChange& c : others) {
      changed.emplace(c.path.lowercase());
      if (c.action == FileAction::Add) added.emplace(c.path.lowercase());
    }
    std::unordered_set<std::string> paths;
    for (const NodeChange& m : movers) {
      if (m.action != FileAction::Move || !m.from_path || m.from_path->lowercase() == m.path.lowercase()) continue;
      if (!added.contains(std::string(m.path.lowercase()))) continue;
      if (changed.contains(std::string(m.from_path->lowercase()))) paths.emplace(m.from_path->lowercase());
    }
    return paths;
  };
  const std::unordered_set<std::string> source_met = met_at_destination(sources, targets);
  const std::unordered_set<std::string> target_met = met_at_destination(targets, sources);
  std::unordered_set<std::string> source_moved_away = moved_away_from(sources);
  std::unordered_set<std::string> target_moved_away = moved_away_from(targets);
  const std::unordered_set<std::string> target_left = target_moved_away;
  for (const std::string& path : source_met) source_moved_away.erase(path);
  for (const std::string& path : target_met) target_moved_away.erase(path);

  // The folders the source made, as it spells them.
  std::unordered_set<std::string> folders_added_by_source;
  for (const NodeChange& s : sources)
    if (s.action == FileAction::Add && s.to.holds_node() &&
        !s.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link))
      folders_added_by_source.emplace(s.path.as_str());
  const std::unordered_set<std::string> refilled_by_source = folders_refilled_anew(sources, folders_added_by_source);
  std::vector<char> matched(sources.size(), 0);
  // The paths, lower-cased, where the target put a node: added there, or moved there.
  std::unordered_set<std::string> target_arrivals;
  for (const NodeChange& t : targets)
    if (arrives(t)) target_arrivals.emplace(t.path.lowercase());
  // The old paths of target moves that a file the source added of its own met where they go: of
  // the same bytes, the source holds the moved file there already; of other bytes, the two meet
  // there as a conflict. Either way the move took the file away from the old path.
  std::unordered_set<std::string> target_moves_met;
  // The old paths, lower-cased, of target moves of a file that the source holds where the move
  // goes, with the same bytes, by a change of its own (a move made on disk, which the source's
  // staging may have read as another file respelled and changed there), each with the moved
  // node: the source's deletion of that node at the old path is the same move's first half.
  std::unordered_map<std::string, std::uint32_t> target_moves_agreed;
  // The paths, lower-cased, where the target deleted the base's node.
  std::unordered_set<std::string> target_deleted;
  for (const NodeChange& t : targets)
    if (is_delete(t)) target_deleted.emplace(t.path.lowercase());
  for (NodeChange& t : targets) {
    // The target's own unchanged files need nothing; its pure moves stay until the moves are
    // settled against the source's changes of their old paths.
    if (same_content(t) && t.action != FileAction::Move) continue;
    std::optional<std::size_t> found = find_by_path(sources, t.path);
    // Names are one node whatever their case: a node the target put at a path it spells anew
    // (in a folder it renamed in case, say) meets the source's change of the base's node there,
    // which the source spells as the base did, as it meets it at one spelling; a node the
    // source put there too is met below, as nodes added on both sides are.
    if (!found && (t.action == FileAction::Add || moves_elsewhere(t))) {
      const std::string lower(t.path.lowercase());
      if (const auto spelled = changed_by_lowercase.find(lower);
          spelled != changed_by_lowercase.end() && !matched[spelled->second] && !added_by_lowercase.contains(lower))
        found = spelled->second;
    }
    // A target move that only respells the name of a node the source moved away is that node
    // staying where it was: it meets the source's move (a conflict of the move pass), not a node
    // the source put at the old name, however that side spells the name.
    const bool respells_moved_away =
        respells_in_place(t) && source_moved_away.contains(std::string(t.from_path->lowercase()));
    // A side that replaced a node by one of the other kind holds a deletion and an addition
    // at one path, in no set order: a deletion pairs with the other side's deletion there, and
    // what arrives with what arrives, not with a deletion that the other deletion already met.
    if (found) {
      for (std::size_t i = *found; i < sources.size() && sources[i].path.as_str() == t.path.as_str(); ++i) {
        if (!matched[i] && is_delete(sources[i]) == is_delete(t)) {
          found = i;
          break;
        }
      }
      if (arrives(t) && matched[*found] && is_delete(sources[*found])) found.reset();
      // Nor with a deletion that the target's own deletion of the base's node there meets, in
      // whichever order the two target changes come.
      if (found && arrives(t) && is_delete(sources[*found]) && target_deleted.contains(std::string(t.path.lowercase())))
        found.reset();
      if (found && respells_moved_away && arrives(sources[*found])) found.reset();
      // The target's deletion of the base's file whose name the target's own new node took (in
      // another case, one node whatever its case), where that node already met the source's
      // change of the file: that conflict holds the source's version beside the target's node,
      // and the deletion, the target's own and already done, meets nothing a second time; as a
      // second conflict it would name one node twice, in two spellings. Not where what the new
      // node met is a node the source put there of its own (a folder made in the name of a
      // file it moved away, say): that is no change of the base's file, and the deletion still
      // meets what the source did with the file, whichever of the two target changes comes
      // first.
      if (found && is_delete(t) && matched[*found] && !is_delete(sources[*found]) && !arrives(sources[*found]) &&
          target_arrivals.contains(std::string(t.path.lowercase())))
        continue;
      // One side moved the base's node away and put a node of its own in its place, the other
      // deleted or changed the base's node there: the deletion meets the move (a conflict of the
      // move pass), the change follows it, and neither meets the new node, which is no version
      // of the base's.
      if (found && arrives(sources[*found]) != arrives(t)) {
        const std::string lower(t.path.lowercase());
        if ((!arrives(t) && source_moved_away.contains(lower)) ||
            (!arrives(sources[*found]) && target_moved_away.contains(lower)))
          found.reset();
        // A side that left nothing at the old path of a move met where it goes holds the same
        // move, made on disk: its deletion there is the move's first half, which the other
        // side's new node in the name arrives after, as after the move itself.
        else if ((is_delete(t) && source_met.contains(lower)) ||
                 (is_delete(sources[*found]) && target_met.contains(lower)))
          found.reset();
      }
    }
    // What the target holds at the old path of a source move met where it goes is a node of its
    // own, changed there in place: it meets what the source put in that name as nodes added on
    // both sides do, in another spelling as in the same one.
    const bool own_at_met_path = !arrives(t) && !is_delete(t) && t.action != FileAction::Move &&
                                 source_met.contains(std::string(t.path.lowercase()));
    std::optional<NodeChange> spelled_source;
    // A target rename in case of a folder whose old name the source took away and made anew,
    // moving the folder's file back into the new one: the two sides move that file two ways (the
    // target with its folder, the source out of it and back), which meets as the moves do, not as
    // folders added on both sides.
    const bool respells_refilled = respells_in_place(t) && refilled_by_source.contains(std::string(t.path.lowercase()));
    if (!found && (arrives(t) || own_at_met_path) && !respells_moved_away && !respells_refilled) {
      // Names are one node whatever their case: both sides adding (or moving a file to) one
      // spelling each arrive at the same path, under the target's spelling.
      if (const auto spelled = added_by_lowercase.find(std::string(t.path.lowercase()));
          spelled != added_by_lowercase.end() && !matched[spelled->second]) {
        found = spelled->second;
        // The respelled copy: the sources stay sorted by their own spelling, which the lookups
        // of the later target changes search.
        spelled_source = sources[*found];
        spelled_source->path = t.path;
      }
    }
    if (!found && t.action != FileAction::Move && !arrives(t)) {
      // A file changed on both sides inside a folder one side renamed in case is one path,
      // which the two comparisons spell each as its side does. Where the target put a node of
      // its own in that name after deleting the base's (in a folder made anew in another case,
      // say), that node stands there and meets the source's change; the deletion is the
      // target's own, already done.
      const std::string lower(t.path.lowercase());
      if (const auto spelled = changed_by_lowercase.find(lower);
          spelled != changed_by_lowercase.end() && !matched[spelled->second] &&
          !(is_delete(t) && target_arrivals.contains(lower) &&
            sources[spelled->second].path.as_str() != t.path.as_str()))
        found = spelled->second;
    }
    if (!found) {
      result.changes.push_back(std::move(t));
      continue;
    }
    const NodeChange& s = spelled_source ? *spelled_source : sources[*found];
    matched[*found] = 1;
    if (auto merged = merged_mode_change(s, t)) {
      // Where the target already is the outcome, an identical change is the target's own.
      if (*merged) result.changes.push_back(std::move(**merged));
      else if (options.include_identical &&
               (result.changes.empty() || result.changes.back().path.as_str() != s.path.as_str()))
        result.changes.push_back(t);
      continue;
    }
    bool identical = false;
    if (is_delete(s) && is_delete(t)) {
      identical = true;
    } else {
      auto asking_source = s.is_directory();
      auto source_is_directory = co_await std::move(asking_source);
      if (!source_is_directory) co_return Err(std::move(source_is_directory).error());
      auto asking_target = t.is_directory();
      auto target_is_directory = co_await std::move(asking_target);
      if (!target_is_directory) co_return Err(std::move(target_is_directory).error());
      if (source_is_directory.value() != target_is_directory.value()) identical = false;
      else if (source_is_directory.value()) identical = true;
      // An empty file has no content address, as a deleted one has none: a file emptied on
      // one side and deleted on the other are two different changes, not the same one.
      else identical = !is_delete(s) && !is_delete(t) && s.to.address.hash == t.to.address.hash &&
                       s.to.mode == t.to.mode;
    }
    // A target move that meets, where it goes, a file the source added of its own took the file
    // away from the old path, whether the two are one (same bytes) or meet as a conflict there:
    // the source's own move of it from there finds nothing the target holds at the old path (a
    // folder of the target's own may stand there).
    if (moves_elsewhere(t) && s.action == FileAction::Add) target_moves_met.emplace(t.from_path->lowercase());
    if (identical) {
      if (moves_elsewhere(t) && is_file(t.from) && arrives(s))
        target_moves_agreed.emplace(t.from_path->lowercase(), t.from.node);
      // A file both sides deleted where the target has put another node since (a file moved
      // onto the name in another case, one node whatever its case): the target holds that node
      // there, which the deletion, written at the base's path, would take for the deleted one.
      if (is_delete(s) && is_delete(t) && target_arrivals.contains(std::string(t.path.lowercase()))) continue;
      // The source moved the file into a folder it made anew in the name of the old one, spelled
      // in another case, while the target renamed the file in case where it was: one file in one
      // name on both sides, yet the target's copy stands in the folder the source takes away. It
      // goes with the source's move into the new folder, under the target's spelling of its own
      // name; left where it is, the folder's deletion would stage it away while the disk keeps
      // it beside the new folder.
      if (const NodeChange& moved = sources[*found];
          respells_in_place(t) && respells_in_place(moved) && is_file(moved.to) && is_file(t.to) &&
          moved.path.parent() != t.path.parent() && in_folder_made_anew(moved.path, folders_added_by_source)) {
        NodeChange carried = moved;
        carried.from = t.to;
        carried.from_path = t.path;
        const std::optional<std::string_view> folder = moved.path.parent();
        carried.path = RelativePath::parse(std::string(*folder) + "/" + std::string(t.path.name()));
        result.changes.push_back(std::move(carried));
        continue;
      }
      // A source move met where it goes by the target's own file is the target's already, where
      // the target changed the old path too, or moved a file of its own away from there.
      const bool met = s.action == FileAction::Move && s.from_path && t.action == FileAction::Add &&
                       (source_met.contains(std::string(s.from_path->lowercase())) ||
                        target_left.contains(std::string(s.from_path->lowercase())));
      if (options.include_identical &&
          (result.changes.empty() || result.changes.back().path.as_str() != s.path.as_str()))
        result.changes.push_back(met || same_move(s, t) ? t : s);
      continue;
    }
    NodeChange source_side = s;
    // The source's file met by a folder the target put in its name spelled in another case (the
    // target moved the base's file away to where the source put its bytes of its own, and made
    // the folder): one node whatever its case, laid out as the working tree spells it, the file
    // beside the folder. Under its own spelling it would be written beside the folder as a
    // second name of the one node, which neither staging nor settling could take.
    if (source_side.path.as_str() != t.path.as_str() && source_side.path.lowercase() == t.path.lowercase() &&
        is_file(source_side.to) && t.to.holds_node() &&
        !t.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link))
      source_side.path = t.path;
    source_side.flags = Flags::Conflict;
    t.flags = Flags::Conflict;
    result.conflicts.emplace_back(std::move(source_side), std::move(t));
  }
  // A target move whose destination already meets a source change there (a folder the source
  // put in that name, say) is a conflict of its own; the source's deletion of the moved file
  // meets it there. At the old path stands what the target put there afterwards (a new file of
  // its name, perhaps spelled in another case, one node whatever its case), which the deletion
  // never knew: it is not taken away. So with a move that only respells the file's path (its
  // folder renamed in case), met by a file the source put in that name in another case: the
  // conflict holds the target's file there, which the deletion, by path, would take off the disk
  // from under it (the source's own move of the file away, joined into a name it deleted in
  // another case, leaves such a deletion at the old path).
  std::unordered_map<std::string, std::uint32_t> moved_into_conflicts;
  for (const ConflictPair& pair : result.conflicts) {
    const NodeChange& t = pair.second;
    if (t.action == FileAction::Move && t.from_path && is_file(t.from))
      moved_into_conflicts.emplace(t.from_path->lowercase(), t.from.node);
  }
  // A file the target changed where the source put a node of its own in the name after deleting
  // the base's file (in a folder made anew in another case, say): the two meet there as a
  // conflict, which holds the target's version; the source's deletion of the base's file, met by
  // that conflict, would take the target's version out from under it.
  std::unordered_map<std::string, std::uint32_t> changed_into_conflicts;
  for (const ConflictPair& pair : result.conflicts) {
    const NodeChange& t = pair.second;
    if (arrives(pair.first) && !is_delete(t) && t.action != FileAction::Move && is_file(t.from))
      changed_into_conflicts.emplace(t.path.lowercase(), t.from.node);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (matched[i]) continue;
    const NodeChange& s = sources[i];
    // The source's deletion at the old path of a move of the target's that the source met where
    // it goes (its own move, made on disk): the target's move took the node away from there
    // already. What the target holds at the old path now, in any spelling, is a node of its own,
    // which a deletion by path would take out of the merged state.
    if (is_delete(s) && target_met.contains(std::string(s.path.lowercase()))) continue;
    if (is_delete(s) && is_file(s.from)) {
      const auto moved = moved_into_conflicts.find(std::string(s.path.lowercase()));
      if (moved != moved_into_conflicts.end() && moved->second == s.from.node) continue;
      // Nor does the deletion of a file the target moved where the source holds its bytes: both
      // sides moved it there, and what the target holds at the old path now is its own.
      const auto agreed = target_moves_agreed.find(std::string(s.path.lowercase()));
      if (agreed != target_moves_agreed.end() && agreed->second == s.from.node) continue;
      const auto changed = changed_into_conflicts.find(std::string(s.path.lowercase()));
      if (changed != changed_into_conflicts.end() && changed->second == s.from.node) continue;
    }
    result.changes.push_back(s);
  }
  // Where the target's move of a file is met so, the source's file at the old path is a new one
  // of its own (a move made on disk is a deletion and an addition): the source's later move of
  // it from there takes nothing the target holds at the old path, where the target may have put
  // a node of its own, and is written where it goes as that new file.
  if (!target_moves_met.empty()) {
    for (NodeChange& c : result.changes) {
      if (c.to.state != source || c.action != FileAction::Move || !c.from_path ||
          c.from_path->lowercase() == c.path.lowercase() || !target_moves_met.contains(std::string(c.from_path->lowercase())))
        continue;
      c.action = FileAction::Add;
      c.from = c.from.invalid_like();
      c.from_path = std::nullopt;
    }
  }

  if (!kept_folders.empty()) {
    std::erase_if(result.changes, [&](const NodeChange& c) {
      return deletes_folder(c) && c.to.state == source && kept_folders.contains(c.path.lowercase());
    });
  }

  apply_move_from_path_pass(result.changes, result.conflicts, source, lineages_left);

  // A folder the source put in the old name of a move met where it goes, against the target's
  // own file there: the folder's entries belong to that conflict, and cannot be written where
  // the target's file stands.
  for (const ConflictPair& pair : result.conflicts) {
    const std::string root(pair.first.path.lowercase());
    if (!source_met.contains(root) || !is_file(pair.second.to) || is_file(pair.first.to)) continue;
    std::erase_if(result.changes, [&](const NodeChange& c) {
      const std::string_view path = c.path.lowercase();
      return c.to.state == source && below(path, root);
    });
  }

  if (!result.conflicts.empty()) {
    // A directory deletion around a conflicting path would remove the conflict's file, also
    // where one side renamed the folder in case: a name is one node whatever its case.
    std::vector<NodeChange> held_replacements;
    const std::vector<std::string> waiting = waiting_move_sources(result.changes, result.conflicts);
    std::erase_if(result.changes, [&](const NodeChange& c) {
      if (!is_delete(c) || c.from.flags.contains(node::NodeFlags::File) || c.from.flags.contains(node::NodeFlags::Link))
        return false;
      if (!around_conflict(c, result.conflicts, waiting)) return false;
      if (replaces_folder(c)) held_replacements.push_back(c);
      return true;
    });
    auto settling = settle_merged_conflicts(repository, base, source, target, result);
    if (auto settled = co_await std::move(settling); !settled) co_return Err(std::move(settled).error());
    auto holding = hold_replacements_around_conflicts(repository, target, std::move(held_replacements), result);
    if (auto held = co_await std::move(holding); !held) co_return Err(std::move(held).error());
  }
  {
    auto meeting = meet_blocked_writes(repository, source, target, target_moved_away, {}, result);
    if (auto met = co_await std::move(meeting); !met) co_return Err(std::move(met).error());
  }
  // The source's moves of files away from their names, by those names: a move that a conflict
  // of a folder holds back, or that becomes a conflict of its own, leaves the target's file in
  // its old name until the user settles that conflict. So with a move that carries the target's
  // edit of the file along: it holds the target's version on both sides, yet it is still the
  // source's move (the target's own moves start from the base).
  const auto moved_from = [&]() {
    std::unordered_map<std::string, RelativePath> paths;
    const auto note = [&](const NodeChange& c) {
      const bool of_source = c.to.state == source || (c.from.state == target && c.to.state == target);
      if (of_source && moves_elsewhere(c) && is_file(c.to)) paths.emplace(c.from_path->lowercase(), *c.from_path);
    };
    for (const NodeChange& c : result.changes) note(c);
    for (const ConflictPair& pair : result.conflicts) note(pair.first);
    return paths;
  };
  const std::unordered_map<std::string, RelativePath> moving = moved_from();
  if (!unnarrowed.empty() || kinds_clash) {
    auto pairing = pair_kind_clashes(repository, source, target, sources, unnarrowed, result);
    if (auto paired = co_await std::move(pairing); !paired) co_return Err(std::move(paired).error());
  }
  if (!result.conflicts.empty()) {
    auto laying = lay_blocked_arrivals_beside_local(repository, target, result.conflicts);
    if (auto laid = co_await std::move(laying); !laid) co_return Err(std::move(laid).error());
  }
  auto clearing = pair_files_in_the_way(repository, base, source, target, result);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return Err(std::move(cleared).error());
  {
    // What the source writes in the name of such a file meets it there, a conflict of that name,
    // as it meets the files other conflicts keep: written beside it in another spelling, it would
    // be a second name that no status tells apart, or written over it, the file would be lost.
    const std::unordered_map<std::string, RelativePath> still = moved_from();
    std::vector<RelativePath> held;
    for (const auto& [lower, path] : moving)
      if (!still.contains(lower)) held.push_back(path);
    const bool waits = std::any_of(result.conflicts.begin(), result.conflicts.end(),
                                   [&](const ConflictPair& pair) { return moves_source_file_away(pair.first, source); });
    if (!held.empty() || waits) {
      const std::unordered_set<std::string> none;
      auto meeting = meet_blocked_writes(repository, source, target, none, std::move(held), result);
      if (auto met = co_await std::move(meeting); !met) co_return Err(std::move(met).error());
    }
  }
  if (!result.conflicts.empty()) {
    auto meeting = meet_kept_names(repository, source, target, result);
    if (auto met = co_await std::move(meeting); !met) co_return Err(std::move(met).error());
  }
  spell_arrivals_as_kept_files(source, result);
  meet_arrivals_at_conflicted_deletions(source, result);
  {
    auto respelling = respell_into_target_folders(repository, target, result.changes, result.conflicts);
    if (auto respelled = co_await std::move(respelling); !respelled) co_return Err(std::move(respelled).error());
  }
  respell_below_case_renames(result.changes, result.conflicts);
  co_return result;
}

StateTask<DiffResult> diff3_collect(RepositoryRef repository, drav_base::Hash base, drav_base::Hash source,
                                    drav_base::Hash target, Diff3Options options) {
  auto loading_base = State::deserialize(repository, base);
  auto loading_source = State::deserialize(repository, source);
  auto loading_target = State::deserialize(repository, target);
  auto base_state = co_await std::move(loading_base);
  auto source_state = co_await std::move(loading_source);
  auto target_state = co_await std::move(loading_target);
  if (!base_state) co_return Err(std::move(base_state).error());
  if (!source_state) co_return Err(std::move(source_state).error());
  if (!target_state) co_return Err(std::move(target_state).error());
  auto comparing = diff3_states(repository, base_state.value(), source_state.value(), target_state.value(),
                                std::move(options));
  auto compared = co_await std::move(comparing);
  if (compared) compared.value().summary = {base, source, target};
  co_return compared;
}

}  // namespace drav_revision::merge
