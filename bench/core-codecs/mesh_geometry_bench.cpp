// Mesh geometry payload throughput on a mesh of about one million triangles: encode and
// decode of the whole payload, our stream decoders alone, and the reference stream decoder
// (under Node) on the very same streams. Rates are in payload (or stream) bytes per second
// and triangles per second. The same mesh as a GPU mesh artifact: our whole-artifact decode
// beside the reference decoding the artifact's vertex and index chunks, in decoded bytes per
// second, with the ratio printed as speed_vs_reference.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/outcome.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/payloads/vertex_buffer_codec.h"

// Builds one synthetic terrain and encodes it both as a geometry payload and as a GPU mesh
// artifact, then times decoders over those same bytes. A fixture made on first use holds the mesh,
// both encodings and the compressed streams cut out of them, and the benchmarks only read it.
// In-process decodes are timed by the benchmark loop. The reference runs in a child process that
// gets its streams through temporary files and prints its own timing, which the benchmark then
// reports as manual time.
extern char** environ;

namespace nalvo {
namespace {

constexpr int kGridSide = 708;  // 709^2 vertices, 2 * 708^2 = 1,002,528 triangles

// A height field over a 100 by 100 square centred on the origin. The result depends on kGridSide
// alone, so each run encodes the same input.
MeshGeometry make_terrain() {
  MeshGeometry g;
  const int n = kGridSide;
  g.vertices.reserve(static_cast<std::size_t>(n + 1) * (n + 1));
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      const float fx = static_cast<float>(x) / n;
      const float fy = static_cast<float>(y) / n;
      const float h = 0.1f * std::sin(fx * 17.0f) * std::cos(fy * 13.0f);
      MeshVertex v;
      v.position = {fx * 100.0f - 50.0f, h * 100.0f, fy * 100.0f - 50.0f};
      // The normal comes from the slope of the height: the derivative of 0.1 * sin(17x) * cos(13y)
      // gives 0.1 * 17 = 1.7 along x and 0.1 * 13 = 1.3 along z, with the signs flipped. Changing
      // the frequencies or the amplitude in h means changing these two factors as well.
      const float nx = -1.7f * std::cos(fx * 17.0f) * std::cos(fy * 13.0f);
      const float nz = 1.3f * std::sin(fx * 17.0f) * std::sin(fy * 13.0f);
      const float len = std::sqrt(nx * nx + 1.0f + nz * nz);
      v.normal = {nx / len, 1.0f / len, nz / len};
      v.uv = {fx * 8.0f, fy * 8.0f};
      v.tangent = {1.0f, 0.0f, 0.0f, 1.0f};
      g.vertices.push_back(v);
    }
  }
  g.indices.reserve(static_cast<std::size_t>(n) * n * 6);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const auto i = static_cast<std::uint32_t>(y * (n + 1) + x);
      const auto row = static_cast<std::uint32_t>(n + 1);
      // Two triangles per cell, sharing the edge from i + 1 to i + row. For the first cell, i = 0
      // and row = 709, which gives (0, 709, 1) and (1, 709, 710).
      g.indices.insert(g.indices.end(), {i, i + row, i + 1, i + 1, i + row, i + row + 1});
    }
  }
  g.bounds_center = {0.0f, 0.0f, 0.0f};
  // The height is at most 0.1 * 100 = 10 above or below zero, hence 20; raising the amplitude in h
  // needs a larger box.
  g.bounds_dimensions = {100.0f, 20.0f, 100.0f};
  return g;
}

// Members are initialized in declaration order, so geometry must stay ahead of the payload, the
// triangle count and the artifact, which are made from it. The constructor body runs last and can
// rely on both encodings.
struct Fixture {
  MeshGeometry geometry = make_terrain();
  Bytes payload = encode_mesh_geometry_payload(geometry, false);
  std::size_t triangles = geometry.indices.size() / 3;
  // The payload's own streams.
  std::uint32_t stride = 0;
  Bytes vertex_stream;
  std::uint32_t index_count = 0;
  Bytes index_stream;

