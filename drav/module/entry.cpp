// The remote module's one export. The library calls it after loading the module, compares the
// version and build it names with its own, and only then attaches: it hands over the addresses
// of its functions that the module's code calls (the module holds a forwarding stub for each,
// see tools/gen_remote_imports.py), and receives the table.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "table.h"

extern "C" {
// Written with the stubs: one slot for each function of the library, in the library's order.
__attribute__((visibility("hidden"))) extern const void* drav_remote_slots[];
__attribute__((visibility("hidden"))) extern const std::size_t drav_remote_slot_count;
__attribute__((visibility("hidden"))) extern const char drav_remote_module_build[];
}

namespace {

const drav_transport::remote::Module* attach(const void* const* imports, std::size_t count) {
  if (imports == nullptr || count != drav_remote_slot_count) return nullptr;
  for (std::size_t i = 0; i < count; ++i) drav_remote_slots[i] = imports[i];
  return drav_transport::remote::table();
}

constexpr drav_transport::remote::Entry kEntry{
    .interface_version = drav_transport::remote::kInterfaceVersion,
    .library_version = DRAV_VERSION_TEXT,
    .build = drav_remote_module_build,
    .attach = &attach,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const drav_transport::remote::Entry* drav_remote_entry_v1() {
  return &kEntry;
}

// A stub reached before the library attached: something ran the module's code too early.
extern "C" __attribute__((visibility("hidden"))) void drav_remote_unattached() {
  std::fputs("libdrav-remote: a function of the library was called before the module was attached\n", stderr);
  std::abort();
}
