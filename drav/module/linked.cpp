// For programs that link the remote part into themselves (the tests): the library's loader
// finds this table instead of loading the module.
#include "table.h"

extern "C" __attribute__((visibility("hidden"))) const drav_transport::remote::Module* drav_remote_linked_module() {
  return drav_transport::remote::table();
}
