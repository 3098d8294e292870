// The bytes the schema puts on the wire, checked against hand-built encodings, and what the
// decoders make of replies a service may send: presence of optional and oneof fields, packed
// and unpacked repeated scalars, unknown fields, invalid text and wrong wire types.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "drav/environment/v1/environment.pb.h"
#include "drav/model/v1/model.pb.h"
#include "drav/notification/notification.pb.h"
#include "drav/repository/v1/repository.pb.h"
#include "drav/revision/v1/revision.pb.h"
#include "drav/storage/v1/storage.pb.h"
#include "zelvik_zorq/auth.pb.h"
#include "zorq/lock/lock.pb.h"
#include "zorq/model/model.pb.h"

namespace {

namespace model = drav::model::v1;
namespace storage = drav::storage::v1;
namespace revision = drav::revision::v1;
namespace repository = drav::repository::v1;
namespace environment = drav::environment::v1;

// The loop variable is unsigned because a plain char may be signed: a byte such as 0xff would then
// be negative and index outside `digits`.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads two digits at a time, so "c328" gives the bytes c3 and 28. An odd last digit is ignored,
// and stoi throws on a pair that does not start with a hex digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string filled(std::size_t n, char c) { return std::string(n, c); }
std::string hash_bytes() { return filled(32, '\x11'); }
std::string ctx_bytes() { return filled(16, '\x22'); }
// Repeats a piece of hex text, not bytes: rep("11", 32) is 64 characters and matches the 32 bytes
// of hash_bytes().
std::string rep(const std::string& h, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += h;
  return s;
}

// `encode` is a function so that the message is built when its test runs, whereas expected_hex is
// computed while the table is set up.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected_hex;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, MatchesTheWireForm) {
  const auto& c = GetParam();
  // Comparing hex rather than raw bytes makes a mismatch readable in the failure output.
  EXPECT_EQ(hex(c.encode()), c.expected_hex) << c.name;
}

model::Address address(std::string h, std::string c) {
  model::Address a;
  a.set_hash(std::move(h));
  a.set_context(std::move(c));
  return a;
}

// A key byte is the field number times 8 plus the wire type, 2 for length-prefixed data. 0a is
// field 1 with length 0x20 (32), 12 is field 2 with length 0x10 (16). The whole is 2 + 32 + 2 + 16
// = 52 bytes. It must be defined above the table, which reads it during static initialization.
const std::string kAddressHex = "0a20" + rep("11", 32) + "1210" + rep("22", 16);

