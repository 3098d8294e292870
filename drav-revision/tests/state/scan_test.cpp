// The working-tree scan on real temporary trees: a state is built from what the disk held, the
// disk is changed, and the scan must report exactly the changes (and, when asked, mark them in
// the state): edits, additions, deletions, case-only renames, type changes both ways, empty
// folders, symbolic links, both Unicode normalisation forms, same-size edits within one second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/temp_dir.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::change::NodeChange;
using drav_revision::util::path::RelativePath;
namespace st = drav_revision::state;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    // Parents are created on demand, so a case can name a deep path directly. The stream in the
    // next statement is a temporary that closes when the statement ends, so the content is in the
    // file before the caller scans or changes its times.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time to `seconds` plus `millis`.
void set_mtime(const fs::path& path, std::int64_t seconds, std::int64_t millis) {
    // Both the access and the modification time are set. `millis` has to stay between 0 and 999,
    // because the nanosecond part must be below one second: 900 gives 900000000.
    // AT_SYMLINK_NOFOLLOW makes the call act on a link itself and not on its target.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_nsec = times[1].tv_nsec = millis * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Ties a temporary directory to a repository whose working copy points at it. `snapshot` turns the
// present disk into a state, and `scan` compares a later disk with that state. The repository
// holds a plain pointer to `wc`, so the object must stay where it was built for as long as the
// repository is used.
class WorkingTree {
public:
    WorkingTree() : temp_("drav-scan") {
        repository = std::make_shared<TestRepository>();
        wc.root = temp_.path();
        wc.instance.bytes.fill(0x42);
        wc.mutable_store = drav_storage::local::LocalMutableStore::open(std::nullopt, 0, 1, 1000).value();
        wc.writable = true;
        wc.store_context = repository->id();
        repository->wc = &wc;
    }
    const fs::path& root() const { return temp_.path(); }

    // A state holding what the disk holds now (files stored, so that content compares work).
    std::shared_ptr<State> snapshot() {
        // The lambda is a coroutine and captures nothing. Parameters are kept in the coroutine's
        // own frame, while captures would live in the lambda object and be lost if that object
        // went away before the task finished.
        return in_call([](WorkingTree* self) -> rt::Task<std::shared_ptr<State>> {
            auto state = State::make();
            // Maps each folder to its node index, with the root at 0. A folder is entered here
            // when its node is added, and its contents look it up as their parent.
            std::map<fs::path, std::uint32_t> dirs{{self->root(), 0}};
            std::vector<fs::path> paths;
            for (auto it = fs::recursive_directory_iterator(self->root()); it != fs::recursive_directory_iterator(); ++it)
                paths.push_back(it->path());
            // Directory iteration has no fixed order. Sorting gives the nodes a repeatable one and
            // puts a folder before its contents, such as "d" before "d/b.txt". That matters
            // because dirs.at throws when the parent has not been seen yet.
            std::sort(paths.begin(), paths.end());
            for (const fs::path& p : paths) {
                const std::string name = p.filename().string();
                const std::uint32_t parent = dirs.at(p.parent_path());
                // This has to come before the folder test, because is_directory follows links and
                // a link to a folder would be recorded as a folder.
                if (fs::is_symlink(p)) continue;
                if (fs::is_directory(p)) {
                    dirs[p] = co_await add(state, self->repository, parent, name, dir_record(name));
                    continue;
                }
                const std::string content = read_file(p);
                Node record = file_record(name, content.size());
                // An empty file keeps the address that file_record gave it and stores no object.
                // For the others the object must exist in the repository, since a scan may have to
                // compare the node's content with the disk.
                if (!content.empty()) {
                    std::vector<std::uint8_t> bytes(content.begin(), content.end());
                    record.address.hash = co_await put_object(self->repository, std::move(bytes));
                }
                co_await add(state, self->repository, parent, name, record);
            }
            co_return state;
        }(this));
    }

    struct Scan {
        std::vector<std::string> changes;
        std::uint64_t added = 0, unchanged = 0, modified = 0;
    };

    // Scans the whole tree, or `path`, against `state` (which is also the base).
    Scan scan(std::shared_ptr<State> state, bool mark_dirty = false, std::optional<std::string> path = std::nullopt,
              std::shared_ptr<State> base = nullptr) {
        // Without a separate base, the state is compared with itself as base. A caller that marks
        // changes in the state passes its own base, so that the marks do not alter both sides.
        auto result = in_call([](RepositoryRef r, std::shared_ptr<State> s, std::shared_ptr<State> b, bool mark,
                                 std::optional<std::string> p) -> rt::Task<st::StateResult<st::SubtreeScanResult>> {
            std::optional<RelativePath> at;
            // An empty optional means the whole tree, so the path is parsed only when the caller
            // gave one.
            if (p) at = RelativePath::parse(*p);
            auto scanning = st::diff_filesystem_ex(at, r, s, r, b, nullptr, 3, mark);
            co_return co_await std::move(scanning);
        }(repository, state, base ? base : state, mark_dirty, std::move(path)));
        Scan out;
        // A failure becomes the single entry "error", with its message kept in last_error. An
        // expected list then fails to match and does not pass as an empty result. last_error is
        // not reset by a later scan that succeeds.
        if (!result) {
            last_error = result.error().message();
            out.changes.push_back("error");
            return out;
        }
        for (const NodeChange& c : result.value().changes) {
            // An entry reads as action and path, with " <- old path" when the change has a source.
            // " (file)" is added to additions alone, which tells "Add d/e (file)" from a folder of
            // the same name.
            std::string line = std::string(drav_revision::change::to_string(c.action)) + " " + std::string(c.path.as_str());
            if (c.from_path) line += " <- " + std::string(c.from_path->as_str());
            if (c.to.flags.contains(NodeFlags::File) && c.action == drav_revision::change::FileAction::Add) line += " (file)";
            out.changes.push_back(line);
        }
        // Sorting makes the result independent of the order in which the scan finds things.
        // Expected lists must be written in sorted order too, so "Add" comes before "Delete", and
        // that before "Keep".
        std::sort(out.changes.begin(), out.changes.end());
        out.added = result.value().stats.added;
        out.unchanged = result.value().stats.unchanged;
        out.modified = result.value().stats.modified;
        return out;
    }

    std::shared_ptr<TestRepository> repository;
    drav_revision::instance::WorkingCopy wc;
    std::string last_error;

private:
    drav_test::TempDir temp_;
};

using Lines = std::vector<std::string>;

TEST(WorkingTreeScan, ReportsEachKindOfChange) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        Lines expected;
    };
    // An edited file is reported as Keep: its node stays and its content differs. A changed type
    // gives a Delete and an Add for the same path, as a node does not switch between file and
    // folder. A deleted folder also lists what was below it, down to "Delete d/e/c.bin".
    const std::vector<Case> cases = {
        {"nothing changed", [](const fs::path&) {}, {}},
        {"content edited", [](const fs::path& r) { write_file(r / "a.txt", "AAAA-edited"); }, {"Keep a.txt"}},
        {"file added", [](const fs::path& r) { write_file(r / "d/new.txt", "new"); }, {"Add d/new.txt (file)"}},
        {"file deleted", [](const fs::path& r) { fs::remove(r / "d/b.txt"); }, {"Delete d/b.txt"}},
        {"folder deleted", [](const fs::path& r) { fs::remove_all(r / "d"); }, {"Delete d", "Delete d/b.txt", "Delete d/e", "Delete d/e/c.bin"}},
        {"empty folder added", [](const fs::path& r) { fs::create_directory(r / "empty"); }, {"Add empty"}},
        {"file became a folder",
         [](const fs::path& r) {
             // The file must go first, since a folder cannot be created at a path that a file
             // still holds.
             fs::remove(r / "a.txt");
             write_file(r / "a.txt/inner", "x");
         },
         {"Add a.txt", "Add a.txt/inner (file)", "Delete a.txt"}},
        {"folder became a file",
         [](const fs::path& r) {
             // The whole folder has to be removed before a file can take its name. Its child c.bin
             // then has no place on disk and is reported as deleted along with it.
             fs::remove_all(r / "d/e");
             write_file(r / "d/e", "now a file");
         },
         {"Add d/e (file)", "Delete d/e", "Delete d/e/c.bin"}},
        {"name changed only in letter case",
         [](const fs::path& r) { fs::rename(r / "d/b.txt", r / "d/B.TXT"); },
         {"Move d/B.TXT <- d/b.txt"}},
        {"link to a folder outside is not followed",
         [](const fs::path& r) { fs::create_directory_symlink("/usr", r / "outside"); },
         {}},
        {"link to a folder inside is not followed either",
         [](const fs::path& r) { fs::create_directory_symlink(r / "d", r / "loop"); },
         {}},
        {"link to a file reads as that file",
         [](const fs::path& r) { fs::create_symlink(r / "a.txt", r / "alias.txt"); },
         {"Add alias.txt (file)"}},
        {"dangling link is not there", [](const fs::path& r) { fs::create_symlink(r / "nowhere", r / "dangling"); }, {}},
        {"repository folder is never walked", [](const fs::path& r) { write_file(r / ".drav/config.toml", "x"); }, {}},
    };
    for (const Case& c : cases) {
        // Each case gets a tree and repository of its own, so neither files nor modification time
        // records carry over from the case before.
        WorkingTree tree;
        // This text is 11 bytes long, the same as the "AAAA-edited" that replaces it in the edit
        // case. The size alone therefore cannot give the edit away, and the content has to be
        // compared.
        write_file(tree.root() / "a.txt", "AAAA-orig!!");
        write_file(tree.root() / "d/b.txt", "bbb");
        write_file(tree.root() / "d/e/c.bin", std::string(300000, 'c'));
        // The snapshot must be taken before the change, so that the state describes the old disk
        // and the scan sees the difference.
        auto state = tree.snapshot();
        c.change(tree.root());
        EXPECT_EQ(tree.scan(state).changes, c.expected) << c.what << " " << tree.last_error;
    }
}

