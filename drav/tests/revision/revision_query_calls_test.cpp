// The revision calls that read, through the public header, on a chain of three commits:
// every form of revision text resolves to the revision it names or fails naming the whole text;
// history lists newest first in pages with its branch event and metadata; info describes a
// revision and the paths it changed; diff reports the changed paths of two revisions sorted by
// their bytes; find walks back by number or by a metadata text.
#include "../file/file_call_support.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>

namespace {

using namespace file_test;

using Hash32 = std::array<std::uint8_t, 32>;

std::string hex(const Hash32 &h) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : h) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}
Hash32 hash_of(const std::uint8_t *bytes) {
  Hash32 h;
  std::memcpy(h.data(), bytes, 32);
  return h;
}
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool all_zero(const std::uint8_t *bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// What the inspection calls report, as the caller sees it.
struct Seen {
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::vector<std::uint32_t> kinds;
  std::vector<Hash32> entries;             // kind 165 revisions, in order
  std::vector<std::uint64_t> numbers;      // kind 165 revision numbers
  std::vector<std::array<std::uint8_t, 16>> branches;  // kind 164
  std::optional<DravRevisionInfoEventData> info;
  std::vector<std::string> deltas;         // kind 161: "<action> <path> size=<n> file=<f> mod=<m>"
  std::vector<std::string> diffs;          // kind 162: "<action> <path> <src file><tgt file>"
  std::vector<DravRevisionDiffFileEventData> diff_records;
  std::vector<std::string> resolves;       // kind 175: "<number> <signature>"
  std::vector<Hash32> found;               // kind 163
  std::vector<std::string> messages;       // kind 3 "message" values, in order
  std::vector<std::uint64_t> timestamps;   // kind 3 "timestamp" values, in order
  std::vector<std::string> errors;
  std::vector<std::int32_t> codes;
  std::unique_ptr<std::condition_variable> ended = std::make_unique<std::condition_variable>();
  bool end = false;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Seen *>(user_data);
    std::lock_guard guard(*self->mu);
    if (event->kind == DRAV_EVENT_END) {
      self->end = true;
      self->ended->notify_all();
    }
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    const auto &d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_REVISION_HISTORY_ENTRY:
        self->entries.push_back(hash_of(d.history_entry.revision));
        self->numbers.push_back(d.history_entry.revision_number);
        break;
      case DRAV_EVENT_REVISION_HISTORY_BRANCH: {
        std::array<std::uint8_t, 16> id;
        std::memcpy(id.data(), d.history_branch.branch_id, 16);
        self->branches.push_back(id);
        break;
      }
      case DRAV_EVENT_REVISION_INFO: self->info = d.revision_info; break;
      case DRAV_EVENT_REVISION_INFO_DELTA: {
        const auto &e = d.revision_info_delta;
        EXPECT_EQ(e.path.ptr[e.path.len], '\0');
        self->deltas.push_back(std::to_string(e.action) + " " + text(e.path) + " size=" + std::to_string(e.size) +
                               " file=" + std::to_string(e.is_file) + " mod=" + std::to_string(e.modified));
        break;
      }
      case DRAV_EVENT_REVISION_DIFF_FILE: {
        const auto &e = d.revision_diff_file;
        self->diffs.push_back(std::to_string(e.action) + " " + text(e.path) + " " + std::to_string(e.source_is_file) +
                              std::to_string(e.target_is_file));
        self->diff_records.push_back(e);
        break;
      }
      case DRAV_EVENT_REVISION_RESOLVE:
        self->resolves.push_back(std::to_string(d.revision_resolve.revision_number) + " " +
                                 text(d.revision_resolve.signature));
        break;
      case DRAV_EVENT_REVISION_FIND: self->found.push_back(hash_of(d.revision_find.revision)); break;
      case DRAV_EVENT_METADATA: {
        const auto &m = d.metadata;
        if (text(m.key) == "message" && m.value_type == DRAV_METADATA_VALUE_STRING)
          self->messages.push_back(text(m.value.string));
        if (text(m.key) == "timestamp" && m.value_type == DRAV_METADATA_VALUE_U64) self->timestamps.push_back(m.value.u64);
        break;
      }
      case DRAV_EVENT_ERROR:
        self->errors.push_back(text(d.error.message));
        self->codes.push_back(d.error.code);
        break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() const { return errors.empty() ? std::string() : errors.front(); }
  std::size_t count(std::uint32_t kind) const { return std::count(kinds.begin(), kinds.end(), kind); }
  // Waits for the end of the call's events; false when they did not end in time.
  bool wait_for_end() {
    std::unique_lock lock(*mu);
    return ended->wait_for(lock, std::chrono::seconds(60), [&] { return end; });
  }
};

// Three revisions on the repository's first branch:
//   1 "first":  a.txt, dir/b.txt, dir/e.txt
//   2 "second": a.txt changed, c.txt added
//   3 "third":  dir/b.txt deleted, D.txt added
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "one");
    repo.write("dir/b.txt", "bee");
    repo.write("dir/e.txt", "eee");
    commit("first");
    repo.write("a.txt", "one, then two");
    repo.write("c.txt", "sea");
    commit("second");
    std::filesystem::remove(repo.root() / "dir" / "b.txt");
    repo.write("D.txt", "dee");
    commit("third");
  }

  void commit(const std::string &message) {
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    Capture capture;
    DravRevisionCommitArgs args{};
    args.message = text(message);
    ASSERT_EQ(drav_revision_commit(&repo.globals(), &args, capture.user_data(), &Capture::callback), 0u);
    ASSERT_TRUE(capture.revision);
    revisions.push_back(*capture.revision);
    std::memcpy(branch.data(), capture.branch.data(), 16);
  }

  struct Capture {
    std::optional<Hash32> revision;
    std::array<std::uint8_t, 16> branch{};
    static void callback(const DravEvent *event, std::uint64_t user_data) {
      auto *self = reinterpret_cast<Capture *>(user_data);
      if (event->kind != DRAV_EVENT_COMMIT) return;
      self->revision = hash_of(event->data.commit.revision);
      std::memcpy(self->branch.data(), event->data.commit.branch_id, 16);
    }
    std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  };

  std::string branch_text() const {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : branch) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
    return out;
  }

  std::uint32_t info(Seen &seen, const std::string &revision, bool delta = false, bool metadata = false) {
    DravRevisionInfoArgs args{};
    args.revision = text(revision);
    args.delta = delta;
    args.metadata = metadata;
    return drav_revision_info(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }
  std::uint32_t history(Seen &seen, const std::string &revision, const std::string &branch_name, std::uint32_t length,
                        std::uint64_t date = 0, bool only_branch = false) {
    DravRevisionHistoryArgs args{};
    args.revision = text(revision);
    args.branch = text(branch_name);
    args.length = length;
    args.date = date;
    args.only_branch = only_branch;
    return drav_revision_history(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }
  std::uint32_t diff(Seen &seen, const std::string &source, const std::string &target,
                     const std::vector<std::string> &paths = {}) {
    std::vector<DravString> list = Repository::texts(paths);
    DravRevisionDiffArgs args{};
    args.revision_source = text(source);
    args.revision_target = text(target);
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_revision_diff(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }

  Repository repo;
  std::vector<Hash32> revisions;
  std::array<std::uint8_t, 16> branch{};
};

TEST_F(Chain, EveryFormOfRevisionTextResolvesOrFailsNamingTheWholeText) {
  const std::string r1 = hex(revisions[0]), r2 = hex(revisions[1]), r3 = hex(revisions[2]);
  const std::string id = branch_text();
  struct Case {
    std::string text;
    int expected;  // index of the revision, or -1: "revision not found: <text>"
  };
  const std::vector<Case> cases = {
      {r2, 1},
      {upper(r2), 1},
      {r3 + "~", 1},
      {r3 + "~0", 2},
      {r3 + "~+2", 0},
      {r3 + "~1~", -1},     // the offset is "1~", not a number
      {r3 + "~3", -1},      // one step beyond the root
      {r3 + "~-1", -1},
      {r3 + "~a", -1},
      {std::string(64, '0'), -1},
      {"@latest", 2},
      {"@HEAD", 2},
      {"@LaTeSt", 2},
      {"@latest~1", 1},
      {"@2", 1},
      {"@+1", 0},
      {"@9", -1},
      {"@-1", -1},
      {"@", -1},
      {"@ 2", -1},
      {"@18446744073709551616", -1},
      {"@18446744073709551615", -1},
      {id + "@1", 0},
      {id + "@head", 2},
      {"main@latest", 2},     // the repository's first branch by its name
      {"MAIN@Latest~2", 0},   // names are found without regard to case
      {"main@+2", 1},
      {"elsewhere@latest", -1},
      {r1.substr(0, 10), 0},
      {upper(r1.substr(0, 12)), 0},
      {r2.substr(0, 63), 1},
      {r2 + "0", -1},       // 65 digits: a prefix no hash can have
      {"main", -1},         // no "@" and not hexadecimal
      {"xyz~1", -1},
      {"", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("revision text \"" + c.text + "\"");
    Seen seen;
    if (c.text.empty()) {
      // An empty text is "the current revision" for info; history takes it as its text.
      DravRevisionDiffArgs args{};
      args.revision_source = text(c.text);
      ASSERT_EQ(drav_revision_diff(&repo.globals(), &args, seen.user_data(), &Seen::callback), 1u);
      EXPECT_EQ(seen.error(), "revision not found: ");
      continue;
    }
    const std::uint32_t status = info(seen, c.text);
    if (c.expected < 0) {
      EXPECT_EQ(status, 1u);
      EXPECT_EQ(seen.error(), "revision not found: " + c.text);
      EXPECT_EQ(seen.codes, std::vector<std::int32_t>{-1});
      EXPECT_FALSE(seen.info);
    } else {
      ASSERT_EQ(status, 0u) << seen.error();
      ASSERT_TRUE(seen.info);
      EXPECT_EQ(hex(hash_of(seen.info->revision)), hex(revisions[c.expected]));
      EXPECT_EQ(seen.info->revision_number, static_cast<std::uint64_t>(c.expected + 1));
    }
  }
}

TEST_F(Chain, NumberAndPrefixLookupsAnnounceWhatTheySearch) {
  struct Case {
    std::string text;
    std::string announced;  // the kind 175 event: "<number> <signature>", or empty for none
  };
  const std::string r1 = hex(revisions[0]);
  const std::vector<Case> cases = {
      {"@2", "2 "},
      {r1.substr(0, 7), "0 " + r1.substr(0, 7)},
      {r1, ""},                         // a full hash is taken as it is
      {r1 + "0", ""},                   // 65 digits are never announced
      {"@latest", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Seen seen;
    info(seen, c.text);
    if (c.announced.empty()) {
      EXPECT_TRUE(seen.resolves.empty());
    } else {
      EXPECT_EQ(seen.resolves, std::vector<std::string>{c.announced});
      // The lookup's event comes before the revision it found.
      EXPECT_EQ(seen.kinds.front(), DRAV_EVENT_REVISION_RESOLVE);
    }
  }
}

TEST_F(Chain, HistoryListsNewestFirstInPages) {
  // The first page of two: the branch event, then each entry followed by its metadata.
  Seen first;
  ASSERT_EQ(history(first, "", "", 2), 0u) << first.error();
  ASSERT_EQ(first.entries, (std::vector<Hash32>{revisions[2], revisions[1]}));
  EXPECT_EQ(first.numbers, (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(first.messages, (std::vector<std::string>{"third", "second"}));
  ASSERT_EQ(first.branches.size(), 1u);
  EXPECT_EQ(first.branches[0], branch);
  EXPECT_EQ(first.kinds.front(), DRAV_EVENT_REVISION_HISTORY_BRANCH);
  EXPECT_EQ(first.kinds[1], DRAV_EVENT_REVISION_HISTORY_ENTRY);

  // The next page starts at the parent of the last entry and ends at the root.
  Seen next;
  ASSERT_EQ(history(next, hex(revisions[1]) + "~1", "", 2), 0u) << next.error();
  EXPECT_EQ(next.entries, (std::vector<Hash32>{revisions[0]}));

  // Length 0 lists everything (up to a hundred); a branch, by id or name, starts at its latest
  // revision and names itself in the branch event.
  for (const std::string &name : {branch_text(), std::string("main")}) {
    SCOPED_TRACE(name);
    Seen all;
    ASSERT_EQ(history(all, "", name, 0), 0u) << all.error();
    EXPECT_EQ(all.entries, (std::vector<Hash32>{revisions[2], revisions[1], revisions[0]}));
    EXPECT_EQ(all.branches, (std::vector<std::array<std::uint8_t, 16>>{branch}));
  }
  Seen unknown;
  EXPECT_EQ(history(unknown, "", "elsewhere", 0), 1u);
  EXPECT_TRUE(unknown.entries.empty());

  // A revision text names the start; "@" forms name it by number.
  Seen by_number;
  ASSERT_EQ(history(by_number, "@2", "", 5), 0u) << by_number.error();
  EXPECT_EQ(by_number.entries, (std::vector<Hash32>{revisions[1], revisions[0]}));

  // Both start forms together are refused before anything is sent.
  Seen both;
  EXPECT_EQ(history(both, "@2", branch_text(), 5), 1u);
  EXPECT_EQ(both.error(), "cannot specify both revision and branch in history options");
  EXPECT_EQ(both.count(DRAV_EVENT_REVISION_HISTORY_ENTRY), 0u);

  // A revision that does not exist fails with its own text.
  Seen missing;
  EXPECT_EQ(history(missing, "@7", "", 5), 1u);
  EXPECT_EQ(missing.error(), "revision not found: @7");
}

// A mutable-store bucket whose bytes are not a bucket (the branch heads and anchors live in
// them): each history call that needs it lists all three revisions or fails, never succeeds
// with fewer, as a bucket read as empty would have it.
TEST_F(Chain, AMutableBucketThatDoesNotDecodeFailsTheHistoryInsteadOfShorteningIt) {
  std::vector<fs::path> buckets;
  // Only the mutable store's: a damaged bucket of the immutable store is reset by the first
  // call that reads it, so the history after it is put back depends on which call read it.
  for (const auto &entry : fs::recursive_directory_iterator(repo.root() / ".drav" / "mutable")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind("index_", 0) == 0) buckets.push_back(entry.path());
  }
  ASSERT_FALSE(buckets.empty());
  std::size_t failed = 0;
  for (const fs::path &bucket : buckets) {
    const auto kept = file_bytes(bucket);
    std::string garbage(kept.size(), '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(kept[i] ^ 0x5a ^ (i * 131));
    { std::ofstream(bucket, std::ios::binary | std::ios::trunc) << garbage; }
    for (const std::string &branch_name : {std::string(), std::string("main")}) {
      SCOPED_TRACE(bucket.string() + " branch '" + branch_name + "'");
      Seen seen;
      if (history(seen, "", branch_name, 0) == 0) {
        EXPECT_EQ(seen.entries.size(), 3u) << "the history succeeded without every revision";
        EXPECT_TRUE(seen.entries == (std::vector<Hash32>{revisions[2], revisions[1], revisions[0]}));
      } else {
        EXPECT_FALSE(seen.error().empty());
        ++failed;
      }
    }
    { std::ofstream(bucket, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(kept.data()), kept.size()); }
  }
  // The anchors and the branch head are in some of these buckets: their calls fail.
  EXPECT_GT(failed, 0u);
  Seen again;
  ASSERT_EQ(history(again, "", "", 0), 0u) << again.error();
  EXPECT_EQ(again.entries.size(), 3u);
}

TEST_F(Chain, HistoryStopsAtTheDateBound) {
  Seen all;
  ASSERT_EQ(history(all, "", "", 0), 0u) << all.error();
  const std::vector<std::uint64_t> times = all.timestamps;  // newest first
  ASSERT_EQ(times.size(), 3u);
  // A date equal to a revision's time keeps it; the first strictly older revision ends the walk.
  // The same for a page and for a walk long enough to read the metadata ahead of the listing.
  for (const std::uint64_t date : {times[2], times[1], times[0], times[0] + 1}) {
    for (const std::uint32_t length : {0u, 100000u}) {
      SCOPED_TRACE(std::to_string(date) + " " + std::to_string(length));
      std::size_t expected = 0;
      while (expected < times.size() && times[expected] >= date) ++expected;
      Seen seen;
      ASSERT_EQ(history(seen, "", "", length, date), 0u) << seen.error();
      EXPECT_EQ(seen.entries.size(), expected);
      EXPECT_EQ(seen.count(DRAV_EVENT_REVISION_HISTORY_BRANCH), expected == 0 ? 0u : 1u);
    }
  }
}

// A branch made from the end of a long line of another branch. With only_branch the listing
// ends at the first revision of the other branch, which it lists too, however far that line
// goes on behind it (the reading of states runs ahead of the listing and must stop with it);
// without, it lists the whole line.
// A prefix is looked for along the current branch's history first, then along each other
// branch's, each walk bounded by the globals' search limit on its own. A revision no branch's
// history holds any more (main reset back past it) is found by its full hash only.
TEST_F(Chain, APrefixNamesARevisionOfAnyBranchsHistory) {
  const auto call = [&](auto function, auto &args) {
    Events events;
    ASSERT_EQ(function(&repo.globals(), &args, events.user_data(), &Events::callback), 0u) << first_error(events);
  };
  const auto commit_here = [&](const std::string &message) {
    repo.write("a.txt", message);
    ASSERT_NO_FATAL_FAILURE(commit(message));
  };
  const auto reset_main_to = [&](const Hash32 &revision) {
    const std::string full = hex(revision);
    DravBranchResetArgs reset{};
    reset.revision = text(full);
    call(drav_branch_reset, reset);
  };
  // main: 1 2 3; side from 3: 4 5; main reset to 2, then 6 on it, then reset to 2 again:
  // 3 stays on side's history only, 6 on none.
  const std::string side = "side", main = "main";
  DravBranchCreateArgs create{};
  create.branch = text(side);
  ASSERT_NO_FATAL_FAILURE(call(drav_branch_create, create));
  ASSERT_NO_FATAL_FAILURE(commit_here("side one"));
  ASSERT_NO_FATAL_FAILURE(commit_here("side two"));
  DravBranchSwitchArgs back{};
  back.branch = text(main);
  ASSERT_NO_FATAL_FAILURE(call(drav_branch_switch, back));
  ASSERT_NO_FATAL_FAILURE(reset_main_to(revisions[1]));
  ASSERT_NO_FATAL_FAILURE(commit_here("main again"));
  ASSERT_NO_FATAL_FAILURE(reset_main_to(revisions[1]));
  ASSERT_EQ(revisions.size(), 6u);

  struct Case {
    int revision;              // index into `revisions`
    std::uint32_t limit;       // the globals' search limit, 0 for none
    bool found;
  };
  const std::vector<Case> cases = {
      {1, 0, true},   // on main
      {0, 0, true},
      {4, 0, true},   // side's head
      {3, 0, true},
      {2, 0, true},   // main no longer holds it; side does
      {5, 0, false},  // on no branch's history
      {4, 1, true},   // each branch's walk has the whole limit
      {3, 1, false},
      {3, 2, true},
      {0, 2, true},   // main's own walk reaches it first
  };
  for (const Case &c : cases) {
    const std::string prefix = hex(revisions[c.revision]).substr(0, 12);
    SCOPED_TRACE("revision " + std::to_string(c.revision + 1) + " by " + prefix + ", limit " + std::to_string(c.limit));
    repo.globals().search_limit = c.limit;
    Seen seen;
    const std::uint32_t status = info(seen, prefix);
    if (!c.found) {
      EXPECT_EQ(status, 1u);
      EXPECT_EQ(seen.error(), "revision not found: " + prefix);
      continue;
    }
    EXPECT_EQ(status, 0u) << seen.error();
    EXPECT_TRUE(seen.info);
    if (seen.info) {
      EXPECT_EQ(hex(hash_of(seen.info->revision)), hex(revisions[c.revision]));
    }
  }
  repo.globals().search_limit = 0;
  // The full hash names the revision no branch holds.
  Seen full;
  ASSERT_EQ(info(full, hex(revisions[5])), 0u) << full.error();
}

TEST(BranchLine, OnlyBranchEndsAtTheFirstRevisionOfAnotherBranch) {
  Repository repo;
  std::vector<Hash32> line;
  auto commit = [&](const std::string &message) {
    repo.write("a.txt", message);
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    Events committed;
    DravRevisionCommitArgs args{};
    args.message = text(message);
    ASSERT_EQ(drav_revision_commit(&repo.globals(), &args, committed.user_data(), &Events::callback), 0u)
        << first_error(committed);
  };
  constexpr int kMainRevisions = 68;  // more than the reading may run ahead of the listing
  for (int i = 0; i < kMainRevisions; ++i) ASSERT_NO_FATAL_FAILURE(commit("main " + std::to_string(i)));
  Events made;
  const std::string side = "side";
  DravBranchCreateArgs branch{};
  branch.branch = text(side);
  ASSERT_EQ(drav_branch_create(&repo.globals(), &branch, made.user_data(), &Events::callback), 0u) << first_error(made);
  ASSERT_NO_FATAL_FAILURE(commit("side 0"));
  ASSERT_NO_FATAL_FAILURE(commit("side 1"));

  struct Case {
    bool only_branch;
    std::vector<std::string> messages;
  };
  std::vector<std::string> everything{"side 1", "side 0"};
  for (int i = kMainRevisions - 1; i >= 0; --i) everything.push_back("main " + std::to_string(i));
  // A walk allowed far more entries than the line holds reads the metadata ahead on a stage of
  // its own; it must list and stop exactly as a shorter one does.
  for (const Case &c : {Case{true, {"side 1", "side 0", "main " + std::to_string(kMainRevisions - 1)}}, Case{false, everything}}) {
    for (std::uint32_t walk : {1000u, 100000u}) {
      SCOPED_TRACE(std::to_string(c.only_branch) + " " + std::to_string(walk));
      Seen seen;
      DravRevisionHistoryArgs args{};
      args.length = walk;
      args.only_branch = c.only_branch;
      ASSERT_EQ(drav_revision_history(&repo.globals(), &args, seen.user_data(), &Seen::callback), 0u) << seen.error();
      EXPECT_EQ(seen.messages, c.messages);
      EXPECT_EQ(seen.entries.size(), c.messages.size());
    }
  }
  // Pages that end before, at and after the edges of the batches the states are read in: each
  // lists exactly the newest revisions, in order.
  for (std::uint32_t length : {1u, 2u, 3u, 4u, 7u, 15u, 31u, 32u, 63u, 64u, 65u}) {
    SCOPED_TRACE(length);
    Seen seen;
    DravRevisionHistoryArgs args{};
    args.length = length;
    ASSERT_EQ(drav_revision_history(&repo.globals(), &args, seen.user_data(), &Seen::callback), 0u) << seen.error();
    EXPECT_EQ(seen.messages, std::vector<std::string>(everything.begin(), everything.begin() + length));
  }
}

TEST_F(Chain, InfoDescribesARevisionAndThePathsItChanged) {
  Seen plain;
  ASSERT_EQ(info(plain, ""), 0u) << plain.error();  // the current revision
  ASSERT_TRUE(plain.info);
  EXPECT_EQ(hash_of(plain.info->revision), revisions[2]);
  EXPECT_EQ(hash_of(plain.info->parent_self), revisions[1]);
  EXPECT_TRUE(all_zero(plain.info->parent_other, 32));
  EXPECT_EQ(plain.messages, std::vector<std::string>{"third"});
  EXPECT_TRUE(plain.deltas.empty());

  Seen second;
  ASSERT_EQ(info(second, "@2", true), 0u) << second.error();
  std::sort(second.deltas.begin(), second.deltas.end());
  EXPECT_EQ(second.deltas, (std::vector<std::string>{"0 a.txt size=13 file=1 mod=1", "1 c.txt size=3 file=1 mod=0"}));

  // A deleted path carries the removed file's kind, size 0 and the delete action; asking for
  // metadata alone still lists the changed paths.
  Seen third;
  ASSERT_EQ(info(third, "@3", false, true), 0u) << third.error();
  std::sort(third.deltas.begin(), third.deltas.end());
  // The folder that lost a file is listed as changed in place.
  ASSERT_EQ(third.deltas.size(), 3u) << ::testing::PrintToString(third.deltas);
  EXPECT_EQ(third.deltas[0], "0 dir size=3 file=0 mod=0");
  EXPECT_EQ(third.deltas[1], "1 D.txt size=3 file=1 mod=0");
  EXPECT_EQ(third.deltas[2], "2 dir/b.txt size=0 file=1 mod=0");

  Seen root;
  ASSERT_EQ(info(root, "@1", true), 0u) << root.error();
  EXPECT_TRUE(all_zero(root.info->parent_self, 32));
}

TEST_F(Chain, DiffReportsChangedPathsSortedByTheirBytes) {
  Seen seen;
  ASSERT_EQ(diff(seen, "@1", "@3"), 0u) << seen.error();
  EXPECT_EQ(seen.diffs, (std::vector<std::string>{"1 D.txt 01", "0 a.txt 11", "1 c.txt 01", "2 dir/b.txt 10"}));
  for (const auto &record : seen.diff_records) {
    const bool added = record.action == DRAV_FILE_ACTION_ADD, deleted = record.action == DRAV_FILE_ACTION_DELETE;
    EXPECT_EQ(all_zero(record.source_address, 48), added);
    EXPECT_EQ(all_zero(record.target_address, 48), deleted);
  }
  // The unchanged file has the same content address on both sides; the changed one differs.
  EXPECT_NE(std::memcmp(seen.diff_records[1].source_address, seen.diff_records[1].target_address, 48), 0);

  // The reverse direction turns additions into deletions; an empty target is the current
  // revision; identical revisions differ in nothing.
  Seen reverse;
  ASSERT_EQ(diff(reverse, "@3", "@1"), 0u) << reverse.error();
  EXPECT_EQ(reverse.diffs, (std::vector<std::string>{"2 D.txt 10", "0 a.txt 11", "2 c.txt 10", "1 dir/b.txt 01"}));
  Seen to_current;
  ASSERT_EQ(diff(to_current, "@2", ""), 0u) << to_current.error();
  EXPECT_EQ(to_current.diffs, (std::vector<std::string>{"1 D.txt 01", "2 dir/b.txt 10"}));
  Seen same;
  ASSERT_EQ(diff(same, "@latest", hex(revisions[2])), 0u) << same.error();
  EXPECT_TRUE(same.diffs.empty());

  // Paths restrict the comparison.
  Seen restricted;
  ASSERT_EQ(diff(restricted, "@1", "@3", {repo.at("dir")}), 0u) << restricted.error();
  EXPECT_EQ(restricted.diffs, (std::vector<std::string>{"2 dir/b.txt 10"}));

  // A source that does not resolve fails before any change is reported.
  Seen missing;
  EXPECT_EQ(diff(missing, "@8", "@1"), 1u);
  EXPECT_EQ(missing.error(), "revision not found: @8");
  EXPECT_TRUE(missing.diffs.empty());
}

// A committed move is one change at the node's new place, in either direction; a change of the
// executable bit alone is a change of the file.
TEST_F(Chain, DiffReportsACommittedMoveOnceAndAModeChange) {
  std::filesystem::rename(repo.root() / "a.txt", repo.root() / "dir" / "moved.txt");
  Events moved;
  ASSERT_EQ(repo.stage_move(moved, repo.at("a.txt"), repo.at("dir/moved.txt")), 0u) << first_error(moved);
  commit("fourth");
  std::filesystem::permissions(repo.root() / "c.txt", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  commit("fifth");

  struct Case {
    const char *source, *target;
    std::vector<std::string> diffs;
  };
  const Case cases[] = {
      {"@3", "@4", {"3 dir/moved.txt 11"}},
      {"@4", "@3", {"3 a.txt 11"}},
      {"@2", "@4", {"1 D.txt 01", "2 dir/b.txt 10", "3 dir/moved.txt 11"}},
      {"@4", "@5", {"0 c.txt 11"}},
  };
  for (const Case &c : cases) {
    Seen seen;
    ASSERT_EQ(diff(seen, c.source, c.target), 0u) << seen.error();
    EXPECT_EQ(seen.diffs, c.diffs) << c.source << " to " << c.target;
  }
  // The moved file's content is the same on both sides; the mode change keeps the content too.
  Seen one;
  ASSERT_EQ(diff(one, "@3", "@5"), 0u) << one.error();
  EXPECT_EQ(one.diffs, (std::vector<std::string>{"0 c.txt 11", "3 dir/moved.txt 11"}));
  for (const auto &record : one.diff_records) EXPECT_EQ(std::memcmp(record.source_address, record.target_address, 48), 0);
}

TEST_F(Chain, FindWalksBackByNumberOrMetadataText) {
  struct Case {
    std::string key, value;
    std::uint64_t number;
    int expected;         // revision index, or -1 for "no revision found"
  };
  const std::vector<Case> cases = {
      {"", "", 2, 1},
      {"", "", 3, 2},
      {"", "", 9, -1},     // above the start: nothing to walk back to
      {"message", "first", 0, 0},
      {"message", "", 0, 2},  // any text: the newest revision with the key
      {"message", "fourth", 0, -1},
      {"message", "first", 3, 0},  // with a key the number is ignored
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value + " #" + std::to_string(c.number));
    Seen seen;
    DravRevisionFindArgs args{};
    args.key = text(c.key);
    args.value = text(c.value);
    args.number = c.number;
    const std::uint32_t status = drav_revision_find(&repo.globals(), &args, seen.user_data(), &Seen::callback);
    ASSERT_EQ(seen.found.size(), 1u);
    if (c.expected < 0) {
      EXPECT_EQ(status, 1u);
      EXPECT_EQ(seen.error(), "no revision found");
      EXPECT_EQ(seen.found[0], Hash32{});
    } else {
      EXPECT_EQ(status, 0u) << seen.error();
      EXPECT_EQ(seen.found[0], revisions[c.expected]);
    }
  }
  Seen nothing;
  DravRevisionFindArgs args{};
  EXPECT_EQ(drav_revision_find(&repo.globals(), &args, nothing.user_data(), &Seen::callback), 1u);
  EXPECT_EQ(nothing.error(), "no revision specified");
  EXPECT_TRUE(nothing.found.empty());
}

TEST_F(Chain, TheAsynchronousFormsCopyTheirRecordsAndReportTheSame) {
  Seen history_seen, diff_seen, info_seen;
  {
    // The records and their texts are gone before any call has run.
    const std::string start = "@3", from = "@1", to = "@3";
    DravRevisionHistoryArgs history_args{};
    history_args.revision = text(start);
    history_args.length = 2;
    drav_revision_history_async(&repo.globals(), &history_args, history_seen.user_data(), &Seen::callback);
    DravRevisionDiffArgs diff_args{};
    diff_args.revision_source = text(from);
    diff_args.revision_target = text(to);
    drav_revision_diff_async(&repo.globals(), &diff_args, diff_seen.user_data(), &Seen::callback);
    DravRevisionInfoArgs info_args{};
    info_args.revision = text(from);
    drav_revision_info_async(&repo.globals(), &info_args, info_seen.user_data(), &Seen::callback);
  }
  ASSERT_TRUE(history_seen.wait_for_end());
  ASSERT_TRUE(diff_seen.wait_for_end());
  ASSERT_TRUE(info_seen.wait_for_end());
  EXPECT_EQ(history_seen.entries, (std::vector<Hash32>{revisions[2], revisions[1]}));
  EXPECT_EQ(diff_seen.diffs, (std::vector<std::string>{"1 D.txt 01", "0 a.txt 11", "1 c.txt 01", "2 dir/b.txt 10"}));
  ASSERT_TRUE(info_seen.info);
  EXPECT_EQ(hash_of(info_seen.info->revision), revisions[0]);
  for (Seen *seen : {&history_seen, &diff_seen, &info_seen}) EXPECT_TRUE(seen->errors.empty()) << seen->error();
}

}  // namespace
