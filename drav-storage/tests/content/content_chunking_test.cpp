// Cut points of the content chunker: the published reference vectors, the gear table's
// derivation, and agreement with a byte-at-a-time model of the algorithm.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "drav_storage/chunking/fastcdc.h"
#include "drav_storage/content_hash/hash.h"
#include "chunk_model.h"
#include "test_support.h"

namespace {

using drav_storage::chunking::ChunkSizes;
using drav_storage::chunking::CONTENT_CHUNK_SIZES;
using drav_storage::chunking::find_cut;
using drav_storage::chunking::GEAR;
using content_test::model_cut;
using content_test::model_lengths;

// Uses the same driver as model_lengths, so a difference between the two lists can only come from
// the cut functions.
std::vector<std::size_t> chunk_lengths(const ChunkSizes& sizes, const std::vector<std::uint8_t>& data) {
    return content_test::cut_lengths(find_cut, sizes, data);
}

// Entry i is the first eight bytes of the MD5 of 64 bytes that all equal i, read as a big-endian
// number.
TEST(GearTable, EveryEntryIsTheMd5DerivationOfItsIndex) {
    for (int i = 0; i < 256; ++i) {
        std::uint8_t input[64];
        std::memset(input, i, sizeof input);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(input, sizeof input, digest, &length, EVP_md5(), nullptr), 1);
        std::uint64_t expected = 0;
        // Each round shifts the earlier bytes up, so digest[0] ends in the top byte; digest[8] to
        // digest[15] are not used.
        for (int k = 0; k < 8; ++k) expected = (expected << 8) | digest[k];
        EXPECT_EQ(GEAR[i], expected) << "entry " << i;
    }
    // A literal value pins one entry without relying on the derivation above.
    EXPECT_EQ(GEAR[0], 0x3B5D3C7D207E37DCull);
}

TEST(ChunkSizes, StoredContentUsesThePublishedMasksOfA64KiBAverage) {
    // The average is 2 to the 16th. The mask used before it has 17 bits, matching about one
    // position in 131072, and the one after it has 15, about one in 32768, which draws cuts
    // towards the average.
    ChunkSizes derived = ChunkSizes::for_sizes(32768, 65536, 262144);
    EXPECT_EQ(derived.mask_s, CONTENT_CHUNK_SIZES.mask_s);
    EXPECT_EQ(derived.mask_l, CONTENT_CHUNK_SIZES.mask_l);
    EXPECT_EQ(__builtin_popcountll(CONTENT_CHUNK_SIZES.mask_s), 17);
    EXPECT_EQ(__builtin_popcountll(CONTENT_CHUNK_SIZES.mask_l), 15);
    // The shifted mask tests a doubled H: 2H & 2m is zero exactly when H & m is, as long as the
    // shift drops no bit of the mask.
    EXPECT_EQ(CONTENT_CHUNK_SIZES.mask_s_ls, CONTENT_CHUNK_SIZES.mask_s << 1);
}

// The lengths of a row add up to the image size: 66549 + 42917 = 109466.
struct ReferenceRow {
    std::size_t min, avg, max;
    std::vector<std::size_t> lengths;
};

TEST(ReferenceVectors, TestImageCutsAsPublished) {
    auto image = content_test::read_file(std::filesystem::path(FASTCDC_DATA_DIR) / "SekienAkashita.jpg");
    ASSERT_EQ(image.size(), 109466u);
    const std::vector<ReferenceRow> rows = {
        {4096, 16384, 65535, {21325, 17140, 28084, 18217, 24700}},
        {8192, 32768, 131072, {66549, 42917}},
        {16384, 65536, 262144, {109466}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(chunk_lengths(ChunkSizes::for_sizes(row.min, row.avg, row.max), image), row.lengths)
            << "sizes " << row.min << "/" << row.avg << "/" << row.max;
    }
    // The first row's chunks, by content.
    const char* digests[] = {"261930e84e14c240210ae8c459acc4bb85dd52f1b91c868f2106dbc1ceb3acca",
                             "a01747cf21202f0068b8897d2be92aa4479b7ac7207b3baa5057b8ec75fa1c10",
                             "01e5305fb8f54d214ed2946843ea360fb9bb3f5df66ef3e34fb024d32ebcaee1",
                             "fc28c67b6ef846a841452a215bf704058f65cba5c1d78160398d3c2e046642f9"};
    // The four chunks start at 0, 21325, 38465 and 66549. The fifth, from 84766 to the end, is
    // checked by its length only.
    std::size_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t n = rows[0].lengths[i];
        auto hash = drav_storage::hash::hash_slice(std::span<const std::uint8_t>(image.data() + offset, n));
        EXPECT_EQ(hash.to_string(), digests[i]) << "chunk " << i;
        offset += n;
    }
}

