#include "nalvo/streaming/representation_answer.h"

#include <gtest/gtest.h>

namespace nalvo::runtime {
namespace {

std::optional<RepresentationAnswer> parse(const std::string& text, AssetFetchKind kind = AssetFetchKind::Texture) {
  return parse_representation_answer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kind);
}

TEST(RepresentationAnswer, BodyFormDependsOnMimeTypeOrPath) {
  EXPECT_TRUE(representation_body_is_json("application/json; charset=utf-8", "/x"));
  EXPECT_TRUE(representation_body_is_json("application/octet-stream", "https://h/api/asset-representations?a=1"));
  EXPECT_FALSE(representation_body_is_json("application/octet-stream", "https://h/api/content/sha256/abc"));
  EXPECT_FALSE(representation_body_is_json("application/JSON", "/x"));
}

TEST(RepresentationAnswer, PollDelaysBackOffWithinBounds) {
  EXPECT_EQ(representation_poll_delay_ms(250, 2), 1000u);
  EXPECT_EQ(representation_poll_delay_ms(100, 0), 100u);
  EXPECT_EQ(representation_poll_delay_ms(100, 3), 800u);
  EXPECT_EQ(representation_poll_delay_ms(100, 6), 5000u);
  EXPECT_EQ(representation_poll_delay_ms(100, 20), 5000u);
  EXPECT_EQ(representation_poll_delay_ms(0, 4), 40u);
  EXPECT_EQ(representation_poll_delay_ms(~std::uint64_t{0}, 1), 5000u);
  // A processing answer without a numeric base polls from 100 ms.
  EXPECT_EQ(parse(R"({"processing":true,"retryAfterMs":"soon"})")->retry_after_ms, 100u);
}

TEST(RepresentationAnswer, ReadsATextureArtifactAnswer) {
  const auto a = parse(R"({"accepted":true,"contentHash":18446744073709551557,"uncompressedSize":4096,"final":true,
    "contentUrl":"/top","selected":{"contentUrl":"/api/content/sha256/ab","recipeKey":"bc7-2048",
    "texture":{"width":2048,"height":1024,"averageRgba":[0.5,0.25,1,0]}}})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->accepted);
  EXPECT_EQ(a->content_hash, 18446744073709551557ull);  // exact, not through a double
  EXPECT_EQ(a->content_url, "/api/content/sha256/ab");
  EXPECT_EQ(a->usage, "color");
  EXPECT_EQ(a->recipe_key, "bc7-2048");
  EXPECT_EQ(a->maximum_dimension, 2048u);
  ASSERT_TRUE(a->average_rgba);
  EXPECT_EQ((*a->average_rgba)[1], 0.25f);
  EXPECT_TRUE(representation_hash_accepted(0, *a));
  EXPECT_FALSE(representation_hash_accepted(5, *a));

  for (const char* bad : {R"([0.5,0.5,1.2,1])", R"([0.5,0.5,1])", R"([0.5,"x",1,1])"}) {
    const auto b = parse(std::string(R"({"selected":{"texture":{"averageRgba":)") + bad + "}}}");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->average_rgba) << bad;
  }
  // Fonts take the top-level URL.
  EXPECT_EQ(parse(R"({"contentUrl":"/top","selected":{"contentUrl":"/sel"}})", AssetFetchKind::Font)->content_url, "/top");
  EXPECT_FALSE(parse("[1,2]"));
  EXPECT_FALSE(parse("{\"accepted\":"));
}

TEST(RepresentationAnswer, ReadsASoundAnswerWithItsSeekIndex) {
  const auto a = parse(R"({"accepted":true,"contentHash":6,"selected":{"contentUrl":"/c","downloadSize":90000,
    "contentKey":"sha256:00","audio":{"seekIndex":[{"byteOffset":0,"granulePosition":0},7,
    {"byteOffset":4096,"granulePosition":48000}],"sampleRate":48000,"channels":2,"frameCount":96000,
    "preSkipFrames":312,"hasLoop":true,"loopStartFrame":100,"loopEndFrame":90000}}})",
                       AssetFetchKind::Sound);
  ASSERT_TRUE(a && a->audio);
  EXPECT_EQ(a->seek_index_text, "0:0,4096:48000");
  EXPECT_EQ(a->audio->seek_index.size(), 2u);
  EXPECT_EQ(a->audio->channels, 2u);
  EXPECT_EQ(a->audio->pre_skip_frames, 312u);
  EXPECT_TRUE(a->audio->has_loop);
  EXPECT_EQ(a->download_size, 90000u);
  EXPECT_EQ(a->content_key, "sha256:00");
  EXPECT_TRUE(representation_hash_accepted(6, *a));
  EXPECT_TRUE(parse(R"({"selected":{"audio":{}}})")->seek_index_text.empty());
}

}  // namespace
}  // namespace nalvo::runtime
