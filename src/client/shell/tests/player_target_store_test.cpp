/*
 * Checks saving and loading of the last player target through the real file system. The fixture
 * points HOME at a fresh folder for each test, and its write and read bypass the store, so a test
 * can plant exact bytes or inspect what a save produced.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "nalvo/client/player_target_store.h"

namespace nalvo::client {
namespace {

class LastTarget : public ::testing::Test {
 protected:
  // Also restores HOME after the test that unsets it. XDG_DATA_HOME is cleared so that file()
  // names the place the store uses.
  void SetUp() override {
    home = std::filesystem::path(::testing::TempDir()) / ("home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::filesystem::path file() const { return home / ".local/share/Vesk Player/last-target"; }
  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // store loads it.
    std::ofstream(file()) << text;
  }
  std::string read() const {
    std::stringstream s;
    // A file that cannot be opened adds no characters and reads as an empty string.
    s << std::ifstream(file()).rdbuf();
    return s.str();
  }
  std::filesystem::path home;
};

TEST_F(LastTarget, RoundTripOfAwkwardValuesCreatingTheFolder) {
  const PlayerTarget t{"https://vesk.app", "proj \"quoted\"", "Scenes/With Space\\Main.usda", "", "127.0.0.1:50051"};
  ASSERT_TRUE(save_last_player_target(t));
  // Version 2, then one quoted field per line, with a backslash before each inner quote or
  // backslash. The empty workspace is written as main.
  EXPECT_EQ(read(),
            "2\n\"https://vesk.app\"\n\"proj \\\"quoted\\\"\"\n\"Scenes/With Space\\\\Main.usda\"\n\"main\"\n"
            "\"127.0.0.1:50051\"\n");
  PlayerTarget expected = t;
  expected.workspace = "main";
  EXPECT_EQ(load_last_player_target(), expected);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(LastTarget, FilesThatGiveNoTarget) {
  // A missing address leaves four fields after the version where five are needed; an empty scene
  // has all five and is still refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"other version", "1\n\"s\"\n\"p\"\n\"c\"\n\"w\"\n\"a\"\n"},
      {"missing address", "2\n\"s\"\n\"p\"\n\"c\"\n\"w\"\n"},
      {"empty scene", "2\n\"s\"\n\"p\"\n\"\"\n\"w\"\n\"a\"\n"},
      {"not a number", "two\n\"s\"\n\"p\"\n\"c\"\n\"w\"\n\"a\"\n"},
      {"empty file", ""},
  };
  for (const auto& [name, text] : cases) {
    write(text);
    EXPECT_FALSE(load_last_player_target()) << name;
  }
  std::filesystem::remove(file());
  EXPECT_FALSE(load_last_player_target()) << "no file";
}

TEST_F(LastTarget, LenientReadingOfWhatIsThere) {
  write("2\n  https://s.example\n\"p\"\n\"c\"\n\"\"\n\"a\"\nanything after is not read\n");
  const std::optional<PlayerTarget> t = load_last_player_target();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->server_url, "https://s.example") << "an unquoted field is one word";
  EXPECT_EQ(t->workspace, "main") << "an empty workspace reads as main";
}

TEST_F(LastTarget, IncompleteTargetOrNoHomeLeavesTheDiskAlone) {
  const PlayerTarget good{"https://vesk.app", "p", "Scenes/Main.usda", "w", "127.0.0.1:50051"};
  ASSERT_TRUE(save_last_player_target(good));
  const std::string before = read();
  PlayerTarget no_scene = good;
  no_scene.scene.clear();
  EXPECT_FALSE(save_last_player_target(no_scene));
  EXPECT_EQ(read(), before);

  ::unsetenv("HOME");
  // SetUp cleared XDG_DATA_HOME, so now neither variable names a place and both calls must fail.
  EXPECT_FALSE(save_last_player_target(good));
  EXPECT_FALSE(load_last_player_target());
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  EXPECT_TRUE(save_last_player_target(good)) << "XDG_DATA_HOME alone names the place";
  EXPECT_TRUE(std::filesystem::exists(home / "data/Vesk Player/last-target"));
}

}  // namespace
}  // namespace nalvo::client
