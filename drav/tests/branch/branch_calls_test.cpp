// The branch calls through the public header on real working copies without a server:
// creating branches (names with "/" and Unicode, taken names, invalid names), listing them
// with their metadata, describing them, protecting, archiving and restoring them, and
// reading and changing their metadata.
#include "../file/file_call_support.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <cstring>

namespace {

using namespace file_test;

using Hash32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// A zero length yields an empty string without looking at the pointer. Otherwise the bytes are
// copied, so the result does not depend on the event's memory.
std::string str(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }

// The length is deduced from the array field, so a 16-byte id gives an Id16 and a 32-byte revision
// a Hash32, and storing one as the other does not compile.
template <std::size_t N>
std::array<std::uint8_t, N> bytes(const std::uint8_t (&raw)[N]) {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), raw, N);
  return out;
}

// Writes the high half of each byte first, so 0xa7 becomes "a7" and an id becomes 32 lower-case
// digits. The tests pass this text where a branch name is accepted.
std::string hex(const Id16 &id) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One step of a branch's ancestry. The defaulted comparison lets whole stacks be compared with
// EXPECT_EQ.
struct StackEntry {
  Id16 parent;
  Hash32 branch_point;
  bool operator==(const StackEntry &) const = default;
};

struct ListEntry {
  std::uint32_t location = 0;
  Id16 id{};
  std::string name, category, creator;
  Hash32 latest{};
  std::vector<StackEntry> stack;
  std::uint64_t created = 0;
  bool current = false, archived = false;
};

struct Info {
  Id16 id{};
  std::string name, category, creator;
  Hash32 local_latest{}, remote_latest{};
  Id16 parent{};
  Hash32 branch_point{};
  std::uint64_t created = 0;
  std::vector<StackEntry> stack;
  bool deleted = false;
};

std::vector<StackEntry> stack_of(const DravBranchStackArray &array) {
  std::vector<StackEntry> out;
  // A null pointer gives an empty stack whatever the length says.
  for (std::uint64_t i = 0; array.ptr != nullptr && i < array.len; ++i) {
    out.push_back({bytes(array.ptr[i].parent), bytes(array.ptr[i].branch_point)});
  }
  return out;
}

