// Realizing states in a real working directory: a state written into an empty folder gives
// the same tree; moving from one state to another adds, rewrites and removes (deepest first,
// keeping folders that still hold untracked files); local edits stop the run unless they are
// kept or already equal to the target; and names that try to leave the folder are refused
// before anything is written outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/written_files.h"
#include "drav_revision/stage/stage_parent.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "drav_storage/fragment.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/temp_dir.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace fsr = drav_revision::fs;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "d path", "f path x|- content" for everything under `root` but the repository folder.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            out.insert("d " + relative);
            continue;
        }
        struct stat metadata {};
        ::stat(it->path().c_str(), &metadata);
        out.insert("f " + relative + ((metadata.st_mode & S_IXUSR) ? " x " : " - ") + read_file(it->path()));
    }
    return out;
}

class Realizing {
public:
    Realizing() : source_("drav-realize-source"), work_("drav-realize-work") {
        repository = std::make_shared<TestRepository>();
        wc.root = work_.path();
        wc.instance.bytes.fill(0x42);
        wc.mutable_store = drav_storage::local::LocalMutableStore::open(std::nullopt, 0, 1, 1000).value();
        wc.writable = true;
        wc.store_context = repository->id();
        repository->wc = &wc;
    }
    const fs::path& source() const { return source_.path(); }
    const fs::path& work() const { return work_.path(); }

    // A state of what `source` holds now, contents stored.
    std::shared_ptr<State> state_of_source() {
        return in_call([](Realizing* self) -> rt::Task<std::shared_ptr<State>> {
            auto state = State::make();
            std::map<fs::path, std::uint32_t> dirs{{self->source(), 0}};
            std::vector<fs::path> paths;
            for (auto it = fs::recursive_directory_iterator(self->source()); it != fs::recursive_directory_iterator(); ++it)
                paths.push_back(it->path());
            std::sort(paths.begin(), paths.end());
            for (const fs::path& p : paths) {
                const std::string name = p.filename().string();
                const std::uint32_t parent = dirs.at(p.parent_path());
                if (fs::is_directory(p)) {
                    dirs[p] = co_await add(state, self->repository, parent, name, dir_record(name));
                    continue;
                }
                const std::string content = read_file(p);
                Node record = file_record(name, content.size());
                struct stat metadata {};
                ::stat(p.c_str(), &metadata);
                record.mode = (metadata.st_mode & S_IXUSR) ? 1 : 0;
                if (!content.empty()) {
                    std::vector<std::uint8_t> bytes(content.begin(), content.end());
                    record.address.hash = co_await put_object(self->repository, std::move(bytes));
                }
                co_await add(state, self->repository, parent, name, record);
            }
            co_return state;
        }(this));
    }

    // Realizes `target` over a working directory at `current`; the error text or "".
    std::string realize(std::shared_ptr<State> current, std::shared_ptr<State> target, fsr::SyncOptions options = {}) {
        auto result = in_call([](RepositoryRef r, std::shared_ptr<State> c, std::shared_ptr<State> t,
                                 fsr::SyncOptions o) -> fsr::SyncTask<void> {
            auto operation = fsr::begin_working_copy_operation(r);
            auto realizing = fsr::realize_state(r, operation, c, t, std::move(o));
            co_return co_await std::move(realizing);
        }(repository, std::move(current), std::move(target), std::move(options)));
        if (result) return "";
        last_kind_local_modifications = result.error().get<drav_base::error::LocalModifications>() != nullptr;
        last_kind_invalid_path = result.error().get<drav_base::error::InvalidPath>() != nullptr;
        return result.error().message();
    }

    std::shared_ptr<TestRepository> repository;
    drav_revision::instance::WorkingCopy wc;
    bool last_kind_local_modifications = false;
    bool last_kind_invalid_path = false;

private:
    drav_test::TempDir source_;
    drav_test::TempDir work_;
};

