#pragma once
// The records the transport's service interfaces carry: the environment configuration a
// remote announces, and the branch, revision, lock and repository records of its services.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drav_base/types/hash.h"

namespace drav_transport::types {

using drav_base::Context;
using drav_base::Hash;

// Service URLs a remote names; a text that arrives empty is absent.
struct Endpoint {
  std::optional<std::string> auth_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> storage_url;
  std::optional<std::string> revision_url;
  std::optional<std::string> lock_url;
  std::optional<std::string> notification_url;
};

struct EnvironmentServerConfig {
  std::optional<std::uint32_t> max_query_batch;  // absent when the remote sends 0
  std::optional<std::int32_t> compression_mode;
};

struct EnvironmentConfig {
  std::optional<Endpoint> endpoint;
  std::optional<EnvironmentServerConfig> config;
};

struct BranchPoint {
  Context branch;
  Hash revision;
  bool operator==(const BranchPoint&) const = default;
};

struct RemoteBranch {
  Context id;
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  Hash latest;
  std::vector<BranchPoint> stack;
};

struct BranchQueryResult {
  Context id;
  Hash latest;
  Hash metadata;
};

struct BranchPushResult {
  Hash revision_signature;
  std::uint64_t revision_number = 0;
  bool fast_forward_merged = false;
  std::optional<std::string> message;
};

struct RevisionListNumber {
  Context branch;
  std::uint64_t number = 0;
};
using RevisionListStart = std::variant<RevisionListNumber, Hash>;

struct RevisionListItem {
  std::vector<std::uint8_t> state;
  std::uint64_t number = 0;
  Hash signature;
  Hash metadata;
};

struct RevisionListResponse {
  std::vector<RevisionListItem> items;
  Hash signature_forward;
  Hash signature_backward;
};

struct LockResource {
  std::string description;
  Context branch;
  Hash hash;
};

struct LockData {
  LockResource resource;
  std::string owner;
  std::uint64_t locked_at = 0;  // milliseconds since the Unix epoch; 0 when the server sent none
};

struct RepositoryData {
  drav_base::Partition id;
  std::string name;
  Hash metadata;
};

// The reply of a metadata change: the metadata hash the service holds afterwards.
struct MetadataSetReply {
  Hash metadata;
};

// A completed sign-in at the authentication service.
struct AuthenticationToken {
  std::string token;
  std::string user_id;
  std::string user_name;
  std::vector<std::string> acceptable_root_domains;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // as the service sends it; a negative value reads as 0
};

// A token the authentication service issued for a resource (a repository).
struct AuthorizationToken {
  std::string token;
  std::vector<std::string> acceptable_root_domains;
  std::uint64_t expires_at = 0;
};

}  // namespace drav_transport::types
