#include "drav_revision/lock/resource.h"

#include <algorithm>
#include <string>

#include "drav_storage/content_hash/hash.h"

namespace drav_revision::lock {

LockResource assemble_resource_for_path(std::string_view path, const drav_base::Context& branch) {
    return LockResource{std::string(path), branch, drav_storage::hash::hash_slice(path)};
}

bool same_resource(const LockResource& a, const LockResource& b) {
    return a.description == b.description && a.branch == b.branch && a.hash == b.hash;
}

namespace {
// std::string compares chars, which are signed here: compare as unsigned bytes.
bool path_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}
}  // namespace

void sort_by_path(std::vector<LockData>& locks) {
    std::stable_sort(locks.begin(), locks.end(),
                     [](const LockData& a, const LockData& b) { return path_less(a.resource.description, b.resource.description); });
}

void sort_by_path(std::vector<LockResource>& resources) {
    std::stable_sort(resources.begin(), resources.end(),
                     [](const LockResource& a, const LockResource& b) { return path_less(a.description, b.description); });
}

}  // namespace drav_revision::lock
