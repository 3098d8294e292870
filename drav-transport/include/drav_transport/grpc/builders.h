#pragma once
// The gRPC side of a remote as the protocol table reaches it: the environment, repository,
// revision, lock and admin clients, and the gRPC storage client, each built over the shared
// channel of its endpoint.
#include <cstdint>
#include <memory>
#include <string>

#include "drav_transport/traits.h"

namespace drav_transport::grpc {

traits::Op<std::shared_ptr<traits::Environment>> environment(std::weak_ptr<Connection> connection, std::string url);
traits::Op<std::shared_ptr<traits::Repository>> repository(std::weak_ptr<Connection> connection, std::string url,
                                                            std::string auth_url, std::string identity);
traits::Op<std::shared_ptr<traits::Revision>> revision(std::weak_ptr<Connection> connection, std::string url,
                                                        std::string auth_url, std::string identity,
                                                        drav_base::Context repository_id);
traits::Op<std::shared_ptr<traits::Lock>> lock(std::weak_ptr<Connection> connection, std::string url,
                                                std::string auth_url, std::string identity,
                                                drav_base::Context repository_id);
traits::Op<std::shared_ptr<traits::Admin>> admin(std::weak_ptr<Connection> connection, std::string url,
                                                  std::string auth_url, std::string identity,
                                                  drav_base::Context repository_id);
// `reuse_channel`: whether an open channel of the URL may be shared (only the first storage
// client of a connection may share it).
traits::Op<std::shared_ptr<traits::Storage>> storage(std::weak_ptr<Connection> connection, std::string url,
                                                      std::string auth_url, std::string identity,
                                                      bool reuse_channel);

}  // namespace drav_transport::grpc
