// The TOML texts and keys the configuration files are written with: an independent reader
// (Python's tomllib) reads back every hostile text exactly, the written form uses the short
// escapes, and files written before with \uXXXX escapes read back the same and save to what
// reads back the same.
#include "drav_base/encoding/toml_string.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drav_revision/global/global_config.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/repository/config.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::encoding::toml_basic_string;
using drav_base::encoding::toml_key;

// The loop variable has to be unsigned: with a signed char, a byte such as C3 would shift to a
// negative index. The lower-case digits match what Python's hex() prints.
std::string hex_of(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

// Texts that break a careless writer: quotes, backslashes, every control character, TOML syntax,
// and UTF-8 of every length (TOML texts are UTF-8, so nothing else can be written).
std::vector<std::string> hostile_texts() {
    // Every text also serves as a key of one table, and TOML refuses duplicate keys, so a new
    // entry must differ from all the others.
    std::vector<std::string> texts = {
        "",
        "plain",
        "\"",
        "\\",
        "\"\\\"",
        "ends with a backslash\\",
        "\\u0041 is not an escape here",
        "\\\"\\\\\"",
        "tab\tnewline\ncarriage\rreturn",
        std::string("nul\0byte", 8),
        std::string(1, '\0'),
        "\b\f",
        "\x1b[31mred\x1b[0m",
        "\x7f",
        "'single' and \"\"\"triple\"\"\"",
        "# not a comment",
        "key = \"value\"\n[table]\n",
        " leading and trailing ",
        "a.b",
        "grün",
        "日本語のパス",
        "emoji \xF0\x9F\x98\x80 and \xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBB\xBF",
        "\xC2\x80\xC2\x9F",  // the C1 controls U+0080 and U+009F, which TOML does not escape
    };
    // All 128 ASCII bytes in one string, from NUL to DEL, so each also stands next to its
    // neighbours.
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    texts.push_back(every_ascii);
    return texts;
}

// Runs Python's tomllib on the file; each line it prints is "<table> <key hex> <value>".
std::vector<std::string> read_with_tomllib(const fs::path& file) {
    // Keys and text values are printed as hex so that line breaks and control characters in them
    // cannot disturb the one-line-per-entry output. The "=" marks where the value starts even when
    // it is empty.
    const std::string script =
        "import sys, tomllib\n"
        "doc = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "for k, v in doc['values'].items(): print('values', k.encode().hex(), '=' + v.encode().hex())\n"
        "for k, v in doc['keys'].items(): print('keys', k.encode().hex(), '=' + str(v))\n";
    const fs::path script_file = file.parent_path() / "read.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(script_file) << script;
    // Error output is merged in, so a parse error from tomllib appears in the failure message
    // below.
    const std::string command =
        std::string(PYTHON3_EXECUTABLE) + " " + script_file.string() + " " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    // ASSERT cannot be used in a function that returns a value, hence the explicit return after
    // the EXPECT.
    if (pipe == nullptr) return lines;
    // Size of one read, not a limit on lines: longer ones arrive in pieces and are joined again in
    // output.
    char buffer[8192];
    std::string output;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Waits for Python to end; an uncaught exception in the script gives a status other than 0.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TomlString, AnIndependentReaderReadsBackEveryHostileTextAndKey) {
    const drav_test::TempDir dir("drav-toml-string");
    const std::vector<std::string> texts = hostile_texts();
    // The first table tests texts as values under harmless generated keys, the second tests them
    // as keys with their index as value, so a mismatch tells which side went wrong.
    std::string document = "[values]\n";
    for (std::size_t i = 0; i < texts.size(); ++i)
        document += "v" + std::to_string(i) + " = " + toml_basic_string(texts[i]) + "\n";
    document += "\n[keys]\n";
    // A key such as "a.b" has to be quoted: bare, it would mean "b" inside a table "a", and the
    // reader would print a table instead of the number.
    for (std::size_t i = 0; i < texts.size(); ++i) document += toml_key(texts[i]) + " = " + std::to_string(i) + "\n";
    const fs::path file = dir.path() / "hostile.toml";
    std::ofstream(file, std::ios::binary) << document;

    // Listed in the order of writing. Python dictionaries keep insertion order, so the output can
    // be compared line by line without sorting.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected.push_back("values " + hex_of("v" + std::to_string(i)) + " =" + hex_of(texts[i]));
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        expected.push_back("keys " + hex_of(texts[i]) + " =" + std::to_string(i));
    EXPECT_EQ(read_with_tomllib(file), expected) << document;
}

TEST(TomlString, WritesTheShortEscapesAndBareKeysWhereTomlHasThem) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> texts = {
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
        {"grün", "\"grün\""},
    };
    // The text is shown as hex on failure because most of these rows hold characters that do not
    // print.
    for (const Case& c : texts) EXPECT_EQ(toml_basic_string(c.text), c.written) << hex_of(c.text);
    // Only ASCII letters, digits, "_" and "-" may stand bare. The empty key, the dot, the space
    // and "ü" each force quotes.
    const std::vector<Case> keys = {
        {"Az09_-", "Az09_-"}, {"", "\"\""}, {"a.b", "\"a.b\""}, {"a b", "\"a b\""}, {"grün", "\"grün\""}};
    for (const Case& c : keys) EXPECT_EQ(toml_key(c.text), c.written) << c.text;
}

