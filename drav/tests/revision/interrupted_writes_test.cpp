// Writes cut off part way: a store write that fails (a full disk, an I/O error) at any point of
// a stage, a commit or a switch, and a repository whose staged anchor names a state the store
// lost. After each, the repository opens, its status is true, and the next stage, commit or
// switch works. The calls are made through the interface compiled into the test, so that the
// store's file seam is the one the test replaces; a failure from some write on stands for a
// process killed there, since nothing after it reaches the disk.
#include "../branch/switch_support.h"
#include "../../../drav-storage/tests/fault_injection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace switch_test;
using store_test::FaultyFileIo;

// The events of one call, as far as these tests look at them.
struct Seen {
  std::vector<std::string> errors, warnings, status_files;
  std::optional<Hash32> instance_revision, committed, staged, head;
  std::string first_error() const { return errors.empty() ? std::string() : errors.front(); }
};

struct Outcome : Seen {
  std::mutex mu;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Outcome *>(user_data);
    std::lock_guard guard(self->mu);
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    switch (event->kind) {
      case DRAV_EVENT_ERROR: self->errors.push_back(text(event->data.error.message)); break;
      case DRAV_EVENT_LOG:
        if (event->data.log.level >= DRAV_LOG_LEVEL_WARN) self->warnings.push_back(text(event->data.log.message));
        break;
      case DRAV_EVENT_COMMIT: self->committed = hash_of(event->data.commit.revision); break;
      case DRAV_EVENT_REPOSITORY_INSTANCE: self->instance_revision = hash_of(event->data.repository_instance.revision); break;
      case DRAV_EVENT_STATUS_REVISION: self->staged = hash_of(event->data.status_revision.revision_staged); break;
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        self->status_files.push_back(text(f.path) + (f.is_staged ? " staged" : ""));
        break;
      }
      case DRAV_EVENT_BRANCH_INFO: self->head = hash_of(event->data.branch_info.local_latest); break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
};

const Hash32 kNone{};

class Working : public SwitchRepository {
 public:
  std::uint32_t stage_all(Outcome &outcome) {
    const std::string everything = root().string();
    std::vector<DravString> list{text(everything)};
    DravFileStageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.scan = 1;
    return drav_file_stage(&globals(), &args, outcome.user_data(), &Outcome::callback);
  }
  std::uint32_t commit(Outcome &outcome, const char *message = "change") {
    DravRevisionCommitArgs args{};
    args.message = DravString{message, std::strlen(message)};
    return drav_revision_commit(&globals(), &args, outcome.user_data(), &Outcome::callback);
  }
  // The status with the working tree scanned: its revision record, paths and warnings.
  Seen status() {
    Outcome outcome;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = 1;
    EXPECT_EQ(drav_repository_status(&globals(), &args, outcome.user_data(), &Outcome::callback), 0u)
        << outcome.first_error();
    std::sort(outcome.status_files.begin(), outcome.status_files.end());
    return std::move(static_cast<Seen &>(outcome));
  }
  Hash32 current() {
    Outcome outcome;
    DravRepositoryInstanceListArgs args{};
    EXPECT_EQ(drav_repository_instance_list(&globals(), &args, outcome.user_data(), &Outcome::callback), 0u)
        << outcome.first_error();
    return outcome.instance_revision.value_or(kNone);
  }
  Hash32 head() {
    Outcome outcome;
    DravBranchInfoArgs args{};
    EXPECT_EQ(drav_branch_info(&globals(), &args, outcome.user_data(), &Outcome::callback), 0u)
        << outcome.first_error();
    return outcome.head.value_or(kNone);
  }
  std::uint32_t heal(Outcome &outcome) {
    DravRepositoryVerifyStateArgs args{};
    args.heal = 1;
    return drav_repository_verify_state(&globals(), &args, outcome.user_data(), &Outcome::callback);
  }
};

// ---- a stage whose store writes fail -------------------------------------------------------

struct Fault {
  const char *name;
  FaultyFileIo::Op op;
  const char *path_part;
  int error;
  int times;
};

class StageWriteFault : public ::testing::TestWithParam<Fault> {};