TEST(ContentChunking, BoundariesEqualTheModelOnRandomDataOfManySizes) {
    // Sizes on and beside the minimum 32768, the average 65536 and the maximum 262144, with odd
    // ones for the unexamined last byte. Size 0 must give an empty list.
    const std::vector<std::size_t> sizes = {0,      1,      4095,   32767,  32768,  32769,  65535,  65536,
                                            65537,  98304,  131071, 262143, 262144, 262145, 294912, 294913,
                                            524287, 1048583, 3 * 1048576 + 11};
    std::uint32_t seed = 1;
    for (std::size_t n : sizes) {
        // A new seed for each size, so the cases do not share a prefix.
        auto data = content_test::random_bytes(n, seed++);
        EXPECT_EQ(chunk_lengths(CONTENT_CHUNK_SIZES, data), model_lengths(CONTENT_CHUNK_SIZES, data)) << "size " << n;
    }
}

TEST(ContentChunking, BoundariesEqualTheModelOnLowEntropyData) {
    // Few distinct bytes make long runs without a match, reaching the easy mask and the limit.
    auto data = content_test::random_bytes(2 * 1048576, 77);
    // Leaves four byte values, so only four gear entries ever enter the hash.
    for (auto& b : data) b &= 0x03;
    auto lengths = chunk_lengths(CONTENT_CHUNK_SIZES, data);
    EXPECT_EQ(lengths, model_lengths(CONTENT_CHUNK_SIZES, data));
    auto text = content_test::compressible_bytes(2 * 1048576, 5);
    EXPECT_EQ(chunk_lengths(CONTENT_CHUNK_SIZES, text), model_lengths(CONTENT_CHUNK_SIZES, text));
}

TEST(ContentChunking, ZeroBytesGiveMaximalChunks) {
    // With one repeated byte, H = 2H + g stops changing after 64 steps, when the first g has been
    // shifted out. If neither mask matches by then, each chunk runs to the maximum: 1048576 /
    // 262144 = 4.
    std::vector<std::uint8_t> zeros(1048576, 0);
    EXPECT_EQ(chunk_lengths(CONTENT_CHUNK_SIZES, zeros), (std::vector<std::size_t>{262144, 262144, 262144, 262144}));
    // One byte past the maximum leaves a remainder of 1, which is below the minimum and so becomes
    // a chunk of its own.
    std::vector<std::uint8_t> one_more(262145, 0);
    EXPECT_EQ(chunk_lengths(CONTENT_CHUNK_SIZES, one_more), (std::vector<std::size_t>{262144, 1}));
    EXPECT_EQ(model_lengths(CONTENT_CHUNK_SIZES, zeros), chunk_lengths(CONTENT_CHUNK_SIZES, zeros));
}

TEST(ContentChunking, TailsAroundTheMinimumAndMaximumAgreeWithTheModel) {
    // One random stream, cut off at every length near the edges: the last chunk's tail is
    // where the minimum, the odd last byte and the limit matter.
    auto data = content_test::random_bytes(262144 + 32768 + 64, 9);
    for (std::size_t base : {std::size_t{32768}, std::size_t{65536}, std::size_t{262144}, std::size_t{262144 + 32768}}) {
        // Only the first cut of each length is compared. The stream has 64 spare bytes, so base +
        // 5 fits even for the largest base.
        for (std::size_t n = base - 5; n <= base + 5 && n <= data.size(); ++n) {
            std::size_t cut = find_cut(CONTENT_CHUNK_SIZES, data.data(), n);
            EXPECT_EQ(cut, model_cut(CONTENT_CHUNK_SIZES, data.data(), n)) << "length " << n;
            EXPECT_LE(cut, 262144u);
            // The lower bound holds only here: a shorter input comes back whole, below the
            // minimum.
            if (n > 32768) {
                EXPECT_GE(cut, 32768u);
            }
        }
    }
    // Whatever the data, a remainder of at most the minimum is one last chunk.
    for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{32768}})
        EXPECT_EQ(find_cut(CONTENT_CHUNK_SIZES, data.data(), n), n);
}

TEST(ContentChunking, AnInsertionMovesCutPointsOnlyUntilTheyMeetAgain) {
    auto data = content_test::random_bytes(4 * 1048576, 21);
    auto edited = data;
    // A cut depends only on where its chunk starts and the bytes that follow, so once both streams
    // share a cut, all later ones agree.
    edited.insert(edited.begin() + 100000, {1, 2, 3, 4, 5});
    auto cuts = [](const std::vector<std::size_t>& lengths) {
        std::vector<std::size_t> ends;
        std::size_t at = 0;
        // Turns lengths into running end positions: 3, 4 becomes 3, 7.
        for (auto n : lengths) ends.push_back(at += n);
        return ends;
    };
    auto before = cuts(chunk_lengths(CONTENT_CHUNK_SIZES, data));
    auto after = cuts(chunk_lengths(CONTENT_CHUNK_SIZES, edited));
    // Past the edit, the later cut points are the old ones shifted by the insertion.
    std::size_t shared = 0;
    // The first 500000 bytes after the edit are left out, as room for the two series to meet.
    // Beyond them every old end must reappear 5 higher, the end of the data included.
    for (std::size_t end : before)
        if (end > 600000 && std::find(after.begin(), after.end(), end + 5) != after.end()) ++shared;
    std::size_t later = std::count_if(before.begin(), before.end(), [](auto e) { return e > 600000; });
    EXPECT_EQ(shared, later);
}

}  // namespace
