// The QUIC storage client against the storage peer on loopback: fragments travel
// byte-identical over many streams at once; the server's certificate and protocol are
// checked; every malformed answer ends its command with the protocol's error, or (for a
// broken stream) with a reconnect that completes it; limits hold before anything is sent;
// a server that goes away is given up within the back-off.
#include <atomic>
#include <set>
#include <thread>

#include "drav_base/runtime/join_set.h"
#include "quic_fixture.h"

namespace {

using namespace quic_test;
using drav_transport::ProtocolError;
using drav_transport::ProtocolResult;
using Client = q::storage_service::StorageClient;

// All sixteen bytes are b, so different values of b give different partitions.
Context partition_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return Context(a);
}

// A failed start is recorded but does not stop the test; the caller then goes on with session id
// 0.
std::uint32_t start_session(Client& c, Context p = partition_of(7), std::string name = "tests") {
  auto s = rt::block_on(c.session_start(p, name));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? s.value() : 0;
}

// Client and piece are taken by value, so a spawned put owns what it works on, even after the
// caller's loop variable has moved on.
rt::Task<ProtocolResult<void>> put_piece(std::shared_ptr<Client> c, std::uint32_t session, Piece p) {
  auto putting = c->put(session, p.address, p.fragment, p.payload);
  co_return co_await std::move(putting);
}

// False stands for an error as well as for a wrong fragment record or wrong bytes, so a failing
// get shows only its index in the caller's list.
rt::Task<bool> get_matches(std::shared_ptr<Client> c, std::uint32_t session, Piece p, bool priority) {
  auto getting = priority ? c->get_priority(session, p.address) : c->get(session, p.address);
  auto got = co_await std::move(getting);
  co_return got && got.value().first == p.fragment && got.value().second == p.payload;
}

std::size_t stream_count(Client& c) {
  // The connection is passed as a parameter, not captured, so that the coroutine's frame keeps it
  // alive. The size is read while the guard on the state is held, because commands add streams to
  // the same list.
  return rt::block_on([](std::shared_ptr<q::QuicConnection> conn) -> rt::Task<std::size_t> {
    auto g = co_await conn->state.read();
    co_return g->send_streams.size();
  }(c.connection));
}

TEST(QuicStorageClient, FragmentsTravelByteIdenticalOverManyStreamsAtOnce) {
  PeerFixture f;
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().message();
  auto client = opened.value();
  EXPECT_EQ(stream_count(*client), 1u);
  std::uint32_t session = start_session(*client);

  std::vector<Piece> pieces;
  // The sizes run from a single byte to 262144, with 65535 and 65536 on either side of a 16-bit
  // length. Each of the eight is used 20 times among the 160 pieces.
  const std::size_t sizes[] = {1, 2, 100, 4096, 65535, 65536, 200001, 262144};
  for (std::size_t i = 0; i < 160; ++i) pieces.push_back(piece(sizes[i % std::size(sizes)], i));

  // All puts are spawned before the first is awaited, which is what puts many commands on the
  // connection at once. The gets start only after the last put has ended, so none can miss its
  // fragment. The results keep this order: 160 puts, then 160 gets.
  auto all = [](std::shared_ptr<Client> c, std::uint32_t s, std::vector<Piece> ps) -> rt::Task<std::vector<bool>> {
    std::vector<rt::JoinHandle<ProtocolResult<void>>> puts;
    for (auto& p : ps) puts.push_back(rt::spawn(put_piece(c, s, p)));
    std::vector<bool> ok;
    for (auto& h : puts) ok.push_back(static_cast<bool>(co_await h));
    std::vector<rt::JoinHandle<bool>> gets;
    // Every third get, 54 of the 160, takes the priority form; the stream counters checked below
    // depend on these.
    for (std::size_t i = 0; i < ps.size(); ++i) gets.push_back(rt::spawn(get_matches(c, s, ps[i], i % 3 == 0)));
    for (auto& h : gets) ok.push_back(co_await h);
    co_return ok;
  };
  std::vector<bool> ok = rt::block_on(all(client, session, pieces));
  ASSERT_EQ(ok.size(), 2 * pieces.size());
  // A get is printed with its index in the joined list, so "get 165" is about piece 5.
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << (i < pieces.size() ? "put " : "get ") << i;
  EXPECT_EQ(stream_count(*client), q::MAX_STREAMS);
  // The priority form spread its gets over streams 0 and 1 too, which ordinary commands
  // leave alone once there are three streams or more.
  EXPECT_GT((*client->connection->stream_commands)[0].load(), 0u);
  EXPECT_GT((*client->connection->stream_commands)[1].load(), 0u);

  // Piece 5 has 65536 bytes (5 % 8 picks the sixth size); only its fragment record is compared
  // here, without the payload.
  auto meta = rt::block_on(client->get_metadata(session, pieces[5].address));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta.value(), pieces[5].fragment);
  // The middle address belongs to a piece that was never put. The answer holds one byte an address
  // in the order asked: 3 for the stored first one, 0 for the unknown one.
  std::vector<Address> asked{pieces[0].address, piece(10, 999).address, pieces[1].address};
  auto found = rt::block_on(client->query(session, asked));
  ASSERT_TRUE(found);
  ASSERT_EQ(found.value().size(), 3u);
  EXPECT_EQ(found.value().data()[0], 3);
  EXPECT_EQ(found.value().data()[1], 0);
  // The twenty one-byte pieces can repeat a value and then share an address. The peer counts such
  // a put as new only the first time, so the expected number is that of distinct addresses, not
  // 160.
  std::set<Address> distinct;
  for (auto& p : pieces) distinct.insert(p.address);
  EXPECT_EQ(f.peer->stats().puts_new, distinct.size());
  rt::block_on(client->close());
}