// Everything a branch call reports, in the order it arrives.
struct BranchEvents {
  // Held by the callback and wait_end. The lookups first_error and entry do not take it, so use
  // them only after a blocking call has returned or wait_end has succeeded.
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> created, deleted, protected_names, unprotected_names;
  std::vector<Hash32> created_latest;
  std::vector<Hash32> commits;  // kind 159
  std::vector<std::string> sections;  // "begin <location>" / "end <location> <count>"
  std::vector<ListEntry> entries;
  std::vector<Info> infos;
  std::map<std::string, std::string> metadata;  // kind 3: key -> text, or "#<tag>"
  // Filled together with codes, so the same index in both lists belongs to the same error event.
  std::vector<std::string> errors;
  std::vector<std::int32_t> codes;
  // Stays empty until a completion arrives, which keeps a missing completion distinct from status
  // 0.
  std::optional<std::uint32_t> status;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    // The user data is the address of the recorder, so the recorder must stay in place and alive
    // until the call has sent its last event.
    auto *self = reinterpret_cast<BranchEvents *>(user_data);
    std::lock_guard guard(self->mu);
    // Log events are dropped before anything is recorded, so they cannot appear in kinds.
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    const auto &d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_CREATED:
        self->created.push_back(str(d.branch_created.name));
        self->created_latest.push_back(bytes(d.branch_created.latest));
        break;
      case DRAV_EVENT_COMMIT: self->commits.push_back(bytes(d.commit.revision)); break;
      case DRAV_EVENT_BRANCH_DELETED: self->deleted.push_back(str(d.branch_name.name)); break;
      case DRAV_EVENT_BRANCH_PROTECTED: self->protected_names.push_back(str(d.branch_name.name)); break;
      case DRAV_EVENT_BRANCH_UNPROTECTED: self->unprotected_names.push_back(str(d.branch_name.name)); break;
      case DRAV_EVENT_BRANCH_LIST_BEGIN:
        self->sections.push_back("begin " + std::to_string(d.branch_list_begin.location));
        break;
      case DRAV_EVENT_BRANCH_LIST_END:
        self->sections.push_back("end " + std::to_string(d.branch_list_end.location) + " " +
                                 std::to_string(d.branch_list_end.count));
        break;
      case DRAV_EVENT_BRANCH_LIST_ENTRY: {
        const auto &e = d.branch_list_entry;
        ListEntry entry;
        entry.location = e.location;
        entry.id = bytes(e.id);
        entry.name = str(e.name);
        entry.category = str(e.category);
        entry.creator = str(e.creator);
        entry.latest = bytes(e.latest);
        entry.stack = stack_of(e.stack);
        entry.created = e.created;
        entry.current = e.current != 0;
        entry.archived = e.archived != 0;
        self->entries.push_back(entry);
        break;
      }
      case DRAV_EVENT_BRANCH_INFO: {
        const auto &e = d.branch_info;
        Info info;
        info.id = bytes(e.id);
        info.name = str(e.name);
        info.category = str(e.category);
        info.creator = str(e.creator);
        info.local_latest = bytes(e.local_latest);
        info.remote_latest = bytes(e.remote_latest);
        info.parent = bytes(e.parent);
        info.branch_point = bytes(e.branch_point);
        info.created = e.created;
        info.stack = stack_of(e.stack);
        info.deleted = e.deleted != 0;
        self->infos.push_back(info);
        break;
      }
      case DRAV_EVENT_METADATA: {
        const auto &m = d.metadata;
        // Only string values are kept as text; any other type is stored as "#" and its type tag,
        // so the value itself is not checked. A repeated key overwrites the earlier entry.
        self->metadata[str(m.key)] = m.value_type == DRAV_METADATA_VALUE_STRING ? str(m.value.string)
                                                                                : "#" + std::to_string(m.value_type);
        break;
      }
      case DRAV_EVENT_ERROR:
        self->errors.push_back(str(d.error.message));
        self->codes.push_back(d.error.code);
        break;
      case DRAV_EVENT_COMPLETION: self->status = d.completion.status; break;
      case DRAV_EVENT_END:
        self->ended = true;
        // Notifying with the mutex held means a waiter cannot return, and perhaps destroy this
        // object, before the notification is done.
        self->ended_cv.notify_all();
        break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string first_error() const { return errors.empty() ? std::string() : errors.front(); }
  // A live and an archived branch can share a name, so the flag is part of the lookup and defaults
  // to the live one. The pointer refers into entries and does not survive another entry being
  // added.
  const ListEntry *entry(const std::string &name, std::uint32_t location = 0, bool archived = false) const {
    for (const auto &e : entries) {
      if (e.name == name && e.location == location && e.archived == archived) return &e;
    }
    return nullptr;
  }
  bool wait_end() {
    std::unique_lock lock(mu);
    // The predicate covers an end event that came before the wait began. False means that 60
    // seconds passed without one.
    return ended_cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
  }
};

// Wraps the blocking calls so that a test passes plain strings and gets the status back. The
// argument records only point at those strings, which is enough because they outlive the call.
class BranchRepository : public Repository {
 public:
  // Returns a reference, so a change to identity, force or keep_alive applies to every later call
  // on this repository until it is set back.
  drav_globals_t &options() { return globals(); }

  // Writes, stages and commits one file on whichever branch the working copy is on, and returns
  // the new revision. Failures are recorded without stopping the test.
  Hash32 commit_file(const std::string &path, const std::string &content) {
    write(path, content);
    Events staged;
    EXPECT_EQ(stage(staged, {root().string()}), 0u) << first_error(staged);
    BranchEvents events;
    DravRevisionCommitArgs args{};
    // Kept in a named string because args.message points into it until the commit returns.
    const std::string message = "add " + path;
    args.message = text(message);
    EXPECT_EQ(drav_revision_commit(&globals(), &args, events.user_data(), &BranchEvents::callback), 0u)
        << events.first_error();
    EXPECT_EQ(events.commits.size(), 1u);
    // Falls back to an all-zero revision when no commit event came, since front() on an empty
    // vector is undefined.
    const Hash32 revision = events.commits.empty() ? Hash32{} : events.commits.front();
    return revision;
  }