  // The GPU mesh artifact of the same mesh and its two compressed chunks.
  Bytes artifact = encode_gpu_mesh_artifact(StableAssetId{1}, 1, geometry);
  Bytes artifact_vertex_chunk;
  Bytes artifact_index_chunk;
  std::size_t artifact_decoded_bytes = 0;

  Fixture() {
    const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(artifact, true);
    for (const auto& c : h.chunks) {
      const auto first = artifact.begin() + static_cast<std::ptrdiff_t>(c.byte_offset);
      // Kind 0 goes to the vertex chunk and any other kind to the index chunk. Assigning replaces
      // what was there, so this counts on one chunk of each kind, while the decoded size is summed
      // over all chunks.
      Bytes& chunk = c.kind == 0 ? artifact_vertex_chunk : artifact_index_chunk;
      chunk.assign(first, first + static_cast<std::ptrdiff_t>(c.byte_size));
      artifact_decoded_bytes += c.decoded_size;
    }
    BinaryReader r(payload);
    // The reads must follow the payload's layout exactly: ten 32-bit fields are skipped, then come
    // the stride, the vertex stream, the index count and the index stream. A field added ahead of
    // the stride has to be added to this count.
    for (int i = 0; i < 10; ++i) r.read_u32();
    stride = r.read_u32();
    const ByteSpan vs = r.read_bytes_view();
    vertex_stream.assign(vs.begin(), vs.end());
    index_count = r.read_u32();
    const ByteSpan is = r.read_bytes_view();
    index_stream.assign(is.begin(), is.end());
  }
};

// Built on the first call and then shared. Benchmarks call it before their timing loop, so
// building the mesh and encoding it is not measured.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Call it after the timing loop, when the iteration count is final. The triangle counter is a
// total that the library divides by the elapsed time: 10 iterations give 10,025,280 triangles. The
// payload size shown is that of the whole payload, even when only its streams were decoded.
void set_rates(benchmark::State& state, std::size_t bytes_per_iteration) {
  const Fixture& f = fixture();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["triangles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * f.triangles), benchmark::Counter::kIsRate);
  state.counters["payload_MB"] = static_cast<double>(f.payload.size()) / 1e6;
}

void BM_MeshPayloadEncode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Bytes payload = encode_mesh_geometry_payload(f.geometry, false);
    benchmark::DoNotOptimize(payload.data());
  }
  set_rates(state, f.payload.size());
}

void BM_MeshPayloadDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    MeshGeometry g = decode_mesh_geometry_payload(f.payload);
    benchmark::DoNotOptimize(g.vertices.data());
  }
  set_rates(state, f.payload.size());
}

// Only the two stream decoders, the part the reference can be compared with.
void BM_StreamDecodeOurs(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::size_t vertex_count = f.geometry.vertices.size();
  // Both outputs are allocated once and overwritten by each iteration, so allocation is left out
  // of the time, unlike in the whole-payload decode. The index stream goes through meshoptimizer's
  // own decoder.
  Bytes vertices(vertex_count * f.stride);
  std::vector<std::uint32_t> indices(f.index_count);
  for (auto _ : state) {
    if (decode_vertex_buffer(vertices, vertex_count, f.stride, f.vertex_stream) != 0 ||
        meshopt_decodeIndexBuffer(indices.data(), indices.size(), 4, f.index_stream.data(), f.index_stream.size()) != 0) {
      state.SkipWithError("stream decode failed");
      break;
    }
    benchmark::DoNotOptimize(vertices.data());
  }
  set_rates(state, f.vertex_stream.size() + f.index_stream.size());
}

// Returns what the program wrote to its standard output, and throws when it cannot start or does
// not exit with 0. The first argument must be a path, since posix_spawn does not search PATH.
std::string run_and_capture(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading, or the loop below would never see the end
  // of the output. This also ends the loop at once when the spawn failed.
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  if (spawned != 0) throw std::runtime_error("cannot start node");
  int status = 0;
  // Waiting comes after the output is drained: a child that fills the pipe would block and never
  // exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the reference decoder failed");
  return out;
}