TEST(QuicStorageClient, EveryOperationSpeaksThePeersLanguage) {
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t a = start_session(*client, partition_of(1));
  std::uint32_t b = start_session(*client, partition_of(2));
  EXPECT_NE(a, b);
  EXPECT_EQ(f.peer->sessions().at(a), partition_of(1));

  Piece p = piece(5000, 1);
  ASSERT_TRUE(rt::block_on(client->put(a, p.address, p.fragment, p.payload)));
  // Sessions name their partition: the other one does not see the fragment.
  auto missing = rt::block_on(client->get(b, p.address));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<drav_base::error::NotFound>(), nullptr);

  auto v = rt::block_on(client->verify(a, p.address, true));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v.value().corrupted);
  EXPECT_EQ(v.value().healed, 0);

  Context target = partition_of(9);
  // Copies from partition 1 into the partition of session b, with target as the context of the new
  // address. The get below therefore goes through b and pairs the old hash with the new context.
  ASSERT_TRUE(rt::block_on(client->copy(b, partition_of(1), p.address, target)));
  auto copied = rt::block_on(client->get(b, Address(p.address.hash, target)));
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied.value().second, p.payload);

  Hash key = Hash::from_u64(11), v1 = Hash::from_u64(1), v2 = Hash::from_u64(2);
  auto none = rt::block_on(client->mutable_load(a, key, 3));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().get<drav_base::error::NotFound>(), nullptr);
  ASSERT_TRUE(rt::block_on(client->mutable_store(a, key, v1, 3)));
  EXPECT_EQ(rt::block_on(client->mutable_load(a, key, 3)).value(), v1);
  // The swap returns the value held afterwards. Here v1 is expected and held, so v2 is stored and
  // comes back.
  EXPECT_EQ(rt::block_on(client->mutable_compare_and_swap(a, key, v1, v2, 3)).value(), v2);
  // Now v2 is held while v1 is expected, so nothing is stored and the answer is v2 again, not the
  // offered 5.
  EXPECT_EQ(rt::block_on(client->mutable_compare_and_swap(a, key, v1, Hash::from_u64(5), 3)).value(), v2);

  // An empty list is a valid query and gives an empty answer, not an error.
  auto empty = rt::block_on(client->query(a, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().size(), 0u);

  ASSERT_TRUE(rt::block_on(client->session_stop(b)));
  EXPECT_EQ(f.peer->sessions().count(b), 0u);
  auto stopped = rt::block_on(client->get(b, p.address));
  // The same get gave NotFound while session b was running. NotAuthorized shows that the session
  // is checked before the fragment is looked up.
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().get<drav_base::error::NotAuthorized>(), nullptr);
}

