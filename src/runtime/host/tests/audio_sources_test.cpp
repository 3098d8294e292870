// Sound assets becoming playable sources through the host's state: shared sources for shared
// content, the representation request, answers that are checked before a source is made, and
// stray answers that leave a playing source alone.

#include <cmath>
#include <string>
#include <vector>

#include <ogg/ogg.h>

#include "audio_sources.h"
#include "host_fixture.h"
#include "nalvo/audio/ogg_opus_codec.h"
#include "nalvo/cooked/cooked_asset_payload.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::test::asset_blob;

struct SoundAnswer {
  std::uint64_t hash = 0;
  std::string url = "/api/content/sha256/abc";
  std::string key = "sha256:abc";
  std::uint64_t download_size = 50000;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint64_t frame_count = 96000;
  std::string seek_index = "0:0,4096:48000";
};

void answer(StableAssetId asset, const SoundAnswer& a) {
  const std::string id = std::to_string(asset.value), hash = std::to_string(a.hash);
  sokol_renderer_complete_sound_artifact_fetch(id.c_str(), hash.c_str(), 0, a.url.c_str(), a.key.c_str(),
                                               a.download_size, a.sample_rate, a.channels, a.frame_count, 960, 312, 0,
                                               3840, false, 0, 0, a.seek_index.c_str());
}

// A sound asset that carries its payload, as a package's or a snapshot's assets do: a 0.5 s
// mono sine as an Ogg Opus stream.
CookedAssetBlob carried_sound(const std::string& name, std::uint64_t hash) {
  DecodedAudioClip clip;
  clip.channels = 1;
  for (int i = 0; i < 24000; ++i) clip.samples.push_back(0.4f * std::sin(2 * 3.14159265f * 660.0f * i / 48000.0f));
  const std::vector<std::uint8_t> stream = encode_ogg_opus(clip, OggOpusEncodeSettings{});
  CookedAssetBlob blob = asset_blob(name, AssetKind::Sound, hash, compress_cooked_asset_payload(stream));
  blob.uncompressed_size = stream.size();
  return blob;
}

class AudioSourcesTest : public HostTest {
 protected:
  void register_fetcher(const std::string& workspace) {
    with_lock([&](RuntimeAppState& s) {
      s.workspace = workspace;
      s.assets.fetchers.sound = [this](std::uint64_t, std::uint64_t, const std::string& path) { paths.push_back(path); };
      return 0;
    });
  }
  static std::shared_ptr<const AudioSampleSource> source(StableAssetId asset) {
    return with_lock([&](RuntimeAppState& s) { return audio_source_for_asset_locked(s, asset); });
  }
  std::vector<std::string> paths;
};

TEST_F(AudioSourcesTest, AnAnsweredSoundIsSharedByEveryAssetOfTheSameContent) {
  register_fetcher("main");
  const CookedAssetBlob bell = asset_blob("bell", AssetKind::Sound, 5), chime = asset_blob("chime", AssetKind::Sound, 5);
  ASSERT_TRUE(load(SceneBuilder().asset(bell).asset(chime).build()));
  EXPECT_EQ(source(bell.asset_id), nullptr);
  EXPECT_EQ(source(bell.asset_id), nullptr) << "one request at a time";
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0],
            "/api/asset-representations?assetKind=sound&usage=sound&audioCodecs=ogg-opus&maximumAudioChannels=2"
            "&maximumAudioSampleRate=48000&preferredAudioSampleRate=48000&assetId=" +
                std::to_string(bell.asset_id.value) + "&contentHash=5&workspace=main");
  answer(bell.asset_id, SoundAnswer{.hash = 5});
  const auto played = source(bell.asset_id);
  ASSERT_NE(played, nullptr);
  EXPECT_EQ(played->audio_channels(), 2u);
  EXPECT_EQ(source(chime.asset_id), played) << "the same content shares the source";
  EXPECT_EQ(paths.size(), 1u);
  with_lock([&](RuntimeAppState& s) {
    EXPECT_EQ(s.world.asset(bell.asset_id)->compressed_size, 50000u) << "the content metadata is recorded";
    return 0;
  });
  // A repeated answer nobody waits for leaves the playing source alone.
  answer(bell.asset_id, SoundAnswer{.hash = 5, .channels = 3});
  EXPECT_EQ(source(bell.asset_id), played);
}

