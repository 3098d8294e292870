#pragma once
// Whether the calling thread is driving a task of block_on: the thread of a blocking call,
// which waits for that task anyway and may block, unlike a worker of the runtime.

namespace drav_base::runtime::detail {

bool driving_block_on() noexcept;

}  // namespace drav_base::runtime::detail
