// Fragment payload encodings: the compression rules and limits, decoding of every codec bit,
// and every payload we write read back by the real command-line decoders.
#include <xxhash.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <span>

#include "drav_base/log/log.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/compression/pool.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::compressible_bytes;
using content_test::random_bytes;

// An uncompressed header: payload and content sizes are both n.
Fragment leaf(std::size_t n, std::uint32_t flags = 0) {
    return Fragment{flags, static_cast<std::uint32_t>(n), n};
}

// Only capacity is reserved and the buffer stays empty. For ModeNone and ModeQuarn the bound is 0,
// so no room is reserved at all.
ByteBuffer output_for(std::size_t n, std::uint32_t mode) {
    ByteBuffer out;
    out.reserve(compress_bound(n, mode));
    return out;
}

Result<CompressedPayload, FragmentError> compress(const std::vector<std::uint8_t>& content, std::uint32_t mode,
                                                  Fragment header) {
    // The room comes from the header's content size, not from the length of the input.
    return compress_into(header, content, mode, output_for(header.size_content, mode));
}

// A decoded payload's bytes, to compare with plain content.
std::vector<std::uint8_t> plain(const ByteBuffer& buffer) { return {buffer.begin(), buffer.end()}; }

// The output of a command-line decoder given `input` as a file.
std::vector<std::uint8_t> decode_with_tool(const std::string& tool_and_args, const std::vector<std::uint8_t>& input) {
    content_test::TempDir dir;
    auto path = dir.path() / "payload";
    content_test::write_file(path, input);
    auto [out, status] = content_test::run_command(tool_and_args + " '" + path.string() + "'");
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. The output still goes back to the caller's comparison.
    EXPECT_EQ(status, 0) << tool_and_args;
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// One LZ4 block wrapped in a minimal LZ4 frame (no checksums, 4 MiB block size), so that
// the lz4 tool decodes exactly the block we wrote.
std::vector<std::uint8_t> lz4_frame_around_block(std::span<const std::uint8_t> block) {
    // The magic number that starts every LZ4 frame, low byte first.
    std::vector<std::uint8_t> frame = {0x04, 0x22, 0x4D, 0x18};
    const std::uint8_t descriptor[2] = {0x60, 0x70};
    frame.insert(frame.end(), descriptor, descriptor + 2);
    // The header checksum is the second-lowest byte of the XXH32 of the descriptor. The tool
    // rejects a frame in which it is wrong.
    frame.push_back(static_cast<std::uint8_t>((XXH32(descriptor, 2, 0) >> 8) & 0xFF));
    auto put_u32 = [&](std::uint32_t v) {
        // Low byte first: 0x1234 is written as 34 12 00 00.
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // A set top bit in this field would mark the block as stored raw. Blocks here are far too
    // small to reach it, so the tool does decompress them.
    put_u32(static_cast<std::uint32_t>(block.size()));
    frame.insert(frame.end(), block.begin(), block.end());
    // A block size of zero ends the frame.
    put_u32(0);
    return frame;
}

// The LZ4 block format decoded from its description, sharing no code with the library: a
// sequence is a token (literal length, match length - 4), extra length bytes of 255 while
// saturated, the literals, a 2-byte little-endian offset and the match; the last sequence
// has literals only. Returns nothing on malformed input.
std::optional<std::vector<std::uint8_t>> lz4_block_decode(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    // A nibble below 15 is the length itself. At 15, bytes are added until one is not 255: 15,
    // then 255 and 10, gives 280. Running out of input in the middle is an error.
    auto length = [&](std::size_t base) -> std::optional<std::size_t> {
        if (base != 15) return base;
        while (true) {
            if (i >= in.size()) return std::nullopt;
            std::uint8_t b = in[i++];
            base += b;
            if (b != 255) return base;
        }
    };
    while (i < in.size()) {
        const std::uint8_t token = in[i++];
        auto literals = length(token >> 4);
        // The literals must lie wholly within the input before they are copied.
        if (!literals || i + *literals > in.size()) return std::nullopt;
        out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + *literals));
        i += *literals;
        // Input that ends right after literals is a complete block. Any other sequence must go on
        // with an offset and a match.
        if (i == in.size()) break;  // the last sequence
        if (i + 2 > in.size()) return std::nullopt;
        const std::size_t offset = in[i] | (std::size_t{in[i + 1]} << 8);
        i += 2;
        auto match = length(token & 0x0F);
        // An offset of 0 or one reaching before the start of the output points at no decoded byte.
        if (!match || offset == 0 || offset > out.size()) return std::nullopt;
        const std::size_t from = out.size() - offset;
        // Copied byte by byte, since a match may read what it has just written: after "ab", offset
        // 2 and a match nibble of 1 append five bytes, "ababa". Indexes are used because push_back
        // can move the storage.
        for (std::size_t k = 0; k < *match + 4; ++k) out.push_back(out[from + k]);  // may overlap
    }
    return out;
}

