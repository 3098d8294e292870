#pragma once
// A shared library the token store loads by name when it first needs it, kept loaded for the
// rest of the process, and the functions looked up in it by name.
#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace drav_credential::token_store {

class LibrarySymbols {
public:
    // Loads `file`; on failure `failure` says why, naming the library as `what`.
    bool open(const char* file, const char* what, std::string& failure) {
        what_ = what;
        handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle_) return true;
        const char* why = ::dlerror();
        failure = what_ + " could not be loaded: " + (why ? why : "unknown error");
        return false;
    }
    // Points `slot` at the function `name`, or leaves it null and remembers the first one missing.
    template <class F>
    void find(F& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<F>>(::dlsym(handle_, name));
        if (!slot && missing_.empty()) missing_ = name;
    }
    // After the look-ups: false with `failure` naming the first function not found.
    bool complete(std::string& failure) const {
        if (missing_.empty()) return true;
        failure = what_ + " lacks " + missing_;
        return false;
    }

private:
    void* handle_ = nullptr;
    std::string what_;
    std::string missing_;
};

}  // namespace drav_credential::token_store
