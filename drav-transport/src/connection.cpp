#include "drav_transport/connection.h"

namespace drav_transport {

void set_connection_failed_flag(Connection& connection) noexcept { connection.failed.store(true); }

}  // namespace drav_transport