// The input size is kept apart from the header, so that a row can make the two disagree.
struct CompressFailure {
    const char* name;
    Fragment header;
    std::size_t input_size;
    std::uint32_t mode;
    std::string message;
};

TEST(CompressInto, RefusesWhatCannotOrNeedNotBeCompressed) {
    // Apart from the last two rows, each is refused for its header, input size or mode. Those two
    // are valid requests that fail only because random bytes do not shrink.
    const std::vector<CompressFailure> cases = {
        {"content above one fragment", leaf(262145), 262145, ModeZstd, "fragment has invalid sizes"},
        {"a fragment list", Fragment{1, 1000, 1000}, 1000, ModeZstd, "fragment incompatible with compression"},
        {"an already compressed leaf", Fragment{FLAG_ZSTD, 1000, 1000}, 1000, ModeZstd,
         "fragment incompatible with compression"},
        {"payload and content sizes differ", Fragment{0, 999, 1000}, 1000, ModeZstd,
         "fragment incompatible with compression"},
        {"input shorter than the content", leaf(1000), 999, ModeZstd, "fragment has invalid sizes"},
        {"mode none", leaf(1000), 1000, ModeNone, "fragment compression disabled"},
        {"mode Quarn", leaf(1000), 1000, ModeQuarn,
         "Operation not supported: Quarn compression requested but this client was built without Quarn support"},
        {"incompressible content, zstd", leaf(4096), 4096, ModeZstd, "compression was inefficient"},
        {"incompressible content, LZ4", leaf(4096), 4096, ModeLz4, "compression was inefficient"},
    };
    for (const auto& c : cases) {
        auto input = random_bytes(c.input_size, 3);
        // The output is sized for zstd whatever the row's mode is. The bound for ModeNone and
        // ModeQuarn is 0, and a missing buffer must not be what causes the refusal.
        auto result = compress_into(c.header, input, c.mode, output_for(c.input_size, ModeZstd));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    auto quarn = compress(random_bytes(100, 1), ModeQuarn, leaf(100));
    // The unsupported mode must also be recognisable by its error type, not only by its text.
    EXPECT_NE(quarn.error().get<drav_base::error::NotSupported>(), nullptr);
}

TEST(CompressInto, AcceptsContentOfExactlyOneFragment) {
    // The largest content accepted; one byte more is refused in the test above. The extra flag
    // bits 0x30000 must survive next to the codec bit.
    auto content = compressible_bytes(262144, 1);
    auto result = compress(content, ModeZstd, leaf(262144, 0x30000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().first.flags, 0x30000u | FLAG_ZSTD);
    EXPECT_EQ(result.value().first.size_content, 262144u);
    EXPECT_EQ(result.value().second.size(), result.value().first.size_payload);
}

TEST(CompressionRule, PaysOnlyStrictlyBelowNinetyFivePercent) {
    struct Row {
        std::uint64_t compressed, content;
        bool pays;
    };
    // The rows fit a limit rounded down to whole bytes. 95% of 262144 is 249036.8, so the limit is
    // 249036: 249035 pays and 249036 does not. For 1 byte the limit is 0, so not even an empty
    // result pays.
    for (const Row& row : {Row{94, 100, true}, Row{95, 100, false}, Row{96, 100, false}, Row{0, 1, false},
                           Row{18, 20, true}, Row{19, 20, false}, Row{249035, 262144, true},
                           Row{249036, 262144, false}})
        EXPECT_EQ(compression_pays(row.compressed, row.content), row.pays) << row.compressed << "/" << row.content;
}

TEST(CompressionRule, ZstdPayloadsOfNinetyFourAndNinetyFiveBytesFromOneHundred) {
    // Find real 100-byte contents whose zstd frame is 94 and 95 bytes at the configured level.
    std::optional<std::vector<std::uint8_t>> at94, at95;
    // The frame size depends on the zstd library, so suitable contents are searched for and not
    // written down. At most 64 seeds with 41 random lengths each are tried.
    for (std::uint32_t seed = 0; seed < 64 && (!at94 || !at95); ++seed) {
        for (std::size_t random_part = 60; random_part <= 100 && (!at94 || !at95); ++random_part) {
            auto content = random_bytes(100, seed);
            // The zero tail compresses to almost nothing, so the length of the random part tunes
            // the size of the frame.
            std::fill(content.begin() + static_cast<long>(random_part), content.end(), 0);
            std::vector<std::uint8_t> frame(ZSTD_compressBound(100));
            std::size_t r = ZSTD_compress(frame.data(), frame.size(), content.data(), 100, compression_level());
            // A zstd error code is a huge value of size_t, so a failed call can never pass for 94
            // or 95.
            if (r == 94 && !at94) at94 = content;
            if (r == 95 && !at95) at95 = content;
        }
    }
    // Stops the test here, because both optionals are dereferenced below.
    ASSERT_TRUE(at94 && at95) << "no content of the wanted compressed sizes found";
    auto refused = compress(*at95, ModeZstd, leaf(100));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "compression was inefficient");
    auto accepted = compress(*at94, ModeZstd, leaf(100));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted.value().first.flags, FLAG_ZSTD);
    EXPECT_EQ(accepted.value().first.size_payload, 94u);
}