  // An empty category or id is passed as a string of length 0. Giving the id of an archived branch
  // brings that branch back under the new name and does not make a fresh one.
  std::uint32_t create(BranchEvents &events, const std::string &name, const std::string &category = "",
                       const std::string &id = "") {
    DravBranchCreateArgs args{};
    args.branch = text(name);
    args.category = text(category);
    args.id = text(id);
    return drav_branch_create(&globals(), &args, events.user_data(), &BranchEvents::callback);
  }
  std::uint32_t archive(BranchEvents &events, const std::string &branch) {
    DravBranchArchiveArgs args{};
    args.branch = text(branch);
    return drav_branch_archive(&globals(), &args, events.user_data(), &BranchEvents::callback);
  }
  // Switching protection on and off are separate calls with separate record types, joined here
  // behind one flag.
  std::uint32_t protect(BranchEvents &events, const std::string &branch, bool on) {
    if (on) {
      DravBranchProtectArgs args{};
      args.branch = text(branch);
      return drav_branch_protect(&globals(), &args, events.user_data(), &BranchEvents::callback);
    }
    DravBranchUnprotectArgs args{};
    args.branch = text(branch);
    return drav_branch_unprotect(&globals(), &args, events.user_data(), &BranchEvents::callback);
  }
  std::uint32_t info(BranchEvents &events, const std::string &branch) {
    DravBranchInfoArgs args{};
    args.branch = text(branch);
    return drav_branch_info(&globals(), &args, events.user_data(), &BranchEvents::callback);
  }
  // The flag adds a second section for archived branches after the live one; it does not replace
  // the live section.
  std::uint32_t list(BranchEvents &events, bool archived) {
    DravBranchListArgs args{};
    args.archived = archived ? 1 : 0;
    return drav_branch_list(&globals(), &args, events.user_data(), &BranchEvents::callback);
  }
  // An empty key asks for all the metadata of the branch, a given key for that entry alone.
  std::uint32_t metadata_get(BranchEvents &events, const std::string &branch, const std::string &key = "") {
    DravBranchMetadataGetArgs args{};
    args.branch = text(branch);
    args.key = text(key);
    return drav_branch_metadata_get(&globals(), &args, events.user_data(), &BranchEvents::callback);
  }
  // The id of a branch as the list reports it.
  Id16 id_of(const std::string &name) {
    BranchEvents events;
    EXPECT_EQ(list(events, false), 0u) << events.first_error();
    const ListEntry *entry = events.entry(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry != nullptr ? entry->id : Id16{};
  }
};

TEST(BranchCalls, CreateMovesTheWorkingCopyAndListAndInfoReportTheBranch) {
  BranchRepository repo;
  const Hash32 revision = repo.commit_file("a.txt", "alpha");
  const std::string name = "feature/ünïcødé-名前";
  const std::string who = "dana";
  // Set after the first commit and before the branch is made, so the creator checked below comes
  // from this identity. The option points into who, which therefore has to stay alive.
  repo.options().identity = text(who);

  BranchEvents made;
  ASSERT_EQ(repo.create(made, name, "art"), 0u) << made.first_error();
  ASSERT_EQ(made.created, std::vector<std::string>{name});
  // A new branch starts at the revision the working copy is on.
  EXPECT_EQ(made.created_latest.front(), revision);

  BranchEvents listed;
  ASSERT_EQ(repo.list(listed, false), 0u) << listed.first_error();
  // Offline: the local section only.
  ASSERT_EQ(listed.sections, (std::vector<std::string>{"begin 0", "end 0 2"}));
  const ListEntry *main_entry = listed.entry("main");
  const ListEntry *feature = listed.entry(name);
  ASSERT_NE(main_entry, nullptr);
  ASSERT_NE(feature, nullptr);
  // Creating a branch also switches to it, so main is no longer the current one.
  EXPECT_FALSE(main_entry->current);
  EXPECT_TRUE(feature->current);
  EXPECT_EQ(feature->latest, revision);
  EXPECT_EQ(main_entry->latest, revision);
  EXPECT_EQ(feature->category, "art");
  EXPECT_EQ(feature->creator, "dana");
  EXPECT_GT(feature->created, 0u);
  EXPECT_TRUE(main_entry->stack.empty());
  // One entry holding the parent's id and the revision where the branch left it. main has no
  // parent, hence its empty stack.
  EXPECT_EQ(feature->stack, (std::vector<StackEntry>{{main_entry->id, revision}}));

  // An empty branch describes the working copy's branch; a name finds the same branch.
  for (const std::string &specifier : {std::string(), name, hex(feature->id)}) {
    BranchEvents described;
    ASSERT_EQ(repo.info(described, specifier), 0u) << specifier << ": " << described.first_error();
    ASSERT_EQ(described.infos.size(), 1u);
    const Info &info = described.infos.front();
    EXPECT_EQ(info.id, feature->id);
    EXPECT_EQ(info.name, name);
    EXPECT_EQ(info.category, "art");
    EXPECT_EQ(info.local_latest, revision);
    // There is no server, so the remote head is reported as all zeros.
    EXPECT_EQ(info.remote_latest, Hash32{});
    EXPECT_EQ(info.parent, main_entry->id);
    EXPECT_EQ(info.branch_point, revision);
    EXPECT_EQ(info.stack, feature->stack);
    EXPECT_FALSE(info.deleted);
  }

  // A commit on the new branch moves its head and leaves the parent's.
  const Hash32 second = repo.commit_file("b.txt", "beta");
  BranchEvents after;
  ASSERT_EQ(repo.list(after, false), 0u);
  EXPECT_EQ(after.entry(name)->latest, second);
  EXPECT_EQ(after.entry("main")->latest, revision);
}

TEST(BranchCalls, CreateRefusesTakenAndInvalidNames) {
  BranchRepository repo;
  repo.commit_file("a.txt", "alpha");
  BranchEvents first;
  ASSERT_EQ(repo.create(first, "topic"), 0u) << first.first_error();
  const Id16 topic = repo.id_of("topic");

  // The bytes 0xff and 0xfe never occur in UTF-8. The length is given explicitly and covers three
  // letters and these two bytes.
  const std::string not_utf8("bad\xff\xfe", 5);
  // Two kinds of refusal are told apart by code: 102 for a name that is taken, -1 for text that
  // cannot be a name at all.
  struct Case {
    std::string name;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {"topic", 102, "Branch topic already exists, use switch instead"},
      {"TOPIC", 102, "Branch TOPIC already exists, use switch instead"},  // names match without case
      {"main", 102, "Branch main already exists, use switch instead"},
      {"", -1, "creating branch: Invalid name"},
      {std::string(1001, 'n'), -1, "creating branch: Invalid name"},
      {hex(topic), -1, "creating branch: Invalid name"},  // the text of a branch id
      {not_utf8, -1, "creating branch: Invalid name"},
  };
  for (const Case &c : cases) {
    BranchEvents events;
    EXPECT_EQ(repo.create(events, c.name), 1u) << c.name;
    // One error per refusal, unlike a refused archive, which reports two.
    ASSERT_EQ(events.codes.size(), 1u) << c.name;
    EXPECT_EQ(events.codes.front(), c.code) << c.name;
    EXPECT_EQ(events.errors.front(), c.message);
    EXPECT_TRUE(events.created.empty());
    EXPECT_EQ(events.status, 1u);
  }
  // Nothing moved: the working copy is still on the branch made first.
  BranchEvents described;
  ASSERT_EQ(repo.info(described, ""), 0u);
  EXPECT_EQ(described.infos.front().name, "topic");

  // A name of 1000 bytes is a name.
  BranchEvents longest;
  // One byte shorter than the refused name of 1001 bytes in the table, so the limit is pinned from
  // both sides.
  EXPECT_EQ(repo.create(longest, std::string(1000, 'n')), 0u) << longest.first_error();
}

TEST(BranchCalls, ForcedCreateReplacesAnUnprotectedBranchOnly) {
  BranchRepository repo;
  const Hash32 first = repo.commit_file("a.txt", "alpha");
  BranchEvents made;
  ASSERT_EQ(repo.create(made, "shared"), 0u) << made.first_error();
  const Id16 old_id = repo.id_of("shared");
  // Moves the working copy off "shared", so the branch about to be replaced is not the current
  // one.
  ASSERT_EQ(repo.create(made, "elsewhere"), 0u) << made.first_error();
  // This commit lands on "elsewhere" and leaves the head of "shared" behind. Finding second as the
  // head of the replacement then proves that it starts at the current revision and did not inherit
  // the old head.
  const Hash32 second = repo.commit_file("b.txt", "beta");

  // Replaced: the old branch is deleted, a new one of the name starts at the current revision.
  repo.options().force = 1;
  BranchEvents forced;
  ASSERT_EQ(repo.create(forced, "shared"), 0u) << forced.first_error();
  EXPECT_EQ(forced.deleted, std::vector<std::string>{"shared"});
  EXPECT_EQ(forced.created, std::vector<std::string>{"shared"});
  BranchEvents listed;
  // Archived branches are included because the old and the new "shared" are both expected, told
  // apart by the archived flag and by id.
  ASSERT_EQ(repo.list(listed, true), 0u);
  const ListEntry *live = listed.entry("shared");
  ASSERT_NE(live, nullptr);
  EXPECT_NE(live->id, old_id);
  EXPECT_EQ(live->latest, second);
  EXPECT_TRUE(live->current);
  const ListEntry *old = listed.entry("shared", 0, true);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->id, old_id);
  (void)first;

