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

#include "drav_revision/global/global_config.h"

namespace {

namespace fs = std::filesystem;
using namespace drav_revision::global;

class GlobalConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        base_ = fs::temp_directory_path() /
                ("drav-global-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(base_);
        ::setenv("DRAV_GLOBAL_PATH", base_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DRAV_GLOBAL_PATH");
        fs::remove_all(base_);
    }
    void write_config(const std::string& text) {
        fs::create_directories(base_ / "config");
        std::ofstream(base_ / "config" / "config.toml", std::ios::binary) << text;
    }
    fs::path base_;
};

TEST(RemoteUrl, NormaliseAndDirectoryName) {
    EXPECT_EQ(normalize_remote_url("https://host.example/org/repo//"), "host.example/org/repo");
    EXPECT_EQ(normalize_remote_url("host/x///"), "host/x");
    EXPECT_EQ(normalize_remote_url("a://b://c"), "b://c");
    EXPECT_EQ(normalize_remote_url("///"), "");
    EXPECT_EQ(GlobalConfig::shared_store_subdir_for_remote("https://host:8443/a/b?x=1"), "host_8443_a_b_x=1");
    EXPECT_EQ(GlobalConfig::shared_store_subdir_for_remote("héllo-1.2"), "héllo-1.2");
    EXPECT_EQ(GlobalConfig::shared_store_subdir_for_remote(std::string("a\x01\x7f|b")), "a___b");
}

TEST_F(GlobalConfigTest, MissingOrEmptyFileGivesDefaults) {
    auto missing = GlobalConfig::load();
    ASSERT_TRUE(missing.ok()) << missing.error().display();
    EXPECT_TRUE(missing.value().default_shared_stores.empty());
    EXPECT_FALSE(missing.value().use_shared_store_automatically);
    EXPECT_TRUE(fs::is_directory(base_ / "config"));
    write_config("");
    EXPECT_EQ(GlobalConfig::load().value(), GlobalConfig{});
    write_config("\xff\xfe not utf-8");
    EXPECT_EQ(GlobalConfig::load().value(), GlobalConfig{});
}

TEST_F(GlobalConfigTest, ReadingRules) {
    struct Case {
        const char* text;
        bool valid;
    };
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
        auto loaded = GlobalConfig::load();
        EXPECT_EQ(loaded.ok(), c.valid);
        if (!loaded.ok()) {
            EXPECT_EQ(loaded.error().display(), "invalid config");
        }
    }
}

TEST_F(GlobalConfigTest, KeysThatNormaliseAlike) {
    write_config(
        "[default_shared_stores.\"https://h/x\"]\npath_to_store = \"/with-scheme\"\n"
        "[default_shared_stores.\"h/x\"]\npath_to_store = \"/plain\"\n");
    auto plain = GlobalConfig::load().value();
    EXPECT_EQ(plain.default_shared_stores.size(), 2u);
    auto locked = GlobalConfig::load_locked();
    ASSERT_TRUE(locked.ok());
    ASSERT_EQ(locked.value().config.default_shared_stores.size(), 1u);
    // "h/x" < "https://h/x" in byte order.
    EXPECT_EQ(locked.value().config.default_shared_stores.at("h/x").path_to_store, "/plain");
}

TEST_F(GlobalConfigTest, SaveRoundTripsThroughATomlReader) {
    auto locked = GlobalConfig::load_locked().value();
    GlobalConfig config = std::move(locked.config);
    config.use_shared_store_automatically = true;
    ASSERT_TRUE(config.set_default_path_for_remote_url("https://h.example/org/repo/", "/stores/a \"b\"").ok());
    ASSERT_TRUE(config.set_default_path_for_remote_url("plain", "relative/dir").ok());
    ASSERT_TRUE(GlobalConfig::save(config, std::move(locked.lock)).ok());
    auto table = toml::parse_file((base_ / "config" / "config.toml").string());
    EXPECT_EQ(table["use_shared_store_automatically"].value<bool>(), true);
    EXPECT_EQ(table["default_shared_stores"]["h.example/org/repo"]["path_to_store"].value<std::string>(),
              "/stores/a \"b\"");
    EXPECT_EQ(GlobalConfig::load().value(), config);
    EXPECT_EQ(config.default_shared_store_directory_for_remote("http://h.example/org/repo").value(),
              fs::path("/stores/a \"b\""));
    EXPECT_EQ(config.default_shared_store_directory_for_remote("plain").value(), fs::current_path() / "relative/dir");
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
    EXPECT_EQ(GlobalConfig::suggested_path_for_remote_url(url).value(), data / "h.example_repo");
    fs::create_directories(data / "https___h.example_repo");
    EXPECT_EQ(GlobalConfig::suggested_path_for_remote_url(url).value(), data / "https___h.example_repo");
    fs::create_directories(data / "h.example_repo");
    EXPECT_EQ(GlobalConfig::suggested_path_for_remote_url(url).value(), data / "h.example_repo");
}

TEST_F(GlobalConfigTest, FailedSaveReleasesTheLockAndKeepsTheFile) {
    write_config("[default_shared_stores.\"h/x\"]\npath_to_store = \"/kept\"\n");
    auto locked = GlobalConfig::load_locked().value();
    // A directory where the temporary file would go makes the write fail.
    fs::create_directories(base_ / "config" / ("config.toml." + std::to_string(::getpid()) + ".tmp"));
    auto saved = GlobalConfig::save(GlobalConfig{}, std::move(locked.lock));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display().rfind("saving global config: ", 0), 0u) << saved.error().display();
    auto again = GlobalConfig::load_locked();  // would wait forever if the lock were still held
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().config.default_shared_stores.at("h/x").path_to_store, "/kept");
}

TEST_F(GlobalConfigTest, ReadersNeverSeeAPartialFile) {
    GlobalConfig small;
    small.default_shared_stores["a"] = {"/a"};
    GlobalConfig large;
    for (int i = 0; i < 2000; ++i) large.default_shared_stores["remote-" + std::to_string(i)] = {"/stores/" + std::to_string(i)};
    {
        auto locked = GlobalConfig::load_locked().value();
        ASSERT_TRUE(GlobalConfig::save(small, std::move(locked.lock)).ok());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto loaded = GlobalConfig::load();
                if (!loaded.ok() || !(loaded.value() == small || loaded.value() == large)) ++bad;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        auto locked = GlobalConfig::load_locked().value();
        ASSERT_TRUE(GlobalConfig::save(i % 2 ? small : large, std::move(locked.lock)).ok());
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
