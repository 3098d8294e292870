/*
 * Turns storage operations into QUIC commands and checks what comes back. open() connects, creates
 * the first stream, authorizes and starts the stall watch; session_start() then obtains the
 * session id that the later commands carry. A typical method lists its payload pieces after an
 * empty first piece, sends them through send_with_reconnect, passes a failure on unchanged and
 * checks the reply's length before reading it. session_stop() differs: it neither reconnects nor
 * reports failures. close() empties the streams and readers under the state's write guard, then
 * shuts the connection down.
 */
#include "drav_transport/quic/storage_service/client.h"

#include <cstring>

#include "drav_base/log/log.h"
#include "drav_transport/auth/exchange.h"
#include "drav_transport/url.h"

namespace drav_transport::quic::storage_service {

namespace {

constexpr const char* kTarget = "drav_transport::quic::storage_service::client";

// The bytes are copied, so the result does not depend on data after the return. The helpers below
// rely on this when they pass locals.
Bytes bytes_of(const std::uint8_t* data, std::size_t n) { return Bytes::copy_of(std::span<const std::uint8_t>(data, n)); }

Bytes address_bytes(const drav_base::Address& a) {
  auto b = a.to_bytes();
  return bytes_of(b.data(), b.size());
}

Bytes context_bytes(const drav_base::Context& c) { return bytes_of(c.bytes.data(), c.bytes.size()); }

Bytes hash_bytes(const drav_base::Hash& h) { return bytes_of(h.bytes.data(), h.bytes.size()); }

// v is a parameter that is gone after the return; taking its address works only because bytes_of
// copies.
Bytes one_byte(std::uint8_t v) { return bytes_of(&v, 1); }

ProtocolError check_failure(std::string text) { return ProtocolError::internal(std::move(text)); }

}  // namespace

// Succeeds without sending anything. Authorization is done for each session, with the token that
// session_start() puts in its payload.
rt::Task<drav_base::Result<void, QuicClientError>> StorageClientAuth::initial_authorize(QuicConnection&) {
  co_return drav_base::Result<void, QuicClientError>{};
}

// A reconnect sends nothing from here either, so this hook does not start earlier sessions again.
rt::Task<drav_base::Result<void, QuicClientError>> StorageClientAuth::reconnect_authorize(QuicConnection&) {
  co_return drav_base::Result<void, QuicClientError>{};
}

// Any failing step returns its error wrapped with the url, and the half-built client is released.
// The repository id is stored and named in messages but is not sent during opening.
rt::Task<ProtocolResult<std::shared_ptr<StorageClient>>> StorageClient::open(std::string url,
                                                                              drav_base::Context repository_id,
                                                                              std::string auth_url,
                                                                              std::string identity,
                                                                              std::weak_ptr<Connection> owner,
                                                                              StorageClientOptions options) {
  // Parsed before anything is connected, so a malformed url costs no network work. The domain is
  // used later for the auth exchange in session_start().
  auto domain = domain_from_url_str_or_url(url);
  if (!domain)
    co_return drav_base::Err(ProtocolError::internal_with_context(std::move(domain).error(),
                                                                  "remote " + url + " is invalid"));
  auto started = std::chrono::steady_clock::now();
  TlsOptions tls;
  tls.ca_file = options.ca_file;
  auto connecting = connect(url, DEFAULT_STORAGE_PORT, std::nullopt, tls, std::string(STORAGE_ALPN), options.tuning);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return drav_base::Err(ProtocolError::internal_with_context(std::move(conn).error(),
                                                                           "connecting to " + url));
  auto client = std::make_shared<StorageClient>();
  client->remote = url;
  client->auth_url = std::move(auth_url);
  client->domain = std::move(domain).value();
  client->identity = std::move(identity);
  client->tuning = options.tuning;
  client->auth = std::make_shared<StorageClientAuth>();
  client->owner = std::move(owner);
  client->repository_id = repository_id;
  client->connection = QuicConnection::with_v4(std::move(conn).value(), MAX_MESSAGE_SIZE, true);
  // target repeats the url, CA file and tuning of this first connection and shares the auth object
  // by pointer. A setting changed in one place only would make the two differ.
  client->target.url = url;
  client->target.ca_file = options.ca_file;
  client->target.tuning = options.tuning;
  client->target.auth = client->auth;
  client->target.retry = options.reconnect_retry;

  auto opening = client->connection->create_initial_stream();
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return drav_base::Err(ProtocolError::internal_with_context(
        opened.error(), "creating initial QUIC stream to " + url + " for repository " + repository_id.to_string()));
  auto authorizing = client->auth->initial_authorize(*client->connection);
  auto authorized = co_await std::move(authorizing);
  if (!authorized)
    co_return drav_base::Err(ProtocolError::internal_with_context(authorized.error(), "authorizing " + url));
  client->connection->last_stream_index.store(1);
  // Started only after the stream is open and authorized, so the failures above return with no
  // watch running.
  start_stall_watch(client->connection, options.tuning.stall_timeout, url);
  // The level is tested first so that the state lock is not taken merely to build a message nobody
  // will see.
  if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
    std::uint64_t id = 0;
    {
      auto guard = co_await client->connection->state.read();
      id = guard->connection->stable_id();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    DRAV_LOG_DEBUG(kTarget, "QUIC connection " + std::to_string(id) + " to " + url + " for repository " +
                                repository_id.to_string() + " complete in " + std::to_string(ms.count()) + "ms");
  }
  co_return client;
}

// Starts a session for one partition and returns its id. The token comes from the auth service
// when an auth url is set; otherwise it stays empty and is sent with length 0. The command itself
// goes out with session 0, as no id exists yet.
traits::Op<std::uint32_t> StorageClient::session_start(traits::Context partition, std::string name) {
  std::string token;
  if (!auth_url.empty()) {
    auto exchanging = auth::auth_exchange(auth_url, domain, identity, partition);
    auth::AuthorizedIdentity tokens = co_await std::move(exchanging);
    token = std::move(tokens.authz_token);
  }
  // Lengths travel in one and two bytes: longer texts cannot be expressed.
  if (name.size() > MAX_SESSION_NAME || token.size() > MAX_SESSION_TOKEN)
    co_return drav_base::Err(check_failure("session_start: session name or token too long"));
  // The fixed 20 bytes are the leading byte, 16 of partition, one for the name's length and two
  // for the token's. A 3-byte name and a 5-byte token give 1 + 16 + 1 + 3 + 2 + 5 = 28 bytes. The
  // writes below must add up to exactly this size.
  std::vector<std::uint8_t> payload(name.size() + token.size() + 20);
  std::uint8_t* p = payload.data();
  *p++ = 0;
  std::memcpy(p, partition.bytes.data(), 16);
  p += 16;
  *p++ = static_cast<std::uint8_t>(name.size());
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  put_u16(p, static_cast<std::uint16_t>(token.size()));
  p += 2;
  std::memcpy(p, token.data(), token.size());
  std::vector<Bytes> pieces{Bytes(), Bytes(std::move(payload))};
  auto sending = send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Authorize), 0, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  // get_u32 receives only a pointer, so the length has to be settled before it reads.
  if (reply.value().size() != 4)
    co_return drav_base::Err(check_failure("session_start: expected 4-byte response, got " +
                                           std::to_string(reply.value().size()) + " bytes"));
  co_return get_u32(reply.value().data());
}

