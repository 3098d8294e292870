#pragma once
// The branch switch through the public header on real working trees: a repository with
// branches, its tree read back as a whole, and the switch's events.
#include "../file/file_call_support.h"
#include "../support/event_collector.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <map>

namespace switch_test {

using namespace file_test;
using Hash32 = std::array<std::uint8_t, 32>;

// What the caller sees of a switch: the decision (77), the end (78), errors and completions.
struct SwitchEvents : drav_events::Collector<SwitchEvents> {
  std::vector<DravBranchSwitchData> decided, switched;
  std::vector<std::string> names;  // the branch name of each 77 and 78, in order

  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_SWITCH_DECIDED:
      case DRAV_EVENT_BRANCH_SWITCHED: {
        DravBranchSwitchData copy = event->data.branch_switch;
        names.push_back(text(copy.branch_name));
        copy.branch_name = DravString{};
        (event->kind == DRAV_EVENT_BRANCH_SWITCHED ? switched : decided).push_back(copy);
        break;
      }
      default: break;
    }
  }
};

inline Hash32 hash_of(const std::uint8_t (&bytes)[32]) {
  Hash32 h;
  std::memcpy(h.data(), bytes, 32);
  return h;
}

using Id = std::array<std::uint8_t, 16>;

inline Id id_of(const std::string &hex_text) {
  Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(std::stoi(hex_text.substr(2 * i, 2), nullptr, 16));
  return id;
}

inline Id id_of(const std::uint8_t (&bytes)[16]) {
  Id id;
  std::memcpy(id.data(), bytes, 16);
  return id;
}

template <class Bytes>
std::string hex(const Bytes &h) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : h) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Where the working copy stands, from the status call.
struct Standing {
  Id branch{};
  Hash32 revision{};
};

inline Standing standing(drav_globals_t &globals) {
  struct Seen {
    std::mutex mu;
    std::optional<Standing> standing;
    std::string error;
  } seen;
  DravRepositoryStatusArgs args{};
  args.revision_only = 1;
  const std::uint32_t rc = drav_repository_status(
      &globals, &args, reinterpret_cast<std::uint64_t>(&seen), [](const DravEvent *event, std::uint64_t user_data) {
        auto *self = reinterpret_cast<Seen *>(user_data);
        std::lock_guard guard(self->mu);
        if (event->kind == DRAV_EVENT_ERROR) {
          self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        } else if (event->kind == DRAV_EVENT_STATUS_REVISION) {
          const auto &r = event->data.status_revision;
          Standing s;
          std::memcpy(s.branch.data(), r.branch, 16);
          s.revision = hash_of(r.revision);
          self->standing = s;
        }
      });
  EXPECT_EQ(rc, 0u) << seen.error;
  return seen.standing.value_or(Standing{});
}

// A working tree as a whole: every path below the root but the repository's own folder (and
// that of a git peer beside it), with what it is ("d" a folder, "f" a file, "x" an executable
// file) and a file's bytes.
using Tree = std::map<std::string, std::string>;

inline Tree read_tree(const fs::path &root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (relative == ".drav" || relative == ".zorq" || relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat metadata {};
    if (::lstat(it->path().c_str(), &metadata) != 0) continue;
    if (S_ISDIR(metadata.st_mode)) {
      tree[relative] = "d";
      continue;
    }
    const auto bytes = file_bytes(it->path());
    tree[relative] = std::string((metadata.st_mode & S_IXUSR) ? "x:" : "f:") + std::string(bytes.begin(), bytes.end());
  }
  return tree;
}

class SwitchRepository : public Repository {
 public:
  // A new branch from the current revision, made the working copy's branch.
  void make_branch(const std::string &name, const std::string &id_hex) {
    Recorder made;
    DravBranchCreateArgs args{};
    args.branch = text(name);
    args.id = text(id_hex);
    ASSERT_EQ(drav_branch_create(&globals(), &args, made.user_data(), &Recorder::callback), 0u)
        << (made.of_kind(DRAV_EVENT_ERROR).empty() ? "" : made.of_kind(DRAV_EVENT_ERROR).front().text);
  }
  // Stages the whole tree and commits it; the new revision.
  Hash32 commit_all(const std::string &message) {
    Events staged;
    EXPECT_EQ(stage(staged, {root().string()}), 0u) << first_error(staged);
    struct Committed {
      std::mutex mu;
      std::optional<Hash32> revision;
      std::string error;
    } seen;
    DravRevisionCommitArgs args{};
    args.message = text(message);
    const std::uint32_t rc = drav_revision_commit(
        &globals(), &args, reinterpret_cast<std::uint64_t>(&seen), [](const DravEvent *event, std::uint64_t user_data) {
          auto *self = reinterpret_cast<Committed *>(user_data);
          std::lock_guard guard(self->mu);
          if (event->kind == DRAV_EVENT_ERROR) self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
          if (event->kind == DRAV_EVENT_COMMIT && !self->revision) self->revision = hash_of(event->data.commit.revision);
        });
    EXPECT_EQ(rc, 0u) << seen.error;
    return seen.revision.value_or(Hash32{});
  }
  std::uint32_t switch_to(SwitchEvents &events, const std::string &branch, const std::string &revision = "",
                          bool reset = false, bool bare = false) {
    DravBranchSwitchArgs args{};
    args.branch = text(branch);
    args.revision = text(revision);
    args.reset = reset ? 1 : 0;
    args.bare = bare ? 1 : 0;
    return drav_branch_switch(&globals(), &args, events.user_data(), &SwitchEvents::callback);
  }
  void make_executable(const std::string &relative, bool on) {
    fs::permissions(root() / relative, fs::perms::owner_exec, on ? fs::perm_options::add : fs::perm_options::remove);
  }
  Tree tree() const { return read_tree(root()); }
  // The working tree's changes against the current state, as a status scan reports them
  // ("K path dirty" for a modified file), sorted.
  std::vector<std::string> scanned_status_lines() {
    Events events;
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    EXPECT_EQ(drav_repository_status(&globals(), &args, events.user_data(), &Events::callback), 0u)
        << first_error(events);
    return events.sorted(events.status_files);
  }
};

}  // namespace switch_test
