#include "drav_base/loading/library_symbols.h"

#include "drav_base/runtime/runtime.h"

namespace drav_base::loading {

bool LibrarySymbols::open(const char* file, const char* what, std::string& failure) {
    what_ = what;
    handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
        // Before any of its functions runs: the loading thread may be a runtime worker that
        // goes on to set the library up, and the process may be ending meanwhile.
        runtime::stop_runtime_first_at_exit();
        return true;
    }
    const char* why = ::dlerror();
    failure = what_ + " could not be loaded: " + (why ? why : "unknown error");
    return false;
}

}  // namespace drav_base::loading
