// Working-copy instances and anchors over a real local mutable store and immutable store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::Context;
using drav_base::Hash;
using namespace drav_revision::instance;
using namespace drav_revision::anchor;

using drav_test::TempDir;
namespace rt = drav_base::runtime;

// Takes the task by value and moves it into block_on, so a task can be run only once. The calling
// thread waits for the result, which lets plain test code check coroutines one step after another.
template <class T>
T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
}

// Collects log messages by installing a process-wide callback that captures this. The object must
// therefore stay in place while it lives, and the destructor removes the callback before the
// members go away. The Debug level set by the constructor is not put back. The mutex is needed
// because a message may be logged on a runtime thread while the test thread searches the lines.
class LogLines {
public:
    LogLines() {
        drav_base::log::set_log_level(drav_base::log::DravLogLevel::Debug);
        // The message arrives as a pointer with a length, so it is copied into a string of its own
        // and does not depend on the caller's buffer after the callback returns.
        drav_base::log::set_log_callback([this](std::uint32_t, const char*, std::size_t, const char* m, std::size_t n) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.emplace_back(m, n);
        });
    }
    ~LogLines() { drav_base::log::set_log_callback(nullptr); }
    // Looks for a substring in everything logged since construction. Lines are not cleared between
    // checks, so a match may come from an earlier step of the same test.
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Fills all 32 bytes with one value, so different arguments give different hashes, and
// hash_of(0xAA) equals the state read from a legacy file whose first 32 bytes are 0xAA.
Hash hash_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(b);
    return Hash(bytes);
}

// The 16-byte counterpart of hash_of. It is used both for the store context and for branch ids.
Context context_of(std::uint8_t b) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(b);
    return Context(bytes);
}

// One repository's stores shared by several working copies, as a shared store is.
struct Repository {
    // Declared first because the stores below are opened inside this directory. Members are
    // destroyed in reverse order, so the directory also outlasts this object's handles to the
    // stores.
    TempDir stores;
    std::shared_ptr<drav_storage::local::LocalMutableStore> mutable_store =
        drav_storage::local::LocalMutableStore::open(stores.path(), 0, 1, 1000).value();
    std::shared_ptr<drav_storage::ImmutableStore> immutable =
        drav_storage::local::LocalImmutableStore::open(stores.path(), drav_storage::local::ImmutableStoreOptions{})
            .value();
    std::shared_ptr<BlobStore> blobs = std::make_shared<ImmutableBlobStore>(immutable);
    // Keyed by the text form of the branch context. A branch without an entry has no name, which
    // the lookup reports as nullopt.
    std::map<std::string, std::string> branch_names;
    // Counts only flushes requested through the flush_stores callback of a working copy, not
    // direct calls to the store.
    int flushes = 0;

    // Builds a working copy with no instance id yet: a test either calls settle_instance, which
    // fills it in, or assigns one. All copies use the same store context, so only the instance id
    // keeps their anchors apart. Both callbacks capture this, so the Repository must outlive the
    // copies and must not move.
    WorkingCopy working_copy(const fs::path& root, bool writable = true) {
        WorkingCopy wc;
        wc.store_context = context_of(0x42);
        wc.mutable_store = mutable_store;
        wc.writable = writable;
        wc.root = root;
        wc.blobs = blobs;
        // The name is looked up when the callback runs, so branches added to the map after the
        // working copy was made are found too.
        wc.branch_name = [this](const Context& c) -> std::optional<std::string> {
            auto it = branch_names.find(c.to_string());
            if (it == branch_names.end()) return std::nullopt;
            return it->second;
        };
        // The count goes up before the flush is tried, so a failed flush is counted as well.
        wc.flush_stores = [this] {
            ++flushes;
            return mutable_store->flush(true).ok();
        };
        // An existing directory is not an error, so calling this again for the same root reopens
        // the tree with the files it already holds. Read-only copies get the directory too.
        fs::create_directories(root / ".drav");
        return wc;
    }
};