TEST(RealizeState, EmptyFolderBecomesTheTree) {
    Realizing r;
    write_file(r.source() / "readme.txt", "hello");
    write_file(r.source() / "empty.txt", "");
    write_file(r.source() / "a/b/c/deep.bin", std::string(200000, 'z') + "end");
    write_file(r.source() / "bin/tool", "#!/bin/sh\n");
    fs::permissions(r.source() / "bin/tool", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(r.source() / "hollow/inner");
    auto target = r.state_of_source();
    ASSERT_EQ(r.realize(State::make(), target), "");
    EXPECT_EQ(tree_of(r.work()), tree_of(r.source()));
}

TEST(RealizeState, MovingBetweenStatesAddsRewritesAndRemoves) {
    Realizing r;
    write_file(r.source() / "keep.txt", "same");
    write_file(r.source() / "edit.txt", "before");
    write_file(r.source() / "gone/a/b.txt", "deep");
    write_file(r.source() / "gone/c.txt", "c");
    write_file(r.source() / "stays/tracked.txt", "t");
    auto first = r.state_of_source();
    ASSERT_EQ(r.realize(State::make(), first), "");

    fs::remove_all(r.source() / "gone");
    fs::remove_all(r.source() / "stays");
    write_file(r.source() / "edit.txt", "after, longer");
    write_file(r.source() / "new/n.txt", "new");
    auto second = r.state_of_source();
    write_file(r.work() / "stays/untracked.txt", "mine");  // never tracked: it keeps its folder
    ASSERT_EQ(r.realize(first, second), "");
    EXPECT_EQ(read_file(r.work() / "edit.txt"), "after, longer");
    EXPECT_EQ(read_file(r.work() / "new/n.txt"), "new");
    EXPECT_FALSE(fs::exists(r.work() / "gone"));
    EXPECT_FALSE(fs::exists(r.work() / "stays/tracked.txt"));
    EXPECT_EQ(read_file(r.work() / "stays/untracked.txt"), "mine");
    EXPECT_EQ(read_file(r.work() / "keep.txt"), "same");
}

TEST(RealizeState, LocalEditsStopTheRunUnlessKeptOrAlreadyThere) {
    struct Case {
        std::string name;
        std::string local;  // what the user wrote over edit.txt
        bool keep_local;
        bool force;
        bool fails;
        std::string edit_after;
    };
    const std::vector<Case> cases = {
        {"refused", "my own edit", false, false, true, "my own edit"},
        {"kept", "my own edit", true, false, false, "my own edit"},
        {"already the target", "after", false, false, false, "after"},
    };
    for (const Case& c : cases) {
        Realizing r;
        write_file(r.source() / "edit.txt", "before");
        write_file(r.source() / "other.txt", "one");
        auto first = r.state_of_source();
        ASSERT_EQ(r.realize(State::make(), first), "") << c.name;
        write_file(r.source() / "edit.txt", "after");
        write_file(r.source() / "other.txt", "two");
        auto second = r.state_of_source();
        write_file(r.work() / "edit.txt", c.local);
        fsr::SyncOptions options;
        options.keep_local_changes = c.keep_local;
        const std::string error = r.realize(first, second, options);
        EXPECT_EQ(!error.empty(), c.fails) << c.name << ": " << error;
        EXPECT_EQ(read_file(r.work() / "edit.txt"), c.edit_after) << c.name;
        if (c.fails) {
            EXPECT_TRUE(r.last_kind_local_modifications) << error;
            EXPECT_EQ(read_file(r.work() / "other.txt"), "one") << "nothing is written after a refusal";
        } else {
            EXPECT_EQ(read_file(r.work() / "other.txt"), "two") << c.name;
        }
    }
}

TEST(RealizeState, NamesLeavingTheFolderAreRefused) {
    const drav_test::TempDir outside("drav-realize-outside");
    for (const std::string& hostile : {std::string(".."), std::string("../escape.txt"),
                                      outside.path().string() + "/abs.txt"}) {
        Realizing r;
        auto target = in_call([](Realizing* self, std::string name) -> rt::Task<std::shared_ptr<State>> {
            auto state = State::make();
            std::vector<std::uint8_t> bytes{'e', 'v', 'i', 'l'};
            Node record = file_record(name, bytes.size());
            record.address.hash = co_await put_object(self->repository, bytes);
            co_await add(state, self->repository, 0, name, record);
            co_return state;
        }(&r, hostile));
        // The comparison of states refuses such a name, naming the path; whatever reached the
        // working folder would be refused there as an invalid path. Never a success.
        const std::string error = r.realize(State::make(), target);
        EXPECT_NE(error.find("invalid path: " + hostile), std::string::npos) << hostile << ": " << error;
        EXPECT_TRUE(fs::is_empty(r.work())) << hostile;
        EXPECT_TRUE(fs::is_empty(outside.path())) << hostile;
        EXPECT_FALSE(fs::exists(r.work().parent_path() / "escape.txt")) << hostile;
    }

    // A folder replaced by a link to elsewhere is not written through.
    Realizing r;
    write_file(r.source() / "sub/file.txt", "inside");
    auto target = r.state_of_source();
    fs::create_directory_symlink(outside.path(), r.work() / "sub");
    EXPECT_FALSE(r.realize(State::make(), target).empty());
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Links planted at a file's name or at its temporary name beside it are replaced, never
// written through, for content read whole and for content written by the store's writer.
// Checked against the disk first, the link at the file's name is the user's and stops the run;
// made to match the disk (as a reset does), the writer meets both.
TEST(RealizeState, PlantedLinksAreReplacedNotWrittenThrough) {
    const drav_test::TempDir outside("drav-realize-planted");
    for (const std::size_t size : {std::size_t{5}, std::size_t{300000}}) {
        Realizing r;
        const std::string content(size, 'c');
        write_file(r.source() / "sub/file.txt", content);
        write_file(r.source() / "sub/other.txt", content + "o");
        auto target = r.state_of_source();
        fs::create_directories(r.work() / "sub");
        // Dangling: the verification sees no file there, and a write through either link
        // would create its target outside.
        fs::create_symlink(outside.path() / "through-name", r.work() / "sub/file.txt");
        fs::create_symlink(outside.path() / "through-temporary", r.work() / "sub/other.txt.~dravtemp");
        EXPECT_EQ(r.realize(State::make(), target), "Local modifications prevent synchronization") << size;
        EXPECT_TRUE(fs::is_symlink(r.work() / "sub/file.txt")) << size;
        EXPECT_TRUE(fs::is_empty(outside.path())) << size;
        fsr::SyncOptions to_disk;
        to_disk.working_directory = true;
        ASSERT_EQ(r.realize(State::make(), target, to_disk), "") << size;
        EXPECT_FALSE(fs::is_symlink(r.work() / "sub/file.txt")) << size;
        EXPECT_EQ(read_file(r.work() / "sub/file.txt"), content) << size;
        EXPECT_EQ(read_file(r.work() / "sub/other.txt"), content + "o") << size;
        EXPECT_FALSE(fs::exists(r.work() / "sub/other.txt.~dravtemp")) << size;
        EXPECT_TRUE(fs::is_empty(outside.path())) << size;
    }
}

// Content of several fragments, written piece by piece into the temporary file beside the
// target and renamed over it: new files, files that grow or shrink, the executable bit.
TEST(RealizeState, LargeFilesArriveWholeWhateverTheirOldLength) {
    auto pattern = [](std::size_t size, char seed) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 131 + i / 4099);
        return out;
    };
    Realizing r;
    write_file(r.source() / "grows.bin", pattern(700000, 'a'));
    write_file(r.source() / "shrinks.bin", pattern(2100000, 'b'));
    write_file(r.source() / "tool.bin", pattern(600001, 'c'));
    fs::permissions(r.source() / "tool.bin", fs::perms::owner_exec, fs::perm_options::add);
    auto first = r.state_of_source();
    ASSERT_EQ(r.realize(State::make(), first), "");
    EXPECT_EQ(tree_of(r.work()), tree_of(r.source()));

    write_file(r.source() / "grows.bin", pattern(1900003, 'd'));
    write_file(r.source() / "shrinks.bin", pattern(524289, 'e'));
    write_file(r.source() / "new/deep.bin", pattern(1048576, 'f'));
    auto second = r.state_of_source();
    ASSERT_EQ(r.realize(first, second), "");
    EXPECT_EQ(tree_of(r.work()), tree_of(r.source()));
}