TEST(WorkingTreeScan, CountsAndSameSecondEdits) {
    WorkingTree tree;
    write_file(tree.root() / "a.txt", "1234");
    write_file(tree.root() / "b.txt", "5678");
    // The time is fixed before the first scan, because that scan records it. The later time
    // differs by 800 milliseconds within the same second, and a record kept in whole seconds would
    // look unchanged.
    set_mtime(tree.root() / "a.txt", 1700000000, 100);
    auto state = tree.snapshot();
    auto first = tree.scan(state);
    EXPECT_EQ(first.changes, Lines{});
    EXPECT_EQ(first.unchanged, 2u);
    // The same size, written later within the same second: the millisecond time differs from
    // the record the first scan wrote, so the content is looked at again.
    write_file(tree.root() / "a.txt", "abcd");
    set_mtime(tree.root() / "a.txt", 1700000000, 900);
    auto second = tree.scan(state);
    EXPECT_EQ(second.changes, Lines{"Keep a.txt"});
    // The counters split the two files: a.txt is modified, and b.txt, which was not touched, is
    // still counted as unchanged.
    EXPECT_EQ(second.modified, 1u);
    EXPECT_EQ(second.unchanged, 1u);
}

TEST(WorkingTreeScan, BothUnicodeNormalisationFormsAreKeptApart) {
    WorkingTree tree;
    // The composed form is the bytes C3 A9 and the decomposed one is 65 CC 81. The two look alike
    // when printed, but the names differ as bytes, and the scan has to go by the bytes.
    const std::string composed = "caf\xC3\xA9.txt";     // é as one code point
    const std::string decomposed = "cafe\xCC\x81.txt";  // e and a combining accent
    write_file(tree.root() / composed, "x");
    auto state = tree.snapshot();
    EXPECT_EQ(tree.scan(state).changes, Lines{});
    write_file(tree.root() / decomposed, "y");
    EXPECT_EQ(tree.scan(state).changes, Lines{"Add " + decomposed + " (file)"});
    fs::remove(tree.root() / composed);
    // With the composed file gone, the decomposed one must not stand in for it. If the names were
    // normalised before pairing, this would come out as a kept or moved file, not as an addition
    // and a deletion.
    EXPECT_EQ(tree.scan(state).changes, (Lines{"Add " + decomposed + " (file)", "Delete " + composed}));
}

