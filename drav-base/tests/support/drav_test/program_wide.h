#pragma once
// What a test program keeps for all its tests (a world with its remote, slow to start), made on
// first use, and how it goes when the program exits, so that nothing of it is left behind.

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace drav_test {

// The one `T` of the program, destroyed at exit: its remote is told to quit and its temporary
// folder goes with it. Destroying it must call nothing of the library, whose objects may
// already be gone then.
template <class T>
T& kept_for_program() {
    static T* kept = [] {
        T* made = new T();
        std::atexit([] { delete std::exchange(kept, nullptr); });
        return made;
    }();
    return *kept;
}

// Removes `folder` with everything in it when the program exits: for what a world that is
// never destroyed (an in-process server, which cannot be stopped once its library is gone)
// keeps on disk.
inline void remove_at_exit(std::filesystem::path folder) {
    static std::vector<std::filesystem::path>* folders = [] {
        auto* made = new std::vector<std::filesystem::path>();
        std::atexit([] {
            for (const auto& f : *folders) {
                std::error_code ignored;
                std::filesystem::remove_all(f, ignored);
            }
        });
        return made;
    }();
    folders->push_back(std::move(folder));
}

}  // namespace drav_test
