#pragma once
// The gRPC storage transport. Within a session, fragment reads, writes, copies and metadata
// reads share four long-lived bidirectional calls (one per kind, opened on first use); replies
// are matched to their requestors by address, and concurrent requests for one address are
// sent once and answered together. Queries, verification and the mutable records are single
// calls. Every call carries the session's repository id, correlation id and token.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <grpcpp/client_context.h>

#include "drav/storage/v1/storage.grpc.pb.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_transport/grpc/channel.h"
#include "drav_transport/traits.h"

namespace drav_transport::grpc {

using drav_base::Address;
using drav_base::Bytes;
using drav_base::Context;
using drav_base::Fragment;
using drav_base::Hash;

struct SessionContext {
  std::string correlation_id;
  std::string token;
  drav_base::Context repository_id;
};

// The storage metadata of one call: both repository-id keys, the correlation id and the
// bearer token, each left out when its value holds a forbidden byte. The token also needs a
// channel that may carry it.
void inject_metadata(::grpc::ClientContext& context, const SessionContext& session, GRPCConnection* channel);

class StorageStreams;

class GRPCStorage final : public traits::Storage {
 public:
  GRPCStorage(std::shared_ptr<GRPCConnection> connection, std::string auth_url, std::string identity);
  ~GRPCStorage() override;

  traits::Op<std::uint32_t> session_start(Context partition, std::string name) override;
  traits::Done session_stop(std::uint32_t session) override;
  traits::Op<std::pair<Fragment, Bytes>> get(std::uint32_t session, Address address) override;
  traits::Op<Fragment> get_metadata(std::uint32_t session, Address address) override;
  traits::Done put(std::uint32_t session, Address address, Fragment fragment, Bytes payload) override;
  traits::Op<Bytes> query(std::uint32_t session, std::vector<Address> addresses) override;
  traits::Op<traits::VerifyResult> verify(std::uint32_t session, Address address, bool heal) override;
  traits::Done copy(std::uint32_t session, Context source_repository, Address address, Context target_context) override;
  traits::Op<Hash> mutable_load(std::uint32_t session, Hash key, std::uint8_t key_kind) override;
  traits::Done mutable_store(std::uint32_t session, Hash key, Hash value, std::uint8_t key_kind) override;
  traits::Op<Hash> mutable_compare_and_swap(std::uint32_t session, Hash key, Hash expected, Hash new_value,
                                            std::uint8_t key_kind) override;

  ProtocolResult<SessionContext> session_context(std::uint32_t session);

 private:
  ProtocolResult<std::shared_ptr<StorageStreams>> streams_of(std::uint32_t session);

  std::shared_ptr<GRPCConnection> connection_;
  const std::string auth_url_, identity_;
  // The channel the stub calls on, and whether a call is waiting for it to reconnect.
  std::shared_ptr<::grpc::Channel> channel_;
  std::atomic<bool> waking_{false};
  std::shared_ptr<drav::storage::v1::StorageService::Stub> stub_;
  rt::Semaphore permits_{10000};
  std::mutex mu_;
  std::unordered_map<std::uint32_t, SessionContext> sessions_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StorageStreams>> streams_;
  std::atomic<std::uint32_t> next_session_{1};
};

}  // namespace drav_transport::grpc
