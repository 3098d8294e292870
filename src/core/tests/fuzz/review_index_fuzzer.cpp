// The review and comment index readers (reviews.json, comments.json): the first byte chooses
// the file, the rest is its text. What a reader reads, written back, reads back the same.
#include <string>

#include "decode_harness.h"
#include "review_index.h"

namespace {

// Each of a record's few dozen fields may find the same long text of the input (the readers
// search, they do not parse), and escaping at most doubles it.
constexpr std::size_t kExpansion = 128;

template <class Parse, class Write>
void round_trip(const std::string& text, Parse&& parse, Write&& write) {
    std::string once;
    nalvo::fuzz::decodes(text.size(), kExpansion, [&] { once = write(parse(text)); });
    std::string twice;
    nalvo::fuzz::decodes(once.size(), kExpansion, [&] { twice = write(parse(once)); });
    if (once != twice) nalvo::fuzz::finding("a written index reads back to other records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nalvo::workspace_detail;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        round_trip(text, parse_project_reviews, project_reviews_text);
    else
        round_trip(text, parse_workspace_comments, workspace_comments_text);
    return 0;
}