// A fragment that fails its check ends the run with an error, and the file it belongs to is
// never seen half written: the old content stays under the file's name.
TEST(RealizeState, DamagedFragmentLeavesTheOldFileInPlace) {
    Realizing r;
    const std::string before(800000, 'o');
    write_file(r.source() / "asset.bin", before);
    auto first = r.state_of_source();
    ASSERT_EQ(r.realize(State::make(), first), "");

    const auto known = r.repository->store->all();
    // Bytes that do not compress: every leaf is stored as it is, a quarter megabyte each.
    std::string after(1300000, '\0');
    std::mt19937 random(7);
    for (char& c : after) c = static_cast<char>(random());
    write_file(r.source() / "asset.bin", after);
    auto second = r.state_of_source();
    // Damage one leaf of the new content: same record, one byte changed.
    bool damaged = false;
    for (auto& [key, record] : r.repository->store->all()) {
        const bool old = std::any_of(known.begin(), known.end(), [&](const auto& k) { return k.first == key; });
        if (old || damaged || (record.header.flags & drav_storage::FLAG_FRAGMENTED) || !record.payload) continue;
        std::vector<std::uint8_t> bytes(record.payload->data(), record.payload->data() + record.payload->size());
        if (bytes.size() < 200000) continue;
        bytes[bytes.size() / 2] ^= 0x5a;
        r.repository->store->insert(key.first, key.second, record.header, drav_storage::SharedBytes::from_vector(bytes));
        damaged = true;
    }
    ASSERT_TRUE(damaged);
    EXPECT_NE(r.realize(first, second), "");
    EXPECT_EQ(read_file(r.work() / "asset.bin"), before);
}

