// The global configuration: remote keys, directories, reading rules, and saving that readers
// without the lock never see half done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <toml++/toml.h>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/global/global_config.h"

// A record of another configuration file, read by the same generic reader.
struct StoreFile {
    std::string remote_url;
};

// load_config<StoreFile> finds its decoder through this specialisation, so it must be declared
// before the first call that instantiates the reader. It stands outside the unnamed namespace
// below because a specialisation has to be written in a namespace that encloses the template.
template <>
struct drav_revision::global::ConfigFile<StoreFile> {
    // Bad syntax and a wrong value both end as nullopt. For "remote_url = 5" the parse succeeds,
    // but value<std::string>() on an integer gives nothing, so the record is refused there and not
    // in the catch.
    static std::optional<StoreFile> decode(std::string_view text) {
        try {
            toml::table table = toml::parse(text);
            auto url = table["remote_url"].value<std::string>();
            if (!url) return std::nullopt;
            return StoreFile{*url};
        } catch (const toml::parse_error&) {
            return std::nullopt;
        }
    }
};

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
using namespace drav_revision::global;

// Blocks the calling thread until the task is done. The tests below also call it from plain
// std::thread workers, where there is no coroutine to co_await from.
template <class T>
T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
}

// DRAV_GLOBAL_PATH belongs to the whole process, so tests of this fixture cannot share a process
// at the same time. Threads started inside one test all see the same folder, which the concurrency
// tests rely on.
class GlobalConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        // The pid separates test processes that run side by side, and the counter separates tests
        // within one process: process 4711 uses drav-global-4711-0, then drav-global-4711-1.
        base_ = fs::temp_directory_path() /
                ("drav-global-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A dead process may have had the same pid and left its folder behind. The folder is only
        // removed, not made again, so a test starts with no base folder.
        fs::remove_all(base_);
        ::setenv("DRAV_GLOBAL_PATH", base_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DRAV_GLOBAL_PATH");
        fs::remove_all(base_);
    }
    void write_config(const std::string& text) {
        fs::create_directories(base_ / "config");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test loads the file. Opening it also truncates what an earlier call wrote.
        std::ofstream(base_ / "config" / "config.toml", std::ios::binary) << text;
    }
    fs::path base_;
};

TEST(RemoteUrl, NormaliseAndDirectoryName) {
    EXPECT_EQ(normalize_remote_url("https://host.example/org/repo//"), "host.example/org/repo");
    EXPECT_EQ(normalize_remote_url("host/x///"), "host/x");
    // Only the text up to the first "://" is cut, so a second scheme stays part of the key.
    EXPECT_EQ(normalize_remote_url("a://b://c"), "b://c");
    EXPECT_EQ(normalize_remote_url("///"), "");
    EXPECT_EQ(GlobalConfig::shared_store_subdir_for_remote("https://host:8443/a/b?x=1"), "host_8443_a_b_x=1");
    EXPECT_EQ(GlobalConfig::shared_store_subdir_for_remote("héllo-1.2"), "héllo-1.2");
    // The two control bytes and '|' are replaced one for one, hence three underscores. The bytes
    // of a non-ASCII letter, as in the case above, are kept.
    EXPECT_EQ(GlobalConfig::shared_store_subdir_for_remote(std::string("a\x01\x7f|b")), "a___b");
}

TEST_F(GlobalConfigTest, MissingOrEmptyFileGivesDefaults) {
    auto missing = run(GlobalConfig::load());
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_TRUE(missing.value().default_shared_stores.empty());
    EXPECT_FALSE(missing.value().use_shared_store_automatically);
    // SetUp left no folder, so the load itself made this one although it found no file to read.
    EXPECT_TRUE(fs::is_directory(base_ / "config"));
    write_config("");
    EXPECT_EQ(run(GlobalConfig::load()).value(), GlobalConfig{});
}

// A file that is there but holds no text, or cannot be read, fails as a file that does not
// parse does: read as the defaults it would drop every setting without a word.
TEST_F(GlobalConfigTest, AFileThatCannotBeReadAsTextFails) {
    write_config("\xff\xfe not utf-8");
    auto garbage = run(GlobalConfig::load());
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().message(), "invalid config");
    // The locked load must fail too: a read-modify-write that started from defaults here would
    // save them over the user's file.
    EXPECT_FALSE(run(GlobalConfig::load_locked()).ok());

    fs::remove(base_ / "config" / "config.toml");
    // A directory under the file's name exists but cannot be read as a file, which takes the read
    // error path and not the parse error path. Only the start of the message is compared, since
    // the rest depends on the system.
    fs::create_directories(base_ / "config" / "config.toml");
    auto unreadable = run(GlobalConfig::load());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message().rfind("reading config file: ", 0), 0u) << unreadable.error().message();
}

