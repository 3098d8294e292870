// The workspace index reader (workspaces.json): what it reads, written back as the index
// text, reads back to the same workspaces.
#include <string>

#include "decode_harness.h"
#include "workspace_index_lock.h"

// Each of a workspace's nine fields may find the same long text of the input (the reader
// searches, it does not parse), and escaping at most doubles it.
constexpr std::size_t kExpansion = 32;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nalvo::workspace_detail;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string once;
    nalvo::fuzz::decodes(size, kExpansion, [&] { once = workspaces_index_text(parse_workspaces_index(text)); });
    std::string twice;
    nalvo::fuzz::decodes(once.size(), kExpansion, [&] { twice = workspaces_index_text(parse_workspaces_index(once)); });
    if (once != twice) nalvo::fuzz::finding("a written workspace index reads back to other workspaces");
    return 0;
}