// A file of some size whose node names no stored content (none was ever taken in for it) has
// nothing to be written from: the realization fails naming the file, and writes no empty file
// in its place as if it were restored.
TEST(RealizeState, AFileWithoutStoredContentFailsNamingItAndWritesNothing) {
    Realizing r;
    auto target = in_call([](RepositoryRef repository) -> rt::Task<std::shared_ptr<State>> {
        auto state = State::make();
        const std::uint32_t folder = co_await add(state, repository, 0, "d", dir_record("d"));
        co_await add(state, repository, folder, "lost.txt", file_record("lost.txt", 29));
        co_return state;
    }(r.repository));
    const std::string error = r.realize(State::make(), target);
    EXPECT_NE(error.find("d/lost.txt"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(r.work() / "d" / "lost.txt"));
}

TEST(OsOperation, PathsFromStoredDataStayInsideTheRoot) {
    const drav_test::TempDir root("drav-realize-paths");
    const drav_test::TempDir outside("drav-realize-paths-outside");
    fs::create_directories(root.path() / "real");
    fs::create_directory_symlink(outside.path(), root.path() / "linked");
    fs::create_symlink(outside.path() / "target.txt", root.path() / "real/file-link");
    const fsr::OsOperation operation(root.path());
    struct Case {
        std::string path;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"real/file.txt", true},        {"new/deeper/file.txt", true}, {"real/file-link", true},
        {"..", false},                  {"a/../../b", false},          {"/etc/passwd", false},
        {".drav/config.toml", false},   {"a//b", false},               {"linked/file.txt", false},
        {"linked/deeper/file.txt", false},
    };
    for (const Case& c : cases) {
        auto absolute = operation.absolute_path(drav_revision::util::path::RelativePath::parse(c.path));
        EXPECT_EQ(static_cast<bool>(absolute), c.accepted) << c.path;
        if (absolute) {
            EXPECT_EQ(absolute.value(), root.path() / c.path) << c.path;
        }
    }
    // Writers refuse the same paths and leave the outside alone; a link at the final
    // component is replaced.
    for (const char* path : {"linked/file.txt", "linked/deeper/file.txt"}) {
        EXPECT_FALSE(in_call(operation.create_file(drav_revision::util::path::RelativePath::parse(path)))) << path;
        EXPECT_FALSE(in_call(operation.create_dir_all(drav_revision::util::path::RelativePath::parse(path)))) << path;
    }
    ASSERT_TRUE(in_call(operation.create_file(drav_revision::util::path::RelativePath::parse("real/file-link"))));
    EXPECT_FALSE(fs::is_symlink(root.path() / "real/file-link"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

std::ptrdiff_t entries_of(const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

// A rewrite puts the new file in place of whatever stands at its name and leaves nothing else
// behind: the old file is gone (also from under the temporary name), a link is replaced rather
// than written through, and an existing file's permissions carry over. A folder at the name
// fails the write and stays as it was.
TEST(OsOperation, ARewriteLeavesOnlyTheNewFileWhateverStoodThere) {
    const drav_test::TempDir root("drav-realize-rewrite");
    const drav_test::TempDir outside("drav-realize-rewrite-outside");
    const fsr::OsOperation operation(root.path());
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        bool written;
        bool executable;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, true, false},
        {"file", [](const fs::path& at) { write_file(at, "old and longer than the new text"); }, true, false},
        {"executable",
         [](const fs::path& at) {
             write_file(at, "old");
             fs::permissions(at, fs::perms::owner_exec, fs::perm_options::add);
         },
         true, true},
        {"link", [&](const fs::path& at) { fs::create_symlink(outside.path() / "through", at); }, true, false},
        {"empty folder", [](const fs::path& at) { fs::create_directories(at); }, false, false},
        {"folder",
         [](const fs::path& at) {
             fs::create_directories(at);
             write_file(at / "inside.txt", "kept");
         },
         false, false},
    };
    for (const Case& c : cases) {
        const std::string name = "sub/" + std::to_string(&c - cases.data()) + ".txt";
        const fs::path at = root.path() / name;
        fs::create_directories(at.parent_path());
        c.plant(at);
        const auto before = tree_of(root.path());
        const auto entries_before = entries_of(at.parent_path());
        const bool written = static_cast<bool>(
            in_call(operation.replace_file_text(drav_revision::util::path::RelativePath::parse(name), "new", false)));
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / (name + ".~dravtemp")))) << c.name;
        if (c.written) {
            EXPECT_FALSE(fs::is_symlink(at)) << c.name;
            EXPECT_EQ(read_file(at), "new") << c.name;
            EXPECT_EQ((fs::status(at).permissions() & fs::perms::owner_exec) != fs::perms::none, c.executable) << c.name;
            EXPECT_EQ(entries_of(at.parent_path()), entries_before + (c.name == "nothing" ? 1 : 0)) << c.name;
        } else {
            EXPECT_EQ(tree_of(root.path()), before) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
    }
}

