// Converting a mutable store written in the initial format (untyped keys, bucket files of
// version 1) into typed items: each item gets the kind its value shows, keeps its partition,
// value and other key bytes, and is found by typed lookups afterwards; a conversion killed at
// any moment leaves a store that opens, and the next conversion completes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/stores.h"
#include "drav_revision/store/mutable_migration.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/mutable_bucket.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace repo = drav_revision::repository;
namespace local = drav_storage::local;
using drav_base::Context;
using drav_base::Hash;
using drav_revision::store::ItemKind;

Context context_of(std::uint8_t b) {
    Context c;
    c.bytes.fill(b);
    return c;
}

template <class T>
T in_call(rt::Task<T> task) {
    drav_globals_t globals{};
    globals.offline = 1;
    auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals),
                                                      drav_revision::relay::EventDispatcher());
    return rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
}

// A remote that cannot open a session: content the local store lacks counts as absent.
class NoSessions final : public drav_revision::immutable::RemoteConnection {
public:
    rt::Task<drav_base::Result<std::shared_ptr<drav_storage::StorageSession>, drav_storage::ProtocolError>> session(
        std::string, Context) override {
        co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NoRemote{}));
    }
};

// An item of the old store: partition, untyped key and value.
struct Item {
    Context partition;
    Hash key;
    Hash value;
};

// Writes the items as a store of the initial format: no version file, no level markers, one
// version-1 bucket file per (key byte 0, key byte 1), each with its index in lookup order.
void write_initial_store(const fs::path& directory, const std::vector<Item>& items) {
    const fs::path root = directory / "mutable";
    fs::create_directories(root / "index");
    std::map<std::pair<int, int>, std::vector<local::MutableStoreEntry>> buckets;
    for (const Item& item : items) {
        buckets[{item.key.bytes[0], item.key.bytes[1]}].push_back({item.partition.bytes, item.key.bytes, item.value.bytes});
    }
    for (auto& [where, entries] : buckets) {
        local::MutableStoreBucket bucket;
        for (const auto& e : entries) local::insert_entry(bucket, e);
        std::atomic<std::uint8_t> dirty{0};
        auto written = local::serialize_mutable_files(
            bucket, 1,
            local::format_bucket_path(root, static_cast<std::uint8_t>(where.first), static_cast<std::uint8_t>(where.second)),
            local::DirectorySync::each_write, dirty);
        ASSERT_TRUE(written.ok());
    }
}

repo::RepositoryContext::Parts parts_with(repo::ClientStores stores, const Context& id) {
    repo::RepositoryContext::Parts parts;
    parts.immutable = std::move(stores.immutable);
    parts.mutable_store = std::move(stores.mutable_store);
    parts.id = id;
    return parts;
}

drav_base::Result<void, drav_storage::StoreError> migrate(const repo::RepositoryContext::Parts& parts, const fs::path& directory) {
    return in_call(drav_revision::store::migrate_initial_to_typed(parts, std::make_shared<NoSessions>(), directory / "mutable"));
}

// Stores a metadata record with the given string entry in the partition's content, giving its hash.
Hash stored_metadata(const repo::RepositoryContext::Parts& parts, const Context& partition, const char* key,
                     const char* value) {
    repo::RepositoryContext::Parts copy = parts;
    copy.id = partition;
    auto context = std::make_shared<repo::RepositoryContext>(copy);
    drav_revision::metadata::Metadata record;
    record.set_string(key, value);
    auto written = in_call(record.serialize(context));
    EXPECT_TRUE(written.ok());
    return written.ok() ? written.value() : Hash();
}

Hash hash_with(std::uint8_t g, std::uint8_t b, std::uint32_t n) {
    Hash h;
    h.bytes[0] = g;
    h.bytes[1] = b;
    h.bytes[2] = static_cast<std::uint8_t>(0xC0 | (n & 0x3F));  // not a kind: the old format's byte 2
    std::memcpy(h.bytes.data() + 3, &n, 4);
    h.bytes[31] = 0x5A;
    return h;
}

Hash id_value(const Context& id) { return Hash::from_context(id); }