TEST(InstanceId, TextFormFileAndKeys) {
    InstanceId id;
    // Each digit value occurs in a known place, so a swapped byte or nibble order would change the
    // text: 0x01 must print as "01", not "10".
    const std::uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::copy(std::begin(bytes), std::end(bytes), id.bytes.begin());
    EXPECT_EQ(id.to_string(), "0123456789abcdef0123456789abcdef");

    InstanceId fresh = InstanceId::generate();
    // These are the version and variant bits of a version 7 UUID. For example, 0x7c >> 4 is 7, and
    // 0x9e >> 6 is 2, since 0x9e starts with the bits 10.
    EXPECT_EQ(fresh.bytes[6] >> 4, 7);
    EXPECT_EQ(fresh.bytes[8] >> 6, 2);
    EXPECT_NE(fresh, InstanceId::generate());

    TempDir dir;
    const fs::path file = dir.path() / "instance";
    // The returned value converts to true when it holds an error, so false here means the write
    // succeeded.
    ASSERT_FALSE(run(id.write_to_file(file)));
    EXPECT_EQ(fs::file_size(file), 16u);
    // No temporary file may be left beside the finished one after a successful write.
    EXPECT_FALSE(fs::exists(dir.path() / "instance.tmp"));
    EXPECT_EQ(InstanceId::read_from_file(file).value(), id);
    // Bytes past the 16th are ignored; a short file fails; a missing one is told apart.
    std::ofstream(file, std::ios::app) << "0123";
    EXPECT_EQ(InstanceId::read_from_file(file).value(), id);
    // One byte less than an id needs, the closest length that must be refused.
    fs::resize_file(file, 15);
    EXPECT_FALSE(InstanceId::read_from_file(file).ok());
    EXPECT_EQ(InstanceId::read_from_file(dir.path() / "none").error(), std::errc::no_such_file_or_directory);

    // Keys differ by name and by id, and carry their kinds.
    EXPECT_EQ(instance_key(key_namespace, id).kind, 6);
    EXPECT_EQ(anchor_key(key_namespace, "anchor-current", id).kind, 0);
    // First the same id under two names, then the same name under two ids: either part alone must
    // be enough to change the key.
    EXPECT_NE(anchor_key(key_namespace, "anchor-current", id).key, anchor_key(key_namespace, "anchor-staged", id).key);
    EXPECT_NE(anchor_key(key_namespace, "anchor-current", id).key,
              anchor_key(key_namespace, "anchor-current", fresh).key);
}

TEST(Registration, RecordCodecAndBadIds) {
    InstanceId id = InstanceId::generate();
    auto blob = encode_registration(id, "/w/repo", 1234);
    EXPECT_EQ(blob[0], 0x61);  // "atem": the magic little-endian
    auto record = decode_registration(blob).value();
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.path, "/w/repo");
    EXPECT_EQ(record.created, 1234u);
    // 30 hexadecimal digits give the zero id; a bad header fails.
    std::string short_id = id.to_string().substr(0, 30);
    std::vector<std::uint8_t> damaged = encode_registration(id, "/p", 1);
    auto bad = decode_registration(damaged);
    ASSERT_TRUE(bad.ok());
    std::string text(damaged.begin(), damaged.end());
    // The id is stored as 32 text digits. The replacement is 30 valid digits plus "zz", again 32
    // characters, so the rest of the record keeps its offsets and only the id is damaged.
    text.replace(text.find(id.to_string()), 32, short_id + "zz");
    // Decoding still succeeds here, so a caller that needs a usable id has to check for zero as
    // well as for an error.
    EXPECT_TRUE(decode_registration(std::vector<std::uint8_t>(text.begin(), text.end())).value().id.is_zero());
    // Flipping the lowest bit turns the first magic byte from 0x61 into 0x60, which makes the
    // whole record invalid rather than just its id.
    damaged[0] ^= 1;
    EXPECT_FALSE(decode_registration(damaged).ok());
}

