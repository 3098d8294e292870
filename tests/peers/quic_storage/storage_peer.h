#pragma once
// A QUIC storage server for tests and benchmarks: it speaks the storage command protocol on
// the transport's own QUIC stack, keeps fragments in a real local immutable store and
// records in a real local mutable store, and can be told to misbehave: drop the connection,
// stall, answer with wrong sizes, damaged fragment records, unknown status codes or ids the
// client never sent.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_transport/quic/command_header.h"
#include "drav_transport/quic/engine/engine.h"

namespace quic_peer {

enum class Fault : std::uint8_t {
  DropConnection,      // close the connection instead of answering
  Stall,               // never answer
  ShortPayload,        // answer with one byte fewer than the reply should have
  LongPayload,         // answer with one byte more
  OversizedHeader,     // a header that announces more than the message limit
  DamagedFragment,     // a fragment record that contradicts itself (get, get_metadata)
  UnknownStatus,       // an error reply with a status the protocol does not define
  Status,              // an error reply with the rule's status
  ZeroCommandId,       // a reply for command id 0
  UnknownCommandId,    // a reply for an id the client never used
  EmptyReply,          // a reply with no payload
};

struct FaultRule {
  std::optional<std::uint8_t> cmd;  // any command when unset
  Fault fault = Fault::Stall;
  int count = 1;                    // how many commands it hits; -1: all
  std::uint32_t status = 77;        // UnknownStatus and Status
};

struct PeerStats {
  std::uint64_t commands = 0;
  std::map<std::uint8_t, std::uint64_t> by_command;
  std::uint64_t puts_new = 0;        // fragments the store did not hold yet
  std::uint64_t puts_repeated = 0;   // puts of fragments already stored
  std::uint64_t sessions_started = 0;
  std::uint64_t sessions_stopped = 0;
  std::uint64_t connections = 0;
};

class StoragePeer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::filesystem::path certificate;  // PEM chain
    std::filesystem::path key;
    std::vector<std::string> alpn{std::string(drav_transport::quic::STORAGE_ALPN)};
    // Where the stores live; none keeps them in memory.
    std::optional<std::filesystem::path> store_dir;
    drav_transport::quic::engine::TransportSettings settings = default_settings();
    // Tokens a session start must carry; none: every session is accepted.
    std::set<std::string> tokens;
  };
  static drav_transport::quic::engine::TransportSettings default_settings();

  explicit StoragePeer(Options options);
  ~StoragePeer();
  StoragePeer(const StoragePeer&) = delete;
  StoragePeer& operator=(const StoragePeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "dravs://localhost:<port>"
  std::string url() const;

  void add_fault(FaultRule rule);
  void clear_faults();
  // Closes every connection and the socket, then listens on the same port again. The stores
  // and the open sessions survive, as with a service whose sessions outlive a front end.
  void restart();
  // Closes every connection and the socket; start() listens again.
  void stop();
  void start();
  void set_frozen(bool frozen);

  PeerStats stats() const;
  std::shared_ptr<drav_storage::local::LocalImmutableStore> store() const { return store_; }
  std::shared_ptr<drav_storage::local::LocalMutableStore> records() const { return records_; }
  // Session ids currently open, with their partitions.
  std::map<std::uint32_t, drav_base::Context> sessions() const;

  struct State;

 private:
  Options options_;
  std::uint16_t port_ = 0;
  std::shared_ptr<drav_storage::local::LocalImmutableStore> store_;
  std::shared_ptr<drav_storage::local::LocalMutableStore> records_;
  std::shared_ptr<State> state_;
  std::shared_ptr<drav_transport::quic::engine::Listener> listener_;
  std::optional<drav_base::runtime::JoinHandle<void>> acceptor_;
};

}  // namespace quic_peer