// The times that a move's whole writes left are recorded only where they lie before a moment
// taken after the writes. A time the file system's clock has not reached by then (a write in the
// very tick of that moment leaves such a time, and so does a clock running ahead) is left again
// by the user's next write of the same size right after the move, and its record would vouch
// for those bytes.
TEST(WrittenTimes, OnlyTimesBeforeTheMomentAfterTheWritesAreRecorded) {
    struct Case {
        const char* name;
        std::int64_t shift_ms;  // the time left on the file, from the write's own
        bool recorded;
    };
    const Case cases[] = {
        {"the time the write left", 0, true},
        {"a time the clock has not reached", 30'000, false},
    };
    Realizing r;
    fs::create_directories(r.work() / ".drav");
    for (const Case& c : cases) write_file(r.source() / (std::string(c.name) + ".txt"), c.name);
    auto target = r.state_of_source();
    const std::shared_ptr<fsr::WrittenFiles> listener = fsr::WrittenFiles::listen(r.work());
    ASSERT_EQ(r.realize(State::make(), target), "");
    std::vector<fsr::WrittenFile> written = listener->take();
    ASSERT_EQ(written.size(), std::size(cases));
    auto case_of = [&](const fsr::WrittenFile& file) -> const Case& {
        return *std::find_if(std::begin(cases), std::end(cases),
                             [&](const Case& k) { return std::string(k.name) + ".txt" == file.path.as_str(); });
    };
    for (fsr::WrittenFile& file : written) {
        const Case& c = case_of(file);
        file.mtime += c.shift_ms;
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(file.mtime / 1000), static_cast<long>(file.mtime % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (r.work() / std::string(file.path.as_str())).c_str(), times, 0), 0);
    }
    // Past the tick of the writes, so that the time they left lies before the moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fsr::record_written_times(r.repository, written);
    for (const fsr::WrittenFile& file : written) {
        const Case& c = case_of(file);
        struct stat on_disk {};
        ASSERT_EQ(::lstat((r.work() / std::string(file.path.as_str())).c_str(), &on_disk), 0);
        EXPECT_EQ(drav_revision::state::file_mtime_record_matches(r.repository, file.path,
                                                                  drav_revision::state::file_times(on_disk)),
                  c.recorded)
            << c.name;
    }
}

