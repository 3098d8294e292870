// Metadata blobs: a blob whose header checks is walked; its entries set one by one into a
// new record walk back as the same entries, and every key reads back a value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "drav_revision/metadata/metadata.h"

#include "fuzz/fuzz_support.h"

namespace {

using drav_revision::metadata::Metadata;
using Entry = std::tuple<std::string, std::vector<std::uint8_t>, std::uint32_t>;

std::vector<Entry> entries_of(const Metadata& record) {
    std::vector<Entry> out;
    record.walk([&](auto key, auto value, auto type) {
        out.emplace_back(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                         std::vector<std::uint8_t>(value.begin(), value.end()), static_cast<std::uint32_t>(type));
    });
    return out;
}

using vesk::fuzz::finding;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    if (!Metadata::check_header(drav_revision::metadata::Bytes(bytes.data(), bytes.size()))) return 0;
    const Metadata record = Metadata::from_bytes(bytes);
    const std::vector<Entry> entries = entries_of(record);
    std::set<std::string> keys;
    for (const auto& [key, value, type] : entries) {
        if (!record.get(key)) finding("a walked key does not read back");
        keys.insert(key);
    }
    // Repeated keys would merge, and an entry with an empty key and value is not walked when
    // it comes last: neither can come back as it was.
    if (keys.size() != entries.size() || keys.count("")) return 0;
    Metadata rebuilt;
    for (const auto& [key, value, type] : entries)
        rebuilt.set(key, drav_revision::metadata::Bytes(value.data(), value.size()),
                    drav_revision::metadata::value_type_from_word(type));
    if (entries_of(rebuilt) != entries) finding("the entries set again walk back otherwise");
    return 0;
}