TEST(WorkingTreeScan, TwoNamesDifferingOnlyInCaseDoNotShareANode) {
    WorkingTree tree;
    write_file(tree.root() / "readme", "x");
    auto state = tree.snapshot();
    write_file(tree.root() / "README", "y");
    // One of the two pairs with the node; the other is left out with a warning, never counted
    // twice against one node.
    auto scan = tree.scan(state);
    // Which of the two files pairs with the node is left open. An exact match may give no change,
    // while pairing with README may give one, so the list is only bounded. The sum of the counters
    // is exact: one node, counted once.
    EXPECT_LE(scan.changes.size(), 1u);
    EXPECT_EQ(scan.unchanged + scan.modified, 1u);
}

TEST(WorkingTreeScan, PathScanLooksOnlyBelowThePath) {
    WorkingTree tree;
    write_file(tree.root() / "a.txt", "a");
    write_file(tree.root() / "d/b.txt", "b");
    auto state = tree.snapshot();
    // This edit lies outside "d" and must not show up in the scan of "d". It is then found when
    // the file itself is the path to scan, so a path may name a file as well as a folder.
    write_file(tree.root() / "a.txt", "changed");
    write_file(tree.root() / "d/c.txt", "c");
    // Reported paths are counted from the root of the tree and not from the scanned folder, hence
    // "d/c.txt" and not "c.txt".
    EXPECT_EQ(tree.scan(state, false, "d").changes, Lines{"Add d/c.txt (file)"});
    EXPECT_EQ(tree.scan(state, false, "a.txt").changes, Lines{"Keep a.txt"});
    // A path found neither on disk nor in the state gives an empty result. A failure would show up
    // as the entry "error".
    EXPECT_EQ(tree.scan(state, false, "missing").changes, Lines{});
}

