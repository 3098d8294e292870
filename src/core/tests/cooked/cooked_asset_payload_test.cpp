/*
 * Checks cooked asset payload compression against zlib itself, in both directions: streams from
 * zlib's encoder go through the project's decompressor, and the project's compressor output goes
 * through zlib's uncompress as well as the project's own decompressor. Broken input must end in
 * one fixed std::runtime_error message. The helpers turn text into bytes and wrap them with a
 * claimed uncompressed size, which a test can make wrong on purpose.
 */
#include "nalvo/cooked/cooked_asset_payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

namespace nalvo {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

CookedAssetBlob blob_of(std::vector<std::uint8_t> compressed, std::uint64_t size) {
  CookedAssetBlob blob;
  blob.kind = AssetKind::Script;
  blob.compressed_payload = std::move(compressed);
  blob.uncompressed_size = size;
  return blob;
}

// The reference zlib encoder at its strongest level.
std::vector<std::uint8_t> zlib_deflate(const std::string& text) {
  // compressBound is the worst case for this input length, so compress2 cannot run out of room.
  // length goes in as capacity and comes out as bytes written. A zlib stream is never empty, so an
  // empty result can only mean failure.
  std::vector<std::uint8_t> out(compressBound(text.size()));
  uLongf length = out.size();
  if (compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9) != Z_OK) return {};
  out.resize(length);
  return out;
}

TEST(CookedAssetPayload, InflatesWhatTheReferenceEncoderWrote) {
  const std::string source = "return nalvo.system('spin', function(world, dt) end)\n" + std::string(5000, '-');
  const std::vector<std::uint8_t> compressed = zlib_deflate(source);
  ASSERT_FALSE(compressed.empty());
  EXPECT_EQ(decompress_cooked_asset_payload(blob_of(compressed, source.size())), bytes_of(source));
}

TEST(CookedAssetPayload, ZeroSizeIsEmptyWithoutReadingThePayload) {
  EXPECT_TRUE(decompress_cooked_asset_payload(blob_of(bytes_of("not zlib"), 0)).empty());
}

// The good stream holds 300 bytes, so claims of 299 and 301 are both refused. For the 2^60 claim,
// an attempted allocation failing with std::bad_alloc would escape the catch, because that is not
// a std::runtime_error.
TEST(CookedAssetPayload, RefusesBrokenStreamsWrongSizesAndImpossibleSizes) {
  const std::string text(300, 'a');
  const std::vector<std::uint8_t> good = zlib_deflate(text);
  std::vector<std::uint8_t> corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x5A;

  const struct {
    const char* what;
    CookedAssetBlob blob;
  } cases[] = {
      {"not a zlib stream", blob_of(bytes_of("plain text"), 10)},
      {"corrupted stream", blob_of(corrupt, text.size())},
      {"recorded size too small", blob_of(good, text.size() - 1)},
      {"recorded size too large", blob_of(good, text.size() + 1)},
      {"size beyond any deflate ratio", blob_of(good, std::uint64_t{1} << 60)},
      {"empty payload with a size", blob_of({}, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      decompress_cooked_asset_payload(c.blob);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "zlib failed to decompress cooked asset payload");
    }
  }
}

TEST(CookedAssetPayload, CompressesToALevelOneZlibStreamThatRoundTrips) {
  EXPECT_TRUE(compress_cooked_asset_payload({}).empty());
  const std::string source = "mesh geometry " + std::string(20000, 'x') + " end";
  const std::vector<std::uint8_t> compressed = compress_cooked_asset_payload(bytes_of(source));
  // Six bytes are zlib's two-byte header plus its four-byte checksum, and the check makes the two
  // index reads below valid.
  ASSERT_GE(compressed.size(), 6u);
  EXPECT_EQ(compressed[0], 0x78);
  EXPECT_EQ(compressed[1], 0x01) << "the header of the fastest level";
  EXPECT_LT(compressed.size(), source.size() / 10);
  // The reference inflater reads it, and so does ours.
  std::vector<std::uint8_t> inflated(source.size());
  uLongf length = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &length, compressed.data(), compressed.size()), Z_OK);
  EXPECT_EQ(inflated, bytes_of(source));
  EXPECT_EQ(decompress_cooked_asset_payload(blob_of(compressed, source.size())), bytes_of(source));
}

}  // namespace
}  // namespace nalvo