TEST(Instances, RegisterListRecoverAndSettle) {
    Repository repo;
    TempDir trees;
    WorkingCopy a = repo.working_copy(trees.path() / "a");
    // Neither an id file nor a registration exists yet, so this call has to create the id, write
    // it to disk and register the path.
    auto settled = run(settle_instance(a, true));
    ASSERT_TRUE(settled.ok()) << settled.error().message();
    EXPECT_FALSE(settled.value().is_zero());
    EXPECT_EQ(InstanceId::read_from_file(trees.path() / "a" / ".drav" / "instance").value(), settled.value());
    auto listed = run(list_instances(a)).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, settled.value());
    EXPECT_EQ(listed[0].path, (trees.path() / "a").string());

    // The id file is lost: the registration by path gives the id back; paths compare cleaned.
    fs::remove(trees.path() / "a" / ".drav" / "instance");
    // A fresh object for the same root carries no id in memory, so the old id can come only from
    // the shared store.
    WorkingCopy again = repo.working_copy(trees.path() / "a");
    EXPECT_EQ(run(settle_instance(again, true)).value(), settled.value());
    // The added "." component must be cleaned away before the comparison, or the path would not
    // match the registered one.
    EXPECT_EQ(run(recover_instance_id(again, trees.path() / "a" / ".")), settled.value());
    // Recovering the id reuses the existing registration and must not add a second one for the
    // same path.
    EXPECT_EQ(run(list_instances(again)).value().size(), 1u);

    // Without disk access a missing file cannot be settled.
    fs::remove(trees.path() / "a" / ".drav" / "instance");
    WorkingCopy read_only = repo.working_copy(trees.path() / "a", false);
    EXPECT_NE(run(settle_instance(read_only, false)).error().message().find("Repository requires migration"),
              std::string::npos);
    // A short id file fails the open.
    std::ofstream(trees.path() / "a" / ".drav" / "instance") << "short";
    // A damaged id file is an error, not a reason to fall back on the registration by path as
    // happens when the file is missing.
    EXPECT_FALSE(run(settle_instance(again, true)).ok());

    WorkingCopy no_write = repo.working_copy(trees.path() / "b", false);
    EXPECT_TRUE(
        run(register_instance(no_write, InstanceId::generate(), "/x")).error().get<drav_base::error::WriteRequired>());
}

TEST(Instances, StalenessOnlyWhenThePathIsGone) {
    TempDir dir;
    // An empty path names nothing that could be gone, so it does not count as stale.
    EXPECT_FALSE(run(is_instance_stale("")));
    EXPECT_FALSE(run(is_instance_stale(dir.path().string())));
    EXPECT_TRUE(run(is_instance_stale((dir.path() / "gone").string())));
    // The superuser passes directory permission checks, so the locked directory would be readable
    // and the case would prove nothing.
    if (::geteuid() != 0) {
        // A directory that cannot be searched: the query fails, and that is not "gone".
        fs::create_directories(dir.path() / "locked" / "tree");
        fs::permissions(dir.path() / "locked", fs::perms::none);
        EXPECT_FALSE(run(is_instance_stale((dir.path() / "locked" / "tree").string())));
        // Permissions are restored so that the temporary directory can be removed afterwards.
        fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    }
}

