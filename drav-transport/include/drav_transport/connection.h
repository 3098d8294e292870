#pragma once
#include <atomic>

namespace drav_transport {

class Connection {
 public:
  std::atomic<bool> failed{false};
};

void set_connection_failed_flag(Connection& connection) noexcept;

}  // namespace drav_transport