  // A protected branch is not replaced: the name stays taken and nothing changes.
  repo.options().force = 0;
  BranchEvents guarded;
  ASSERT_EQ(repo.create(guarded, "kept"), 0u) << guarded.first_error();
  ASSERT_EQ(repo.protect(guarded, "kept", true), 0u) << guarded.first_error();
  // Leaves "kept" before the forced attempt, so the refusal cannot be due to it being the current
  // branch.
  ASSERT_EQ(repo.create(guarded, "away"), 0u) << guarded.first_error();
  const Id16 kept_id = repo.id_of("kept");
  repo.options().force = 1;
  BranchEvents refused;
  EXPECT_EQ(repo.create(refused, "kept"), 1u);
  EXPECT_EQ(refused.codes, std::vector<std::int32_t>{102});
  EXPECT_EQ(refused.first_error(), "Branch kept already exists, use switch instead");
  EXPECT_TRUE(refused.deleted.empty());
  // An unchanged id shows that it is still the same branch and not a new one of the same name.
  EXPECT_EQ(repo.id_of("kept"), kept_id);
  repo.options().force = 0;
}

TEST(BranchCalls, InfoOfAnUnknownBranchIsNotFound) {
  BranchRepository repo;
  repo.commit_file("a.txt", "alpha");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. Looking up such a name is
  // an ordinary "Not found" with code 101, while creating it is refused as an invalid name.
  const std::string not_utf8("\xc3\x28", 2);
  for (const std::string &name : {std::string("nowhere"), not_utf8}) {
    BranchEvents events;
    EXPECT_EQ(repo.info(events, name), 1u);
    EXPECT_EQ(events.codes, std::vector<std::int32_t>{101});
    EXPECT_EQ(events.first_error(), "Not found");
    EXPECT_TRUE(events.infos.empty());
  }
}