TEST_F(GlobalConfigTest, ReadingRules) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Unknown keys are accepted at the top level but refused inside a store's table, where
    // path_to_store is required and must be a string. The same key given twice is refused by the
    // TOML parser.
    const Case cases[] = {
        {"other = 1\n[default_shared_stores.\"h/x\"]\npath_to_store = \"/s\"\n", true},
        {"[default_shared_stores.\"h/x\"]\npath_to_store = \"/s\"\nextra = 1\n", false},
        {"[default_shared_stores.\"h/x\"]\npath_to_store = 5\n", false},
        {"[default_shared_stores.\"h/x\"]\n", false},
        {"use_shared_store_automatically = true\nuse_shared_store_automatically = false\n", false},
        {"not toml at all [", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_config(c.text);
        auto loaded = run(GlobalConfig::load());
        EXPECT_EQ(loaded.ok(), c.valid);
        if (!loaded.ok()) {
            EXPECT_EQ(loaded.error().message(), "invalid config");
        }
    }
}

TEST_F(GlobalConfigTest, KeysThatNormaliseAlike) {
    write_config(
        "[default_shared_stores.\"https://h/x\"]\npath_to_store = \"/with-scheme\"\n"
        "[default_shared_stores.\"h/x\"]\npath_to_store = \"/plain\"\n");
    auto plain = run(GlobalConfig::load()).value();
    EXPECT_EQ(plain.default_shared_stores.size(), 2u);
    auto locked = run(GlobalConfig::load_locked());
    ASSERT_TRUE(locked.ok());
    ASSERT_EQ(locked.value().config.default_shared_stores.size(), 1u);
    // "h/x" < "https://h/x" in byte order.
    EXPECT_EQ(locked.value().config.default_shared_stores.at("h/x").path_to_store, "/plain");
}

TEST_F(GlobalConfigTest, SaveRoundTripsThroughATomlReader) {
    auto locked = run(GlobalConfig::load_locked()).value();
    // The configuration is moved out while the lock stays in `locked`, so the lock is held until
    // save takes it over.
    GlobalConfig config = std::move(locked.config);
    config.use_shared_store_automatically = true;
    ASSERT_TRUE(config.set_default_path_for_remote_url("https://h.example/org/repo/", "/stores/a \"b\"").ok());
    ASSERT_TRUE(config.set_default_path_for_remote_url("plain", "relative/dir").ok());
    ASSERT_TRUE(run(GlobalConfig::save(config, std::move(locked.lock))).ok());
    // Reading with toml++ directly, and not through load, checks that the quotes in the path were
    // escaped as TOML requires and that the key was stored normalised.
    auto table = toml::parse_file((base_ / "config" / "config.toml").string());
    EXPECT_EQ(table["use_shared_store_automatically"].value<bool>(), true);
    EXPECT_EQ(table["default_shared_stores"]["h.example/org/repo"]["path_to_store"].value<std::string>(),
              "/stores/a \"b\"");
    EXPECT_EQ(run(GlobalConfig::load()).value(), config);
    // Another scheme and no trailing slash still normalise to "h.example/org/repo", the key stored
    // above.
    EXPECT_EQ(config.default_shared_store_directory_for_remote("http://h.example/org/repo").value(),
              fs::path("/stores/a \"b\""));
    // A relative path is stored as given and joined to the current directory only at lookup, so
    // the answer changes with the directory the process runs in.
    EXPECT_EQ(config.default_shared_store_directory_for_remote("plain").value(), fs::current_path() / "relative/dir");
    // The byte 0xff cannot occur in UTF-8, which TOML text must be. The setter refuses it, so the
    // fault does not wait for a save or a later load.
    EXPECT_FALSE(config.set_default_path_for_remote_url("x", std::string("bad\xff")).ok());
    // Nothing but the file and its lock is left beside it.
    for (const auto& entry : fs::directory_iterator(base_ / "config")) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "config.toml" || name == "config.toml.lock") << name;
    }
}

TEST_F(GlobalConfigTest, SuggestedPathPrefersTheNormalisedName) {
    const char* url = "https://h.example/repo/";
    fs::path data = base_ / "data";
    // With neither folder there, the normalised name is suggested. A folder named after the URL as
    // written wins only while it exists alone; once both exist, the normalised one wins again.
    EXPECT_EQ(GlobalConfig::suggested_path_for_remote_url(url).value(), data / "h.example_repo");
    fs::create_directories(data / "https___h.example_repo");
    EXPECT_EQ(GlobalConfig::suggested_path_for_remote_url(url).value(), data / "https___h.example_repo");
    fs::create_directories(data / "h.example_repo");
    EXPECT_EQ(GlobalConfig::suggested_path_for_remote_url(url).value(), data / "h.example_repo");
}