TEST(QuicStorageClient, RefusesServersItCannotTrust) {
  const auto now = std::chrono::system_clock::now();
  drav_test::TempDir other{"quic-other-ca"};
  // A second authority that no client here is told about; it signs the leaf of the first case
  // only.
  quic_peer::TestCa stranger{other.path() / "ca", "stranger"};
  struct Case {
    const char* name;
    bool stranger_cert;
    quic_peer::CertificateOptions options;
    std::vector<std::string> alpn;
    std::string expect;
  };
  // Each case departs from a good server in one point: the signer, the validity (ended two hours
  // ago), the names in the certificate, or the protocol offered. The first three share one error
  // text, so the trace name tells them apart.
  std::vector<Case> cases = {
      {"untrusted authority", true, {}, {std::string(q::STORAGE_ALPN)}, "certificate verification failed"},
      {"expired certificate", false,
       {{"localhost"}, {"127.0.0.1"}, now - std::chrono::hours(50), now - std::chrono::hours(2)},
       {std::string(q::STORAGE_ALPN)}, "certificate verification failed"},
      {"wrong host", false, {{"storage.elsewhere"}, {}}, {std::string(q::STORAGE_ALPN)},
       "certificate verification failed"},
      {"other protocol", false, {}, {"drav-storage/0.3"}, "application protocol drav-storage/0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drav_test::TempDir d{"quic-refuse"};
    quic_peer::TestCa own{d.path() / "ca"};
    // The signer changes with the case, but the client below is given the file of own each time.
    auto cert = (c.stranger_cert ? stranger : own).issue("server", c.options);
    quic_peer::StoragePeer::Options o;
    o.certificate = cert.certificate;
    o.key = cert.key;
    o.alpn = c.alpn;
    quic_peer::StoragePeer peer(o);
    auto opened = rt::block_on(Client::open(peer.url(), Context(), "", "", {}, fast_options(own.certificate())));
    ASSERT_FALSE(opened);
    const ProtocolError& e = opened.error();
    EXPECT_TRUE(e.is_internal());
    // rfind with position 0 matches only at the start, so the message must begin with the url that
    // was tried.
    EXPECT_EQ(e.message().rfind("connecting to " + peer.url(), 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
    // The refusal comes during the handshake, before any command could reach the peer.
    EXPECT_EQ(peer.stats().commands, 0u);
  }
}

TEST(QuicStorageClient, WithoutItsAuthorityTheSystemStoreAloneDoesNotTrustTheTestServer) {
  PeerFixture f;
  auto o = fast_options(f.ca.certificate());
  // Server and certificate are the same as in the tests that connect; only the extra authority is
  // taken away.
  o.ca_file.reset();
  auto opened = f.open(o);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("certificate verification failed"), std::string::npos);
}

// How one command ends when the peer answers it badly.
struct FaultCase {
  const char* name;
  // Chooses both the command the peer answers badly and the branch of the switch that sends it. A
  // value without a branch leaves the message empty and the result unsuccessful, so its case
  // fails.
  std::uint8_t cmd;
  quic_peer::Fault fault;
  std::uint32_t status;
  std::string error;  // a text the error must hold; empty: the command succeeds after a reconnect
  // Whether the connection's generation must grow. False is checked too: such a case has to keep
  // its connection.
  bool reconnects;
};

TEST(QuicStorageClient, MalformedAnswersEndWithTheProtocolsErrors) {
  using F = quic_peer::Fault;
  // The cases fall into two groups. An answer that can be matched to its command but has bad
  // content or an error status fails that command alone, with a text that names what was wrong. An
  // answer that cannot be matched or framed, or that never comes, costs the connection, and the
  // command is sent again on a new one. The last case depends on the shortened stall limit to end
  // in time.
  const std::vector<FaultCase> cases = {
      {"get, payload short", 1, F::ShortPayload, 0, "get: Invalid server payload for fragment", false},
      {"get, damaged record", 1, F::DamagedFragment, 0,
       "get: invalid fragment Fragment { flags: 3, size_payload: 3000, size_content: 3000 }: fragment response has "
       "both fragmented and compressed flags set",
       false},
      {"get, empty reply", 1, F::EmptyReply, 0, "get: Invalid server response", false},
      {"get, unknown status", 1, F::UnknownStatus, 77, "get: Failed sending command: Server returned error code 77",
       false},
      {"get, slow down", 1, F::Status, 100, "Store overloaded, slow down", false},
      {"get, not authorized", 1, F::Status, 2, "Not authorized to access repository", false},
      {"put, oversized", 2, F::Status, 5, "Oversized: put: server rejected oversized fragment", false},
      {"get_metadata, one byte long", 11, F::LongPayload, 0, "get_metadata: expected 16 bytes for Fragment, got 17",
       false},
      {"mutable_load, one byte short", 8, F::ShortPayload, 0,
       "mutable_load: Invalid server response, expected 32 bytes got 31", false},
      {"mutable_cas, one byte long", 10, F::LongPayload, 0,
       "mutable_cas: Invalid server response, expected 32 bytes got 33", false},
      {"verify, one byte long", 6, F::LongPayload, 0, "verify: Invalid server payload for address", false},
      {"query, one byte short", 3, F::ShortPayload, 0,
       "query: Server returned query payload of wrong size, expected 2 got 1", false},
      {"session start, short", 0, F::ShortPayload, 0, "session_start: expected 4-byte response, got 3 bytes", false},
      {"reply for id 0", 1, F::ZeroCommandId, 0, "", true},
      {"reply for an id never sent", 1, F::UnknownCommandId, 0, "", true},
      {"header over the size limit", 1, F::OversizedHeader, 0, "", true},
      {"connection dropped", 1, F::DropConnection, 0, "", true},
      {"command never answered", 1, F::Stall, 0, "", true},
  };
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t session = start_session(*client);
  Piece p = piece(3000, 5);
  // The piece and the key are stored before any fault is set, so the commands on them would
  // succeed if answered properly and a failure can be put down to the fault.
  ASSERT_TRUE(rt::block_on(client->put(session, p.address, p.fragment, p.payload)));
  Hash key = Hash::from_u64(1);
  ASSERT_TRUE(rt::block_on(client->mutable_store(session, key, Hash::from_u64(2), 0)));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule has to be spent within its own case: the repeated command after a reconnect and the
    // get at the end of the loop both need proper answers.
    f.peer->add_fault(quic_peer::FaultRule{c.cmd, c.fault, 1, c.status});
    // Read before the command is sent. Later it is compared only for growth, so a case that needs
    // more than one reconnect passes as well.
    const std::uint32_t generation = client->connection->generation.load();
    auto started = std::chrono::steady_clock::now();
    std::string message;
    bool succeeded = false;
    switch (c.cmd) {
      case 0: {
        auto r = rt::block_on(client->session_start(partition_of(3), "x"));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
      case 1: {
        auto r = rt::block_on(client->get(session, p.address));
        // Success needs the right bytes too, so a get repeated after a reconnect cannot pass with
        // a wrong payload.
        succeeded = r && r.value().second == p.payload;
        if (!r) message = r.error().message();
        break;
      }
      case 2: {
        auto r = rt::block_on(client->put(session, p.address, p.fragment, p.payload));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
      case 3: {
        // Two addresses make the proper answer two bytes, which is where "expected 2 got 1" comes
        // from. The same address may be asked twice.
        auto r = rt::block_on(client->query(session, {p.address, p.address}));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
      case 6: {
        auto r = rt::block_on(client->verify(session, p.address, false));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
      case 8: {
        auto r = rt::block_on(client->mutable_load(session, key, 0));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
      case 10: {
        // The key holds 2, not the expected 9, so the swap changes nothing even if the peer
        // carries it out before spoiling its answer.
        auto r = rt::block_on(client->mutable_compare_and_swap(session, key, Hash::from_u64(9), Hash::from_u64(8), 0));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
      case 11: {
        auto r = rt::block_on(client->get_metadata(session, p.address));
        succeeded = r.ok();
        if (!r) message = r.error().message();
        break;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    if (c.error.empty()) {
      EXPECT_TRUE(succeeded) << message;
    } else {
      EXPECT_FALSE(succeeded);
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
    EXPECT_EQ(client->connection->generation.load() > generation, c.reconnects);
    // The client goes on working after every fault.
    auto after = rt::block_on(client->get(session, p.address));
    // Uses the session from before the loop, so a session has to outlive the reconnects as well as
    // the failed commands.
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after.value().second, p.payload);
  }
}

TEST(QuicStorageClient, LimitsHoldBeforeAnythingIsSent) {
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t session = start_session(*client);
  // The count is taken at the peer, so "not sent" means that no command arrived there, whatever
  // error the client returned.
  auto sent = [&] { return f.peer->stats().commands; };

  // A put message of exactly the limit goes out (the peer refuses a fragment that large);
  // one byte more never leaves the client.
  const std::size_t limit_payload = q::MAX_MESSAGE_SIZE - 48 - 16;
  // The 48 and 16 taken off the limit are the address (a 32-byte hash and a 16-byte context) and
  // the fragment record, which travel in the same message as the payload.
  Piece big = piece(limit_payload, 3);
  auto before = sent();
  auto at_limit = rt::block_on(client->put(session, big.address, big.fragment, big.payload));
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().get<drav_base::error::Oversized>(), nullptr) << at_limit.error().message();
  // Oversized alone does not tell which side refused; the count going up by one shows that the
  // message went out and the peer said no.
  EXPECT_EQ(sent(), before + 1);
  Piece over = piece(limit_payload + 1, 4);
  auto too_big = rt::block_on(client->put(session, over.address, over.fragment, over.payload));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "put: Failed sending command: The client did not send the message because it is larger than the agreed "
            "chunk size");
  EXPECT_EQ(sent(), before + 1);

  // One address repeated is enough to fill the batch, because the answer has a byte for each entry
  // and duplicates are not merged.
  std::vector<Address> batch(q::MAX_QUERY_ADDRESSES, big.address);
  auto full = rt::block_on(client->query(session, batch));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full.value().size(), q::MAX_QUERY_ADDRESSES);
  batch.push_back(big.address);
  // Read again because the full query above was counted too.
  before = sent();
  auto refused = rt::block_on(client->query(session, batch));
  ASSERT_FALSE(refused);
  // 1366 is one more than MAX_QUERY_ADDRESSES, so the largest batch allowed is 1365.
  EXPECT_EQ(refused.error().message(), "query: Invalid address batch count: 1366");
  EXPECT_EQ(sent(), before);

  // The longest name accepted is 255 bytes; one more is refused without sending.
  auto long_name = rt::block_on(client->session_start(partition_of(1), std::string(256, 'n')));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "session_start: session name or token too long");
  EXPECT_EQ(sent(), before);
  EXPECT_TRUE(rt::block_on(client->session_start(partition_of(1), std::string(255, 'n'))));
}

TEST(QuicStorageClient, StreamsGrowOneACommandAndOrdinaryCommandsLeaveTheFirstTwo) {
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t session = start_session(*client);  // command 1: no new stream
  EXPECT_EQ(stream_count(*client), 1u);
  Piece p = piece(10, 1);
  std::vector<std::size_t> counts;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(rt::block_on(client->put(session, p.address, p.fragment, p.payload)));
    counts.push_back(stream_count(*client));
  }
  // The session start left one stream. Puts 1 to 7 each add one, from 2 up to 8, and puts 8 and 9
  // find the limit reached.
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 8, 8, 8}));
  // Commands 1 and 2 went to stream 0 (fewer than three streams then); later ones cycle over
  // streams 2 to n-1.
  auto& sc = *client->connection->stream_commands;
  // Ten commands were sent in all: the session start and the first put on stream 0, the other
  // eight beyond stream 1. None was a priority command, so stream 1 stays at zero.
  EXPECT_EQ(sc[0].load(), 2u);
  EXPECT_EQ(sc[1].load(), 0u);
}

TEST(QuicStorageClient, AServerRestartInTheMiddleOfATransferLosesNothingAndStoresNothingTwice) {
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t session = start_session(*client);
  std::vector<Piece> pieces;
  // Every piece has a size of its own, 40000 to 40239 bytes, so all 240 addresses differ and the
  // counts below can be exact.
  for (std::size_t i = 0; i < 240; ++i) pieces.push_back(piece(40000 + i, 1000 + i));
  std::vector<rt::JoinHandle<ProtocolResult<void>>> puts;
  for (auto& p : pieces) puts.push_back(rt::spawn(put_piece(client, session, p)));
  // Restart once a part of the transfer arrived.
  while (f.peer->stats().puts_new < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At least 40 puts are stored by now and others may still be waiting, so the restart meets both
  // finished and unfinished commands.
  f.peer->restart();
  std::size_t failed = 0;
  for (auto& h : puts) {
    auto r = rt::block_on(std::move(h));
    if (!r) {
      ++failed;
      // Records the failure and goes on, so that every handle is awaited and each lost put is
      // listed.
      ADD_FAILURE() << r.error().message();
    }
  }
  EXPECT_EQ(failed, 0u);
  EXPECT_GE(client->connection->generation.load(), 2u);
  // Every fragment is there once, byte for byte.
  EXPECT_EQ(f.peer->store()->fragment_count().value_or(0), pieces.size());
  // A put whose fragment was stored but whose answer was lost is sent again. The peer must
  // recognise it, or this count would exceed 240.
  EXPECT_EQ(f.peer->stats().puts_new, pieces.size());
  for (auto& p : pieces) {
    auto got = rt::block_on(client->get(session, p.address));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value().second, p.payload);
  }
}

TEST(QuicStorageClient, AServerThatNeverComesBackIsGivenUpAfterTheBackOff) {
  // Declared first and so destroyed last: the callback stays valid while the client and the peer
  // log their own ending.
  LogCapture logs;
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t session = start_session(*client);
  f.peer->stop();
  Piece p = piece(100, 1);
  auto started = std::chrono::steady_clock::now();
  auto r = rt::block_on(client->get(session, p.address));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<drav_base::error::Disconnected>(), nullptr) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // A client that has given up shows generation 0, unlike one that reconnected.
  EXPECT_EQ(client->connection->generation.load(), 0u);
  // Eleven lines are expected, the last reading "attempt 11 / 10". The text after the number keeps
  // attempt 1 from also matching 10 and 11.
  for (int k = 1; k <= 11; ++k)
    EXPECT_EQ(logs.count("Reconnecting to " + f.peer->url() + " attempt " + std::to_string(k) + " / 10"), 1u) << k;
  EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 1u);
  // Once given up, later commands fail at once.
  auto again = rt::block_on(client->get(session, p.address));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().get<drav_base::error::Disconnected>(), nullptr);
}

TEST(QuicStorageClient, ClosingTheClientEndsItsCommandsAndStopsNothingTwice) {
  PeerFixture f;
  auto client = f.open().value();
  std::uint32_t session = start_session(*client);
  // The get has to stay unanswered until close() ends it, so this rule is given -1 where the
  // one-off faults above have 1.
  f.peer->add_fault(quic_peer::FaultRule{1, quic_peer::Fault::Stall, -1, 0});
  Piece p = piece(100, 1);
  auto waiting = rt::spawn(client->get(session, p.address));
  // Long enough for the get to be under way, and well below the 800 ms stall limit, so close()
  // finds it still waiting on its first connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rt::block_on(client->close());
  // Closing must complete the waiting get with Disconnected; if it were left pending, this line
  // would never return.
  auto r = rt::block_on(std::move(waiting));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<drav_base::error::Disconnected>(), nullptr) << r.error().message();
  // A stop after close sends nothing and succeeds.
  auto before = f.peer->stats().commands;
  // The session was never stopped before the close, so this is its first stop, and it must succeed
  // without a connection to send it on.
  EXPECT_TRUE(rt::block_on(client->session_stop(session)));
  EXPECT_EQ(f.peer->stats().commands, before);
}

}  // namespace
