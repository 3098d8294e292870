// protoc, a decoder that shares nothing with our build but the library, reads what the
// generated classes encode. `--decode_raw` knows no schema, so its output shows the bare field
// numbers and wire values the service expects; `--decode` with the definition file must read
// the same message back.
#include "nalvo_runtime.pb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Builds one message per case, gives its serialized bytes to a protoc child process and compares
// what protoc prints with an expected text. The table from cases() feeds two tests: the raw one
// compares with the text kept in the table, the schema one with the message's own DebugString. The
// fixture gives each test its own temporary directory, and run_protoc passes standard input,
// output and error through files there. A third test feeds malformed bytes and expects a refusal
// from the generated parser and from protoc alike. POSIX leaves the declaration of environ to the
// program; the child inherits it.
extern char** environ;

namespace {

namespace v1 = nalvo::protocol::v1;
namespace fs = std::filesystem;

// exit_code stays -1 when protoc could not be started or was ended by a signal, so a comparison
// with 0 fails in both cases.
struct ProtocResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProtocDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nalvo-protoc-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // dir_ is taken from that buffer only after success.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }

  // Runs protoc with `args`, the encoded message on its standard input.
  ProtocResult run_protoc(const std::vector<std::string>& args, const std::string& input) {
    // The names are the same for every call in a test. Each open truncates, so nothing of the
    // previous case is left in the files.
    const fs::path in_path = dir_ / "message.bin";
    const fs::path out_path = dir_ / "stdout.txt";
    const fs::path err_path = dir_ / "stderr.txt";
    {
      // The inner block closes the stream, and so flushes it, before protoc opens the file.
      std::ofstream in(in_path, std::ios::binary);
      in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::vector<std::string> argv_text = {NALVO_PROTOC};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of argv_text, so that vector must be complete before
    // this loop and stay unchanged until the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns the error
    // number itself, which is why strerror gets the result and not errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProtocResult result;
    if (spawned != 0) {
      result.err = "could not start protoc: " + std::string(strerror(spawned));
      return result;
    }
    int status = 0;
    // The output files are complete only once the child has ended, so the wait comes before
    // reading them.
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
  }

  fs::path dir_;
};

// Holds a factory instead of a message, because the cases have different message types and each
// test builds its own fresh copy.
struct DecodeCase {
  const char* what;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* raw;  // protoc --decode_raw output: field numbers and wire values
};

// M cannot be deduced from a lambda, so each case names it; this also fixes the type of the
// lambda's `auto& m`.
template <typename M>
std::function<std::unique_ptr<google::protobuf::Message>()> message_of(std::function<void(M&)> fill) {
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return message;
  };
}

