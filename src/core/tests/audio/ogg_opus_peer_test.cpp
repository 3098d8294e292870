// The codec beside opus-tools: streams written by opusenc decode to the PCM opusdec gives for
// them, seeking lands on the same samples, a stream cut inside a page decodes as far as its
// whole pages reach, and opusdec reads our own streams back to our decode.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "nalvo/audio/ogg_opus_codec.h"
#include "ogg_stream_builder.h"

extern char** environ;

namespace nalvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Both decoders run the same libopus float path; opusdec only converts the layout, so the
// samples agree to rounding.
constexpr float kPeerTolerance = 1e-6f;
// A seek with the half second of warm-up the streaming source uses has converged on the
// decoder state of a decode from the start.
constexpr float kSeekTolerance = 1e-5f;

class PeerFolder {
 public:
  PeerFolder() {
    std::string pattern = (fs::temp_directory_path() / "vesk-opus-peer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ~PeerFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 16-bit PCM WAV file of the samples.
Bytes wav_file(const std::vector<float>& samples, std::uint32_t channels) {
  Bytes out;
  auto text = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  text("RIFF");
  u32(36 + data_bytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(48000);
  u32(48000 * channels * 2);
  u16(channels * 2);
  u16(16);
  text("data");
  u32(data_bytes);
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
  return out;
}

// opusdec's 48 kHz float output of a file, interleaved.
std::vector<float> opusdec(const fs::path& input, const fs::path& output) {
  EXPECT_EQ(run({"opusdec", "--quiet", "--rate", "48000", "--float", input.string(), output.string()}), 0);
  const Bytes raw = read_file(output);
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

float max_difference(std::span<const float> a, std::span<const float> b) {
  float worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

struct EncoderCase {
  std::uint32_t channels;
  const char* kbps;
  std::vector<std::string> extra;
};

class OggOpusPeerTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(OggOpusPeerTest, DecodesOpusencStreamsLikeOpusdec) {
  const EncoderCase& c = GetParam();
  PeerFolder dir;
  const std::uint64_t frames = 3 * 48000 + 777;
  write_file(dir / "in.wav", wav_file(test::test_tone(frames, c.channels), c.channels));
  std::vector<std::string> command{"opusenc", "--quiet", "--bitrate", c.kbps};
  command.insert(command.end(), c.extra.begin(), c.extra.end());
  command.push_back((dir / "in.wav").string());
  command.push_back((dir / "in.opus").string());
  ASSERT_EQ(run(command), 0) << "opusenc";
  const Bytes stream = read_file(dir / "in.opus");
  const std::vector<float> reference = opusdec(dir / "in.opus", dir / "out.raw");

  OggOpusInfo info;
  std::string error;
  const auto clip = decode_ogg_opus(stream, &info, &error);
  ASSERT_NE(clip, nullptr) << error;
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.frame_count, frames);
  ASSERT_EQ(clip->samples.size(), reference.size());
  EXPECT_LE(max_difference(clip->samples, reference), kPeerTolerance);

  // Seeking: every range lands on the frames opusdec gives at that position; with the
  // default 80 ms warm-up on the right frame, with half a second on the same samples.
  OggOpusInfo long_warm_up = info;
  long_warm_up.seek_preroll_frames = 24000;
  for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{48000}, frames / 2, frames - 2000}) {
    const std::vector<float> range = decode_ogg_opus_range(stream, info, first, 4096, &error);
    ASSERT_EQ(range.size(), std::min<std::uint64_t>(4096, frames - first) * c.channels) << first << " " << error;
    EXPECT_EQ(test::best_alignment(range, reference, first, c.channels), 0) << first;
    const std::vector<float> warm = decode_ogg_opus_range(stream, long_warm_up, first, 4096, &error);
    EXPECT_LE(max_difference(warm, std::span(reference).subspan(first * c.channels)), kSeekTolerance) << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, OggOpusPeerTest,
                         ::testing::Values(EncoderCase{1, "16", {}}, EncoderCase{1, "64", {"--hard-cbr"}},
                                           EncoderCase{2, "32", {"--framesize", "10"}},
                                           EncoderCase{2, "128", {"--cvbr"}}, EncoderCase{2, "256", {"--framesize", "60"}}));

TEST(OggOpusPeer, StreamCutInsideAPageDecodesItsWholePages) {
  PeerFolder dir;
  const std::uint64_t frames = 2 * 48000;
  write_file(dir / "in.wav", wav_file(test::test_tone(frames, 2), 2));
  // Short pages, so that the stream has several of them.
  ASSERT_EQ(run({"opusenc", "--quiet", "--bitrate", "96", "--max-delay", "100", (dir / "in.wav").string(),
                 (dir / "in.opus").string()}),
            0);
  const Bytes stream = read_file(dir / "in.opus");
  OggOpusInfo info;
  ASSERT_TRUE(inspect_ogg_opus(stream, info));
  ASSERT_GE(info.seek_index.size(), 6u);

  // Cut in the middle of a page; the pages before it are whole.
  const AudioArtifactSeekPoint& last_whole = info.seek_index[info.seek_index.size() - 3];
  const AudioArtifactSeekPoint& cut_page = info.seek_index[info.seek_index.size() - 2];
  const std::uint64_t cut_at = (cut_page.byte_offset + info.seek_index.back().byte_offset) / 2;
  const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut_at));
  write_file(dir / "cut.opus", cut);
  const std::vector<float> reference = opusdec(dir / "cut.opus", dir / "cut.raw");

  std::string error;
  EXPECT_EQ(decode_ogg_opus(cut, nullptr, &error), nullptr);
  EXPECT_EQ(error, "incomplete Ogg Opus stream");

  // Every frame up to the end of the last whole page, read from the cut bytes.
  const std::uint64_t covered = last_whole.granule_position - info.pre_skip_frames;
  ASSERT_GT(covered, 0u);
  const std::span<const std::uint8_t> audio = std::span(cut).subspan(info.seek_index[2].byte_offset);
  const std::vector<float> ours = decode_ogg_opus_page_slice(audio, info, 0, 0, covered, &error);
  ASSERT_EQ(ours.size(), covered * 2) << error;
  ASSERT_GE(reference.size(), ours.size());
  EXPECT_LE(max_difference(ours, reference), kPeerTolerance);
  // Asking past the whole pages finds the cut.
  EXPECT_TRUE(decode_ogg_opus_page_slice(audio, info, 0, 0, covered + 2000, &error).empty());
  EXPECT_EQ(error, "decoded Opus range does not cover requested audible frames");
}

TEST(OggOpusPeer, OpusdecReadsOurStreams) {
  for (std::uint32_t channels : {1u, 2u}) {
    DecodedAudioClip clip;
    clip.channels = channels;
    clip.samples = test::test_tone(48000 + 333, channels);
    OggOpusEncodeSettings settings;
    settings.bitrate_per_channel = 40000;
    settings.has_loop = true;
    settings.loop_start_frame = 100;
    settings.loop_end_frame = 48000;
    const Bytes ours = encode_ogg_opus(clip, settings);
    ASSERT_FALSE(ours.empty());
    PeerFolder dir;
    write_file(dir / "ours.opus", ours);
    const std::vector<float> reference = opusdec(dir / "ours.opus", dir / "ours.raw");
    const auto decoded = decode_ogg_opus(ours);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(reference.size(), clip.samples.size()) << channels;
    EXPECT_LE(max_difference(decoded->samples, reference), kPeerTolerance) << channels;
  }
}

}  // namespace
}  // namespace nalvo
