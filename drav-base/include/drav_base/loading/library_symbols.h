#pragma once
// A shared library loaded by name when it is first needed, kept loaded for the rest of the
// process, and the functions looked up in it by name. Libraries that only some calls use are
// loaded this way so that a process that never makes those calls never maps them.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

// The text of a macro's value, as in a library's versioned file or function name that its
// headers spell as macros ("libfoo.so." DRAV_LOADING_TEXT(FOO_MAJOR)).
#define DRAV_LOADING_TEXT_(value) #value
#define DRAV_LOADING_TEXT(value) DRAV_LOADING_TEXT_(value)

namespace drav_base::loading {

class LibrarySymbols {
public:
    // Loads `file`; on failure `failure` says why, naming the library as `what`. A library loaded
    // while the runtime runs gets its exit teardown then, after the runtime's stop at exit, which
    // would run last: the stop is made to run before the new teardown (see
    // runtime::stop_runtime_first_at_exit).
    bool open(const char* file, const char* what, std::string& failure);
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

// A table of a library's functions, filled once by the first use that succeeds: later uses read
// it without a lock. A failed load is tried again by the next use.
template <class Table>
class LoadedOnce {
public:
    // `load(table, failure)` fills the table and returns true, or sets `failure` and returns false.
    template <class Load>
    const Table* get(Load&& load, std::string& failure) {
        if (const Table* table = loaded_.load(std::memory_order_acquire)) return table;
        std::lock_guard lock(mu_);
        if (const Table* table = loaded_.load(std::memory_order_relaxed)) return table;
        if (!load(table_, failure)) return nullptr;
        loaded_.store(&table_, std::memory_order_release);
        return &table_;
    }

private:
    std::mutex mu_;
    std::atomic<const Table*> loaded_{nullptr};
    Table table_{};
};

}  // namespace drav_base::loading
