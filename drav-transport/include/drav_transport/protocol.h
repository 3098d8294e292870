#pragma once
// The protocol table: which implementation serves a URL scheme. The first lookup of a built-in
// scheme loads the remote module (remote_module.h), which implements them, and registers them
// all, replacing what was registered under their names before: "drav", "dravs", "zorq",
// "zorqs" (the native protocol: QUIC storage, gRPC for every other service) and "grpc",
// "grpcs" (gRPC only). A lookup of another scheme never loads the module.
#include <memory>
#include <string>
#include <string_view>

#include "drav_transport/traits.h"

namespace drav_transport {

using drav_base::Context;

// Registers (or replaces) the implementation of a scheme.
ProtocolResult<void> add_protocol(std::string scheme, std::shared_ptr<traits::Protocol> protocol);
// "protocol {} was not recognized" for a scheme without one; the module's load failure for a
// built-in scheme when it cannot be loaded.
ProtocolResult<std::shared_ptr<traits::Protocol>> find_protocol(std::string_view scheme);

// The built-in implementations, defined in the remote module.
class DravProtocol final : public traits::Protocol {
 public:
  traits::Op<std::shared_ptr<traits::Storage>> storage(std::weak_ptr<Connection> connection, std::string url,
                                                       std::string auth_url, std::string identity,
                                                       Context repository_id, std::uint64_t index) override;
  traits::Op<std::shared_ptr<traits::Revision>> revision(std::weak_ptr<Connection> connection, std::string url,
                                                         std::string auth_url, std::string identity,
                                                         Context repository_id) override;
  traits::Op<std::shared_ptr<traits::Repository>> repository(std::weak_ptr<Connection> connection, std::string url,
                                                             std::string auth_url, std::string identity) override;
  traits::Op<std::shared_ptr<traits::Admin>> admin(std::weak_ptr<Connection> connection, std::string url,
                                                   std::string auth_url, std::string identity,
                                                   Context repository_id) override;
  traits::Op<std::shared_ptr<traits::Lock>> lock(std::weak_ptr<Connection> connection, std::string url,
                                                 std::string auth_url, std::string identity,
                                                 Context repository_id) override;
  traits::Op<std::shared_ptr<traits::Environment>> environment(std::weak_ptr<Connection> connection,
                                                               std::string url) override;
};

class GRPCProtocol final : public traits::Protocol {
 public:
  traits::Op<std::shared_ptr<traits::Storage>> storage(std::weak_ptr<Connection> connection, std::string url,
                                                       std::string auth_url, std::string identity,
                                                       Context repository_id, std::uint64_t index) override;
  traits::Op<std::shared_ptr<traits::Revision>> revision(std::weak_ptr<Connection> connection, std::string url,
                                                         std::string auth_url, std::string identity,
                                                         Context repository_id) override;
  traits::Op<std::shared_ptr<traits::Repository>> repository(std::weak_ptr<Connection> connection, std::string url,
                                                             std::string auth_url, std::string identity) override;
  traits::Op<std::shared_ptr<traits::Admin>> admin(std::weak_ptr<Connection> connection, std::string url,
                                                   std::string auth_url, std::string identity,
                                                   Context repository_id) override;
  traits::Op<std::shared_ptr<traits::Lock>> lock(std::weak_ptr<Connection> connection, std::string url,
                                                 std::string auth_url, std::string identity,
                                                 Context repository_id) override;
  traits::Op<std::shared_ptr<traits::Environment>> environment(std::weak_ptr<Connection> connection,
                                                               std::string url) override;
};

}  // namespace drav_transport
