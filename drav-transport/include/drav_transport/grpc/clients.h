#pragma once
// The gRPC service clients behind the transport interfaces: environment, repository,
// revision (with the branch metadata calls), lock and admin. Each holds the shared channel of
// its endpoint and a generated client whose requests carry the tokens of its authorization.
#include <memory>
#include <string>

#include "drav/environment/v1/environment.grpc.pb.h"
#include "drav/repository/v1/repository.grpc.pb.h"
#include "drav/revision/v1/revision.grpc.pb.h"
#include "zorq/lock/lock.grpc.pb.h"
#include "zorq/rpc/admin.grpc.pb.h"
#include "drav_transport/grpc/call.h"
#include "drav_transport/traits.h"

namespace drav_transport::grpc {

using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;

class GRPCEnvironment final : public traits::Environment {
 public:
  explicit GRPCEnvironment(std::shared_ptr<GRPCConnection> connection);
  traits::Op<types::EnvironmentConfig> get() override;

 private:
  ServiceClient<drav::environment::v1::EnvironmentService> client_;
};

types::EnvironmentConfig environment_from_wire(const drav::environment::v1::Environment& environment);

class GRPCRepository final : public traits::Repository {
 public:
  GRPCRepository(std::string auth_url, std::string identity, std::shared_ptr<GRPCConnection> connection,
                 std::shared_ptr<RepositoryAuthorization> record);
  traits::Op<types::RepositoryData> create(Context id, std::string name, std::string description,
                                           Context default_branch_id, std::string default_branch_name,
                                           std::optional<std::string> creator) override;
  traits::Done remove(Context id) override;
  traits::Op<types::RepositoryData> query(std::variant<Context, std::string> id_or_name) override;
  traits::Op<std::vector<types::RepositoryData>> list() override;
  traits::Op<Hash> metadata_get(Context id) override;
  traits::Op<types::MetadataSetReply> metadata_set(Context id, Hash expected, Hash new_value) override;

 private:
  const std::string auth_url_, identity_;
  ServiceClient<drav::repository::v1::RepositoryService> client_;
};

class GRPCRevision final : public traits::Revision {
 public:
  GRPCRevision(std::string auth_url, std::string identity, std::shared_ptr<GRPCConnection> connection,
               std::shared_ptr<RepositoryAuthorization> record, Context repository_id);
  traits::Op<Hash> branch_create(Context id, std::string name, std::string category, std::string creator,
                                 std::vector<types::BranchPoint> stack) override;
  traits::Done branch_delete(Context id) override;
  traits::Op<types::BranchQueryResult> branch_query(std::optional<Context> id,
                                                    std::optional<std::string> name) override;
  traits::Op<types::BranchPushResult> branch_push(Context branch, Hash revision, bool force,
                                                  bool fast_forward_merge) override;
  traits::Op<std::vector<types::RemoteBranch>> branch_list() override;
  traits::Op<types::RevisionListResponse> revision_list(types::RevisionListStart start) override;
  traits::Op<Hash> branch_metadata_get(Context id) override;
  traits::Op<std::pair<bool, Hash>> branch_metadata_set(Context id, Hash expected, Hash new_value) override;

 private:
  const std::string auth_url_, identity_;
  const Context repository_id_;
  ServiceClient<drav::revision::v1::RevisionService> client_;
};

class GRPCLock final : public traits::Lock {
 public:
  GRPCLock(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<RepositoryAuthorization> record,
           Context repository_id);
  traits::Op<std::vector<types::LockData>> lock(std::vector<types::LockResource> resources,
                                                std::optional<std::string> owner) override;
  traits::Op<std::vector<types::LockData>> query(std::optional<Context> branch, std::optional<std::string> owner,
                                                 std::optional<std::string> path) override;
  traits::Op<std::vector<types::LockData>> status(std::vector<types::LockResource> resources) override;
  traits::Op<std::vector<types::LockResource>> unlock(std::vector<types::LockResource> resources) override;

 private:
  ServiceClient<zorq::lock::LockService> client_;
};

class GRPCAdmin final : public traits::Admin {
 public:
  GRPCAdmin(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<RepositoryAuthorization> record,
            Context repository_id);
  traits::Done obliterate(Address address) override;

 private:
  ServiceClient<zorq::rpc::AdminService> client_;
};

}  // namespace drav_transport::grpc