// Seconds per decode of the reference on these streams, timed inside one Node process over
// many decodes so that its start-up is not counted.
double reference_seconds_per_decode(const Bytes& vertex_stream, std::size_t vertex_count, std::size_t stride,
                                    const Bytes& index_stream, std::size_t index_count) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/tmp/vesk-codec-bench-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
  const fs::path dir = pattern;
  auto write = [&](const char* name, const Bytes& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Node starts.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  };
  write("vertices", vertex_stream);
  write("indices", index_stream);
  try {
    const std::string out = run_and_capture({VESK_NODE_EXECUTABLE, VESK_REFERENCE_DECODE_SCRIPT, VESK_CODEC_PEER_DIR,
                                             (dir / "vertices").string(), std::to_string(vertex_count),
                                             std::to_string(stride), (dir / "indices").string(),
                                             std::to_string(index_count), "20"});
    fs::remove_all(dir);
    const auto at = out.find("\"seconds_per_iteration\":");
    if (at == std::string::npos) throw std::runtime_error("unexpected reference output");
    // 24 is the length of the searched key with its quotes and colon; stod reads the number after
    // it and stops at the first character that does not belong to it.
    return std::stod(out.substr(at + 24));
  } catch (...) {
    // Also reached when parsing fails after the folder is already gone; removing a missing folder
    // is not an error.
    fs::remove_all(dir);
    throw;
  }
}

// Each benchmark iteration reports the reference's per-decode time.
void BM_StreamDecodeReference(benchmark::State& state) {
  const Fixture& f = fixture();
  double seconds = 0;
  try {
    seconds = reference_seconds_per_decode(f.vertex_stream, f.geometry.vertices.size(), f.stride, f.index_stream,
                                           f.index_count);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // The reference was measured once, above; each iteration reports that same number, so the spread
  // between iterations says nothing. This needs UseManualTime at the registration.
  for (auto _ : state) state.SetIterationTime(seconds);
  set_rates(state, f.vertex_stream.size() + f.index_stream.size());
}

void BM_GpuMeshArtifactDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // The asset id and the number after it are the ones the fixture encoded the artifact with.
    DecodedGpuMeshArtifact d = decode_gpu_mesh_artifact(f.artifact, StableAssetId{1}, 1);
    benchmark::DoNotOptimize(d.vertices.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.artifact_decoded_bytes));
}

// The reference on the artifact's own chunks; speed_vs_reference is the reference's time over
// ours for the whole artifact decode (validation and copies included), measured in this run.
void BM_GpuMeshArtifactReference(benchmark::State& state) {
  const Fixture& f = fixture();
  double seconds = 0;
  try {
    seconds = reference_seconds_per_decode(f.artifact_vertex_chunk, f.geometry.vertices.size(), kGpuMeshVertexStride,
                                           f.artifact_index_chunk, f.geometry.indices.size());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  constexpr int kOurRuns = 20;
  const auto start = std::chrono::steady_clock::now();
  // Our decodes are timed by hand outside the benchmark loop, so they feed only the ratio. With 30
  // ms for the reference and 10 ms for ours it is 3.0; above 1 ours is faster.
  for (int i = 0; i < kOurRuns; ++i) {
    DecodedGpuMeshArtifact d = decode_gpu_mesh_artifact(f.artifact, StableAssetId{1}, 1);
    benchmark::DoNotOptimize(d.vertices.data());
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kOurRuns;
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.artifact_decoded_bytes));
  state.counters["speed_vs_reference"] = seconds / ours;
}

BENCHMARK(BM_MeshPayloadEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshPayloadDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDecodeOurs)->Unit(benchmark::kMillisecond);
// The fixed iteration count does not start more Node processes; one call of the benchmark function
// starts one.
BENCHMARK(BM_StreamDecodeReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GpuMeshArtifactDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuMeshArtifactReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace nalvo

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