// Ends a session on a best effort basis and reports success whatever happens. It uses
// send_command, so stopping a session does not bring back a lost connection.
traits::Done StorageClient::session_stop(std::uint32_t session) {
  std::size_t streams = 0;
  {
    // Only the count leaves this block; the read guard is released before the command is sent.
    // With no send stream there is nothing to send through, as after close().
    auto guard = co_await connection->state.read();
    streams = guard->send_streams.size();
  }
  if (streams == 0) co_return ProtocolResult<void>{};
  // The byte 1 marks a stop. session_start() uses the same Authorize command with a leading 0.
  std::vector<Bytes> pieces{Bytes(), one_byte(1)};
  auto sending = send_command(connection, static_cast<std::uint8_t>(Command::Authorize), session, std::move(pieces));
  [[maybe_unused]] Reply ignored = co_await std::move(sending);
  co_return ProtocolResult<void>{};
}

// Splits a reply into its fixed-size fragment record and the payload behind it, and refuses any
// whose sizes or flags contradict each other. get() and get_priority() share it, so both accept
// exactly the same replies.
ProtocolResult<std::pair<drav_base::Fragment, Bytes>> decode_get_reply(const Bytes& reply) {
  if (reply.size() < FRAGMENT_WIRE_SIZE) return drav_base::Err(check_failure("get: Invalid server response"));
  drav_base::Fragment f = decode_fragment(reply.data());
  const char* problem = nullptr;
  // The tests form one chain, so the first problem found is the one reported. The sizes are
  // settled here before the payload length is compared with them.
  if (f.size_payload == 0) {
    problem = "fragment response has size_payload == 0";
  } else if (f.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    problem = "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  } else if (f.size_content < f.size_payload) {
    // Equal sizes pass; only content smaller than its payload is refused.
    problem = "fragment response size_payload exceeds size_content";
  } else if ((f.flags & 1u) && (f.flags & 0xFEu)) {
    // Bit 0 marks a fragmented fragment and the mask 0xFE covers bits 1 to 7. Flags of 1 or 2 pass
    // this test, while 3 sets both kinds and is refused.
    problem = "fragment response has both fragmented and compressed flags set";
  } else if (!(f.flags & 1u) && f.size_content > FRAGMENT_SIZE_THRESHOLD) {
    // The content limit applies only without bit 0. A fragmented fragment may describe content
    // above the threshold as long as its payload stays within it.
    problem = "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  }
  if (problem) return drav_base::Err(check_failure("get: invalid fragment " + f.debug() + ": " + problem));
  // Cannot wrap below zero, because shorter replies were refused at the top. A reply of
  // FRAGMENT_WIRE_SIZE + 100 bytes passes only if the record says size_payload is 100.
  std::size_t rest = reply.size() - FRAGMENT_WIRE_SIZE;
  if (rest != f.size_payload)
    return drav_base::Err(check_failure("get: Invalid server payload for fragment " + f.debug() + ", got " +
                                        std::to_string(rest) + " bytes"));
  return std::make_pair(f, reply.slice(FRAGMENT_WIRE_SIZE, rest));
}

traits::Op<std::pair<traits::Fragment, Bytes>> StorageClient::get(std::uint32_t session, traits::Address address) {
  std::vector<Bytes> pieces{Bytes(), address_bytes(address)};
  auto sending = send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Get), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return decode_get_reply(reply.value());
}