// Strings start with a byte that cannot open a protobuf record ('/', 'o', 'w', ...), so that
// the schema-less decoder prints them as text instead of guessing a nested message. It prints
// an empty submessage (a present id whose value is 0) as an empty string: the record is there.
const std::vector<DecodeCase>& cases() {
  static const std::vector<DecodeCase> all = {
      {"conventions: an undeclared enum number and an unknown field pass through after known fields",
       message_of<v1::RuntimeControlRequest>([](auto& m) {
         // 99: 5 (unknown) first, then kind = 15 (no such RuntimeControlKind).
         const std::string input("\x98\x06\x05\x38\x0f", 5);
         // The bytes 98 06 are the varint 792 = 99 * 8 + 0, the tag of field 99 with wire type
         // varint; 38 is 7 * 8 + 0, field 7. Serializing writes known fields before unknown ones,
         // so 7 comes out first although it was read last.
         m.ParseFromString(input);
       }),
       "7: 15\n99: 5\n"},
      {"identifiers and component records",
       message_of<v1::ComponentRecord>([](auto& m) {
         m.set_type_id(4660);
         // The explicit length keeps the zero byte; built from a plain C string, the payload would
         // end after the first byte.
         m.set_payload(std::string("\xff\x00\x01", 3));
       }),
       "1: 4660\n2: \"\\377\\000\\001\"\n"},
      {"derived artifact descriptor: the metadata member sits at its number",
       message_of<v1::DerivedArtifactDescriptor>([](auto& m) {
         m.set_logical_asset_id("/");
         m.set_asset_kind(v1::ASSET_KIND_SOUND);
         m.set_state(v1::DERIVED_ARTIFACT_STATE_READY);
         // Set before diagnostic but printed after attempt_count: serialization goes by field
         // number, here 22, not by the order of the setters.
         m.mutable_audio()->set_sample_rate(48000);
         m.set_diagnostic("/slow");
         m.set_attempt_count(2);
         m.set_usage_semantic("sound");
       }),
       "1: \"/\"\n2: 3\n15: 1\n18: \"/slow\"\n19: 2\n22 {\n  2: 48000\n}\n27: \"sound\"\n"},
      {"runtime capabilities",
       message_of<v1::RuntimeCapabilities>([](auto& m) {
         m.set_graphics_api("opengl");
         m.mutable_texture()->set_bc7(true);
         m.mutable_texture()->set_max_dimension_2d(16384);
         m.mutable_mesh()->set_max_vertex_stride(64);
         m.mutable_audio()->add_codecs("ogg-opus");
         m.mutable_limits()->set_total_resident_bytes(1ull << 30);
         m.set_session_id("w1");
       }),
       "1: \"opengl\"\n2 {\n  2: 1\n  10: 16384\n}\n3 {\n  6: 64\n}\n5 {\n  1: \"ogg-opus\"\n}\n"
       "7 {\n  3: 1073741824\n}\n8: \"w1\"\n"},
      {"scene content: a parent whose id is 0 is present",
       message_of<v1::CookedEntity>([](auto& m) {
         m.mutable_entity_id()->set_value(5);
         // The call alone makes the parent present; without it the line for field 2 would vanish
         // from the output.
         m.mutable_parent_id();
         m.add_components()->set_type_id(9);
         m.set_entity_path("/World/Cube");
       }),
       "1 {\n  1: 5\n}\n2: \"\"\n3 {\n  1: 9\n}\n4: \"/World/Cube\"\n"},
      {"authoring operations",
       message_of<v1::UsdOperationDiff>([](auto& m) {
         m.set_author("w1");
         m.set_base_revision(7);
         auto* op = m.add_component_operations();
         op->set_kind(v1::ComponentOperation::SET_PROPERTY);
         op->set_entity_path("/World/Cube");
         // A packed double is a length-delimited record, so the raw decoder prints its eight
         // little-endian bytes as text: 1.0 is 0x3ff0000000000000, which ends in f0 (octal 360)
         // and 3f ('?').
         op->add_number_values(1.0);
         m.set_source_client_id("linux-player-1");
       }),
       "1: \"w1\"\n2: 7\n4 {\n  1: 4\n  2: \"/World/Cube\"\n  5: \"\\000\\000\\000\\000\\000\\000\\360?\"\n}\n"
       "11: \"linux-player-1\"\n"},
      {"authoring preview patch",
       message_of<v1::AuthoringPreviewPatch>([](auto& m) {
         m.set_session_id("w-drag");
         m.set_base_revision(7);
         m.set_sequence(3);
         m.set_phase(v1::AuthoringPreviewPatch::END);
         auto* replacement = m.add_replace_components();
         replacement->mutable_entity_id()->set_value(11);
         m.add_entity_paths("/World/Cube");
         m.set_workspace("main");
       }),
       "1: \"w-drag\"\n3: 7\n4: 3\n5: 2\n6 {\n  1 {\n    1: 11\n  }\n}\n7: \"/World/Cube\"\n9: \"main\"\n"},
      {"runtime control request",
       message_of<v1::RuntimeControlRequest>([](auto& m) {
         m.set_request_id("/r1");
         m.set_kind(v1::RUNTIME_CONTROL_STEP);
         m.add_entity_ids()->set_value(1);
         // Repeated messages get one record each, so this empty id appears as a second entry for
         // field 8.
         m.add_entity_ids();
         m.set_step_count(10);
         m.set_fixed_delta_seconds(0.5);
         m.add_profile_categories("gpu");
         m.set_profile_label("/mark");
       }),
       "1: \"/r1\"\n7: 7\n8 {\n  1: 1\n}\n8: \"\"\n13: 10\n14: 0x3fe0000000000000\n23: \"gpu\"\n"
       "24: \"/mark\"\n"},
      {"tool state",
       message_of<v1::ToolCommand>([](auto& m) {
         auto* selection = m.mutable_selection();
         selection->set_entity_path("/World/Cube");
         selection->mutable_entity_id();
         selection->set_revision(4);
         selection->set_source_client_id("web-2");
         selection->set_active_layer("/root");
       }),
       "1 {\n  1: \"/World/Cube\"\n  2: \"\"\n  3: 4\n  4: \"web-2\"\n  10: \"/root\"\n}\n"},
      {"viewport session",
       message_of<v1::ViewportEvent>([](auto& m) {
         auto* open = m.mutable_open();
         open->set_width_px(1280);
         // Negative zero has its sign bit set, so it is not dropped as a default value the way
         // +0.0 would be.
         open->set_scale_factor(-0.0);
         open->set_frame_acknowledgements(true);
       }),
       "1 {\n  4: 1280\n  6: 0x8000000000000000\n  14: 1\n}\n"},
      {"viewport input and camera",
       message_of<v1::ViewportEvent>([](auto& m) {
         auto* snap = m.mutable_snap_settings();
         snap->set_enabled(true);
         snap->set_translate_increment(0.5f);
         snap->set_rotate_degrees(15.0f);
       }),
       "22 {\n  1: 1\n  4: 0x3f000000\n  5: 0x41700000\n}\n"},
      {"viewport editing and review",
       message_of<v1::ViewportReviewCommentAnchors>([](auto& m) {
         auto* anchor = m.add_anchors();
         anchor->set_entity_path("/World/Cube");
         // A negative value in a plain varint field is sign-extended to 64 bits, so -1 shows as
         // 2^64 - 1.
         anchor->set_count(-1);
         anchor->set_active(true);
       }),
       "1 {\n  1: \"/World/Cube\"\n  2: 18446744073709551615\n  3: 1\n}\n"},
      {"derived artifact media metadata",
       message_of<v1::AudioArtifactMetadata>([](auto& m) {
         m.set_encoding("ogg-opus");
         m.set_sample_rate(48000);
         // This field is zigzag-encoded: -3 becomes 2 * 3 - 1 = 5 on the wire.
         m.set_output_gain_q8(-3);
         auto* seek = m.add_seek_index();
         seek->set_granule_position(312);
         m.set_encoder_version("/1.4");
       }),
       "1: \"ogg-opus\"\n2: 48000\n22: 5\n23 {\n  2: 312\n}\n27: \"/1.4\"\n"},
  };
  return all;
}