TEST_F(AudioSourcesTest, DamagedAnswersAreRefusedAndTheSoundStaysSilentUntilTheBackOffEnds) {
  register_fetcher("");
  const CookedAssetBlob bell = asset_blob("bell", AssetKind::Sound, 5);
  ASSERT_TRUE(load(SceneBuilder().asset(bell).build()));
  const struct {
    const char* label;
    SoundAnswer answer;
  } refusals[] = {
      {"another content hash", {.hash = 6}},
      {"three channels", {.hash = 5, .channels = 3}},
      {"another sample rate", {.hash = 5, .sample_rate = 44100}},
      {"no frames", {.hash = 5, .frame_count = 0}},
      {"no content key", {.hash = 5, .key = ""}},
      {"no download size", {.hash = 5, .download_size = 0}},
      {"a malformed seek index", {.hash = 5, .seek_index = "0:0,,4096:48000"}},
      {"a seek offset past 64 bits", {.hash = 5, .seek_index = "18446744073709551616:0"}},
  };
  std::uint32_t expected_failures = 0;
  for (const auto& c : refusals) {
    with_lock([&](RuntimeAppState& s) {
      s.assets.audio_fetch_failures.clear();
      return 0;
    });
    paths.clear();
    EXPECT_EQ(source(bell.asset_id), nullptr) << c.label;
    ASSERT_EQ(paths.size(), 1u) << c.label;
    EXPECT_EQ(paths[0].find("&workspace="), std::string::npos) << "no workspace is named when none is set";
    answer(bell.asset_id, c.answer);
    expected_failures = 1;
    with_lock([&](RuntimeAppState& s) {
      EXPECT_FALSE(s.assets.audio_cache.count(bell.asset_id)) << c.label;
      EXPECT_FALSE(s.assets.sound_fetches_in_flight.count(bell.asset_id)) << c.label;
      const AudioFetchFailure& failure = s.assets.audio_fetch_failures.at(bell.asset_id.value);
      EXPECT_EQ(failure.failures, expected_failures) << c.label;
      EXPECT_GT(failure.retry_at, std::chrono::steady_clock::now()) << c.label;
      return 0;
    });
    EXPECT_EQ(source(bell.asset_id), nullptr) << c.label;
    EXPECT_EQ(paths.size(), 1u) << "no new request during the back-off: " << c.label;
  }
}

TEST_F(AudioSourcesTest, RepeatedFailuresOfOneContentWaitTwiceAsLongEachTime) {
  register_fetcher("");
  const CookedAssetBlob bell = asset_blob("bell", AssetKind::Sound, 5);
  ASSERT_TRUE(load(SceneBuilder().asset(bell).build()));
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(source(bell.asset_id), nullptr);
    ASSERT_EQ(paths.size(), attempt) << "asked again once the back-off ran out";
    const auto before = std::chrono::steady_clock::now();
    answer(bell.asset_id, SoundAnswer{.hash = 5, .frame_count = 0});
    const auto after = std::chrono::steady_clock::now();
    with_lock([&](RuntimeAppState& s) {
      AudioFetchFailure& failure = s.assets.audio_fetch_failures.at(bell.asset_id.value);
      EXPECT_EQ(failure.failures, attempt);
      const std::chrono::milliseconds delay(100u << (attempt - 1));
      EXPECT_GE(failure.retry_at, before + delay);
      EXPECT_LE(failure.retry_at, after + delay);
      failure.retry_at = after - std::chrono::milliseconds(1);
    });
  }
}

TEST_F(AudioSourcesTest, WithoutAFetcherASoundFailsAtOnceAndAssetsThatAreNoSoundGiveNothing) {
  const CookedAssetBlob bell = asset_blob("bell", AssetKind::Sound, 5), picture = asset_blob("picture", AssetKind::Texture, 5);
  ASSERT_TRUE(load(SceneBuilder().asset(bell).asset(picture).build()));
  EXPECT_EQ(source(bell.asset_id), nullptr);
  EXPECT_EQ(source(picture.asset_id), nullptr);
  with_lock([&](RuntimeAppState& s) {
    EXPECT_EQ(s.assets.audio_fetch_failures.at(bell.asset_id.value).failures, 1u);
    EXPECT_FALSE(s.assets.audio_fetch_failures.count(picture.asset_id.value));
    EXPECT_TRUE(s.assets.sound_fetches_in_flight.empty());
    return 0;
  });
}

// A carried sound whose payload inflates to more than a sound may be (here 65 MiB from a
// blob of about 64 KiB) is refused by the size it declares, before it is inflated, and told
// once however often it is asked for.
TEST_F(AudioSourcesTest, ACarriedSoundLargerThanASoundMayBeIsRefusedBeforeItIsInflated) {
  register_fetcher("");
  std::vector<std::uint8_t> stream = decompress_cooked_asset_payload(carried_sound("chime", 7));
  stream.resize(stream.size() + (std::size_t{65} << 20));
  CookedAssetBlob bomb = asset_blob("bomb", AssetKind::Sound, 11, compress_cooked_asset_payload(stream));
  bomb.name = "bomb";
  bomb.uncompressed_size = stream.size();
  stream = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load(SceneBuilder().asset(bomb).build()));
  for (int ask = 0; ask < 3; ++ask) {
    EXPECT_EQ(source(bomb.asset_id), nullptr);
  }
  const std::string told = ::testing::internal::GetCapturedStderr();
  const std::string line = "The sound \"bomb\" in the scene cannot be played: it is 65 MiB, more than the 64 MiB";
  const std::size_t first = told.find(line);
  EXPECT_NE(first, std::string::npos) << told;
  EXPECT_EQ(told.find(line, first + 1), std::string::npos) << "told once: " << told;
}

}  // namespace
}  // namespace nalvo::runtime::testing