TEST(BranchCalls, CreateNeedsARevision) {
  BranchRepository repo;
  BranchEvents events;
  EXPECT_EQ(repo.create(events, "early"), 1u);
  EXPECT_EQ(events.first_error(), "Unable to create a branch without a previous revision, commit something first");
  BranchEvents listed;
  ASSERT_EQ(repo.list(listed, false), 0u);
  EXPECT_EQ(listed.entry("early"), nullptr);
  // main is listed and current even before the first commit.
  ASSERT_NE(listed.entry("main"), nullptr);
  EXPECT_TRUE(listed.entry("main")->current);
}

TEST(BranchCalls, ProtectionArchiveAndRestore) {
  BranchRepository repo;
  const Hash32 revision = repo.commit_file("a.txt", "alpha");
  BranchEvents made;
  ASSERT_EQ(repo.create(made, "old/work"), 0u) << made.first_error();
  // Switches away from "old/work", so that protection is the only thing that can stop it from
  // being archived in the next steps.
  ASSERT_EQ(repo.create(made, "next"), 0u) << made.first_error();
  const Id16 old_id = repo.id_of("old/work");

  BranchEvents guarded;
  ASSERT_EQ(repo.protect(guarded, "old/work", true), 0u) << guarded.first_error();
  EXPECT_EQ(guarded.protected_names, std::vector<std::string>{"old/work"});

  // A protected branch stays: the refusal, then the call's own error.
  BranchEvents refused;
  EXPECT_EQ(repo.archive(refused, "old/work"), 1u);
  // The reason comes first, then the general error with the id, and the codes below follow the
  // same order: -1, then 101.
  EXPECT_EQ(refused.errors, (std::vector<std::string>{"Unable to delete a protected branch: old/work",
                                                      "branch not found: " + hex(old_id)}));
  EXPECT_EQ(refused.codes, (std::vector<std::int32_t>{-1, 101}));
  EXPECT_TRUE(refused.deleted.empty());

  BranchEvents freed;
  // The branch is addressed by its id here, yet the event still reports its name.
  ASSERT_EQ(repo.protect(freed, hex(old_id), false), 0u) << freed.first_error();
  EXPECT_EQ(freed.unprotected_names, std::vector<std::string>{"old/work"});

  BranchEvents archived;
  ASSERT_EQ(repo.archive(archived, "old/work"), 0u) << archived.first_error();
  EXPECT_EQ(archived.deleted, std::vector<std::string>{"old/work"});

  // The current and the default branch are refused.
  struct Refusal {
    std::string branch;
    std::vector<std::string> errors;
  };
  // Creating "next" last made it the current branch, so it stands for that case and main for the
  // default branch.
  const Id16 next_id = repo.id_of("next");
  const Id16 main_id = repo.id_of("main");
  for (const Refusal &r : {Refusal{"next", {"Cannot delete the current branch: " + hex(next_id),
                                            "branch not found: " + hex(next_id)}},
                           Refusal{"main", {"Unable to delete default branch: main",
                                            "branch not found: " + hex(main_id)}}}) {
    BranchEvents events;
    EXPECT_EQ(repo.archive(events, r.branch), 1u) << r.branch;
    EXPECT_EQ(events.errors, r.errors);
  }

  // Archived: out of the live section, in the archived one, and its name is free again.
  BranchEvents listed;
  ASSERT_EQ(repo.list(listed, true), 0u) << listed.first_error();
  // Two live branches, main and "next", then one archived. Both sections carry location 0, so only
  // their order in this list tells them apart.
  EXPECT_EQ(listed.sections, (std::vector<std::string>{"begin 0", "end 0 2", "begin 0", "end 0 1"}));
  EXPECT_EQ(listed.entry("old/work"), nullptr);
  const ListEntry *gone = listed.entry("old/work", 0, true);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->id, old_id);
  // The list shows no head for an archived branch, although the head is not lost: it is back once
  // the branch is restored below.
  EXPECT_EQ(gone->latest, Hash32{});
  EXPECT_FALSE(gone->current);

  BranchEvents described;
  // Asked for by id, which keeps identifying the branch after archiving has freed its name.
  ASSERT_EQ(repo.info(described, hex(old_id)), 0u) << described.first_error();
  EXPECT_TRUE(described.infos.front().deleted);

  // Brought back by its id under a new name: no new branch, its head kept.
  BranchEvents restored;
  ASSERT_EQ(repo.create(restored, "old/again", "", hex(old_id)), 0u) << restored.first_error();
  EXPECT_TRUE(restored.created.empty());
  BranchEvents relisted;
  ASSERT_EQ(repo.list(relisted, true), 0u);
  const ListEntry *back = relisted.entry("old/again");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->id, old_id);
  EXPECT_EQ(back->latest, revision);
  // Restoring switches the working copy to the branch, just as creating one does.
  EXPECT_TRUE(back->current);
  EXPECT_EQ(relisted.entry("old/again", 0, true), nullptr);
}