TEST(WorkingTreeScan, MarkDirtyRecordsFindingsInTheState) {
    WorkingTree tree;
    write_file(tree.root() / "keep.txt", "k");
    write_file(tree.root() / "edit.txt", "e");
    write_file(tree.root() / "gone.txt", "g");
    write_file(tree.root() / "d/x.txt", "x");
    // Two snapshots of the same disk give separate states with the same content. Marks are written
    // to `state`, while `base` keeps describing the tree as it was.
    auto base = tree.snapshot();
    auto state = tree.snapshot();
    write_file(tree.root() / "edit.txt", "edited");
    fs::remove(tree.root() / "gone.txt");
    write_file(tree.root() / "d/new.txt", "n");
    // Neither n1 nor n2 is in the state, so the scan has to add a node for each folder before it
    // can add the file. All three appear among the changes and among the dirty paths.
    write_file(tree.root() / "n1/n2/deep.txt", "deep");
    auto scan = tree.scan(state, true, std::nullopt, base);
    EXPECT_EQ(scan.changes, (Lines{"Add d/new.txt (file)", "Add n1", "Add n1/n2", "Add n1/n2/deep.txt (file)",
                                   "Delete gone.txt", "Keep edit.txt"}))
        << tree.last_error;
    std::vector<RelativePath> dirty;
    // Collecting starts at node 0 with an empty path, so the paths come out relative to the root.
    // The vector is passed by pointer and read after in_call has returned.
    ok(in_call([](std::shared_ptr<State> s, RepositoryRef r, std::vector<RelativePath>* out) -> rt::Task<st::StateResult<void>> {
        auto collecting = st::collect_dirty_paths(s, r, 0, RelativePath(), *out);
        co_return co_await std::move(collecting);
    }(state, tree.repository, &dirty)));
    std::vector<std::string> texts;
    for (const auto& p : dirty) texts.emplace_back(p.as_str());
    std::sort(texts.begin(), texts.end());
    // The marks match the reported changes one for one. The folder d is not listed although
    // d/new.txt below it is, and keep.txt is absent.
    EXPECT_EQ(texts, (Lines{"d/new.txt", "edit.txt", "gone.txt", "n1", "n1/n2", "n1/n2/deep.txt"}));
    EXPECT_TRUE(state->is_dirty());

    // Undoing the edit and scanning again clears the stale mark of the file.
    write_file(tree.root() / "edit.txt", "e");
    auto again = tree.scan(state, true, std::nullopt, base);
    // Only this entry is checked, because the other changes are still on disk and are rightly
    // found again.
    EXPECT_EQ(std::count(again.changes.begin(), again.changes.end(), "Keep edit.txt"), 0);
    // Emptied so that the edit.txt collected after the first scan cannot be left over and fail the
    // check below.
    dirty.clear();
    ok(in_call([](std::shared_ptr<State> s, RepositoryRef r, std::vector<RelativePath>* out) -> rt::Task<st::StateResult<void>> {
        auto collecting = st::collect_dirty_paths(s, r, 0, RelativePath(), *out);
        co_return co_await std::move(collecting);
    }(state, tree.repository, &dirty)));
    for (const auto& p : dirty) EXPECT_NE(p.as_str(), "edit.txt");
}

TEST(WorkingTreeScan, UnreadableFileFailsInsteadOfPassingAsUnchanged) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop reads, so no file is unreadable";
    WorkingTree tree;
    write_file(tree.root() / "secret.txt", "1234");
    auto state = tree.snapshot();
    // The new text has the same four bytes of length, so the size does not settle the matter and
    // the file has to be opened.
    write_file(tree.root() / "secret.txt", "abcd");
    ::chmod((tree.root() / "secret.txt").c_str(), 0);
    // Taking away the permissions does not stop the file from being listed or its size from being
    // read, as that depends on the folder. The failure therefore comes when the content is hashed,
    // and it must end the scan with an error.
    auto scan = tree.scan(state);
    ::chmod((tree.root() / "secret.txt").c_str(), 0600);
    EXPECT_EQ(scan.changes, Lines{"error"});
    EXPECT_NE(tree.last_error.find("Failed to hash file"), std::string::npos) << tree.last_error;
}

