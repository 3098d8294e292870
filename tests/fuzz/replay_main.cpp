// Runs one fuzz harness once on every file of the folders it is given (its seed corpus and
// the inputs that once made it fail), the way the fuzzer would, so that the ordinary
// sanitizer build keeps every kept input passing.
//   fuzz_replay_<folder> <harness> <folder>...
// A folder that does not exist holds nothing; a run that replays nothing fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "replay_harness.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <harness> <folder>...\n", argv[0]);
        return 2;
    }
    const VeskFuzzHarness* harness = nullptr;
    for (std::size_t i = 0; i < vesk_fuzz_harness_count; ++i)
        if (std::strcmp(vesk_fuzz_harnesses[i].name, argv[1]) == 0) harness = &vesk_fuzz_harnesses[i];
    if (!harness) {
        std::fprintf(stderr, "no harness named %s\n", argv[1]);
        return 2;
    }
    std::size_t ran = 0;
    for (int i = 2; i < argc; ++i) {
        std::error_code error;
        if (!fs::is_directory(argv[i], error)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(argv[i], error))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            // Exactly the input's length, as the fuzzer hands it, so that a read past its end is seen.
            const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), input.size());
            harness->run(input.data(), input.size());
            ++ran;
        }
    }
    std::printf("%s: %zu inputs replayed\n", harness->name, ran);
    return ran == 0 ? 1 : 0;
}
