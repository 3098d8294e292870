// The bytes of the QUIC storage protocol: command headers both ways, fragment records, and
// the checks every "get" reply goes through.
#include <gtest/gtest.h>

#include "drav_transport/quic/client_error.h"
#include "drav_transport/quic/command_header.h"
#include "drav_transport/quic/storage_service/client.h"

namespace {

namespace q = drav_transport::quic;
using drav_base::Bytes;
using drav_base::Fragment;

TEST(QuicWire, HeadersEncodeAndDecodeByteForByte) {
  struct Case {
    q::CommandHeader header;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {{1, false, 48, 1, 0, true}, {1, 48, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {{2, false, 262224, 7, 0x01020304, true}, {2, 0x50, 0x00, 0x04, 7, 0, 0, 0, 4, 3, 2, 1}},
      {{0, true, 0x7FFFFF, 0xFFFFFFFF, 9, true}, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0}},
      {{11, true, 100, 0x10000, 0, true}, {11, 100, 0, 0x80, 0, 0, 1, 0, 0, 0, 0, 0}},
      {{3, false, 65520, 2, 0, false}, {3, 0xF0, 0xFF, 0x00, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.debug());
    std::vector<std::uint8_t> out(c.header.size());
    c.header.encode(out.data());
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(q::CommandHeader::decode(c.bytes.data(), c.header.v4), c.header);
  }
}

TEST(QuicWire, ByteThreeCarriesTheErrorBitAndTheHighSizeBits) {
  std::uint8_t b[12] = {5, 0, 0, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0};
  auto h = q::CommandHeader::decode(b, true);
  EXPECT_TRUE(h.error);
  EXPECT_EQ(h.size_or_status, 0x7F0000u);
  // Bits above 23 never reach the wire.
  q::CommandHeader big{1, false, 0xFFFFFFFF, 1, 0, true};
  std::uint8_t out[12];
  big.encode(out);
  EXPECT_FALSE(q::CommandHeader::decode(out, true).error);
  EXPECT_EQ(q::CommandHeader::decode(out, true).size_or_status, 0x7FFFFFu);
}

TEST(QuicWire, DebugFormsNameEveryField) {
  q::CommandHeader h{1, false, 16, 3, 7, true};
  const std::string expected =
      "CommandHeader { cmd: 1, error: false, size_or_status: 16, command_id: 3, session_id: 7, v4: true }";
  EXPECT_EQ(h.debug(), expected);
  const q::QuicClientError invalid{q::QuicClientError::Kind::InvalidResponse, 0, h};
  EXPECT_EQ(invalid.message(), "Server sent an invalid response: " + expected);
  EXPECT_EQ(q::QuicClientError::from_status(77).message(), "Server returned error code 77");
  EXPECT_EQ(q::QuicClientError::from_status(100).kind, q::QuicClientError::Kind::SlowDown);
  EXPECT_EQ(q::QuicClientError::from_status(2).kind, q::QuicClientError::Kind::NotAuthorized);
  EXPECT_EQ(q::QuicClientError::from_status(4).kind, q::QuicClientError::Kind::NotFound);
  EXPECT_EQ(q::QuicClientError::from_status(5).kind, q::QuicClientError::Kind::Oversized);
  EXPECT_EQ(q::QuicClientError::of(q::QuicClientError::Kind::CrytpoError).debug(), "CrytpoError");
}

Bytes get_reply(Fragment f, std::size_t payload) {
  std::vector<std::uint8_t> v(16 + payload, 0x5A);
  q::encode_fragment(f, v.data());
  return Bytes(std::move(v));
}

TEST(QuicWire, GetRepliesAreCheckedInOrder) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string error;  // empty: accepted
  };
  const std::string bad = "get: invalid fragment ";
  std::vector<Case> cases = {
      {"shorter than a record", Bytes(std::vector<std::uint8_t>(15)), "get: Invalid server response"},
      {"empty", Bytes(), "get: Invalid server response"},
      {"zero payload", get_reply({0, 0, 0}, 0), "fragment response has size_payload == 0"},
      {"payload over the threshold", get_reply({1, 262145, 300000}, 0),
       "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {"content below payload", get_reply({0, 10, 9}, 10), "fragment response size_payload exceeds size_content"},
      {"fragmented and compressed", get_reply({3, 10, 10}, 10),
       "fragment response has both fragmented and compressed flags set"},
      {"unfragmented content over the threshold", get_reply({0, 262144, 262145}, 262144),
       "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {"payload one short", get_reply({0, 10, 10}, 9), "get: Invalid server payload for fragment"},
      {"payload one long", get_reply({0, 10, 10}, 11), "got 11 bytes"},
      {"largest plain fragment", get_reply({0, 262144, 262144}, 262144), ""},
      {"fragmented, large content", get_reply({1, 262144, 262145}, 262144), ""},
      {"compressed, small content", get_reply({2, 100, 262144}, 100), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = q::storage_service::decode_get_reply(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value().second.size(), r.value().first.size_payload);
      EXPECT_EQ(r.value().second.data(), c.reply.data() + 16);  // a view, not a copy
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_internal());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