TEST(BranchCalls, MetadataCallsWithoutAServer) {
  BranchRepository repo;
  repo.commit_file("a.txt", "alpha");
  BranchEvents made;
  ASSERT_EQ(repo.create(made, "meta", "tools"), 0u) << made.first_error();

  BranchEvents all;
  ASSERT_EQ(repo.metadata_get(all, "meta"), 0u) << all.first_error();
  EXPECT_EQ(all.metadata["name"], "meta");
  EXPECT_EQ(all.metadata["category"], "tools");
  // Only the type tag is compared here, as the recorder does not keep values that are not strings.
  EXPECT_EQ(all.metadata["protect"], "#1");
  EXPECT_EQ(all.metadata["created"], "#5");

  BranchEvents one;
  ASSERT_EQ(repo.metadata_get(one, "meta", "name"), 0u);
  // Comparing the whole map also proves that no other key was reported.
  EXPECT_EQ(one.metadata, (std::map<std::string, std::string>{{"name", "meta"}}));
  BranchEvents absent;
  // A key that is not there counts as success with no metadata event, whereas an unknown branch is
  // an error, as the table below shows.
  ASSERT_EQ(repo.metadata_get(absent, "meta", "nothing-here"), 0u);
  EXPECT_TRUE(absent.metadata.empty());

  // The texts outlive every record that points at them.
  const std::string branch = "meta", build = "build", plus_42 = "+42", protect = "protect";
  // keys, values and formats run in parallel: entry 0 of each together asks for "build" to be set
  // to "+42" as a number.
  const std::vector<DravString> keys = {text(build)};
  const std::vector<DravString> values = {text(plus_42)};
  const std::vector<DravMetadataType> formats = {DRAV_METADATA_TYPE_NUMERIC};
  const std::vector<DravString> builtin = {text(protect)};
  struct Case {
    std::string what;
    // The calls are stored and run later in the loop. They capture by reference, so the strings
    // and vectors above must outlive the table.
    std::function<std::uint32_t(BranchEvents &)> run;
    std::string error;
  } cases[] = {
      {"get of an unknown branch", [&](BranchEvents &e) { return repo.metadata_get(e, "nope"); },
       "invalid arguments: branch 'nope' not found"},
      {"set without a server",
       [&](BranchEvents &e) {
         DravBranchMetadataSetArgs args{};
         args.branch = text(branch);
         args.keys = {keys.data(), keys.size()};
         args.values = {values.data(), values.size()};
         args.formats = {formats.data(), formats.size()};
         return drav_branch_metadata_set(&repo.options(), &args, e.user_data(), &BranchEvents::callback);
       },
       "remote connection required: No remote configured"},
      {"clear of a built-in key",
       [&](BranchEvents &e) {
         DravBranchMetadataClearArgs args{};
         args.branch = text(branch);
         args.keys = {builtin.data(), builtin.size()};
         return drav_branch_metadata_clear(&repo.options(), &args, e.user_data(), &BranchEvents::callback);
       },
       "invalid arguments: cannot clear built-in key 'protect'"},
  };
  for (const Case &c : cases) {
    BranchEvents events;
    EXPECT_EQ(c.run(events), 1u) << c.what;
    EXPECT_EQ(events.first_error(), c.error) << c.what;
  }
  // The refused changes changed nothing.
  BranchEvents again;
  ASSERT_EQ(repo.metadata_get(again, "meta"), 0u);
  // Compared with the full set read at the start, so an added, removed or altered key would show,
  // though a changed value that is not a string would not.
  EXPECT_EQ(again.metadata, all.metadata);
}

