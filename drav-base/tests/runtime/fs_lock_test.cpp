// File-system locks: where the lock file goes, exclusion between processes and descriptors,
// and the failures callers see.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/fs/lock.h"
#include "drav_base/runtime/runtime.h"

namespace drav_base::fs::lock {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class FsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "drav-lock-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself be reached through a link. The canonical form lets tests
    // compare against the paths that locking resolves to.
    dir = stdfs::canonical(tmpl);
  }
  // remove_all deletes links themselves without following them, so the links that tests make never
  // lead it out of the folder.
  void TearDown() override { stdfs::remove_all(dir); }
  stdfs::path dir;
};

TEST_F(FsLockTest, FileLockLivesBesideTheFileInTheCanonicalParentAndStays) {
  stdfs::create_directories(dir / "a" / "b");
  stdfs::create_directory_symlink(dir / "a" / "b", dir / "link");
  {
    // The parent link resolves to a/b and ".lock" is added to the full file name, so config.toml
    // gives a/b/config.toml.lock.
    FSLock held = FSLock::acquire_file_lock(dir / "link" / "config.toml");
    EXPECT_TRUE(stdfs::exists(dir / "a" / "b" / "config.toml.lock"));
    EXPECT_FALSE(stdfs::exists(dir / "a" / "b" / "config.toml")) << "the protected file is not created";
  }
  EXPECT_TRUE(stdfs::exists(dir / "a" / "b" / "config.toml.lock")) << "the lock file is never deleted";
}

