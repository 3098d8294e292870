#pragma once
// Names the calling thread; Linux keeps at most 15 characters, so longer names are cut.

#include <string>

namespace drav_base::runtime::detail {

void set_current_thread_name(const std::string& name) noexcept;

// "drav-rt-{n}" with n from one process-wide counter (every runtime thread gets the next).
std::string next_runtime_thread_name();

}  // namespace drav_base::runtime::detail