TEST(RealDecoders, ZstdToolDecodesEveryFrameWeWrite) {
    // From a small payload up to the largest a fragment may hold.
    for (std::size_t n : {std::size_t{200}, std::size_t{4096}, std::size_t{65536}, std::size_t{262144}}) {
        auto content = compressible_bytes(n, static_cast<std::uint32_t>(n));
        auto result = compress(content, ModeZstd, leaf(n));
        ASSERT_TRUE(result) << n;
        auto payload = result.value().second.span();
        EXPECT_EQ(decode_with_tool(std::string(ZSTD_PATH) + " -q -d -c", {payload.begin(), payload.end()}), content)
            << n;
    }
}

TEST(RealDecoders, Lz4ToolDecodesEveryBlockWeWrite) {
    // The same sizes as for zstd, but each block is decoded three ways: by the tool, by the
    // decoder above and by the library.
    for (std::size_t n : {std::size_t{200}, std::size_t{4096}, std::size_t{65536}, std::size_t{262144}}) {
        auto content = compressible_bytes(n, static_cast<std::uint32_t>(n) + 1);
        auto result = compress(content, ModeLz4, leaf(n));
        ASSERT_TRUE(result) << n;
        EXPECT_EQ(result.value().first.flags, FLAG_LZ4);
        auto frame = lz4_frame_around_block(result.value().second.span());
        EXPECT_EQ(decode_with_tool(std::string(LZ4_PATH) + " -q -d -c", frame), content) << n;
        // And a decoder written from the format description, independent of the library.
        EXPECT_EQ(lz4_block_decode(result.value().second.span()), content) << n;
        // And our own decoder agrees.
        auto decoded = decompress(result.value().first, result.value().second.span());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(plain(decoded.value().second), content);
    }
}

struct DecodeCase {
    const char* name;
    std::uint32_t flags;
    std::string message;  // empty: decodes
};