// Sends the same Get command as get(), with the last argument of send_with_reconnect set to true;
// request bytes and reply checks are the same.
traits::Op<std::pair<traits::Fragment, Bytes>> StorageClient::get_priority(std::uint32_t session,
                                                                          traits::Address address) {
  std::vector<Bytes> pieces{Bytes(), address_bytes(address)};
  auto sending =
      send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Get), session, std::move(pieces), true);
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return decode_get_reply(reply.value());
}

traits::Op<traits::Fragment> StorageClient::get_metadata(std::uint32_t session, traits::Address address) {
  std::vector<Bytes> pieces{Bytes(), address_bytes(address)};
  auto sending =
      send_with_reconnect(*this, static_cast<std::uint8_t>(Command::GetMetadata), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  // The reply is the record alone, so the length must match exactly, where decode_get_reply() asks
  // only for a minimum at first.
  if (reply.value().size() != FRAGMENT_WIRE_SIZE)
    co_return drav_base::Err(check_failure("get_metadata: expected 16 bytes for Fragment, got " +
                                           std::to_string(reply.value().size())));
  co_return decode_fragment(reply.value().data());
}

// Sends address, fragment record and payload, in that order. The payload is moved in as its own
// piece instead of being joined to the others. Success means that a reply without an error came;
// its content is not read.
traits::Done StorageClient::put(std::uint32_t session, traits::Address address, traits::Fragment fragment,
                                Bytes payload) {
  std::uint8_t record[FRAGMENT_WIRE_SIZE];
  encode_fragment(fragment, record);
  std::vector<Bytes> pieces{Bytes(), address_bytes(address), bytes_of(record, sizeof record), std::move(payload)};
  auto sending = send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Put), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return ProtocolResult<void>{};
}

// Both contexts have the same type, so the compiler would not notice a swap: the source goes
// before the address, the target after it.
traits::Done StorageClient::copy(std::uint32_t session, traits::Context source_repository, traits::Address address,
                                 traits::Context target_context) {
  std::vector<Bytes> pieces{Bytes(), context_bytes(source_repository), address_bytes(address),
                            context_bytes(target_context)};
  auto sending = send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Copy), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return ProtocolResult<void>{};
}

// Asks about many addresses at once and returns one byte for each, as the server sent them. For 3
// addresses the payload is 3 * Address::kSize bytes and the reply must be 3 bytes long. An empty
// list is sent too, and then needs an empty reply.
traits::Op<Bytes> StorageClient::query(std::uint32_t session, std::vector<traits::Address> addresses) {
  const std::size_t n = addresses.size();
  if (n > MAX_QUERY_ADDRESSES)
    co_return drav_base::Err(check_failure("query: Invalid address batch count: " + std::to_string(n)));
  std::vector<std::uint8_t> payload(n * drav_base::Address::kSize);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = addresses[i].to_bytes();
    // The offsets step by the size of to_bytes() while the buffer was sized with kSize, so the two
    // must stay equal.
    std::memcpy(payload.data() + i * b.size(), b.data(), b.size());
  }
  std::vector<Bytes> pieces{Bytes(), Bytes(std::move(payload))};
  auto sending = send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Query), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (reply.value().size() != n)
    co_return drav_base::Err(check_failure("query: Server returned query payload of wrong size, expected " +
                                           std::to_string(n) + " got " + std::to_string(reply.value().size())));
  co_return std::move(reply).value();
}

