#pragma once
// The remote transport as a module of its own. What only a call that reaches a remote uses
// (the gRPC and QUIC clients, TLS, the wire schema and the libraries under them) is built into
// a private shared module, lib/drav-MAJOR/libdrav-remote.so beside the library, which no
// program links: a local call then never loads those libraries, whose symbol binding was most
// of a short-lived process's start. The library loads the module on the first call that needs
// a remote and keeps it for the rest of the process.
//
// The module is compiled from the library's own sources and calls the library's functions
// through a table of their addresses that the library hands it when it attaches, so both
// share one runtime, one allocator and one log. That table only fits the library it was made
// with: a module of another version or build is refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "drav_transport/error.h"
#include "drav_transport/traits.h"

namespace drav_revision::notification {
class NotificationService;
}

namespace drav_transport::auth {
class Authentication;
}

namespace drav_transport::remote {

// What the module serves, once attached.
struct Module {
  // The native protocol (QUIC storage, gRPC for every other service) and gRPC alone.
  std::shared_ptr<traits::Protocol> (*native_protocol)();
  std::shared_ptr<traits::Protocol> (*grpc_protocol)();
  // The authentication service over gRPC.
  std::shared_ptr<auth::Authentication> (*authentication)();
  // The notification stream over gRPC.
  std::shared_ptr<drav_revision::notification::NotificationService> (*notification_service)();
  // Ends the client connections' threads (storage streams, QUIC drivers), waiting at most
  // `limit_ms` milliseconds.
  void (*end_client_threads)(std::int64_t limit_ms);
};

// What the module's one export returns: who built it, and how to attach it.
struct Entry {
  std::uint32_t interface_version;
  const char* library_version;  // the library version it was built with ("0.8.3+201")
  const char* build;            // the build it was made in
  // Gives the module the library's functions; returns its table.
  const Module* (*attach)(const void* const* imports, std::size_t count);
};

inline constexpr std::uint32_t kInterfaceVersion = 1;
inline constexpr const char* kEntryName = "drav_remote_entry_v1";

// The module's table, loading the module on the first call. Fails with an internal error that
// names the module and says why it was not loaded (the loader's message, or the build it was
// refused for); a later call tries again.
ProtocolResult<const Module*> module();

// The table when the module is loaded already, else null: for the shutdown, which must not
// load it.
const Module* loaded_module() noexcept;

// Where the module is looked for: drav-MAJOR/libdrav-remote.so in the folder of the loaded
// library.
std::string module_path();

}  // namespace drav_transport::remote