namespace nalvo::runtime::testing {
namespace {

TEST_F(AudioSourcesTest, ASoundThatCarriesItsStreamPlaysFromItWithoutAskingTheService) {
  register_fetcher("main");
  const CookedAssetBlob chime = carried_sound("chime", 7);
  ASSERT_FALSE(chime.compressed_payload.empty());
  ASSERT_TRUE(load(SceneBuilder().asset(chime).build()));
  const auto played = source(chime.asset_id);
  ASSERT_NE(played, nullptr) << "playable at once";
  EXPECT_EQ(played->audio_channels(), 1u);
  EXPECT_EQ(played->audio_sample_rate(), 48000u);
  EXPECT_EQ(played->audio_frame_count(), 24000u);
  EXPECT_TRUE(paths.empty()) << "nothing is fetched";
  EXPECT_EQ(source(chime.asset_id), played) << "and the source is kept";
}

TEST_F(AudioSourcesTest, ACarriedPayloadThatIsNoOggOpusStreamLeavesTheSoundToTheService) {
  register_fetcher("");
  const std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd'};
  CookedAssetBlob bell = asset_blob("bell", AssetKind::Sound, 5, compress_cooked_asset_payload(text));
  bell.uncompressed_size = text.size();
  ASSERT_TRUE(load(SceneBuilder().asset(bell).build()));
  EXPECT_EQ(source(bell.asset_id), nullptr);
  ASSERT_EQ(paths.size(), 1u) << "the representation is asked for instead";
  answer(bell.asset_id, SoundAnswer{.hash = 5});
  EXPECT_NE(source(bell.asset_id), nullptr);
}

// The stream with every audio packet made garbage that still tells a length in time: its
// first byte (the table of contents) says "two frames of equal size", the rest is noise, and
// each page's checksum is made right again. Framing, checksums and durations hold; a packet
// whose noise has an odd length cannot be two equal frames.
std::vector<std::uint8_t> garbage_packets(std::vector<std::uint8_t> stream) {
  std::uint32_t noise = 12345;
  std::size_t at = 0;
  for (int page = 0; at + 27 <= stream.size(); ++page) {
    const std::size_t segments = stream[at + 26];
    const std::size_t header = 27 + segments;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += stream[at + 27 + i];
    if (page >= 2) {
      std::size_t packet_start = 0, packet_length = 0;
      for (std::size_t i = 0; i < segments; ++i) {
        const std::uint8_t lace = stream[at + 27 + i];
        packet_length += lace;
        if (lace == 255 && i + 1 < segments) continue;
        std::uint8_t& toc = stream[at + header + packet_start];
        toc = static_cast<std::uint8_t>((toc & ~3u) | 1u);
        for (std::size_t b = packet_start + 1; b < packet_start + packet_length; ++b) {
          noise = noise * 1103515245u + 12345u;
          stream[at + header + b] = static_cast<std::uint8_t>(noise >> 16);
        }
        packet_start += packet_length;
        packet_length = 0;
      }
    }
    ogg_page view{stream.data() + at, static_cast<long>(header), stream.data() + at + header, static_cast<long>(body)};
    ogg_page_checksum_set(&view);
    at += header + body;
  }
  return stream;
}

TEST_F(AudioSourcesTest, ACarriedStreamOfGarbagePacketsIsToldAndNotPlayed) {
  register_fetcher("");
  const CookedAssetBlob chime = carried_sound("chime", 7);
  const std::vector<std::uint8_t> garbage = garbage_packets(decompress_cooked_asset_payload(chime));
  OggOpusInfo info;
  std::string framing;
  ASSERT_TRUE(inspect_ogg_opus(garbage, info, &framing)) << "framing and checksums hold: " << framing;
  CookedAssetBlob noise = asset_blob("noise", AssetKind::Sound, 9, compress_cooked_asset_payload(garbage));
  noise.name = "noise";
  noise.uncompressed_size = garbage.size();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load(SceneBuilder().asset(noise).build()));
  EXPECT_EQ(source(noise.asset_id), nullptr);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("The sound \"noise\" in the scene cannot be played: its audio does not decode"), std::string::npos)
      << told;
}

}  // namespace
}  // namespace nalvo::runtime::testing