TEST(BranchCalls, AsyncFormsReportTheSameEvents) {
  BranchRepository repo;
  const Hash32 revision = repo.commit_file("a.txt", "alpha");
  BranchEvents made;
  {
    // The name and the record both go out of scope at the closing brace, possibly before the call
    // has finished, so this passes only if the async form needs neither after it returns. The
    // recorder is declared outside because events keep arriving.
    const std::string name = "async/one";
    DravBranchCreateArgs args{};
    args.branch = text(name);
    drav_branch_create_async(&repo.options(), &args, made.user_data(), &BranchEvents::callback);
  }
  // Results may be read only after this wait, since the events can arrive on another thread.
  ASSERT_TRUE(made.wait_end());
  EXPECT_EQ(made.status, 0u) << made.first_error();
  EXPECT_EQ(made.created, std::vector<std::string>{"async/one"});

  BranchEvents listed;
  DravBranchListArgs list_args{};
  drav_branch_list_async(&repo.options(), &list_args, listed.user_data(), &BranchEvents::callback);
  ASSERT_TRUE(listed.wait_end());
  EXPECT_EQ(listed.status, 0u);
  ASSERT_NE(listed.entry("async/one"), nullptr);
  EXPECT_EQ(listed.entry("async/one")->latest, revision);
  EXPECT_EQ(listed.kinds.back(), DRAV_EVENT_END);
}