TEST(Instances, SharedBranchWarningAndPruning) {
    Repository repo;
    TempDir trees;
    const Context branch = context_of(7);
    repo.branch_names[branch.to_string()] = "main";
    std::vector<WorkingCopy> copies;
    // The order fixes the indexes used below: 0 is self, 1 is live, 2 is gone and 3 is
    // other-branch. The first three are put on branch 7 and the last on branch 8.
    for (const char* name : {"self", "live", "gone", "other-branch"}) {
        copies.push_back(repo.working_copy(trees.path() / name));
        ASSERT_TRUE(run(settle_instance(copies.back(), true)).ok());
    }
    ASSERT_TRUE(run(store_current_anchor_branch(copies[0], branch)).ok());
    ASSERT_TRUE(run(store_current_anchor_branch(copies[1], branch)).ok());
    ASSERT_TRUE(run(store_current_anchor_branch(copies[2], branch)).ok());
    // The copy to be pruned gets a current state and a staged state besides its branch, so the
    // checks at the end can tell whether pruning cleared its anchors.
    ASSERT_TRUE(run(store_current_anchor(copies[2], hash_of(9))).ok());
    ASSERT_TRUE(run(store_staged_anchor(copies[2], hash_of(10))).ok());
    ASSERT_TRUE(run(store_current_anchor_branch(copies[3], context_of(8))).ok());
    // One with an empty path is never pruned.
    ASSERT_TRUE(run(register_instance(copies[0], InstanceId::generate(), "")).ok());
    // Only the tree is deleted. Its registration and anchors stay in the shared store, which is
    // what makes this instance stale.
    fs::remove_all(trees.path() / "gone");

    // The warning awaited at once, and from a search started before the caller goes on (the
    // search runs on another thread while this one writes to the same store).
    using Send = std::function<void(const BranchMultipleInstance&)>;
    const struct {
        const char* way;
        std::function<void(WorkingCopy&, Context, Send)> warn;
    } ways[] = {
        {"awaited", [](WorkingCopy& wc, Context b, Send send) { run(warn_branch_multiple_instance(wc, b, send)); }},
        {"started first",
         [&](WorkingCopy& wc, Context b, Send send) {
             // The search is already under way when the next line writes a current state for the
             // live copy. That write leaves its branch alone, so the warning must be the same as
             // in the awaited case. A failed ASSERT_TRUE leaves only this lambda; the missing
             // warning then fails the checks in the loop.
             InstanceSearch search = start_instance_search(wc);
             ASSERT_TRUE(run(store_current_anchor(copies[1], hash_of(11))).ok());
             run(warn_branch_multiple_instance(std::move(search), b, send));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        std::vector<BranchMultipleInstance> warnings;
        way.warn(copies[0], branch, [&](const BranchMultipleInstance& w) { warnings.push_back(w); });
        ASSERT_EQ(warnings.size(), 1u);
        ASSERT_EQ(warnings[0].ids.size(), 1u);  // not itself, not the stale one, not another branch
        EXPECT_EQ(warnings[0].ids[0], copies[1].instance);
        EXPECT_EQ(warnings[0].paths[0], (trees.path() / "live").string());
        warnings.clear();
        // This copy is alone on branch 8, so nothing may be sent. The vector was cleared first
        // because the callback appends to it.
        way.warn(copies[3], context_of(8), [&](const BranchMultipleInstance& w) { warnings.push_back(w); });
        EXPECT_TRUE(warnings.empty());
    }

    std::vector<InstanceRecord> pruned;
    auto count = run(instance_prune(copies[0], [&](const InstanceRecord& r) { pruned.push_back(r); }));
    ASSERT_TRUE(count.ok());
    // The count agrees with the number of records handed to the callback: only the copy whose path
    // is gone.
    EXPECT_EQ(count.value(), 1u);
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].id, copies[2].instance);
    EXPECT_EQ(pruned[0].branch_name, "main");
    EXPECT_EQ(pruned[0].branch, branch);
    // The record still carries the branch and state although the keys are cleared by the same
    // call, so they have to be read before they are removed.
    EXPECT_EQ(pruned[0].current, hash_of(9));
    EXPECT_TRUE(pruned[0].stale);
    // Settling, registering and storing anchors above did not use the flush callback; pruning
    // calls it once.
    EXPECT_EQ(repo.flushes, 1);
    // Four copies plus the registration with an empty path make five, and one was pruned.
    EXPECT_EQ(run(list_instances(copies[0])).value().size(), 4u);  // self, live, other-branch, empty path
    WorkingCopy& gone = copies[2];
    EXPECT_EQ(run(load_staged_revision(gone)).value(), std::nullopt);
    EXPECT_FALSE(run(load_current_anchor(gone)).ok());  // no keys and no legacy file any more
}

// A working copy whose switch from branch 8 to branch 7 stopped between the writes of its two
// anchors stands where the switch came from until a switch settles it; the warning that others
// share a branch reads it so, not by its branch anchor alone.
TEST(Instances, SharedBranchWarningReadsAnInterruptedSwitchAsItsOwnCallsDo) {
    const Context from = context_of(8), to = context_of(7);
    // The branch anchor already names the new branch in both rows, so the current revision
    // decides. Hash 12 is the record's source, so the copy still stands on branch 8; hash 13 is
    // its target, so it stands on branch 7.
    const struct {
        const char* stored;
        Hash current;
        Context stands_on;
    } cases[] = {
        {"the new branch beside the old revision", hash_of(12), from},
        {"both anchors written, the record not yet cleared", hash_of(13), to},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stored);
        // Each row gets its own stores and trees, so the registrations and switch record of one
        // row cannot affect the other.
        Repository repo;
        TempDir trees;
        std::vector<WorkingCopy> copies;
        for (const char* name : {"on-from", "on-to", "switching"}) {
            copies.push_back(repo.working_copy(trees.path() / name));
            ASSERT_TRUE(run(settle_instance(copies.back(), true)).ok());
        }
        ASSERT_TRUE(run(store_current_anchor_branch(copies[0], from)).ok());
        ASSERT_TRUE(run(store_current_anchor_branch(copies[1], to)).ok());
        WorkingCopy& switching = copies[2];
        drav_revision::repository::SwitchRecord record;
        record.branch = to;
        record.target = hash_of(13);
        record.branch_name = "to";
        record.source = hash_of(12);
        record.source_branch = from;
        record.source_name = "from";
        ASSERT_TRUE(drav_revision::repository::write_switch_record_now(switching, record).ok());
        ASSERT_TRUE(run(store_current_anchor_branch(switching, to)).ok());
        ASSERT_TRUE(run(store_current_anchor(switching, k.current)).ok());
        for (const Context& branch : {from, to}) {
            SCOPED_TRACE(branch == from ? "warned on the old branch" : "warned on the new branch");
            std::vector<BranchMultipleInstance> warnings;
            // The warning is asked for by the settled copy that stands on the branch in question.
            // The other settled copy is on the other branch, so the switching copy is the only one
            // that can be reported.
            WorkingCopy& self = branch == from ? copies[0] : copies[1];
            run(warn_branch_multiple_instance(self, branch, [&](const BranchMultipleInstance& w) { warnings.push_back(w); }));
            // In the first row, branch 8 must report the switching copy and branch 7 must report
            // nobody. In the second row it is the other way round.
            if (branch == k.stands_on) {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].ids, std::vector<InstanceId>{switching.instance});
            } else {
                EXPECT_TRUE(warnings.empty());
            }
        }
    }
}

