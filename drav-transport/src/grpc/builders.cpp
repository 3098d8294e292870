#include "drav_transport/grpc/builders.h"

// The gRPC service clients are not part of this build yet: every builder reports that the
// service cannot be reached this way.
namespace drav_transport::grpc {

namespace {
template <class T>
traits::Op<std::shared_ptr<T>> unavailable(std::string what, std::string url) {
  co_return drav_base::Err(
      ProtocolError(drav_base::error::NotSupported{what + " over gRPC (" + url + ")"}));
}
}  // namespace

traits::Op<std::shared_ptr<traits::Environment>> environment(std::weak_ptr<Connection>, std::string url) {
  return unavailable<traits::Environment>("environment service", std::move(url));
}
traits::Op<std::shared_ptr<traits::Repository>> repository(std::weak_ptr<Connection>, std::string url, std::string,
                                                            std::string) {
  return unavailable<traits::Repository>("repository service", std::move(url));
}
traits::Op<std::shared_ptr<traits::Revision>> revision(std::weak_ptr<Connection>, std::string url, std::string,
                                                        std::string, drav_base::Context) {
  return unavailable<traits::Revision>("revision service", std::move(url));
}
traits::Op<std::shared_ptr<traits::Lock>> lock(std::weak_ptr<Connection>, std::string url, std::string, std::string,
                                                drav_base::Context) {
  return unavailable<traits::Lock>("lock service", std::move(url));
}
traits::Op<std::shared_ptr<traits::Admin>> admin(std::weak_ptr<Connection>, std::string url, std::string,
                                                  std::string, drav_base::Context) {
  return unavailable<traits::Admin>("admin service", std::move(url));
}
traits::Op<std::shared_ptr<traits::Storage>> storage(std::weak_ptr<Connection>, std::string url, std::string,
                                                      std::string, bool) {
  return unavailable<traits::Storage>("storage service", std::move(url));
}

}  // namespace drav_transport::grpc
