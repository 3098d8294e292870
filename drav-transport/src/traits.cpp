/*
 * Base behaviour for storage: a priority get is a plain get, and closing completes at once.
 */
#include "drav_transport/traits.h"

namespace drav_transport::traits {

Op<std::pair<Fragment, Bytes>> Storage::get_priority(std::uint32_t session, Address address) {
  return get(session, address);
}

rt::Task<void> Storage::close() { co_return; }

}  // namespace drav_transport::traits