TEST(Anchors, KeysLegacyFilesAndWriteAccess) {
    Repository repo;
    TempDir trees;
    WorkingCopy wc = repo.working_copy(trees.path() / "w");
    // The id is assigned directly, without settling: anchors depend on the id alone and need
    // neither an id file nor a registration.
    wc.instance = InstanceId::generate();
    LogLines log;

    // Nothing stored and no legacy file.
    EXPECT_EQ(run(load_current_anchor(wc)).error().message(), "anchor branch is missing");
    EXPECT_EQ(run(load_staged_revision(wc)).value(), std::nullopt);

    // A branch alone is a valid answer, with a zero state.
    ASSERT_TRUE(run(store_current_anchor_branch(wc, context_of(5))).ok());
    auto stored = repo.mutable_store->load(wc.store_context,
                                           anchor_key(key_namespace, "anchor-current-branch", wc.instance).key, 0);
    // A branch anchor is kept as a context converted to a hash, because the store's values are
    // hashes.
    EXPECT_EQ(stored.value(), Hash::from_context(context_of(5)));
    EXPECT_EQ(run(load_current_anchor(wc)).value(), (Anchor{Hash(), context_of(5)}));
    ASSERT_TRUE(run(store_current_anchor(wc, hash_of(1))).ok());
    ASSERT_TRUE(run(store_staged_anchor(wc, hash_of(2))).ok());
    EXPECT_EQ(run(load_current_anchor(wc)).value(), (Anchor{hash_of(1), context_of(5)}));
    EXPECT_EQ(run(load_staged_revision(wc)).value(), std::optional<Hash>(hash_of(2)));
    // Storing zero clears.
    ASSERT_TRUE(run(store_staged_anchor(wc, Hash())).ok());
    EXPECT_EQ(run(load_staged_revision(wc)).value(), std::nullopt);

    // The copy shares the instance id and so the same keys. That lets the check after the refused
    // write show that the stored state is still hash 1.
    WorkingCopy reader = wc;
    reader.writable = false;
    EXPECT_TRUE(run(store_current_anchor(reader, hash_of(3))).error().get<drav_base::error::WriteRequired>());
    EXPECT_EQ(run(load_current_anchor(wc)).value().state, hash_of(1));

    // Legacy files of another working copy of the older layout.
    WorkingCopy old = repo.working_copy(trees.path() / "old");
    // A new id has no anchor keys in the store, so the loads below have to turn to the legacy
    // files.
    old.instance = InstanceId::generate();
    // A legacy anchor is 48 bytes: 32 for the state, here 0xAA, followed by 16 for the branch,
    // here 0xBB.
    std::vector<std::uint8_t> current(48, 0);
    std::fill(current.begin(), current.begin() + 32, 0xAA);
    std::fill(current.begin() + 32, current.end(), 0xBB);
    const fs::path dir = trees.path() / "old" / ".drav";
    // With 47 bytes the file is one short and the load reports the same error as when there is no
    // file at all.
    std::ofstream(dir / "current", std::ios::binary).write(reinterpret_cast<const char*>(current.data()), 47);
    EXPECT_EQ(run(load_current_anchor(old)).error().message(), "anchor branch is missing");
    // Opening the stream truncates the file, so this replaces the short content. The temporary
    // stream closes at the end of the statement, so the bytes are written before the load reads
    // them.
    std::ofstream(dir / "current", std::ios::binary).write(reinterpret_cast<const char*>(current.data()), 48);
    EXPECT_EQ(run(load_current_anchor(old)).value(), (Anchor{hash_of(0xAA), context_of(0xBB)}));
    EXPECT_TRUE(log.contains("Loaded current anchor from legacy file (mutable store keys absent)"));
    std::vector<std::uint8_t> staged(48, 0);
    std::ofstream(dir / "staged", std::ios::binary).write(reinterpret_cast<const char*>(staged.data()), 48);
    EXPECT_EQ(run(load_staged_revision(old)).value(), std::nullopt);  // zero state

    WorkingCopy rootless = old;
    // The legacy files are found through the root. With no keys in the store and no root there is
    // nowhere left to look, which is a different error from a missing anchor.
    rootless.root.reset();
    EXPECT_TRUE(run(load_current_anchor(rootless)).error().get<drav_base::error::InvalidArguments>());
}

