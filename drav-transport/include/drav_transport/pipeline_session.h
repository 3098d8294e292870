#pragma once
// A transport storage session as the content pipeline's remote session: the read and write
// paths put, get and verify fragments through it, and reset it after a failure so that the
// next use opens a fresh one.
#include <memory>

#include "drav_storage/remote/storage_session.h"
#include "drav_transport/session.h"

namespace drav_transport {

class PipelineSession final : public drav_storage::StorageSession {
 public:
  explicit PipelineSession(std::shared_ptr<drav_transport::StorageSession> session) : session_(std::move(session)) {}

  drav_base::runtime::Task<drav_storage::Status<drav_storage::ProtocolError>> put(drav_base::Address address,
                                                                                  drav_storage::Fragment fragment,
                                                                                  drav_storage::SharedBytes payload)
      override;
  drav_base::runtime::Task<
      drav_base::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
  get(drav_base::Address address) override;
  drav_base::runtime::Task<
      drav_base::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
  get_priority(drav_base::Address address) override;
  drav_base::runtime::Task<drav_base::Result<drav_storage::VerifyAnswer, drav_storage::ProtocolError>> verify(
      drav_base::Address address, bool heal) override;
  // Drops the connection's pools (and a pending session's outcome) in the background.
  void reset() override;

  const std::shared_ptr<drav_transport::StorageSession>& session() const { return session_; }

 private:
  std::shared_ptr<drav_transport::StorageSession> session_;
};

// The content pipeline's session of a partition on a connection: pending until the pipeline
// first needs the remote, then the connection's pooled session of (partition, name).
std::shared_ptr<drav_storage::StorageSession> pipeline_session(std::shared_ptr<Connection> connection,
                                                               drav_base::Context partition, std::string name);

}  // namespace drav_transport