// A file listed by a scan can be gone by the time its content is read: an editor that saves by
// moving the old file aside, a tool removing its temporaries. What the scan then finds is no
// content of the node's, a change, never a failure of the whole call.
TEST(WorkingTreeScan, AFileGoneWhenItIsReadCountsAsChanged) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void(const fs::path&)> take_away;
    };
    // The two cases fail in different ways when the file is opened. In the first the name does not
    // exist; in the second a part of the path is a file and not a folder, which the system reports
    // with a different error code. Both must count as a change.
    const std::vector<Case> cases = {
        {"the file deleted", "gone.txt", [](const fs::path& root) { fs::remove(root / "gone.txt"); }},
        {"the folder above it replaced by a file", "d/gone.txt",
         [](const fs::path& root) {
             fs::remove_all(root / "d");
             write_file(root / "d", "a file now");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingTree tree;
        const std::string content = "listed content\n";
        write_file(tree.root() / c.path, content);
        // The record is built by hand and the check is called directly, because a full scan would
        // list the disk after the removal and never try to read the file.
        Node record = file_record(fs::path(c.path).filename().string(), content.size());
        record.address.hash = in_call(put_object(tree.repository, std::vector<std::uint8_t>(content.begin(), content.end())));
        c.take_away(tree.root());
        auto checked = in_call([](RepositoryRef r, Node node, std::string path,
                                  std::uint64_t size) -> rt::Task<st::StateResult<st::FileModified>> {
            // The size passed in is still the one the node records, as a listing made before the
            // removal would give it. A size difference therefore cannot be what marks the file as
            // modified.
            auto checking = st::is_file_modified(r, node, RelativePath::parse(path), st::FileTimes{1, 0}, size, true);
            co_return co_await std::move(checking);
        }(tree.repository, record, c.path, content.size()));
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_TRUE(checked.value().modified);
    }
}

// A file's times on record say its bytes are still those of the node, which holds only when the
// node names bytes: a node staged from disk has the file's size and no content until it is
// committed, and taking it unchanged on the record's word would let it go on without content.
TEST(WorkingTreeScan, TheTimesOnRecordVouchOnlyForANodeWithContent) {
    struct Case {
        const char* name;
        bool with_content;
        bool modified;
    };
    // Both cases use the same file, size and recorded times and differ only in whether the node
    // names stored content. The expected result is therefore the opposite of with_content.
    const std::vector<Case> cases = {
        {"a node naming the file's content", true, false},
        {"a node staged from disk, without content yet", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingTree tree;
        const std::string content = "laid by the merge\n";
        write_file(tree.root() / "d" / "f.txt", content);
        Node record = file_record("f.txt", content.size());
        if (c.with_content)
            record.address.hash = in_call(put_object(tree.repository, std::vector<std::uint8_t>(content.begin(), content.end())));
        // The times come from the file itself, so the record stored next describes exactly what is
        // on disk.
        struct stat metadata {};
        ASSERT_EQ(::stat((tree.root() / "d" / "f.txt").c_str(), &metadata), 0);
        const st::FileTimes times = st::file_times(metadata);
        in_call(st::file_modified_time_store(tree.repository, RelativePath::parse("d/f.txt"), times));
        // Confirms that the record matches before the check runs. If it did not, the node without
        // content could be called modified because of its times, and the case would prove nothing.
        ASSERT_TRUE(st::file_mtime_record_matches(tree.repository, RelativePath::parse("d/f.txt"), times));
        auto checked = in_call([](RepositoryRef r, Node node, st::FileTimes at,
                                  std::uint64_t size) -> rt::Task<st::StateResult<st::FileModified>> {
            auto checking = st::is_file_modified(r, node, RelativePath::parse("d/f.txt"), at, size, false);
            co_return co_await std::move(checking);
        }(tree.repository, record, times, content.size()));
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(checked.value().modified, c.modified);
    }
}

TEST(WorkingTreeScan, NoWorkingTreeIsAnError) {
    // A bare TestRepository has no working copy attached, as it is the WorkingTree fixture that
    // sets that pointer. The scan has to report this as an error, because an empty list of changes
    // would look like an unchanged tree.
    auto repository = std::make_shared<TestRepository>();
    auto result = in_call([](RepositoryRef r) -> rt::Task<st::StateResult<st::SubtreeScanResult>> {
        auto state = State::make();
        auto scanning = st::diff_filesystem_ex(std::nullopt, r, state, r, state, nullptr, 3, false);
        co_return co_await std::move(scanning);
    }(repository));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("repository context has no working-tree path"), std::string::npos);
}

}  // namespace
