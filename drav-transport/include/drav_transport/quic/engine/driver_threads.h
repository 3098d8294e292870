#pragma once
// The threads that drive the QUIC sockets: one per client connection and one per listener.
// They are counted and joined here, so that a shutdown can end them before it returns: a
// thread left running would end after the process's exit clean-up of the TLS library it uses,
// or run in the middle of it.
#include <chrono>
#include <cstddef>

namespace drav_transport::quic::engine {

// Closes every client connection still open and joins the threads that drove them. A thread
// still running after `limit` is left behind, with a warning. Listeners are left alone: they
// belong to whoever bound them and end when closed.
void end_client_driver_threads(std::chrono::milliseconds limit);

// As end_client_driver_threads, and listeners are closed too: the process is ending.
void end_all_driver_threads(std::chrono::milliseconds limit);

// Driver threads started and not yet ended.
std::size_t running_driver_threads();

}  // namespace drav_transport::quic::engine