TEST(Anchors, MigrationMovesLegacyFilesOnlyOnceTheStoreIsFlushed) {
    Repository repo;
    TempDir trees;
    WorkingCopy wc = repo.working_copy(trees.path() / "w");
    wc.instance = InstanceId::generate();
    const fs::path dir = trees.path() / "w" / ".drav";
    std::vector<std::uint8_t> current(48, 0x11);
    std::fill(current.begin() + 32, current.end(), 0x22);
    std::vector<std::uint8_t> staged(48, 0x33);
    std::ofstream(dir / "current", std::ios::binary).write(reinterpret_cast<const char*>(current.data()), 48);
    std::ofstream(dir / "staged", std::ios::binary).write(reinterpret_cast<const char*>(staged.data()), 48);

    // Read-only contexts migrate nothing.
    WorkingCopy reader = wc;
    reader.writable = false;
    // Without write access the call succeeds and does nothing, so opening a read-only copy does
    // not fail because of old files.
    ASSERT_TRUE(run(migrate_legacy_anchors(reader)).ok());
    EXPECT_TRUE(fs::exists(dir / "current"));

    // A flush that fails keeps both files: their values are not durable yet.
    wc.flush_stores = [] { return false; };
    EXPECT_FALSE(run(migrate_legacy_anchors(wc)).ok());
    EXPECT_TRUE(fs::exists(dir / "current"));
    EXPECT_TRUE(fs::exists(dir / "staged"));

    wc.flush_stores = [&] { return repo.mutable_store->flush(true).ok(); };
    // The retry works from the files that the failed attempt kept, whether or not that attempt had
    // already stored their values.
    ASSERT_TRUE(run(migrate_legacy_anchors(wc)).ok());
    EXPECT_FALSE(fs::exists(dir / "current"));
    EXPECT_FALSE(fs::exists(dir / "staged"));
    // Both files are gone by now, so these values can come only from the mutable store.
    EXPECT_EQ(run(load_current_anchor(wc)).value(), (Anchor{hash_of(0x11), context_of(0x22)}));
    EXPECT_EQ(run(load_staged_revision(wc)).value(), std::optional<Hash>(hash_of(0x33)));

    // A staged file that cannot be read stays, and the migration still succeeds.
    WorkingCopy other = repo.working_copy(trees.path() / "o");
    other.instance = InstanceId::generate();
    std::ofstream(trees.path() / "o" / ".drav" / "staged") << "short";
    LogLines log;
    ASSERT_TRUE(run(migrate_legacy_anchors(other)).ok());
    EXPECT_TRUE(fs::exists(trees.path() / "o" / ".drav" / "staged"));
    EXPECT_TRUE(log.contains("Failed to read file-based staged anchor for migration: "));
}