// Sends the address followed by one byte that asks for healing. The reply is two bytes: the result
// of the check, where any nonzero value counts as true, then the healing state.
traits::Op<traits::VerifyResult> StorageClient::verify(std::uint32_t session, traits::Address address, bool heal) {
  auto a = address.to_bytes();
  std::vector<std::uint8_t> payload(a.begin(), a.end());
  payload.push_back(heal ? 1 : 0);
  std::vector<Bytes> pieces{Bytes(), Bytes(std::move(payload))};
  auto sending = send_with_reconnect(*this, static_cast<std::uint8_t>(Command::Verify), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (reply.value().size() != 2)
    co_return drav_base::Err(check_failure("verify: Invalid server payload for address " + address.to_string() +
                                           ", got " + std::to_string(reply.value().size()) + " bytes"));
  // 0 and 1 are kept and anything higher is folded into 2, so callers see three values at most: a
  // 7 from the server becomes 2.
  std::uint8_t healed = reply.value().data()[1];
  co_return traits::VerifyResult{reply.value().data()[0] != 0, static_cast<std::uint8_t>(healed <= 1 ? healed : 2)};
}

// The request is the key's hash followed by its kind byte, and the reply must be exactly one
// 32-byte hash.
traits::Op<traits::Hash> StorageClient::mutable_load(std::uint32_t session, traits::Hash key, std::uint8_t key_kind) {
  std::vector<Bytes> pieces{Bytes(), hash_bytes(key), one_byte(key_kind)};
  auto sending =
      send_with_reconnect(*this, static_cast<std::uint8_t>(Command::MutableLoad), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (reply.value().size() != 32)
    co_return drav_base::Err(check_failure("mutable_load: Invalid server response, expected 32 bytes got " +
                                           std::to_string(reply.value().size())));
  co_return traits::Hash::from_bytes(reply.value().span());
}

traits::Done StorageClient::mutable_store(std::uint32_t session, traits::Hash key, traits::Hash value,
                                          std::uint8_t key_kind) {
  // Key and value are both hashes, so their order here is all that tells them apart on the wire.
  // The kind byte goes last, as in mutable_load().
  std::vector<Bytes> pieces{Bytes(), hash_bytes(key), hash_bytes(value), one_byte(key_kind)};
  auto sending =
      send_with_reconnect(*this, static_cast<std::uint8_t>(Command::MutableStore), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return ProtocolResult<void>{};
}

// Sends key, expected value, new value and kind. The hash in the reply is returned without being
// compared with expected, so a swap that did not take place is not turned into an error here; the
// caller has to look at the returned value.
traits::Op<traits::Hash> StorageClient::mutable_compare_and_swap(std::uint32_t session, traits::Hash key,
                                                                 traits::Hash expected, traits::Hash new_value,
                                                                 std::uint8_t key_kind) {
  std::vector<Bytes> pieces{Bytes(), hash_bytes(key), hash_bytes(expected), hash_bytes(new_value), one_byte(key_kind)};
  auto sending =
      send_with_reconnect(*this, static_cast<std::uint8_t>(Command::MutableCas), session, std::move(pieces));
  auto reply = co_await std::move(sending);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (reply.value().size() != 32)
    co_return drav_base::Err(check_failure("mutable_cas: Invalid server response, expected 32 bytes got " +
                                           std::to_string(reply.value().size())));
  co_return traits::Hash::from_bytes(reply.value().span());
}

// Holds the write guard until the connection reports itself closed, so others who need the state
// wait for the whole shutdown. Clearing and the generation reset also run when there is no engine
// connection.
rt::Task<void> StorageClient::close() {
  std::shared_ptr<engine::Connection> closing;
  {
    auto guard = co_await connection->state.write();
    if (guard->connection) {
      DRAV_LOG_DEBUG("drav_transport::quic::client", "QUIC connection " +
                                                         std::to_string(guard->connection->stable_id()) +
                                                         " stats: " + guard->connection->stats());
    }
    // With the send streams gone, a session_stop() that gets the state afterwards returns at once
    // without sending.
    guard->send_streams.clear();
    guard->readers.clear();
    // A closed client does not come back: commands that fail now end as disconnected.
    connection->generation.store(0);
    closing = guard->connection;
    if (closing) {
      closing->close(0, "terminate");
      co_await closing->wait_closed();
    }
  }
}

}  // namespace drav_transport::quic::storage_service