TEST_F(GlobalConfigTest, FailedSaveReleasesTheLockAndKeepsTheFile) {
    write_config("[default_shared_stores.\"h/x\"]\npath_to_store = \"/kept\"\n");
    auto locked = run(GlobalConfig::load_locked()).value();
    // A directory where the temporary file would go makes the write fail.
    fs::create_directories(base_ / "config" / ("config.toml." + std::to_string(::getpid()) + ".tmp"));
    // The lock is moved into save, so save has to release it on the failing path as well.
    auto saved = run(GlobalConfig::save(GlobalConfig{}, std::move(locked.lock)));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message().rfind("saving global config: ", 0), 0u) << saved.error().message();
    auto again = run(GlobalConfig::load_locked());  // would wait forever if the lock were still held
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().config.default_shared_stores.at("h/x").path_to_store, "/kept");
}

TEST_F(GlobalConfigTest, ReadersNeverSeeAPartialFile) {
    GlobalConfig small;
    small.default_shared_stores["a"] = {"/a"};
    GlobalConfig large;
    for (int i = 0; i < 2000; ++i) large.default_shared_stores["remote-" + std::to_string(i)] = {"/stores/" + std::to_string(i)};
    {
        // A first file is saved before the readers start. Without it an early load would give the
        // defaults, which equal neither configuration and would count as bad.
        auto locked = run(GlobalConfig::load_locked()).value();
        ASSERT_TRUE(run(GlobalConfig::save(small, std::move(locked.lock))).ok());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto loaded = run(GlobalConfig::load());
                // The two configurations differ greatly in size, so a file caught half written
                // would fail to parse or match neither of them.
                if (!loaded.ok() || !(loaded.value() == small || loaded.value() == large)) ++bad;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        auto locked = run(GlobalConfig::load_locked()).value();
        ASSERT_TRUE(run(GlobalConfig::save(i % 2 ? small : large, std::move(locked.lock))).ok());
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    // Guards against an empty pass: with no reads at all, the count of bad ones would be zero too.
    EXPECT_GT(reads.load(), 0);
}

TEST_F(GlobalConfigTest, TheGenericReaderReadsOtherRecords) {
    const fs::path file = base_ / "store" / "global.toml";
    fs::create_directories(file.parent_path());
    // The outer value says that the read went well, the inner optional whether there was a file.
    // Absence is therefore not an error, unlike a file that does not decode.
    EXPECT_FALSE(run(load_config<StoreFile>(file)).value().has_value());  // no file: none
    std::ofstream(file) << "remote_url = \"https://h/x\"\n";
    EXPECT_EQ(run(load_config<StoreFile>(file)).value()->remote_url, "https://h/x");
    std::ofstream(file) << "remote_url = 5\n";
    auto invalid = run(load_config<StoreFile>(file));
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(), "invalid config");
    // The trace shows where it was read, so a caller's forwarding keeps the whole way.
    EXPECT_FALSE(invalid.error().trace().locations().empty());
}

// The lock of a configuration file is waited for on the blocking pool: a runtime with a single
// worker runs the next task while a read-modify-write waits for another holder.
TEST_F(GlobalConfigTest, WaitingForTheLockLeavesTheRuntimeWorking) {
    auto path = global_config_toml_path().value();
    auto runtime = rt::Runtime::create(rt::Runtime::Settings{1, 4});
    // Held in an optional so that the test can release the lock at a chosen point with reset().
    std::optional<drav_base::fs::lock::FSLock> held(drav_base::fs::lock::FSLock::acquire_file_lock(path));

    // Spawned before the other task, so that a wait done on the worker itself would keep the
    // second task from running.
    auto waiting = runtime->spawn(GlobalConfig::load_locked());
    auto other = runtime->spawn([]() -> rt::Task<int> { co_return 7; }());
    // A bound for a stuck worker, not a speed goal.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!other.is_finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(other.is_finished()) << "the only worker waits for the lock";
    // Still pending, because `held` has the lock; were it finished, the check above would have
    // shown nothing about waiting.
    EXPECT_FALSE(waiting.is_finished());

    // The lock must go before the next line, which would otherwise block on a task that waits for
    // this very thread.
    held.reset();
    auto locked = runtime->block_on(std::move(waiting));
    EXPECT_TRUE(locked.ok());
    runtime->shutdown_timeout(std::chrono::seconds(5));
}

// Two read-modify-writes never interleave: each holds the lock from its load to its save.
TEST_F(GlobalConfigTest, ReadModifyWritesDoNotLoseEachOthersEntries) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 5; ++i) {
                auto locked = run(GlobalConfig::load_locked()).value();
                GlobalConfig config = std::move(locked.config);
                // The keys run from "w0-0" to "w3-4", 4 writers times 5 entries. None repeats, so
                // an update lost to another writer shows as fewer than 20 entries at the end.
                config.default_shared_stores["w" + std::to_string(w) + "-" + std::to_string(i)] = {"/s"};
                ASSERT_TRUE(run(GlobalConfig::save(std::move(config), std::move(locked.lock))).ok());
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(run(GlobalConfig::load()).value().default_shared_stores.size(), 20u);
}

}  // namespace