TEST_F(ProtocDecode, RawDecodeShowsTheFieldNumbersOfTheContract) {
  for (const auto& c : cases()) {
    const auto message = c.build();
    const ProtocResult result = run_protoc({"--decode_raw"}, message->SerializeAsString());
    // Checked before the output, so that a failed run reports protoc's own error text.
    ASSERT_EQ(result.exit_code, 0) << c.what << ": " << result.err;
    EXPECT_EQ(result.out, c.raw) << c.what;
  }
}

TEST_F(ProtocDecode, SchemaDecodeReadsBackTheSameMessage) {
  for (const auto& c : cases()) {
    const auto message = c.build();
    const ProtocResult result =
        run_protoc({"--proto_path=" NALVO_PROTO_DIR, "--decode=" + message->GetDescriptor()->full_name(),
                    "nalvo_runtime.proto"},
                   message->SerializeAsString());
    ASSERT_EQ(result.exit_code, 0) << c.what << ": " << result.err;
    // Both sides are protobuf text format, so field names, enum names and values must all agree.
    EXPECT_EQ(result.out, message->DebugString()) << c.what;
  }
}

TEST_F(ProtocDecode, ProtocRefusesInvalidTextInAStringField) {
  // Independent confirmation that what our parser refuses is malformed, not a quirk.
  const std::string bad_open("\x0a\x03\x0a\x01\xff", 5);
  // Field 1 (open) holds three bytes: a string field 1 of length 1 whose only byte is ff, which
  // never occurs in valid UTF-8.
  v1::ViewportEvent event;
  EXPECT_FALSE(event.ParseFromString(bad_open));
  const ProtocResult result = run_protoc(
      {"--proto_path=" NALVO_PROTO_DIR, "--decode=nalvo.protocol.v1.ViewportEvent", "nalvo_runtime.proto"},
      bad_open);
  EXPECT_NE(result.exit_code, 0) << result.out;
}

}  // namespace
