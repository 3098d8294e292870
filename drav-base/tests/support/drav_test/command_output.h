#pragma once
// What a shell command prints on its standard output, read whole; empty when it cannot be
// started. Tests that look at a tool's listing (nm, ldd) or a helper program's answer use it.
#include <cstdio>
#include <memory>
#include <string>

namespace drav_test {

inline std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

}  // namespace drav_test
