// The revision record of the status call through drav.h, for two working copies of one
// repository on the gRPC remote: where each copy's branch head stands against the server's,
// as the pushes and commits of the other copy move it.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/link_world.h"
#include "../support/remote_fixture.h"

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;

using link_world::hex;
using link_world::world;
const std::string kZero(64, '0');


// The kind-151 record as text and flags, and the last commit and push of a call.
struct Seen {
  std::mutex mu;
  std::vector<std::string> errors;
  std::string committed, pushed;
  std::string branch_name, branch, revision, local, remote;
  std::uint64_t local_number = 0, remote_number = 0;
  int local_ahead = -1, remote_ahead = -1, available = -1, authorized = -1, exists = -1;

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Seen*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_COMMIT: self->committed = hex(d.commit.revision, 32); break;
      case DRAV_EVENT_BRANCH_PUSHED: self->pushed = hex(d.pushed.latest, 32); break;
      case DRAV_EVENT_STATUS_REVISION: {
        const auto& r = d.status_revision;
        self->branch_name = text(r.branch_name);
        self->branch = hex(r.branch, 16);
        self->revision = hex(r.revision, 32);
        self->local = hex(r.revision_local, 32);
        self->local_number = r.revision_local_number;
        self->remote = hex(r.revision_remote, 32);
        self->remote_number = r.revision_remote_number;
        self->local_ahead = r.is_local_ahead;
        self->remote_ahead = r.is_remote_ahead;
        self->available = r.remote_available;
        self->authorized = r.remote_authorized;
        self->exists = r.remote_branch_exist;
        break;
      }
      default: break;
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() { return errors.empty() ? std::string() : errors.back(); }
  // "synchronized", "local ahead", "remote ahead" or "divergent".
  std::string standing() const {
    if (local_ahead && remote_ahead) return "divergent";
    if (local_ahead) return "local ahead";
    if (remote_ahead) return "remote ahead";
    return "synchronized";
  }
};

struct Copy : link_world::WorkingCopy {
  using WorkingCopy::WorkingCopy;

  void write(const std::string& relative, const std::string& content) { link_world::write(root / relative, content); }
  std::uint32_t clone(Seen& s) {
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    return drav_repository_clone(&g, &args, s.data(), &Seen::callback);
  }
  // Stages the whole tree and commits it; the revision made.
  std::string commit(const std::string& message) {
    Seen s;
    drav_globals_t g = globals();
    std::vector<DravString> paths = {str(path)};
    DravFileStageArgs stage{};
    stage.paths = DravStringArray{paths.data(), paths.size()};
    stage.scan = 1;
    EXPECT_EQ(drav_file_stage(&g, &stage, s.data(), &Seen::callback), 0u) << s.error();
    DravRevisionCommitArgs args{};
    args.message = str(message);
    EXPECT_EQ(drav_revision_commit(&g, &args, s.data(), &Seen::callback), 0u) << s.error();
    return s.committed;
  }
  std::string push() {
    Seen s;
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    EXPECT_EQ(drav_branch_push(&g, &args, s.data(), &Seen::callback), 0u) << s.error();
    return s.pushed;
  }
  void status(Seen& s) {
    drav_globals_t g = globals();
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    EXPECT_EQ(drav_repository_status(&g, &args, s.data(), &Seen::callback), 0u) << s.error();
  }
};

class StatusRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static int made = 0;
    const std::string name = "status" + std::to_string(++made);
    base = world().remote.dir.path() / name;
    url = world().remote.url() + "/" + name;
  }
  fs::path base;
  std::string url;
};

// One copy pushes, a second is cloned from the server; each copy's record follows the other's
// pushes: the server's head, its number and which side is ahead.
TEST_F(StatusRemote, TheRecordComparesTheLocalHeadWithTheServersAsTheOtherCopyPushes) {
  Copy a(base / "a", url), b(base / "b", url);
  Seen created;
  ASSERT_EQ(a.create(created), 0u) << created.error();
  Seen fresh;
  a.status(fresh);
  EXPECT_EQ(fresh.branch_name, "main");
  EXPECT_NE(fresh.branch, std::string(32, '0'));
  EXPECT_EQ(fresh.local, kZero);
  EXPECT_EQ(fresh.available, 1);
  EXPECT_EQ(fresh.authorized, 1);

  a.write("a.txt", "alpha");
  const std::string first = a.commit("first");
  ASSERT_EQ(first.size(), 64u);
  Seen committed;
  a.status(committed);
  EXPECT_EQ(committed.local, first);
  EXPECT_EQ(committed.local_number, 1u);
  // Never pushed: the server answers that it does not know the branch, which holds a revision
  // the server lacks.
  EXPECT_EQ(committed.authorized, 1);
  EXPECT_EQ(committed.exists, 0);
  EXPECT_EQ(committed.standing(), "local ahead");

  ASSERT_EQ(a.push(), first);
  Seen pushed;
  a.status(pushed);
  EXPECT_EQ(pushed.exists, 1);
  EXPECT_EQ(pushed.remote, first);
  EXPECT_EQ(pushed.remote_number, 1u);
  EXPECT_EQ(pushed.standing(), "synchronized");

  Seen cloned;
  ASSERT_EQ(b.clone(cloned), 0u) << cloned.error();
  a.write("a.txt", "alpha two");
  const std::string second = a.commit("second");
  ASSERT_EQ(a.push(), second);

  // The second copy still stands on the first revision; the server is ahead of it.
  Seen behind;
  b.status(behind);
  EXPECT_EQ(behind.branch_name, "main");
  EXPECT_EQ(behind.branch, pushed.branch);
  EXPECT_EQ(behind.revision, first);
  EXPECT_EQ(behind.local, first);
  EXPECT_EQ(behind.local_number, 1u);
  EXPECT_EQ(behind.remote, second);
  EXPECT_EQ(behind.remote_number, 2u);
  EXPECT_EQ(behind.available, 1);
  EXPECT_EQ(behind.authorized, 1);
  EXPECT_EQ(behind.exists, 1);
  EXPECT_EQ(behind.standing(), "remote ahead");

  // The first copy commits without pushing: ahead of the server, which has what it synced.
  a.write("a.txt", "alpha three");
  const std::string third = a.commit("third");
  Seen ahead;
  a.status(ahead);
  EXPECT_EQ(ahead.local, third);
  EXPECT_EQ(ahead.local_number, 3u);
  EXPECT_EQ(ahead.remote, second);
  EXPECT_EQ(ahead.standing(), "local ahead");

  // The second copy commits on its old head: both sides hold revisions the other lacks.
  b.write("b.txt", "beta");
  const std::string own = b.commit("from b");
  Seen diverged;
  b.status(diverged);
  EXPECT_EQ(diverged.local, own);
  EXPECT_EQ(diverged.local_number, 2u);
  EXPECT_EQ(diverged.remote, second);
  EXPECT_EQ(diverged.standing(), "divergent");
}

}  // namespace