TEST(MutableMigration, ItemsGetTheKindTheirValuesShow) {
    const drav_test::TempDir dir("drav-migration");
    const Context partition = context_of(0x21);
    auto stores = in_call(repo::create_client_memory_stores());
    ASSERT_TRUE(stores.ok());
    const repo::RepositoryContext::Parts parts = parts_with(stores.value(), partition);

    const Context branch = context_of(0x31), other_repository = context_of(0x41), unknown = context_of(0x51);
    const Hash branch_metadata_key = drav_revision::branch::branch_key("zorq", "branch-metadata", partition, branch).key;
    const Hash repository_metadata_key = repo::mutable_key("zorq", "repository-metadata", other_repository).key;
    Hash eight_bytes;
    eight_bytes.bytes[0] = 7;
    Hash absent = hash_with(0x99, 1, 1);  // addresses nothing, here or on the remote

    struct Case {
        const char* what;
        Item item;
        ItemKind kind;
    };
    const std::vector<Case> cases = {
        {"branch metadata", {partition, branch_metadata_key, stored_metadata(parts, partition, "category", "art")},
         ItemKind::branch_metadata},
        {"repository metadata", {Context(), repository_metadata_key, stored_metadata(parts, Context(), "description", "d")},
         ItemKind::repository_metadata},
        {"branch name to id", {partition, hash_with(0x10, 0x20, 1), id_value(branch)}, ItemKind::branch_name_to_id},
        {"repository name to id", {Context(), hash_with(0x10, 0x20, 2), id_value(other_repository)},
         ItemKind::repository_name_to_id},
        {"an id nothing names", {partition, hash_with(0x10, 0x21, 3), id_value(unknown)}, ItemKind::untyped},
        {"eight bytes", {partition, hash_with(0x11, 0x00, 4), eight_bytes}, ItemKind::untyped},
        {"content nowhere", {partition, hash_with(0x12, 0x00, 5), absent}, ItemKind::untyped},
        {"metadata of neither kind", {partition, hash_with(0x13, 0x00, 6), stored_metadata(parts, partition, "x", "y")},
         ItemKind::untyped},
    };
    std::vector<Item> items;
    for (const Case& c : cases) items.push_back(c.item);
    write_initial_store(dir.path(), items);
    {
        auto store = local::LocalMutableStore::open(dir.path(), 0, 1, 1000);
        ASSERT_TRUE(store.ok());
        EXPECT_TRUE(store.value()->needs_upgrade());
    }

    auto migrated = migrate(parts, dir.path());
    ASSERT_TRUE(migrated.ok()) << migrated.error().display();

    auto store = local::LocalMutableStore::open(dir.path(), 0, 1, 1000);
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store.value()->needs_upgrade());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Found under its kind, with its partition and value; not under the old byte 2.
        auto found = store.value()->load(c.item.partition, c.item.key, static_cast<std::uint8_t>(c.kind));
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found.value(), c.item.value);
        if (c.item.key.bytes[2] != static_cast<std::uint8_t>(c.kind)) {
            EXPECT_FALSE(store.value()->load(c.item.partition, c.item.key, c.item.key.bytes[2]).ok());
        }
    }
}

// Many items in many buckets, so that a conversion takes long enough to be cut short: the
// metadata records of some branches (content neither here nor on the remote: untyped) and
// names pointing at branch ids, of kind 2 when the id has a metadata record.
std::vector<Item> many_items(std::vector<ItemKind>& kinds) {
    std::vector<Item> items;
    const Context partition = context_of(0x21);
    std::set<std::uint8_t> with_metadata;
    for (std::uint32_t k = 0; k < 150; ++k) {
        const auto branch = static_cast<std::uint8_t>(k);
        with_metadata.insert(branch);
        items.push_back({partition,
                         drav_revision::branch::branch_key("zorq", "branch-metadata", partition, context_of(branch + 1)).key,
                         hash_with(0x77, 0x77, k)});
        kinds.push_back(ItemKind::untyped);
    }
    for (std::uint32_t n = 0; n < 1500; ++n) {
        const auto branch = static_cast<std::uint8_t>(n % 200);
        items.push_back({partition, hash_with(static_cast<std::uint8_t>(n * 7), static_cast<std::uint8_t>(n * 13), n),
                         id_value(context_of(static_cast<std::uint8_t>(branch + 1)))});
        kinds.push_back(with_metadata.count(branch) ? ItemKind::branch_name_to_id : ItemKind::untyped);
    }
    return items;
}