INSTANTIATE_TEST_SUITE_P(
    Schema, Encode,
    ::testing::Values(
        EncodeCase{"address", [] { return address(hash_bytes(), ctx_bytes()).SerializeAsString(); }, kAddressHex},
        EncodeCase{"all-zero address keeps both fields",
                   [] { return address(filled(32, 0), filled(16, 0)).SerializeAsString(); },
                   "0a20" + rep("00", 32) + "1210" + rep("00", 16)},
        EncodeCase{"address with an empty hash leaves it out",
                   [] { return address("", ctx_bytes()).SerializeAsString(); }, "1210" + rep("22", 16)},
        EncodeCase{"fragment",
                   [] {
                     // Varints hold seven bits a byte, lowest first, with the top bit set when
                     // more follow. 100 fits in one byte (64); 200 becomes c8 01, since its low
                     // seven bits are 0x48 and one bit remains.
                     model::Fragment f;
                     f.set_flags(1);
                     f.set_size_payload(100);
                     f.set_size_content(200);
                     return f.SerializeAsString();
                   },
                   "08011064" "18c801"},
        EncodeCase{"put request: address, empty fragment, no payload",
                   [] {
                     storage::PutRequest p;
                     *p.mutable_address() = address(hash_bytes(), ctx_bytes());
                     // Calling mutable_fragment() is enough to mark the submessage present, so it
                     // is written as 12 00. The address before it has length 0x34, the 52 bytes of
                     // kAddressHex.
                     p.mutable_fragment();
                     return p.SerializeAsString();
                   },
                   "0a34" + kAddressHex + "1200"},
        EncodeCase{"put request with an empty payload writes it",
                   [] {
                     storage::PutRequest p;
                     // The payload tracks presence: setting it to an empty string writes the field
                     // with length 0, while the case above, which never sets it, writes nothing.
                     p.set_payload("");
                     return p.SerializeAsString();
                   },
                   "1a00"},
        EncodeCase{"branch delete request",
                   [] {
                     revision::BranchDeleteRequest r;
                     r.set_id(ctx_bytes());
                     return r.SerializeAsString();
                   },
                   "0a10" + rep("22", 16)},
        EncodeCase{"branch list request as sent is empty",
                   [] { return revision::BranchListRequest().SerializeAsString(); }, ""},
        EncodeCase{"mutable load with kind 0 omits it",
                   [] {
                     storage::MutableLoadRequest r;
                     r.set_key(hash_bytes());
                     return r.SerializeAsString();
                   },
                   "0a20" + rep("11", 32)},
        EncodeCase{"mutable load with kind 255",
                   [] {
                     storage::MutableLoadRequest r;
                     // 255 needs two varint bytes, ff 01. The key was not set and leaves no trace
                     // in the output.
                     r.set_key_kind(255);
                     return r.SerializeAsString();
                   },
                   "10ff01"},
        EncodeCase{"mutable compare-and-swap in field order",
                   [] {
                     storage::MutableCompareAndSwapRequest r;
                     // The setters run in the reverse of the field numbers to show that the output
                     // order comes from the schema and not from the calls: key (1), expected (2),
                     // new_value (3), key_kind (4).
                     r.set_key_kind(3);
                     r.set_new_value("n");
                     r.set_expected("e");
                     r.set_key("k");
                     return r.SerializeAsString();
                   },
                   "0a016b" "120165" "1a016e" "2003"},
        EncodeCase{"branch get by an empty name still writes the member",
                   [] {
                     revision::BranchGetRequest r;
                     // Setting the name selects it, even when empty. The 12 00 lets the receiver
                     // tell a lookup by an empty name from a request with nothing selected.
                     r.set_name("");
                     return r.SerializeAsString();
                   },
                   "1200"},
        EncodeCase{"revision list by position",
                   [] {
                     revision::RevisionListRequest r;
                     // The position is a nested message: 0a 02 announces two bytes, and 10 05
                     // inside them is field 2 with the value 5.
                     r.mutable_number()->set_number(5);
                     return r.SerializeAsString();
                   },
                   "0a021005"},
        EncodeCase{"revision list by an empty signature",
                   [] {
                     revision::RevisionListRequest r;
                     r.set_signature("");
                     return r.SerializeAsString();
                   },
                   "1200"},
        EncodeCase{"repository create writes an empty creator, not empty texts",
                   [] {
                     repository::RepositoryCreateRequest r;
                     r.set_name("n");
                     // Creator is field 6, hence the key 32 (6 * 8 + 2). It is written although
                     // empty because it was set; the text fields left alone do not appear.
                     r.set_creator("");
                     return r.SerializeAsString();
                   },
                   "12016e" "3200"},
        EncodeCase{"environment request and repository list are empty",
                   [] {
                     // Joining both encodings lets one empty expectation cover the two messages.
                     return environment::EnvironmentGetRequest().SerializeAsString() +
                            repository::RepositoryListRequest().SerializeAsString();
                   },
                   ""},
        EncodeCase{"lock request with one resource",
                   [] {
                     zorq::lock::LockRequest r;
                     // The entry's length 3b is 59: 2 + 16 for the branch, 2 + 32 for the hash and
                     // 2 + 5 for the description.
                     auto* res = r.add_resources();
                     res->set_branch(ctx_bytes());
                     res->set_hash(hash_bytes());
                     res->set_description("a/b.c");
                     return r.SerializeAsString();
                   },
                   "0a3b" "0a10" + rep("22", 16) + "1220" + rep("11", 32) + "1a05" + hex("a/b.c")},
        EncodeCase{"lock query with nothing set is empty",
                   [] { return zorq::lock::QueryRequest().SerializeAsString(); }, ""},
        EncodeCase{"lock query with an empty path and an empty owner",
                   [] {
                     zorq::lock::QueryRequest r;
                     // Both members are set to empty texts, and both must reach the wire, unlike
                     // in the query above where neither was set.
                     r.set_owner("");
                     r.set_path("");
                     return r.SerializeAsString();
                   },
                   "1200" "1a00"},
        EncodeCase{"obliterate with an empty address still writes it",
                   [] {
                     zorq::model::ObliterateRequest r;
                     // Only touches the address, which makes it present with no content: 0a 00.
                     r.mutable_address();
                     return r.SerializeAsString();
                   },
                   "0a00"},
        EncodeCase{"auth session start with an empty state is empty",
                   [] { return zelvik_zorq::StartAuthSessionRequest().SerializeAsString(); }, ""},
        EncodeCase{"user info request writes every id, empty ones too",
                   [] {
                     zelvik_zorq::GetUserInfoRequest r;
                     r.set_resource("r");
                     r.add_user_ids("a");
                     // Elements of a repeated field are written even when empty. Dropping this one
                     // would turn three ids into two and shift "c" to the second place.
                     r.add_user_ids("");
                     r.add_user_ids("c");
                     return r.SerializeAsString();
                   },
                   "0a0172" "120161" "1200" "120163"},
        EncodeCase{"auth session poll puts the code first",
                   [] {
                     zelvik_zorq::GetAuthSessionRequest r;
                     // Set in the opposite order to the wire: session_code is field 1 and
                     // client_state is field 2.
                     r.set_client_state("s");
                     r.set_session_code("c");
                     return r.SerializeAsString();
                   },
                   "0a0163" "120173"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so other
      // characters become '_': "lock query" turns into "lock_query". Names must stay distinct
      // after this replacement, or the suite's registration fails.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ---- decoding ------------------------------------------------------------------------------

TEST(Decode, QueryResultsPackedAndUnpackedKeepArrivalOrder) {
  // Packed [1, 2], then unpacked 3, then packed [4].
  storage::QueryResponse r;
  // 0a marks field 1 as a packed run with a byte length, 08 the same field as a single varint. A
  // parser has to accept both forms, mixed, and append the values in the order they arrive.
  ASSERT_TRUE(r.ParseFromString(unhex("0a020102" "0803" "0a0104")));
  ASSERT_EQ(r.results_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.results(i), std::uint32_t(i + 1));
}

TEST(Decode, PresenceOfOptionalFields) {
  struct Case {
    const char* name;
    std::string bytes;
    bool forward, backward;
  };
  // 1200 is field 2 with no bytes: present but empty, which differs from missing. 1a01aa is field
  // 3 with one byte, aa, which is not valid UTF-8 on its own and must still be accepted here.
  for (const auto& c : {Case{"none", "", false, false}, Case{"empty forward", "1200", true, false},
                        Case{"backward", "1a01aa", false, true}}) {
    revision::RevisionListResponse r;
    ASSERT_TRUE(r.ParseFromString(unhex(c.bytes))) << c.name;
    EXPECT_EQ(r.has_signature_forward(), c.forward) << c.name;
    EXPECT_EQ(r.has_signature_backward(), c.backward) << c.name;
  }
  environment::Config absent, zero;
  // 0805 sets only field 1, while 1000 sends field 2 with an explicit 0. Both read as compression
  // mode 0, so only the has_ call can tell them apart.
  ASSERT_TRUE(absent.ParseFromString(unhex("0805")));
  ASSERT_TRUE(zero.ParseFromString(unhex("1000")));
  EXPECT_FALSE(absent.has_compression_mode());
  EXPECT_TRUE(zero.has_compression_mode());
  EXPECT_EQ(zero.compression_mode(), 0);
}

TEST(Decode, ScalarsAndUnknownFields) {
  model::Branch b;
  // deleted = 7 (any non-zero varint is true), then an unknown field 20 (varint) and 21 (bytes).
  ASSERT_TRUE(b.ParseFromString(unhex("3807" "a00105" "aa0102abcd" "12016e")));
  EXPECT_TRUE(b.deleted());
  // The name comes after both unknown fields, so it is read correctly only if the parser skipped
  // each of them by its exact length.
  EXPECT_EQ(b.name(), "n");

  zelvik_zorq::UserToken t;
  // Ten bytes are the longest varint: nine times ff gives 63 one bits and the final 01 the 64th,
  // which is -1 as a signed 64-bit value.
  ASSERT_TRUE(t.ParseFromString(unhex("10ffffffffffffffffff01")));
  EXPECT_EQ(t.expires_at(), -1);

  zelvik_zorq::GetUserInfoResponse info;
  // One user_info entry of six bytes holds field 1 twice, first "a" and then "b". For a field that
  // is not repeated the last value wins, and the entry count stays at one.
  ASSERT_TRUE(info.ParseFromString(unhex("0a06" "0a0161" "0a0162")));
  ASSERT_EQ(info.user_info_size(), 1);
  EXPECT_EQ(info.user_info(0).user_id(), "b");

  zelvik_zorq::GetAuthSessionResponse empty;
  // Zero bytes are a valid message with nothing set, so the parse succeeds and the missing token
  // shows only through has_user_token().
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_user_token());
}

// Each row breaks a different rule. In c328 the byte c3 opens a two-byte UTF-8 sequence that 28
// cannot continue; 1a05 promises five bytes and two follow; the key 00 names field number 0, which
// the format forbids. The parse functions differ because each row needs its own message type.
TEST(Decode, RejectsMalformedReplies) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> parse;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"lock owner not UTF-8",
       [](const std::string& s) { return zorq::lock::LockResponse().ParseFromString(s); }, "0a04" "1202c328"},
      {"length past the end",
       [](const std::string& s) { return storage::GetResponse().ParseFromString(s); }, "1a05abcd"},
      {"field number 0", [](const std::string& s) { return model::Branch().ParseFromString(s); }, "0001"},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.parse(unhex(c.bytes))) << c.name;
}