TEST_F(FsLockTest, ExistingLockFileIsNotTruncated) {
  { std::ofstream(dir / "data.lock") << "keep me"; }
  { FSLock held = FSLock::acquire_file_lock(dir / "data"); }
  // Read after the lock has been taken and released: opening the file for locking must leave its
  // old bytes in place.
  std::ifstream in(dir / "data.lock");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

TEST_F(FsLockTest, AnotherProcessWaitsUntilTheLockIsReleased) {
  // One pipe for each direction: the child reports on the first that it has the lock, and the
  // parent tells it on the second to let go.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before the waiter thread starts, so that thread is not part of what the child copies.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the lock until the parent says otherwise.
    int status = 0;
    // No exception may leave this block, or the child would go on running the test framework's
    // code. Status 1 means locking threw, 2 that the report failed and 3 that the release byte
    // never came.
    try {
      FSLock held = FSLock::acquire_file_lock(dir / "shared.toml");
      char c = 'L';
      if (::write(locked[1], &c, 1) != 1) status = 2;
      if (::read(release[0], &c, 1) != 1) status = 3;
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  char c;
  // Blocks until the child holds the lock, so the waiter below cannot get there first.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);

  std::atomic<bool> acquired{false};
  // Acquiring blocks its thread, so it runs beside the test, which watches the flag meanwhile.
  std::thread waiter([&] {
    FSLock mine = FSLock::acquire_file_lock(dir / "shared.toml");
    acquired = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(acquired.load()) << "the lock did not exclude the other process";
  // The byte ends the child's read; its lock is then released as the try block is left, and the
  // waiter can go on.
  ASSERT_EQ(::write(release[1], "R", 1), 1);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

TEST_F(FsLockTest, TwoDescriptorsInOneProcessExcludeEachOther) {
  FSLock first = FSLock::acquire_directory_lock(dir);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    FSLock second = FSLock::acquire_directory_lock(dir);
    acquired = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired.load());
  { FSLock gone = std::move(first); }
  // The block above moved the lock into a local and destroyed it. If the moved-from object still
  // held the lock, this join would never return.
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(stdfs::exists(dir / "lock"));
}

TEST_F(FsLockTest, FailuresCarryTheCallersMessages) {
  // Missing parent: the canonicalisation's not-found error, nothing created.
  try {
    FSLock::acquire_file_lock(dir / "missing" / "x.toml");
    // Reached only if no error was thrown. FAIL records the failure and returns from the test, so
    // the handler below does not catch it.
    FAIL();
  } catch (const LockError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(stdfs::exists(dir / "missing"));

  // A path ending in "..", the root and the empty path have no file name to build a lock name
  // from. Folder a does not exist in this test, so getting this message for the first one shows
  // that the name is checked before the parent is looked up.
  for (const stdfs::path& no_file : {dir / "a" / "..", stdfs::path("/"), stdfs::path("")}) {
    try {
      FSLock::acquire_file_lock(no_file);
      FAIL() << no_file;
    } catch (const LockError& e) {
      EXPECT_STREQ(e.what(), "Acquiring file lock on path with no file") << no_file;
    }
  }

  // A lock file that can neither be opened nor created (a dangling link into a missing
  // folder): the lock path in its quoted debug form.
  stdfs::create_symlink(dir / "nowhere" / "target", dir / "stuck.lock");
  try {
    FSLock::acquire_file_lock(dir / "stuck");
    FAIL();
  } catch (const LockError& e) {
    // The path stands between two quote marks at each end, and callers see exactly this text.
    EXPECT_EQ(std::string(e.what()), "Failed to acquire lock file \"\"" + (dir / "stuck.lock").string() + "\"\"");
  }
}

// Every spelling of a folder locks the one "lock" file inside its canonical form: through a
// link, through ".." after a link (which leads out of the link's target), relative to the
// working folder. A path that names no reachable folder fails at once with its own error.
TEST_F(FsLockTest, DirectoryLockIsTheLockFileOfTheFolderItNames) {
  stdfs::create_directories(dir / "a" / "b");
  stdfs::create_directory_symlink(dir / "a" / "b", dir / "link");
  { std::ofstream(dir / "plain") << "x"; }
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // fixture deletes the folder it points into.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(dir / "a");
  struct Case {
    stdfs::path spelling;
    stdfs::path lock_file;
  };
  // For link/.., the link is followed to a/b first and its parent is a; cutting the text alone
  // would give the folder holding the link. From a, ../link/../b goes to a/b, up to a, then down
  // to b again.
  for (const Case& c : std::vector<Case>{{dir / "link", dir / "a" / "b" / "lock"},
                                         {dir / "link" / "", dir / "a" / "b" / "lock"},
                                         {dir / "link" / "..", dir / "a" / "lock"},
                                         {dir / "link" / ".", dir / "a" / "b" / "lock"},
                                         {"b", dir / "a" / "b" / "lock"},
                                         {"../link/../b", dir / "a" / "b" / "lock"}}) {
    // Five of the six spellings share a/b/lock, so a file left by an earlier case would satisfy
    // the existence check below.
    stdfs::remove(c.lock_file);
    {
      FSLock held = FSLock::acquire_directory_lock(c.spelling);
      EXPECT_TRUE(stdfs::exists(c.lock_file)) << c.spelling;
      // The same file by its canonical name: a second descriptor must wait for this one.
      std::atomic<bool> acquired{false};
      std::thread other([&] {
        FSLock second = FSLock::acquire_directory_lock(c.lock_file.parent_path());
        acquired = true;
      });
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(acquired.load()) << c.spelling;
      { FSLock gone = std::move(held); }
      other.join();
    }
  }
  stdfs::current_path(before);

  struct Failure {
    stdfs::path spelling;
    std::errc code;
  };
  // An empty path is an error, not the working folder, and a plain file used as a folder is told
  // apart from a missing one.
  for (const Failure& f : std::vector<Failure>{{dir / "missing", std::errc::no_such_file_or_directory},
                                               {dir / "missing" / "deeper", std::errc::no_such_file_or_directory},
                                               {"", std::errc::no_such_file_or_directory},
                                               {dir / "plain" / "sub", std::errc::not_a_directory},
                                               {dir / "plain", std::errc::not_a_directory}}) {
    try {
      FSLock::acquire_directory_lock(f.spelling);
      // ADD_FAILURE does not return, so the remaining paths are still tried.
      ADD_FAILURE() << f.spelling;
    } catch (const LockError& e) {
      EXPECT_EQ(e.code(), f.code) << f.spelling << ": " << e.what();
    }
  }
  // Taking the lock directly never makes the folder; lock_directory, tested below, does.
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
}

TEST_F(FsLockTest, DirectoryLockTaskCreatesTheDirectoryAndKeepsTheContext) {
  auto rt = runtime::Runtime::create({.worker_threads = 1, .max_blocking_threads = 2});
  struct Ctx {};
  auto ctx = runtime::ContextRef::of(std::make_shared<Ctx>());
  stdfs::path target = dir / "x" / "y";
  // Neither x nor y exists yet, so the task has to create both levels before it can lock.
  auto held = rt->block_on(rt->spawn_with_context(ctx, lock_directory(target)));
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_TRUE(stdfs::exists(target / "lock"));

  // The waiting acquisition runs on the blocking pool, so the single worker stays free.
  auto second = rt->spawn(lock_directory(target));
  // There is one worker, so if the waiting acquisition blocked it, this sleep could never finish
  // and block_on would hang.
  auto ticks = rt->block_on(rt->spawn([]() -> runtime::Task<int> {
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    co_return 1;
  }()));
  EXPECT_EQ(ticks, 1);
  // Checked while held is still alive, so the second acquisition must still be waiting.
  EXPECT_FALSE(second.is_finished());
  { FSLock gone = std::move(held); }
  // Returns once the block above has released the first lock, handing the second one over through
  // the task's result.
  FSLock again = rt->block_on(std::move(second));
  rt->shutdown_timeout(std::chrono::seconds(1));
}

}  // namespace
}  // namespace drav_base::fs::lock