TEST(DecompressInto, TheFirstCodecBitDecides) {
    auto content = compressible_bytes(5000, 8);
    // This one LZ4 payload serves every row and only the flags change, so a row that decodes shows
    // that LZ4 was the codec chosen.
    auto lz4 = compress(content, ModeLz4, leaf(5000)).value();
    // LZ4 is bit 0x2, Quarn 0x4 and zstd 0x8. The lowest known bit wins: 0xA and 0x6 both contain
    // 0x2 and decode, while 0x4 alone is refused.
    const std::vector<DecodeCase> cases = {
        {"LZ4 and zstd bits: LZ4", 0xA, ""},
        {"Quarn", 0x4, "Operation not supported: encountered an Quarn compressed fragment but this client was built "
                       "without Quarn support"},
        {"LZ4 before Quarn", 0x6, ""},
        {"only unknown codec bits", 0x10,
         "Operation not supported: encountered a fragment with an unknown compression algorithm; update the client"},
    };
    for (const auto& c : cases) {
        Fragment header{c.flags, lz4.first.size_payload, 5000};
        auto result = decompress(header, lz4.second.span());
        if (c.message.empty()) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(plain(result.value().second), content) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.message) << c.name;
        }
    }
}

TEST(DecompressInto, KeepsOnlyTheFlagBitsThatSurviveDecoding) {
    auto content = compressible_bytes(3000, 4);
    auto zstd = compress(content, ModeZstd, leaf(3000)).value();
    // Of 0xC00308, the codec bit 0x8 and the two bits of 0xC00000 must go and 0x300 must stay. The
    // payload size becomes that of the decoded content, 3000.
    Fragment header{0xC00308, zstd.first.size_payload, 3000};
    auto result = decompress(header, zstd.second.span());
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().first, (Fragment{0x300, 3000, 3000}));
}

TEST(DecompressInto, AFrameOneByteShortIsInvalidAndLogged) {
    auto content = compressible_bytes(3000, 4);
    std::vector<std::uint8_t> shorter(content.begin(), content.end() - 1);
    // The frame itself is intact but holds 2999 bytes, while the header used below claims 3000.
    // Decoding succeeds, and only the comparison of sizes can fail.
    auto zstd = compress(shorter, ModeZstd, leaf(2999)).value();
    // The log callback may run on other threads, so the lines it collects need a lock.
    std::mutex mu;
    std::vector<std::string> lines;
    drav_base::log::set_log_level(drav_base::log::DravLogLevel::Debug);
    drav_base::log::set_log_callback([&](std::uint32_t, const char* target, std::size_t target_len,
                                         const char* message, std::size_t message_len) {
        // Other threads (the runtime starting up) may log meanwhile; only the codec's lines count.
        std::string line = std::string(target, target_len) + " " + std::string(message, message_len);
        if (line.rfind("drav_storage::compress ", 0) != 0) return;
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
    });
    auto result = decompress(Fragment{FLAG_ZSTD, zstd.first.size_payload, 3000}, zstd.second.span());
    // The callback refers to mu and lines on this stack, so it is removed before the first ASSERT,
    // which could leave the test early.
    drav_base::log::set_log_callback(nullptr);
    drav_base::log::set_log_level(drav_base::log::DravLogLevel::None);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid compressed data");
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    // The number logged is the size that was decoded, not the one expected.
    EXPECT_EQ(lines[0], "drav_storage::compress Zstd decompress failed: 2999");
}

TEST(DecompressInto, RefusesSizesOutOfRange) {
    // These ten bytes are no zstd frame. Getting the size message and not "invalid compressed
    // data" shows that sizes are checked before decoding.
    std::vector<std::uint8_t> payload(10);
    EXPECT_EQ(decompress(Fragment{FLAG_ZSTD, 10, 262145}, payload).error().message(), "fragment has invalid sizes");
    // The header claims 11 payload bytes where only 10 are given.
    EXPECT_EQ(decompress(Fragment{FLAG_ZSTD, 11, 100}, payload).error().message(), "fragment has invalid sizes");
    ByteBuffer small;
    // Here header and payload agree, but the output has been given room for 10 bytes and the
    // content needs 100.
    small.reserve(10);
    EXPECT_EQ(decompress_into(Fragment{FLAG_ZSTD, 10, 100}, payload, std::move(small)).error().message(),
              "fragment has invalid sizes");
}