TEST(Decode, NotificationEventTakesTheLastMember) {
  drav::notification::Event e;
  // BranchPushed (5) then BranchCreated (9).
  ASSERT_TRUE(e.ParseFromString(unhex("2a021801" "4a03" "0a01ff")));
  // Both events belong to one oneof, so parsing the second clears the first; the BranchPushed
  // content is gone.
  EXPECT_EQ(e.event_case(), drav::notification::Event::kBranchCreated);
  // The branch is a lone ff, which is not valid UTF-8 and must come through as a raw byte.
  EXPECT_EQ(e.branchcreated().branch(), "\xff");

  drav::notification::Event none;
  // Field 1 lies outside the oneof, so the message parses while no event is selected. Code that
  // switches on event_case() has to expect this value.
  ASSERT_TRUE(none.ParseFromString(unhex("0a0178")));
  EXPECT_EQ(none.event_case(), drav::notification::Event::EVENT_NOT_SET);

  // ResourceLocked resources accumulate in server order, also across repeated members.
  drav::notification::Event locked;
  // 32 is field 6, and each of the two occurrences carries one resource. Repeating the same oneof
  // member merges the messages instead of replacing the first, so the resource lists are joined:
  // "a", then "b".
  ASSERT_TRUE(locked.ParseFromString(unhex("320512031a0161" "320512031a0162")));
  ASSERT_EQ(locked.resourcelocked().resources_size(), 2);
  EXPECT_EQ(locked.resourcelocked().resources(1).description(), "b");
}

