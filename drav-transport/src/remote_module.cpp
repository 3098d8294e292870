/*
 * Finds the remote transport module, a shared library in a folder beside this one, and makes its
 * function table available to the process. module() returns the published table or, under a lock,
 * obtains it from a linked-in provider or through load(). load() opens the file, compares
 * interface, version and build, and hands over the import table. Success is published once in
 * g_module; a failed load leaves it null, so the next call tries again.
 */
#include "drav_transport/remote_module.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "drav_base/log/log.h"

// Written with the module when the library is linked: the addresses of the library's functions
// that the module calls, in the module's order, and the build both were made in. A program that
// holds the remote part itself (a test) has none of them and names its table instead.
extern "C" {
// Weak symbols let the link succeed without a definition; their addresses are then null, which is
// why load() and module() test the addresses before use.
__attribute__((weak, visibility("hidden"))) extern const void* const drav_remote_imports[];
__attribute__((weak, visibility("hidden"))) extern const std::size_t drav_remote_import_count;
__attribute__((weak, visibility("hidden"))) extern const char drav_remote_build[];
__attribute__((weak, visibility("hidden"))) const drav_transport::remote::Module* drav_remote_linked_module();
}

namespace drav_transport::remote {

namespace {

constexpr const char* kTarget = "drav_transport::remote";

// Serializes loading only. Readers of g_module need no lock, since the pointer is stored after the
// module is ready.
std::mutex g_load_mu;
std::atomic<const Module*> g_module{nullptr};

ProtocolError failure(const std::string& text) { return ProtocolError::internal(text); }

ProtocolResult<const Module*> load() {
  const std::string path = module_path();
  if (path.empty())
    return drav_base::Err(failure("the remote transport module could not be found: the library's own file is unknown"));
  if (&drav_remote_build == nullptr || &drav_remote_imports == nullptr || &drav_remote_import_count == nullptr)
    return drav_base::Err(failure("the remote transport module " + path +
                                  " cannot be used: this library was linked without its import table"));
  // Clears any older error, so that a message read after a failure below belongs to this load.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a first call later, and RTLD_LOCAL
  // keeps the module's symbols out of other libraries' lookups.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return drav_base::Err(failure("the remote transport module " + path + " could not be loaded: " +
                                  (why != nullptr ? why : "no reason given")));
  }
  // The reason arrives as a std::string built before the call. Texts that live in the module, such
  // as its version, are thus copied before dlclose can unmap them.
  auto refuse = [&](const std::string& why) {
    dlclose(handle);
    return drav_base::Err(failure("the remote transport module " + path + " was refused: " + why));
  };
  using EntryFunction = const Entry* (*)();
  auto entry_function = reinterpret_cast<EntryFunction>(dlsym(handle, kEntryName));
  if (entry_function == nullptr) {
    const char* why = dlerror();
    return refuse(why != nullptr ? why : std::string("it has no ") + kEntryName);
  }
  const Entry* entry = entry_function();
  // Checked before the other fields, because another interface may lay them out differently. A
  // null entry is reported as interface 0.
  if (entry == nullptr || entry->interface_version != kInterfaceVersion)
    return refuse("it has another interface (" + std::to_string(entry != nullptr ? entry->interface_version : 0) +
                  ", this library needs " + std::to_string(kInterfaceVersion) + ")");
  // Both texts must match exactly: the import table is matched by position, so a module from
  // another build could call the wrong function.
  if (std::strcmp(entry->library_version, DRAV_VERSION_TEXT) != 0 || std::strcmp(entry->build, drav_remote_build) != 0)
    return refuse(std::string("it was built with libdrav ") + entry->library_version + " (build " + entry->build +
                  "), this library is " + DRAV_VERSION_TEXT + " (build " + drav_remote_build + ")");
  const Module* module = entry->attach(drav_remote_imports, drav_remote_import_count);
  if (module == nullptr) return refuse("it did not accept the library's import table");
  // Kept for the rest of the process: its objects are in use until the process ends.
  DRAV_LOG_DEBUG(kTarget, "Loaded the remote transport module " + path);
  return module;
}

}  // namespace

// Asks the dynamic linker which file contains this very function and builds the module's path from
// that file's folder. Returns an empty string when the file is unknown, which load() reports.
std::string module_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_path), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return {};
  std::string library = info.dli_fname;
  const auto slash = library.rfind('/');
  // "/opt/lib/libx.so" gives "/opt/lib"; a bare "libx.so" has no slash and gives ".".
  const std::string folder = slash == std::string::npos ? std::string(".") : library.substr(0, slash);
  return folder + "/" DRAV_REMOTE_FOLDER "/libdrav-remote.so";
}

ProtocolResult<const Module*> module() {
  if (const Module* loaded = g_module.load(std::memory_order_acquire)) return loaded;
  std::lock_guard lock(g_load_mu);
  // Looked at again under the lock: another thread may have finished loading while this one
  // waited.
  if (const Module* loaded = g_module.load(std::memory_order_acquire)) return loaded;
  const Module* module = nullptr;
  // A linked-in table takes precedence, and no file is searched for then.
  if (drav_remote_linked_module != nullptr) {
    module = drav_remote_linked_module();
  } else {
    auto loaded = load();
    if (!loaded) {
      DRAV_LOG_WARN(kTarget, loaded.error().message());
      return loaded;
    }
    module = loaded.value();
  }
  g_module.store(module, std::memory_order_release);
  return module;
}

// Never triggers a load; null until module() has succeeded.
const Module* loaded_module() noexcept { return g_module.load(std::memory_order_acquire); }

}  // namespace drav_transport::remote