// The stage fails with the store's error, leaving nothing staged (never a success that stages
// nothing or names a state that is not there, nor a failure that staged all the same), or, when
// the disk refused a write only once, writes it again and succeeds; afterwards the status is
// true and the same stage goes through.
TEST_P(StageWriteFault, FailsTheStageAndLeavesTheRepositoryUsable) {
  const Fault fault = GetParam();
  Working repo;
  repo.write("kept.txt", "the first revision");
  repo.commit_all("base");
  const Hash32 base = repo.current();
  for (int i = 0; i < 40; ++i) repo.write("new/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));

  const bool refused_once = fault.times == 1;
  FaultyFileIo faults;
  Outcome failed;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(fault.op, fault.path_part, fault.error, fault.times);
    EXPECT_EQ(repo.stage_all(failed), refused_once ? 0u : 1u) << failed.first_error();
    EXPECT_GT(faults.injected(), 0);
  }
  if (!refused_once) {
    EXPECT_FALSE(failed.errors.empty());
    // The folder and its forty files.
    const Seen after = repo.status();
    EXPECT_EQ(repo.current(), base);
    EXPECT_EQ(after.status_files.size(), 41u);
    for (const std::string &line : after.status_files) EXPECT_EQ(line.find(" staged"), std::string::npos) << line;
    Outcome again;
    ASSERT_EQ(repo.stage_all(again), 0u) << again.first_error();
  }
  const Seen staged = repo.status();
  ASSERT_EQ(staged.status_files.size(), 41u);
  for (const std::string &line : staged.status_files) EXPECT_NE(line.find(" staged"), std::string::npos) << line;
  Outcome committed;
  ASSERT_EQ(repo.commit(committed), 0u) << committed.first_error();
  EXPECT_TRUE(repo.status().status_files.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StageWriteFault,
    ::testing::Values(Fault{"IndexWriteNoSpace", FaultyFileIo::Op::Write, "/immutable/index/", ENOSPC, FaultyFileIo::always},
                      Fault{"IndexRenameIoError", FaultyFileIo::Op::Rename, "/immutable/index/", EIO, 1},
                      Fault{"AnchorWriteNoSpace", FaultyFileIo::Op::Write, "/mutable/", ENOSPC, FaultyFileIo::always}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a commit cut off at every write of its anchors -----------------------------------------

// The mutable store's files are written by renames; the commit's writes stop at the n-th of
// them, for every n the commit makes. Each time the working copy stands wholly on the old
// revision (its head there, the change still staged, the commit reported failed) or wholly on
// the new one (the head on it, nothing staged, the commit reported made), and the next commit
// or status works.
TEST(InterruptedCommit, EveryCutLeavesTheOldOrTheNewRevisionWhole) {
  for (int cut = 0;; ++cut) {
    SCOPED_TRACE("anchor writes cut after " + std::to_string(cut));
    Working repo;
    repo.write("a.txt", "one");
    repo.commit_all("base");
    const Hash32 base = repo.current();
    ASSERT_EQ(repo.head(), base);
    repo.write("a.txt", "two");
    repo.write("b.txt", "new");
    Outcome staged;
    ASSERT_EQ(repo.stage_all(staged), 0u) << staged.first_error();

    FaultyFileIo faults;
    Outcome cut_off;
    std::uint32_t rc = 0;
    {
      store_test::ScopedFaults scoped(faults);
      faults.fail(FaultyFileIo::Op::Rename, "/mutable/", EIO, FaultyFileIo::always, cut);
      rc = repo.commit(cut_off);
    }
    if (faults.injected() == 0) {
      EXPECT_EQ(rc, 0u) << cut_off.first_error();
      EXPECT_GT(cut, 0);
      break;  // the commit made fewer writes than this: every cut was tried
    }
    // The store's record of its settled groups is a cache of what their files say: without it
    // the next call reads the files, so failing to write it fails nothing.
    const std::vector<std::string> failed = faults.injected_paths();
    const bool only_the_cache = std::all_of(failed.begin(), failed.end(), [](const std::string &path) {
      return path.find("/mutable/cache/") != std::string::npos;
    });
    if (only_the_cache) {
      EXPECT_EQ(rc, 0u) << cut_off.first_error();
      EXPECT_NE(repo.current(), base);
      EXPECT_TRUE(repo.status().status_files.empty());
      continue;
    }
    const Hash32 now = repo.current();
    const Seen status = repo.status();
    EXPECT_EQ(repo.head(), now);
    // A commit cut off before its finalization record was durable fails and left nothing; one
    // cut off after it stands (every later call finds it made) and reports success.
    if (rc != 0) {
      EXPECT_EQ(now, base) << "a commit that failed landed: " << cut_off.first_error();
    } else {
      EXPECT_NE(now, base);
    }
    if (now == base) {
      EXPECT_NE(status.staged.value_or(kNone), kNone);
      EXPECT_EQ(status.status_files, (std::vector<std::string>{"a.txt staged", "b.txt staged"}));
      Outcome again;
      ASSERT_EQ(repo.commit(again), 0u) << again.first_error();
      EXPECT_EQ(repo.head(), repo.current());
    } else {
      EXPECT_EQ(status.staged.value_or(kNone), kNone);
      EXPECT_TRUE(status.status_files.empty());
      Outcome again;
      EXPECT_EQ(repo.commit(again), 1u);  // nothing is staged any more
    }
    EXPECT_TRUE(repo.status().status_files.empty());
  }
}

// ---- a staged anchor naming a state the store does not hold --------------------------------

using FirstCall = std::uint32_t (*)(Working &, Outcome &);

struct Recovery {
  const char *name;
  FirstCall call;
  // The working-tree changes the call leaves: a switch that overwrites the user's work gives the
  // edited tracked file back to the revision and keeps the new one.
  std::vector<std::string> left = {"a.txt", "b.txt"};
};

class DanglingStagedAnchor : public ::testing::TestWithParam<Recovery> {};

// What a killed process of an older version could leave: the staged anchor written, the state
// it names not. The store is put back as it was before the stage, the anchors kept. The first
// call works, and so does everything after it, with the staged changes back as working-tree
// changes (those the call keeps).
TEST_P(DanglingStagedAnchor, TheFirstCallRecoversTheRepository) {
  Working repo;
  repo.write("a.txt", "one");
  repo.commit_all("base");
  const Hash32 base = repo.current();
  const fs::path store = repo.root() / ".drav" / "immutable";
  const fs::path saved = repo.root().parent_path() / (repo.root().filename().string() + "-saved-store");
  fs::remove_all(saved);
  fs::copy(store, saved, fs::copy_options::recursive);
  repo.write("a.txt", "two");
  repo.write("b.txt", "new");
  Outcome staged;
  ASSERT_EQ(repo.stage_all(staged), 0u) << staged.first_error();
  fs::remove_all(store);
  fs::rename(saved, store);

  Outcome first;
  EXPECT_EQ(GetParam().call(repo, first), 0u) << first.first_error();
  EXPECT_EQ(repo.current(), base);
  const Seen status = repo.status();
  EXPECT_EQ(status.staged.value_or(kNone), kNone);
  EXPECT_EQ(status.status_files, GetParam().left);
  Outcome again;
  ASSERT_EQ(repo.stage_all(again), 0u) << again.first_error();
  Outcome committed;
  ASSERT_EQ(repo.commit(committed), 0u) << committed.first_error();
  EXPECT_TRUE(repo.status().status_files.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DanglingStagedAnchor,
    ::testing::Values(Recovery{"Status",
                               [](Working &repo, Outcome &outcome) {
                                 DravRepositoryStatusArgs args{};
                                 args.staged = 1;
                                 return drav_repository_status(&repo.globals(), &args, outcome.user_data(),
                                                               &Outcome::callback);
                               }},
                      Recovery{"SwitchReset",
                               [](Working &repo, Outcome &outcome) {
                                 static const std::string main_branch = "main";
                                 DravBranchSwitchArgs args{};
                                 args.branch = text(main_branch);
                                 args.reset = 1;
                                 return drav_branch_switch(&repo.globals(), &args, outcome.user_data(),
                                                           &Outcome::callback);
                               },
                               {"b.txt"}},
                      Recovery{"VerifyHeal", [](Working &repo, Outcome &outcome) { return repo.heal(outcome); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a switch stopped part way --------------------------------------------------------------

constexpr const char *kFeatureId = "5e4d3c2b1a0910011001090a1b2c3d4e";

// Two branches whose `files` files all differ, the working copy on "main"; a file is `size`
// bytes (above one fragment, it is written through the store's file writer).
struct TwoBranches {
  Working repo;
  Tree main_tree, feature_tree;
  explicit TwoBranches(int files = 10, std::size_t size = 0) {
    auto content = [size](const std::string &branch, int i) {
      std::string unit = branch + " " + std::to_string(i) + "\n", out = unit;
      while (out.size() < size) out += unit;
      return out;
    };
    for (int i = 0; i < files; ++i) repo.write("f" + std::to_string(i) + ".txt", content("main", i));
    repo.commit_all("main");
    repo.make_branch("feature", kFeatureId);
    for (int i = 0; i < files; ++i) repo.write("f" + std::to_string(i) + ".txt", content("feature", i));
    repo.commit_all("feature");
    feature_tree = repo.tree();
    SwitchEvents events;
    EXPECT_EQ(repo.switch_to(events, "main"), 0u) << events.first_error();
    main_tree = repo.tree();
  }
};

struct Settle {
  const char *name;
  const char *branch;
  bool to_feature;
};

class InterruptedSwitch : public ::testing::TestWithParam<Settle> {};

// A switch whose file writes (through the store's file writer: each file is larger than one
// fragment) stop after three files: the status says the switch was
// interrupted, a stage and a commit are refused with the way out, and running the switch
// again (or going back), as that text says and without a reset, leaves exactly one branch's
// tree, with nothing staged and no warning left.
TEST_P(InterruptedSwitch, IsReportedRefusesACommitAndIsSettledByASwitch) {
  const Settle settle = GetParam();
  TwoBranches two(10, 300000);
  Working &repo = two.repo;
  FaultyFileIo faults;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(FaultyFileIo::Op::Rename, ".~dravtemp", EIO, FaultyFileIo::always, 3);
    SwitchEvents events;
    EXPECT_EQ(repo.switch_to(events, "feature"), 1u);
    ASSERT_GT(faults.injected(), 0);
  }
  const Tree mixed = repo.tree();
  ASSERT_NE(mixed, two.main_tree);
  ASSERT_NE(mixed, two.feature_tree);

  const Seen status = repo.status();
  ASSERT_EQ(status.warnings.size(), 1u);
  EXPECT_NE(status.warnings[0].find("interrupted"), std::string::npos) << status.warnings[0];
  for (const char *call : {"stage", "commit"}) {
    Outcome refused;
    EXPECT_EQ(call == std::string("stage") ? repo.stage_all(refused) : repo.commit(refused), 1u) << call;
    ASSERT_FALSE(refused.errors.empty()) << call;
    EXPECT_NE(refused.errors[0].find("was interrupted"), std::string::npos) << call << ": " << refused.errors[0];
  }
  {
    // A merge written over the mixed tree could be neither finished nor undone.
    static const std::string feature = "feature", message = "merge feature";
    DravBranchMergeStartArgs args{};
    args.branch = text(feature);
    args.message = text(message);
    Outcome refused;
    const Tree before = repo.tree();
    EXPECT_EQ(drav_branch_merge_start(&repo.globals(), &args, refused.user_data(), &Outcome::callback), 1u);
    ASSERT_FALSE(refused.errors.empty());
    EXPECT_NE(refused.errors[0].find("was interrupted"), std::string::npos) << refused.errors[0];
    EXPECT_TRUE(repo.tree() == before) << "the refused merge wrote to the working tree";
  }

  SwitchEvents settled;
  ASSERT_EQ(repo.switch_to(settled, settle.branch), 0u) << settled.first_error();
  EXPECT_EQ(repo.tree(), settle.to_feature ? two.feature_tree : two.main_tree);
  const Seen after = repo.status();
  EXPECT_TRUE(after.warnings.empty());
  EXPECT_TRUE(after.status_files.empty());
  EXPECT_EQ(after.staged.value_or(kNone), kNone);
}

INSTANTIATE_TEST_SUITE_P(Settles, InterruptedSwitch,
                         ::testing::Values(Settle{"RunAgain", "feature", true},
                                           Settle{"GoBack", "main", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A disk without room stays without it: the switch fails at the first write that found it
// full instead of waiting out retries, and then settles like any interrupted switch.
TEST(InterruptedSwitch, AFullDiskFailsTheSwitchAtOnce) {
  TwoBranches two(1, 400000);
  Working &repo = two.repo;
  FaultyFileIo faults;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(FaultyFileIo::Op::Write, ".~dravtemp", ENOSPC, FaultyFileIo::always);
    SwitchEvents events;
    EXPECT_EQ(repo.switch_to(events, "feature"), 1u);
    ASSERT_FALSE(events.errors.empty());
    EXPECT_NE(events.first_error().find("No space left on device"), std::string::npos) << events.first_error();
    // The one file's write failed once, and was not tried again.
    EXPECT_EQ(faults.injected(), 1);
  }
  SwitchEvents again;
  ASSERT_EQ(repo.switch_to(again, "feature"), 0u) << again.first_error();
  EXPECT_EQ(repo.tree(), two.feature_tree);
}

// A file the switch deletes that the folder will not let go (a folder that takes no writes): the
// error names the file and the cause the system gave, and once the folder lets it go the same
// switch finishes.
TEST(InterruptedSwitch, ARemovalTheFolderRefusesNamesTheFileAndItsCause) {
  Working repo;
  repo.write("keep.txt", "keep\n");
  repo.write("art/gone.txt", "gone\n");
  repo.commit_all("main");
  repo.make_branch("feature", kFeatureId);
  std::filesystem::remove(repo.root() / "art/gone.txt");
  repo.commit_all("feature");
  const Tree feature_tree = repo.tree();
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  FaultyFileIo faults;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(FaultyFileIo::Op::Unlink, "*/art/gone.txt", EACCES, FaultyFileIo::always);
    SwitchEvents refused;
    EXPECT_EQ(repo.switch_to(refused, "feature"), 1u);
    ASSERT_GT(faults.injected(), 0);
    const std::string error = refused.first_error();
    EXPECT_NE(error.find((repo.root() / "art/gone.txt").string() + ": Permission denied"), std::string::npos) << error;
  }
  SwitchEvents again;
  ASSERT_EQ(repo.switch_to(again, "feature"), 0u) << again.first_error();
  EXPECT_EQ(repo.tree(), feature_tree);
}

// A full disk that stops the write of a file takes the write's temporary away with it: left
// beside the file, it would hold the room the user needs to get out (status passes over it, so
// nothing shows it). The file itself is the old one, or absent, as ever. The error tells the
// write of that file (named once) and its cause, not a read of the store, which went well.
TEST(FullDisk, AWriteItStopsLeavesNoTemporaryBehind) {
  struct Call {
    const char *name;
    void (*prepare)(Working &repo);  // what the call then has to write
    std::uint32_t (*run)(Working &repo, Outcome &outcome);
  };
  const Call calls[] = {
      {"switch", nullptr,
       [](Working &repo, Outcome &outcome) {
         static const std::string feature = "feature";
         DravBranchSwitchArgs args{};
         args.branch = text(feature);
         return drav_branch_switch(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
       }},
      {"merge",
       [](Working &repo) {
         repo.write("m.txt", "main's own\n");
         repo.commit_all("main's own");
       },
       [](Working &repo, Outcome &outcome) {
         static const std::string feature = "feature", message = "merge feature";
         DravBranchMergeStartArgs args{};
         args.branch = text(feature);
         args.message = text(message);
         return drav_branch_merge_start(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
       }},
      {"reset of an edited file", [](Working &repo) { repo.write("f0.txt", "the user's edit\n"); },
       [](Working &repo, Outcome &outcome) {
         const std::string path = (repo.root() / "f0.txt").string();
         std::vector<DravString> list{text(path)};
         DravFileResetArgs args{};
         args.paths = DravStringArray{list.data(), list.size()};
         return drav_file_reset(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
       }},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.name);
    TwoBranches two(1, 400000);
    Working &repo = two.repo;
    if (call.prepare) call.prepare(repo);
    FaultyFileIo faults;
    Outcome outcome;
    std::uint32_t rc = 0;
    {
      // Writes into the store are let through; the file's own write finds the disk full.
      store_test::ScopedFaults scoped(faults);
      faults.fail(FaultyFileIo::Op::Write, ".~dravtemp", ENOSPC, FaultyFileIo::always);
      rc = call.run(repo, outcome);
    }
    ASSERT_GT(faults.injected(), 0);
    EXPECT_NE(rc, 0u);
    ASSERT_FALSE(outcome.errors.empty());
    EXPECT_TRUE(outcome.first_error().ends_with(": writing f0.txt: No space left on device")) << outcome.first_error();
    EXPECT_EQ(outcome.first_error().find("Failed to read"), std::string::npos) << outcome.first_error();
    // The file is named once, by the write that failed.
    EXPECT_EQ(outcome.first_error().find("f0.txt"), outcome.first_error().rfind("f0.txt")) << outcome.first_error();
    for (const auto &[path, bytes] : repo.tree()) EXPECT_FALSE(path.ends_with(".~dravtemp")) << path;
  }
}

}  // namespace