// A file's record keeps its modification time in bytes 0-7, where earlier versions read and
// wrote it alone, and its change time in bytes 8-15. A record that holds no change time, as an
// earlier version wrote it, still vouches by the modification time; one that holds a change
// time vouches only for a file that has it, since an edit given back its modification time
// (touch -r, cp -p) cannot give back its change time.
TEST(WrittenTimes, ARecordVouchesByBothTimesOrByTheModificationTimeAlone) {
    Realizing r;
    fs::create_directories(r.work() / ".drav");
    write_file(r.source() / "f.txt", "content");
    auto target = r.state_of_source();
    const std::shared_ptr<fsr::WrittenFiles> listener = fsr::WrittenFiles::listen(r.work());
    ASSERT_EQ(r.realize(State::make(), target), "");
    std::vector<fsr::WrittenFile> written = listener->take();
    ASSERT_EQ(written.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fsr::record_written_times(r.repository, written);

    namespace st = drav_revision::state;
    const auto path = written.front().path;
    struct stat on_disk {};
    ASSERT_EQ(::lstat((r.work() / "f.txt").c_str(), &on_disk), 0);
    const st::FileTimes now = st::file_times(on_disk);
    ASSERT_NE(now.ctime, 0u);
    auto* wc = r.repository->working_copy();
    ASSERT_NE(wc, nullptr);
    const drav_base::Hash key = st::file_mtime_key(wc->instance, path);
    auto layout = [](std::uint64_t mtime, std::uint64_t ctime) {
        drav_base::Hash value;
        for (std::size_t i = 0; i < 8; ++i) {
            value.bytes[i] = static_cast<std::uint8_t>(mtime >> (8 * i));
            value.bytes[8 + i] = static_cast<std::uint8_t>(ctime >> (8 * i));
        }
        return value;
    };
    auto found = wc->mutable_store->find(r.repository->id(), key, 0);
    ASSERT_TRUE(found && found.value());
    EXPECT_EQ(*found.value(), layout(now.mtime, now.ctime));

    struct Case {
        const char* name;
        drav_base::Hash record;
        bool vouches;
    };
    const Case cases[] = {
        {"the modification time alone, as earlier versions write it", layout(now.mtime, 0), true},
        {"both times", layout(now.mtime, now.ctime), true},
        {"another change time", layout(now.mtime, now.ctime + 1), false},
        {"another modification time", layout(now.mtime + 1, now.ctime), false},
        {"the record a switch resets", drav_base::Hash(), false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(wc->mutable_store->store(r.repository->id(), key, c.record, 0)) << c.name;
        EXPECT_EQ(st::file_mtime_record_matches(r.repository, path, now), c.vouches) << c.name;
    }
}

// Restoring a folder from a parent revision: the disk below it becomes the revision's folder
// (rewritten, added, and removed files), a file the user never tracked stays as the user's, the
// rest of the tree is left alone, and each changed path is staged again with the resolution's
// flags.
TEST(StageFromParentState, FolderBecomesTheRevisionsFolderAndIsStaged) {
    namespace stage = drav_revision::stage;
    Realizing r;
    write_file(r.source() / "dir/keep.txt", "same");
    write_file(r.source() / "dir/edit.txt", "mine");
    write_file(r.source() / "dir/extra.txt", "only mine");
    write_file(r.source() / "outside.txt", "mine outside");
    auto staged = r.state_of_source();
    ASSERT_EQ(r.realize(State::make(), staged), "");
    write_file(r.work() / "dir/untracked.txt", "never tracked");

    fs::remove_all(r.source());
    fs::create_directories(r.source());
    write_file(r.source() / "dir/keep.txt", "same");
    write_file(r.source() / "dir/edit.txt", "theirs, longer");
    write_file(r.source() / "dir/added/new.txt", "new");
    write_file(r.source() / "outside.txt", "theirs outside");
    auto target = r.state_of_source();

    auto counts = std::make_shared<stage::StageCounts>();
    auto restored = in_call([](Realizing* self, std::shared_ptr<State> staged, std::shared_ptr<State> target,
                               stage::CountsRef counts) -> stage::StageTask<void> {
        auto finding = target->find_relative_node_link(self->repository, "dir", 0);
        auto found = co_await std::move(finding);
        if (!found) co_return drav_base::Err(stage::StageError::internal("no dir in the target"));
        stage::StageOptions options;
        options.case_change = stage::StageCaseChange::Keep;
        options.node_flags = NodeFlags::StagedMergeTheirs;
        options.scan = true;
        auto restoring = stage::stage_from_parent_state(self->repository, staged, target, counts,
                                                        drav_revision::util::path::RelativePath::parse("dir"), found.value().node,
                                                        options);
        co_return co_await std::move(restoring);
    }(&r, staged, target, counts));
    ASSERT_TRUE(restored) << restored.error().message();

    EXPECT_EQ(read_file(r.work() / "dir/keep.txt"), "same");
    EXPECT_EQ(read_file(r.work() / "dir/edit.txt"), "theirs, longer");
    EXPECT_EQ(read_file(r.work() / "dir/added/new.txt"), "new");
    EXPECT_FALSE(fs::exists(r.work() / "dir/extra.txt"));
    EXPECT_EQ(read_file(r.work() / "dir/untracked.txt"), "never tracked");
    EXPECT_EQ(read_file(r.work() / "outside.txt"), "mine outside");

    struct Expected {
        const char* path;
        NodeFlags flags;  // all of them set on the staged node
    };
    const Expected expected[] = {
        {"dir/edit.txt", NodeFlags::StagedModify | NodeFlags::StagedMergeTheirs},
        {"dir/added", NodeFlags::StagedAdd | NodeFlags::StagedMergeTheirs},
        {"dir/added/new.txt", NodeFlags::StagedAdd | NodeFlags::StagedMergeTheirs},
        {"dir/extra.txt", NodeFlags::StagedDelete | NodeFlags::StagedMergeTheirs},
    };
    for (const Expected& e : expected) {
        auto flags = in_call([](Realizing* self, std::shared_ptr<State> staged,
                                std::string path) -> rt::Task<std::optional<NodeFlags>> {
            auto finding = staged->find_relative_node_link(self->repository, path, 0);
            auto found = co_await std::move(finding);
            if (!found) co_return std::nullopt;
            auto reading = staged->node(self->repository, found.value().node);
            auto read = co_await std::move(reading);
            if (!read) co_return std::nullopt;
            co_return read.value().node_flags();
        }(&r, staged, e.path));
        ASSERT_TRUE(flags) << e.path;
        EXPECT_TRUE(flags->contains(e.flags)) << e.path << ": " << flags->to_string();
    }
    auto untouched = in_call([](Realizing* self, std::shared_ptr<State> staged) -> rt::Task<bool> {
        auto finding = staged->find_relative_node_link(self->repository, "outside.txt", 0);
        auto found = co_await std::move(finding);
        if (!found) co_return false;
        auto reading = staged->node(self->repository, found.value().node);
        auto read = co_await std::move(reading);
        co_return read && !read.value().node_flags().intersects(NodeFlags::Staged);
    }(&r, staged));
    EXPECT_TRUE(untouched);
}

}  // namespace