// ---- an independent reading of the schema files ---------------------------------------------

// protoc parses the schema files from source and reads a message we encoded by name; the field
// names and numbers it prints come from the files, not from the generated classes.
TEST(Protoc, ReadsWhatTheClassesWrite) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("drav-proto-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  storage::CopyRequest r;
  r.set_source_repository_id(ctx_bytes());
  *r.mutable_source_address() = address(hash_bytes(), ctx_bytes());
  r.set_target_context("t");
  {
    // The inner scope closes the stream before protoc starts, so in.bin is complete on disk by
    // then. Binary mode keeps newline bytes in the message from being translated.
    std::ofstream out(dir / "in.bin", std::ios::binary);
    out << r.SerializeAsString();
  }
  // The single quotes keep paths with spaces together in the shell. 2>&1 has to follow the output
  // redirection, so that protoc's error text goes to out.txt as well.
  const std::string cmd = std::string("'") + DRAV_PROTOC + "' --proto_path='" + DRAV_PROTO_DIR +
                          "' --decode=drav.storage.v1.CopyRequest drav/storage/v1/storage.proto < '" +
                          (dir / "in.bin").string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
  // A non-zero status, such as for a schema that does not parse, ends the test here, so the folder
  // is left on disk.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The output is already in `text`, and removing the folder before the expectations means that a
  // failing one leaves nothing behind.
  fs::remove_all(dir);
  // The id consists of unprintable bytes that protoc prints as escapes, so the match stops at the
  // opening quote. target_context is plain text and is compared with its value.
  EXPECT_NE(text.find("source_repository_id: \""), std::string::npos) << text;
  EXPECT_NE(text.find("source_address {"), std::string::npos) << text;
  EXPECT_NE(text.find("target_context: \"t\""), std::string::npos) << text;
}

}  // namespace
