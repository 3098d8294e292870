// layer.toml: what loads, what is refused, what a save writes and that a save never leaves a
// half-written file behind.
#include "drav_revision/layer/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_revision::layer::Layer;
using drav_revision::layer::LayerConfig;

// Lower-case hex at the lengths the loader accepts: one digit fewer or more than kRepo is refused
// below. Lower case also matters to the save test, which loads upper-case digits and expects these
// values in the written text.
const std::string kRepo(32, 'a');
const std::string kHash(64, 'b');
const std::string kZero(64, '0');

// Builds one layer table by plain concatenation, with nothing escaped, so the arguments must not
// hold quotes. The extra text lands between repository and current and has to be whole lines
// ending in a newline, or it would run into the current key.
std::string layer_text(const std::string &repository, const std::string &current, const std::string &extra = "") {
  return "[[layers]]\ntarget_path = \"art\"\nsource_path = \"shared/art\"\nrepository = \"" + repository +
         "\"\n" + extra + "current = \"" + current + "\"\nstaged = \"" + kZero + "\"\n";
}

class LayerConfigFile : public ::testing::Test {
 protected:
  // The directory is made up front because opening an ofstream does not create missing parents.
  LayerConfigFile() : dir_("drav-layer-config") { fs::create_directories(dir_.path() / ".drav"); }
  // Asked anew on each call, so the answer follows what is in the directory at that moment.
  fs::path path() const { return drav_revision::layer::layer_config_path(dir_.path()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it. Earlier content is truncated.
  void write(const std::string &text) { std::ofstream(path(), std::ios::binary) << text; }
  // Binary mode keeps the bytes as written, so line endings can be compared exactly. A file that
  // cannot be opened reads as an empty string.
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  drav_test::TempDir dir_;
};

TEST_F(LayerConfigFile, ReadsWhatTheRulesAllowAndRefusesTheRest) {
  struct Case {
    const char *name;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"no layers", "layers = []\n", ""},
      {"upper-case hex", layer_text(std::string(32, 'A'), std::string(64, 'B')), ""},
      {"unknown keys ignored", "other = 1\n" + layer_text(kRepo, kHash, "colour = \"red\"\n"), ""},
      {"inline tables", "layers = [{target_path = \"a\", source_path = \"\", repository = \"" + kRepo +
                            "\", current = \"" + kHash + "\", staged = \"" + kZero + "\"}]\n",
       ""},
      {"empty file", "", "Failed to load configuration: missing field `layers`"},
      {"31 hex digits", layer_text(std::string(31, 'a'), kHash), "Failed to load configuration"},
      {"33 hex digits", layer_text(std::string(33, 'a'), kHash), "Failed to load configuration"},
      {"non-hex current", layer_text(kRepo, std::string(63, 'b') + "g"), "Failed to load configuration"},
      {"a number for a path", "[[layers]]\ntarget_path = 3\n", "Failed to load configuration"},
      {"missing staged", "[[layers]]\ntarget_path = \"a\"\nsource_path = \"\"\nrepository = \"" + kRepo +
                             "\"\ncurrent = \"" + kHash + "\"\n",
       "Failed to load configuration: missing field `staged`"},
      {"not TOML", "layers = [", "Failed to load configuration"},
  };
  for (const Case &c : cases) {
    write(c.text);
    // Every case overwrites the same file, so no text carries over from the case before.
    auto loaded = drav_revision::layer::load_config(path());
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << (loaded ? "" : loaded.error().message());
    } else {
      ASSERT_FALSE(loaded) << c.name;
      // Searching backwards from position 0 can only match at the start, so c.error is a required
      // prefix and the rest of the message is free.
      EXPECT_EQ(loaded.error().message().rfind(c.error, 0), 0u) << c.name << ": " << loaded.error().message();
    }
  }
}

TEST_F(LayerConfigFile, MissingFileIsEmptyButAnUnreadableOneFails) {
  auto missing = drav_revision::layer::load_config(path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.value().layers.empty());
  // A missing parent directory counts as a missing file too, not as a failure.
  auto no_directory = drav_revision::layer::load_config(dir_.path() / "nowhere" / "layer.toml");
  EXPECT_TRUE(no_directory);
  // A directory in the file's place must not read as "no layers": a save would replace it.
  fs::create_directories(path());
  auto unreadable = drav_revision::layer::load_config(path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("Failed to load configuration: ", 0), 0u);
}

TEST_F(LayerConfigFile, SavesInKeyOrderAndReadsBackTheSame) {
  // An empty config is written as an explicit empty array, since a file without the layers key is
  // refused on load.
  ASSERT_TRUE(drav_revision::layer::save_config(path(), LayerConfig{}));
  EXPECT_EQ(read(), "layers = []\n");

  write(layer_text(std::string(32, 'A'), std::string(64, 'B'), "metadata = \"\"\n"));
  auto loaded = drav_revision::layer::load_config(path());
  ASSERT_TRUE(loaded);
  LayerConfig config = loaded.value();
  ASSERT_EQ(config.layers.size(), 1u);
  EXPECT_EQ(config.layers[0].metadata, std::optional<std::string>(""));  // present and empty
  // This is a copy, so the changes below leave the first layer and its empty metadata alone.
  Layer second = config.layers[0];
  // Quotes inside the value force the writer to escape them; the reload below shows that they
  // survive.
  second.target_path = "with \"quotes\"";
  second.metadata.reset();
  config.layers.push_back(second);
  ASSERT_TRUE(drav_revision::layer::save_config(path(), config));
  const std::string text = read();
  // The first blank line ends the first table. Adding 1 keeps the newline after staged but drops
  // the blank line itself. The hex digits went in as upper case and come out as lower case.
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 1),
            "[[layers]]\ntarget_path = \"art\"\nsource_path = \"shared/art\"\nrepository = \"" + kRepo +
                "\"\nmetadata = \"\"\ncurrent = \"" + kHash + "\"\nstaged = \"" + kZero + "\"\n");
  // The search starts at the blank line, so the metadata key of the first layer is not found by
  // mistake.
  EXPECT_EQ(text.find("metadata", text.find("\n\n")), std::string::npos);  // absent stays absent
  auto again = drav_revision::layer::load_config(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), config);
  // Nothing but the file itself is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(LayerConfigFile, LiesInTheZorqDirectoryOnlyWhenThatIsADirectory) {
  // A plain file of that name does not count, so the path stays under .drav.
  std::ofstream(dir_.path() / ".zorq") << "a file";
  EXPECT_EQ(drav_revision::layer::layer_config_path(dir_.path()), dir_.path() / ".drav" / "layer.toml");
  // The file has to go first, because a directory cannot be created where a regular file stands.
  fs::remove(dir_.path() / ".zorq");
  fs::create_directories(dir_.path() / ".zorq");
  // Both directories exist now, as the fixture made .drav, so this also shows which one wins.
  EXPECT_EQ(drav_revision::layer::layer_config_path(dir_.path()), dir_.path() / ".zorq" / "layer.toml");
}

}  // namespace