// The short escapes came later: files written before hold \u0008 and \u000C, and must read as
// they did, then save to a file that reads back the same.
TEST(TomlString, FilesWrittenWithTheLongEscapesReadBackTheSame) {
    // Six bytes: "a", 08, "b", 0C, "c", 01. The letters after \b and \f are ordinary text, not
    // part of the escapes.
    const std::string text = "a\bb\fc\x01";
    // Carries its own quotes, so it can be put in as a value and as a quoted key in a table header
    // alike.
    const std::string stored = "\"a\\u0008b\\u000Cc\\u0001\"";

    auto repository =
        drav_revision::repository::parse_config("remote_url = " + stored + "\nidentity = " + stored + "\n");
    ASSERT_TRUE(repository);
    // Compared as an optional, so a field that was left unset fails here instead of passing for an
    // empty text.
    EXPECT_EQ(repository.value().remote_url, std::optional<std::string>(text));
    EXPECT_EQ(repository.value().identity, std::optional<std::string>(text));
    // Formats the parsed config and parses that again; the comparison of the whole objects also
    // catches fields other than the two checked above.
    auto repository_again =
        drav_revision::repository::parse_config(drav_revision::repository::format_config(repository.value()));
    ASSERT_TRUE(repository_again);
    EXPECT_EQ(repository_again.value(), repository.value());

    auto global = drav_revision::global::parse_global_config("[default_shared_stores]\n\n[default_shared_stores." +
                                                             stored + "]\npath_to_store = " + stored + "\n");
    ASSERT_TRUE(global);
    // Proves that the escaped table name was decoded as a key, and must be fatal because at()
    // throws when the key is missing.
    ASSERT_EQ(global->default_shared_stores.count(text), 1u);
    EXPECT_EQ(global->default_shared_stores.at(text).path_to_store, text);
    EXPECT_EQ(drav_revision::global::parse_global_config(drav_revision::global::format_global_config(*global)), global);

    const drav_test::TempDir dir("drav-toml-layer");
    const fs::path layer_file = dir.path() / "layer.toml";
    // The stream is a temporary, so the file is written out and closed before load_config opens
    // it.
    std::ofstream(layer_file, std::ios::binary)
        << "[[layers]]\ntarget_path = " << stored << "\nsource_path = \"shared/art\"\nrepository = \""
        << std::string(32, 'a') << "\"\nmetadata = " << stored << "\ncurrent = \"" << std::string(64, 'b')
        << "\"\nstaged = \"" << std::string(64, '0') << "\"\n";
    auto layers = drav_revision::layer::load_config(layer_file);
    ASSERT_TRUE(layers);
    // Guards the access to the first layer below.
    ASSERT_EQ(layers.value().layers.size(), 1u);
    EXPECT_EQ(layers.value().layers[0].target_path, text);
    EXPECT_EQ(layers.value().layers[0].metadata, std::optional<std::string>(text));
    // Saved under another name, so the second load reads what save_config wrote and not the
    // original text.
    const fs::path saved = dir.path() / "saved.toml";
    ASSERT_TRUE(drav_revision::layer::save_config(saved, layers.value()));
    auto layers_again = drav_revision::layer::load_config(saved);
    ASSERT_TRUE(layers_again);
    EXPECT_EQ(layers_again.value(), layers.value());
}

}  // namespace