TEST(CompressionLevel, ParsesOnlyDecimalsFromOneToTwentyTwo) {
    struct Row {
        const char* text;
        int level;
    };
    // The whole text must be a number in range. A space on either side, a lone sign, an overflow
    // or an unset value all give the default, 6.
    for (const Row& row : {Row{"22", 22}, Row{"+3", 3}, Row{"1", 1}, Row{"0", 6}, Row{"23", 6}, Row{"-1", 6},
                           Row{" 5", 6}, Row{"5 ", 6}, Row{"fast", 6}, Row{"", 6}, Row{nullptr, 6}, Row{"+", 6},
                           Row{"99999999999999999999", 6}})
        EXPECT_EQ(parse_compression_level(row.text), row.level) << (row.text ? row.text : "unset");
}

TEST(CompressionMode, ValuesOutsideOneToFourMeanTheDefault) {
    // Stored values 0 to 4 are read back as they are; 5 and 99 are read as 0.
    for (auto [stored, read] : {std::pair{0u, 0u}, {1u, 1u}, {2u, 2u}, {3u, 3u}, {4u, 4u}, {5u, 0u}, {99u, 0u}}) {
        COMPRESSION_MODE = stored;
        EXPECT_EQ(compression_mode(), read);
    }
    // The mode is global to the process and the loop leaves 99 in it, so it is put back for the
    // tests that follow.
    COMPRESSION_MODE = 0;
    EXPECT_EQ(compress_bound(1000, ModeNone), 0u);
    EXPECT_EQ(compress_bound(1000, ModeQuarn), 0u);
    // An unknown mode gets the zstd bound, while ModeNone and ModeQuarn, which produce no output,
    // get 0.
    EXPECT_EQ(compress_bound(1000, 7), ZSTD_compressBound(1000));
}

TEST(PayloadCheck, RefusesOversizedAndMismatchedPayloads) {
    // Header and buffer length agree, so only the size limit can refuse this one.
    auto oversized = validate_fragment_payload(Fragment{0, 262145, 262145}, 262145);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind(), StoreError::Kind::Oversized);
    EXPECT_NE(oversized.error().display().find("fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"),
              std::string::npos);
    auto mismatch = validate_fragment_payload(Fragment{0, 10, 10}, 9);
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().display().find("fragment payload length mismatch: buffer 9 vs size_payload 10"),
              std::string::npos);
    // The limit is inclusive: 262144 passes and 262145 does not.
    EXPECT_TRUE(validate_fragment_payload(Fragment{0, 262144, 262144}, 262144));
}

TEST(ZstdMemory, TheAllocatorPairRefusesImpossibleSizesAndIgnoresNull) {
    zstd_free(nullptr, nullptr);
    // A size this large must come back as null, the way a C allocator reports failure to zstd.
    EXPECT_EQ(zstd_alloc(nullptr, (std::size_t{1} << 63) - 15), nullptr);
    void* block = zstd_alloc(nullptr, 100);
    ASSERT_NE(block, nullptr);
    // Only 8-byte alignment is asked for, which fits a block that starts 8 bytes into the
    // underlying allocation.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
    // Writes every byte asked for, so that a block that is too short can show up under a memory
    // checker.
    std::memset(block, 0xAB, 100);
    zstd_free(nullptr, block);
}

TEST(PoolDecompression, SmallAndLargeContentDecodeTheSame) {
    // Sizes just below and at 32768, and the largest fragment: the result must not depend on the
    // size.
    for (std::size_t n : {std::size_t{32767}, std::size_t{32768}, std::size_t{262144}}) {
        auto content = compressible_bytes(n, 12);
        auto zstd = compress(content, ModeZstd, leaf(n)).value();
        auto result = content_test::run(pool::decompress_async(zstd.first, zstd.second));
        ASSERT_TRUE(result) << n;
        EXPECT_EQ(plain(result.value().second), content) << n;
    }
    // Mode 0 is not ModeNone: it still compresses, and the flag shows that zstd was used.
    auto compressed = content_test::run(pool::compress_async(leaf(8192), SharedBytes(compressible_bytes(8192, 2)), 0));
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed.value().first.flags, FLAG_ZSTD);
}

}  // namespace
