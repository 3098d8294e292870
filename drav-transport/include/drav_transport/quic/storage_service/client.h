#pragma once
// The QUIC storage client: the Storage implementation of remotes with the native schemes.
// Every operation builds its request, sends it with reconnects and checks the reply.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "drav_transport/quic/client.h"
#include "drav_transport/traits.h"

namespace drav_transport::quic::storage_service {

// Storage sessions are authorized one by one (session start), so the connection itself
// needs no authorization and sends no client certificate.
class StorageClientAuth final : public AuthAdapter {
 public:
  rt::Task<drav_base::Result<void, QuicClientError>> initial_authorize(QuicConnection&) override;
  rt::Task<drav_base::Result<void, QuicClientError>> reconnect_authorize(QuicConnection&) override;
  TlsOptions client_certs() const override { return {}; }
};

struct StorageClientOptions {
  Tuning tuning;
  // Certificates trusted beside the system's roots (none by default).
  std::optional<std::filesystem::path> ca_file;
  util::Retry reconnect_retry = util::Retry::reconnect();
};

class StorageClient final : public traits::Storage,
                            public ServiceClient,
                            public std::enable_shared_from_this<StorageClient> {
 public:
  // Connects to the storage URL (default port 41337), opens the first stream and authorizes
  // the connection.
  static rt::Task<ProtocolResult<std::shared_ptr<StorageClient>>> open(std::string url,
                                                                        drav_base::Context repository_id,
                                                                        std::string auth_url, std::string identity,
                                                                        std::weak_ptr<Connection> owner,
                                                                        StorageClientOptions options = {});

  traits::Op<std::uint32_t> session_start(traits::Context partition, std::string name) override;
  traits::Done session_stop(std::uint32_t session) override;
  traits::Op<std::pair<traits::Fragment, Bytes>> get(std::uint32_t session, traits::Address address) override;
  traits::Op<std::pair<traits::Fragment, Bytes>> get_priority(std::uint32_t session,
                                                              traits::Address address) override;
  traits::Op<traits::Fragment> get_metadata(std::uint32_t session, traits::Address address) override;
  traits::Done put(std::uint32_t session, traits::Address address, traits::Fragment fragment,
                   Bytes payload) override;
  traits::Op<Bytes> query(std::uint32_t session, std::vector<traits::Address> addresses) override;
  traits::Op<traits::VerifyResult> verify(std::uint32_t session, traits::Address address, bool heal) override;
  traits::Done copy(std::uint32_t session, traits::Context source_repository, traits::Address address,
                    traits::Context target_context) override;
  traits::Op<traits::Hash> mutable_load(std::uint32_t session, traits::Hash key, std::uint8_t key_kind) override;
  traits::Done mutable_store(std::uint32_t session, traits::Hash key, traits::Hash value,
                             std::uint8_t key_kind) override;
  traits::Op<traits::Hash> mutable_compare_and_swap(std::uint32_t session, traits::Hash key, traits::Hash expected,
                                                    traits::Hash new_value, std::uint8_t key_kind) override;
  rt::Task<void> close() override;

  std::string auth_url;
  std::string domain;
  std::string identity;
  Tuning tuning;
  std::shared_ptr<AuthAdapter> auth;
  drav_base::Context repository_id;
};

// The checks of a "get" reply: the fragment record and the payload after it.
ProtocolResult<std::pair<drav_base::Fragment, Bytes>> decode_get_reply(const Bytes& reply);

}  // namespace drav_transport::quic::storage_service