// Writes `bytes` into the named pipe once its reader has opened it; false when no reader came
// within the bound (a bound for a stuck test, not a speed goal).
bool feed_pipe(const fs::path& pipe, const std::vector<std::uint8_t>& bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int fd = -1;
    // Opening a pipe for writing without blocking fails with ENXIO while no one has it open for
    // reading. That error is retried until the time limit; other errors end the wait at once.
    while ((fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The 48 bytes fit into the empty pipe in one write, so a smaller count is treated as failure.
    // Closing afterwards gives the reader its end of file.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written;
}

// The file reads of instances and anchors wait on the blocking pool, not on a runtime worker:
// with a runtime of one worker, a read that waits for its data (here a named pipe that gets
// its bytes late) leaves that worker free for other tasks, and then finishes with the bytes.
TEST(InstancesAndAnchors, FileReadsLeaveTheRuntimeWorking) {
    Repository repo;
    TempDir trees;
    // One buffer serves all three files: the first 16 bytes are read as an instance id, the first
    // 32 as a state and the last 16 as a branch.
    std::vector<std::uint8_t> bytes(48, 0x5A);
    std::fill(bytes.begin() + 32, bytes.end(), 0x6B);
    InstanceId from_pipe;
    std::fill(from_pipe.bytes.begin(), from_pipe.bytes.end(), 0x5A);

    struct Case {
        const char* name;
        const char* file;
        // Spawns the operation on the runtime; the handle's result is checked by `check`.
        std::function<bool(rt::Runtime&, WorkingCopy&, const std::function<bool()>& other_finished)> run;
    };
    const Case cases[] = {
        {"settle_instance", "instance",
         [&](rt::Runtime& runtime, WorkingCopy& wc, const std::function<bool()>& other_finished) {
             auto handle = runtime.spawn(settle_instance(wc, true));
             // Nothing has been written to the pipe yet, so the operation cannot complete while
             // the other task is tried. The result is kept and returned at the end instead of
             // being asserted here, because the pipe must still be fed for the waiting read to
             // finish.
             const bool free = other_finished();
             EXPECT_FALSE(handle.is_finished());
             EXPECT_TRUE(feed_pipe(*wc.repository_path() / "instance", bytes));
             auto settled = runtime.block_on(std::move(handle));
             EXPECT_TRUE(settled.ok());
             if (settled.ok()) {
                 // Only the first 16 of the 48 bytes belong to the id; the others are ignored as
                 // in a regular id file.
                 EXPECT_EQ(settled.value(), from_pipe);
             }
             return free;
         }},
        {"load_current_anchor", "current",
         [&](rt::Runtime& runtime, WorkingCopy& wc, const std::function<bool()>& other_finished) {
             // The working copy has a new id and no stored keys, so the load goes on to the legacy
             // file, which is the pipe.
             auto handle = runtime.spawn(load_current_anchor(wc));
             const bool free = other_finished();
             EXPECT_FALSE(handle.is_finished());
             EXPECT_TRUE(feed_pipe(*wc.repository_path() / "current", bytes));
             auto anchor = runtime.block_on(std::move(handle));
             EXPECT_TRUE(anchor.ok());
             if (anchor.ok()) {
                 EXPECT_EQ(anchor.value(), (Anchor{hash_of(0x5A), context_of(0x6B)}));
             }
             return free;
         }},
        {"load_staged_revision", "staged",
         [&](rt::Runtime& runtime, WorkingCopy& wc, const std::function<bool()>& other_finished) {
             auto handle = runtime.spawn(load_staged_revision(wc));
             const bool free = other_finished();
             EXPECT_FALSE(handle.is_finished());
             EXPECT_TRUE(feed_pipe(*wc.repository_path() / "staged", bytes));
             auto staged = runtime.block_on(std::move(handle));
             EXPECT_TRUE(staged.ok());
             if (staged.ok()) {
                 // A staged load returns the state alone, so the branch bytes at the end do not
                 // show up in the result.
                 EXPECT_EQ(staged.value(), std::optional<Hash>(hash_of(0x5A)));
             }
             return free;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingCopy wc = repo.working_copy(trees.path() / c.name);
        wc.instance = InstanceId::generate();
        // The pipe takes the place of the regular file, in the directory that working_copy has
        // already created.
        ASSERT_EQ(::mkfifo((*wc.repository_path() / c.file).c_str(), 0600), 0);
        auto runtime = rt::Runtime::create(rt::Runtime::Settings{1, 4});
        // Spawns a task that returns at once and polls for up to ten seconds. With one worker it
        // can finish only if that worker is not held by the file read. The inner lambda captures
        // nothing, so its coroutine does not depend on the closure, which is gone after the
        // statement.
        auto other_finished = [&runtime] {
            auto other = runtime->spawn([]() -> rt::Task<int> { co_return 1; }());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!other.is_finished() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return other.is_finished();
        };
        EXPECT_TRUE(c.run(*runtime, wc, other_finished)) << "the only worker waited for the file";
        // Each case stops its own runtime, with a time limit, before the next one starts with a
        // new worker.
        runtime->shutdown_timeout(std::chrono::seconds(5));
    }
}

}  // namespace
