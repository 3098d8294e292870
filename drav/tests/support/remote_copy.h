#pragma once
// A working copy of a remote-backed repository driven as a tool on drav.h drives it, one call at
// a time, with the files it writes and reads; for the tests that cut, slow or count what passes
// between the library and its remote.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "remote_fixture.h"

namespace remote_copy {

namespace fs = std::filesystem;
using remote_fixture::str;

inline std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write(const fs::path &p, const std::string &content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
// Bytes that do not compress, so that every fragment has to travel.
inline std::string noise(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto &c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Each call hands its events to a recorder (`Recorder`, or a test's own kind with `data()` and
// a static `callback`).
struct Copy {
  fs::path root;
  std::string path;
  std::string identity;
  // Reads keep what they fetch in the local stores (the cache switch of the globals).
  bool cache = false;
  // The caller's identifier on every call; empty: a fresh one for each call. A program that
  // keeps the library loaded names itself once, so its calls share their storage sessions.
  std::string client;

  Copy(fs::path where, std::string who, bool keep_fetched = false)
      : root(std::move(where)), path(root.string()), identity(std::move(who)), cache(keep_fetched) {}

  drav_globals_t globals(bool local = false) const {
    drav_globals_t g{};
    g.repository_path = str(path);
    g.identity = str(identity);
    g.client_id = str(client);
    g.local = local ? 1 : 0;
    g.content_cache = cache ? 1 : 0;
    return g;
  }
  template <class Events>
  std::uint32_t create(Events &r, const std::string &url) {
    fs::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCreateArgs args{};
    args.repository_url = str(url);
    return drav_repository_create(&g, &args, r.data(), &Events::callback);
  }
  template <class Events>
  std::uint32_t clone(Events &r, const std::string &url) {
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    return drav_repository_clone(&g, &args, r.data(), &Events::callback);
  }
  template <class Events>
  std::uint32_t stage(Events &r) {
    drav_globals_t g = globals();
    std::vector<DravString> paths = {str(path)};
    DravFileStageArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    args.scan = 1;
    return drav_file_stage(&g, &args, r.data(), &Events::callback);
  }
  // `local`: the content stays in the local stores for a later push.
  template <class Events>
  std::uint32_t commit(Events &r, const std::string &message, bool local = false) {
    drav_globals_t g = globals(local);
    DravRevisionCommitArgs args{};
    args.message = str(message);
    return drav_revision_commit(&g, &args, r.data(), &Events::callback);
  }
  template <class Events>
  std::uint32_t push(Events &r, bool fast_forward_merge = false) {
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    args.fast_forward_merge = fast_forward_merge ? 1 : 0;
    return drav_branch_push(&g, &args, r.data(), &Events::callback);
  }
  // `revision`: a revision specifier, the branch's head when empty.
  template <class Events>
  std::uint32_t sync(Events &r, const std::string &revision = "") {
    drav_globals_t g = globals();
    DravRevisionSyncArgs args{};
    args.revision = str(revision);
    return drav_revision_sync(&g, &args, r.data(), &Events::callback);
  }
  template <class Events>
  std::uint32_t lock(Events &r, const std::string &relative) {
    drav_globals_t g = globals();
    const std::string absolute = (root / relative).string();
    std::vector<DravString> paths = {str(absolute)};
    DravLockFileAcquireArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_lock_file_acquire(&g, &args, r.data(), &Events::callback);
  }
  template <class Events>
  std::uint32_t lock_status(Events &r, const std::string &relative) {
    drav_globals_t g = globals();
    const std::string absolute = (root / relative).string();
    std::vector<DravString> paths = {str(absolute)};
    DravLockFileStatusArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_lock_file_status(&g, &args, r.data(), &Events::callback);
  }
};

// A working tree's files (the repository's own folder left out) and their bytes.
using Tree = std::map<std::string, std::string>;
inline Tree tree_of(const fs::path &root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".drav") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) t[fs::relative(it->path(), root).generic_string()] = read(it->path());
  }
  return t;
}

// What status and history tell of a working copy: the files changed ("ACTION PATH", staged
// ones among them) and the revisions of the current branch, latest first, as hexadecimal.
struct Seen {
  std::mutex mu;
  std::set<std::string> changes;
  std::vector<std::string> history, errors;
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Seen *>(user_data);
    std::lock_guard lock(self->mu);
    const auto &d = event->data;
    if (event->kind == DRAV_EVENT_STATUS_FILE && d.status_file.node_kind == 1)
      self->changes.insert(std::to_string(d.status_file.action) + " " + remote_fixture::text(d.status_file.path));
    if (event->kind == DRAV_EVENT_REVISION_HISTORY_ENTRY) {
      static const char *digits = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t b : d.history_entry.revision) hex += {digits[b >> 4], digits[b & 15]};
      self->history.push_back(hex);
    }
    if (event->kind == DRAV_EVENT_ERROR) self->errors.push_back(remote_fixture::text(d.error.message));
  }
  std::string error() const { return errors.empty() ? std::string() : errors.back(); }
};
inline std::set<std::string> changes_of(const Copy &copy) {
  Seen seen;
  drav_globals_t g = copy.globals();
  DravRepositoryStatusArgs args{};
  args.scan = 1;
  args.staged = 1;
  if (drav_repository_status(&g, &args, seen.data(), &Seen::callback) != 0)
    throw std::runtime_error("status of " + copy.path + " failed: " + seen.error());
  return seen.changes;
}
inline std::vector<std::string> history_of(const Copy &copy) {
  Seen seen;
  drav_globals_t g = copy.globals(true);
  DravRevisionHistoryArgs args{};
  args.length = 100;
  if (drav_revision_history(&g, &args, seen.data(), &Seen::callback) != 0)
    throw std::runtime_error("history of " + copy.path + " failed: " + seen.error());
  return seen.history;
}

}  // namespace remote_copy