// Run as a child by the kill test: converts the store in the folder it is given.
TEST(MutableMigrationChild, ConvertsTheStoreNamedByTheEnvironment) {
    const char* folder = std::getenv("DRAV_MIGRATION_CHILD_FOLDER");
    if (!folder) GTEST_SKIP() << "run by the kill test";
    auto stores = in_call(repo::create_client_memory_stores());
    ASSERT_TRUE(stores.ok());
    std::fprintf(stdout, "GO\n");
    std::fflush(stdout);
    auto migrated = migrate(parts_with(stores.value(), context_of(0x21)), folder);
    ASSERT_TRUE(migrated.ok()) << migrated.error().display();
}

// The version word of a bucket file (0 when it cannot be read).
std::uint32_t bucket_version(const fs::path& path) {
    std::uint32_t version = 0;
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&version), sizeof version);
    return in ? version : 0;
}

// The bucket file a conversion writes first, among those it has still to write.
std::optional<fs::path> first_unconverted(const fs::path& directory, const std::vector<Item>& items) {
    std::set<std::pair<int, int>> buckets;
    for (const Item& item : items) buckets.insert({item.key.bytes[0], item.key.bytes[1]});
    for (const auto& [g, b] : buckets) {
        const fs::path path =
            local::format_bucket_path(directory / "mutable", static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
        if (bucket_version(path) == 1) return path;
    }
    return std::nullopt;
}

TEST(MutableMigration, KilledConversionsLeaveAStoreThatOpensAndTheNextCompletesIt) {
    const drav_test::TempDir dir("drav-migration-kill");
    std::vector<ItemKind> kinds;
    const std::vector<Item> items = many_items(kinds);
    write_initial_store(dir.path(), items);
    std::mt19937 random(std::random_device{}());
    const char* rounds_text = std::getenv("DRAV_MIGRATION_KILLS");
    const int rounds = rounds_text ? std::atoi(rounds_text) : 6;
    int killed = 0, cut_while_writing = 0;
    for (int round = 0; round < rounds; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=MutableMigrationChild.*";
        char* argv[] = {program.data(), filter.data(), nullptr};
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.push_back("DRAV_MIGRATION_CHILD_FOLDER=" + dir.path().string());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The kill comes a random while after the child has started writing converted buckets
        // (the first bucket still unconverted is the first it writes), or at once when it has
        // nothing left to write.
        const std::optional<fs::path> watched = first_unconverted(dir.path(), items);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (watched && bucket_version(*watched) < 2 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                FAIL() << "the child ended before converting: " << status;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(out[0]);
        if (WIFSIGNALED(status)) ++killed;
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child's conversion failed";
        // Whatever the moment, the store opens.
        auto store = local::LocalMutableStore::open(dir.path(), 0, 1, 1000);
        ASSERT_TRUE(store.ok()) << "after round " << round << ": " << store.error().display();
        if (store.value()->needs_upgrade() && first_unconverted(dir.path(), items) && watched &&
            bucket_version(*watched) == 2) {
            ++cut_while_writing;
        }
    }
    std::printf("%d kills, %d while converted buckets were being written\n", killed, cut_while_writing);
    auto stores = in_call(repo::create_client_memory_stores());
    ASSERT_TRUE(stores.ok());
    auto migrated = migrate(parts_with(stores.value(), context_of(0x21)), dir.path());
    ASSERT_TRUE(migrated.ok()) << migrated.error().display();
    auto store = local::LocalMutableStore::open(dir.path(), 0, 1, 1000);
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store.value()->needs_upgrade());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto found = store.value()->load(items[i].partition, items[i].key, static_cast<std::uint8_t>(kinds[i]));
        ASSERT_TRUE(found.ok()) << i << " after " << killed << " kills";
        EXPECT_EQ(found.value(), items[i].value) << i;
    }
}

}  // namespace