// Every opening of a repository in a process works on the one store object of its folder:
// calls that open it while the stores of an earlier call are still held (kept alive after the
// call, and forgotten by the caches through the release call) and calls running at the same
// time all see each other's records, and none waits for the other holder to let go.
TEST(BranchCalls, OpeningsOfOneRepositoryInAProcessSeeEachOthersRecords) {
  BranchRepository repo;
  repo.commit_file("a.txt", "alpha");
  repo.options().keep_alive = 1;
  repo.options().keep_alive_seconds = 15;  // outlives the calls below
  // An assertion that fails in here leaves only the lambda, and the test continues after the call
  // to it.
  auto release = [&] {
    DravRepositoryReleaseArgs args{};
    BranchEvents released;
    ASSERT_EQ(drav_repository_release(&repo.options(), &args, released.user_data(), &BranchEvents::callback), 0u)
        << released.first_error();
  };
  std::vector<std::string> names;  // made before the concurrent calls start
  for (const char *name : {"kept/one", "kept/two", "kept/three"}) {
    BranchEvents made;
    ASSERT_EQ(repo.create(made, name), 0u) << made.first_error();
    names.push_back(name);
    // Released after each creation, so the next one opens the repository anew while the keep-alive
    // time of the earlier call is still running.
    release();
  }
  // Calls at the same time, each opening the repository while the others hold it.
  constexpr int kConcurrent = 6;
  // Held by pointer because a recorder contains a mutex and cannot be moved, and because its
  // address is the user data of a running call and must not change when the vector grows.
  std::vector<std::unique_ptr<BranchEvents>> running;
  std::vector<std::string> concurrent_names;
  // All names are built before the first call starts, so the vector cannot reallocate while
  // argument records point into its strings.
  for (int i = 0; i < kConcurrent; ++i) concurrent_names.push_back("together/" + std::to_string(i));
  for (int i = 0; i < kConcurrent; ++i) {
    running.push_back(std::make_unique<BranchEvents>());
    // Even numbers create a branch and odd ones list, which gives three of each, interleaved.
    if (i % 2 == 0) {
      DravBranchCreateArgs args{};
      args.branch = text(concurrent_names[i]);
      drav_branch_create_async(&repo.options(), &args, running.back()->user_data(), &BranchEvents::callback);
    } else {
      DravBranchListArgs args{};
      drav_branch_list_async(&repo.options(), &args, running.back()->user_data(), &BranchEvents::callback);
    }
  }
  for (int i = 0; i < kConcurrent; ++i) {
    ASSERT_TRUE(running[i]->wait_end()) << i;
    std::lock_guard guard(running[i]->mu);
    ASSERT_EQ(running[i]->status, std::optional<std::uint32_t>(0u)) << running[i]->first_error();
    // A list sees every branch made before the calls started.
    if (i % 2 == 1) {
      // Branches created at the same time may or may not be in a list yet, so only the three
      // "kept" names are required.
      for (const std::string &name : names) EXPECT_NE(running[i]->entry(name), nullptr) << name;
    }
  }
  // Adds together/0, together/2 and together/4, the names that were really created, so the last
  // list must show six branches besides main.
  for (int i = 0; i < kConcurrent; i += 2) names.push_back(concurrent_names[i]);
  release();
  BranchEvents listed;
  ASSERT_EQ(repo.list(listed, false), 0u) << listed.first_error();
  for (const std::string &name : names) EXPECT_NE(listed.entry(name), nullptr) << name;
}

}  // namespace
