// Content hashes: BLAKE3 addresses checked with b3sum, case-insensitive name hashes, derived
// keys and the hash of stored fragments.
#include <gtest/gtest.h>

#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using hash::as_bytes;
using content_test::b3sum_of;

// BLAKE3 works in chunks of 1024 bytes: 1024 fills exactly one, 1025 begins a second and so needs
// a tree, and the larger sizes build deeper trees. The bytes are generated twice with the same
// arguments, so both sides must get equal input.
TEST(HashSlice, EqualsB3sum) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{65536},
                          std::size_t{262144}})
        EXPECT_EQ(hash::hash_slice(content_test::random_bytes(n, 5)).to_string(),
                  b3sum_of(content_test::random_bytes(n, 5)))
            << n;
}

TEST(NameHash, IgnoresCaseButRawBytesDoNot) {
    EXPECT_EQ(hash::hash_string("Textures/Grass.PNG"), hash::hash_string("textures/grass.png"));
    EXPECT_NE(hash::hash_string_bytes("Textures/Grass.PNG"), hash::hash_string_bytes("textures/grass.png"));
    EXPECT_EQ(hash::hash_string(""), 0x2D06800538D394C2ull);
    EXPECT_EQ(hash::hash_string_bytes(""), 0x2D06800538D394C2ull);
    // Letters past ASCII are folded too. The right side is already lower-case and hashed raw, so
    // it fixes the exact bytes the left side must hash.
    EXPECT_EQ(hash::hash_string("ÄÖÜ.txt"), hash::hash_string_bytes("äöü.txt"));
}

TEST(NameHash, EveryAsciiByteAtEveryPlace) {
    // Each ASCII byte at each place of names short and long, alone and beside a byte past ASCII
    // (which takes the name to the full rules): the hash is that of the lower-cased bytes.
    const auto lowered = [](std::string text) {
        // Changes A to Z only and leaves other bytes alone, so the expected value depends neither
        // on the locale nor on the folding under test.
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    for (unsigned byte = 0x01; byte < 0x80; ++byte) {
        // Lengths just below, at and just above 8, 16, 32 and 64, so the changed byte also falls
        // on the edges of blocks of those widths and in the tail after them.
        for (std::size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65}) {
            for (std::size_t at = 0; at < length; ++at) {
                // The filler is a capital, so a place that is skipped when lower-casing changes
                // the hash even if the byte under test has no case.
                std::string name(length, 'Q');
                name[at] = static_cast<char>(byte);
                ASSERT_EQ(hash::hash_string(name), hash::hash_string_bytes(lowered(name))) << byte << " at " << at << " of " << length;
                // C3 89 is a capital E with acute in UTF-8 and C3 A9 its small form. The helper
                // does not fold it, so the expected name gets the small one by hand.
                ASSERT_EQ(hash::hash_string(name + "\xC3\x89"), hash::hash_string_bytes(lowered(name) + "\xC3\xA9"))
                    << byte << " at " << at << " of " << length;
            }
        }
    }
}

TEST(NameHash, UsesTheFullLowerCaseMapping) {
    // U+0130 lower-cases to two characters, i and a combining dot.
    EXPECT_NE(hash::hash_string("\u0130"), hash::hash_string("i"));
    EXPECT_EQ(hash::hash_string("\u0130"), hash::hash_string_bytes("i\u0307"));
    // A capital sigma ending a word becomes the final sigma; inside a word the small one.
    EXPECT_EQ(hash::hash_string("\u039F\u0394\u039F\u03A3"), hash::hash_string("\u03BF\u03B4\u03BF\u03C2"));
    EXPECT_NE(hash::hash_string("\u039F\u0394\u039F\u03A3"), hash::hash_string("\u03BF\u03B4\u03BF\u03C3"));
    // At the start of a word the capital sigma becomes U+03C3, checked against raw bytes so that
    // no folding on the right can hide a difference.
    EXPECT_EQ(hash::hash_string("\u03A3\u039F"), hash::hash_string_bytes("\u03C3\u03BF"));
}

TEST(DerivedKeys, AreTheHashOfTheConcatenatedParts) {
    // Both splits join to "abcd": the border between parts leaves no mark in the key, so it
    // depends only on the joined bytes.
    EXPECT_EQ(hash::hash_function(as_bytes("ab"), as_bytes("cd")), hash::hash_function(as_bytes("abc"), as_bytes("d")));
    EXPECT_EQ(hash::hash_function(as_bytes("ab"), as_bytes("cd")), hash::hash_slice(std::string_view("abcd")));
    EXPECT_EQ(hash::hash_function_arg(as_bytes("zorq"), as_bytes("id"), as_bytes("main")),
              hash::hash_slice(std::string_view("zorqidmain")));
    EXPECT_EQ(hash::hash_function_args(as_bytes("zorq"), as_bytes("file-mtime"), as_bytes("0123456789abcdef"),
                                       as_bytes("a/b")),
              hash::hash_function_args_slice(as_bytes("zorq"), as_bytes("file-mtime"), as_bytes("0123456789abcdef"),
                                             as_bytes("a/b")));
    // The expected hash comes from b3sum over the same 24 bytes written out, so this key does not
    // rest on the library agreeing with itself.
    EXPECT_EQ(hash::hash_function(as_bytes("zorq"), as_bytes("merge-dirty-tracking")).to_string(),
              b3sum_of({'z', 'o', 'r', 'q', 'm', 'e', 'r', 'g', 'e', '-', 'd', 'i', 'r', 't', 'y', '-', 't', 'r', 'a',
                        'c', 'k', 'i', 'n', 'g'}));
}

TEST(FragmentHash, IsTakenOverTheUncompressedContent) {
    auto content = content_test::compressible_bytes(10000, 3);
    auto expected = hash::hash_slice(content);
    drav_storage::ByteBuffer out;
    // Reserves the worst-case compressed size before the buffer is handed over.
    out.reserve(compress_bound(10000, ModeZstd));
    auto zstd = compress_into(Fragment{0, 10000, 10000}, content, ModeZstd, std::move(out)).value();

    EXPECT_EQ(hash::hash_fragment(Fragment{0, 10000, 10000}, content).value(), expected);
    // Uses the fragment returned by the compression, which describes the compressed payload, and
    // still expects the hash of the original 10000 bytes.
    EXPECT_EQ(hash::hash_fragment(zstd.first, zstd.second.span()).value(), expected);
    auto list = content_test::random_bytes(80, 1);
    // Here the 80 payload bytes are hashed as they are, although the fragment gives 700000 as its
    // last size.
    EXPECT_EQ(hash::hash_fragment(Fragment{1, 80, 700000}, list).value(), hash::hash_slice(list));

    std::vector<std::uint8_t> longer(content.begin(), content.end());
    // Makes the payload 10001 bytes against the 10000 in the fragment, which yields an error and
    // no hash.
    longer.push_back(0);
    EXPECT_EQ(hash::hash_fragment(Fragment{0, 10000, 10000}, longer).error().message(),
              "Invalid payload size for fragment hash");
    // Sizes and payload match as in the first check, so the first field alone causes the refusal.
    EXPECT_EQ(hash::hash_fragment(Fragment{0x4, 10000, 10000}, content).error().message(),
              "Operation not supported: encountered an Quarn compressed fragment but this client was built without "
              "Quarn support");
}

}  // namespace
