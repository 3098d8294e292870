// The link tracker: a small sharded map, each shard behind its own read-write lock, so tasks
// registering different links do not wait on one another. Lookups by repository scan the map,
// which holds only the links one call crosses.
#include "drav_revision/link/tracker.h"

#include <mutex>
#include <random>
#include <string_view>

namespace drav_revision::link {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t absorb(std::uint64_t state, std::string_view bytes) {
    for (unsigned char c : bytes) state = (state ^ c) * 0x100000001b3ULL;
    return mix(state ^ bytes.size());
}

std::string_view view(const std::array<std::uint8_t, 16>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool LinkContext::operator==(const LinkContext& other) const {
    return repository_id == other.repository_id && node == other.node &&
           parent_repository_id == other.parent_repository_id && path.as_str() == other.path.as_str() &&
           path.lowercase() == other.path.lowercase();
}

std::size_t LinkContextHash::operator()(const LinkContext& context) const {
    std::uint64_t state = k0;
    state = absorb(state, view(context.repository_id.bytes));
    state = mix(state ^ context.node ^ k1);
    state = absorb(state, view(context.parent_repository_id.bytes));
    state = absorb(state, context.path.as_str());
    state = absorb(state, context.path.lowercase());
    return static_cast<std::size_t>(state);
}

LinkTracker::LinkTracker() {
    std::random_device random;
    hasher_.k0 = (std::uint64_t{random()} << 32) ^ random();
    hasher_.k1 = (std::uint64_t{random()} << 32) ^ random();
    for (Shard& shard : shards_) shard.links = std::unordered_map<LinkContext, bool, LinkContextHash>(4, hasher_);
}

std::shared_ptr<LinkTracker> LinkTracker::make() { return std::shared_ptr<LinkTracker>(new LinkTracker()); }

std::size_t LinkTracker::shard_of(const LinkContext& context) const {
    return mix(hasher_(context)) & (kShards - 1);
}

void LinkTracker::add_link(LinkContext context) {
    Shard& shard = shards_[shard_of(context)];
    std::unique_lock lock(shard.mu);
    // An entry already there keeps its state and its mark: another task may have marked it.
    shard.links.try_emplace(std::move(context), false);
}

void LinkTracker::on_node_changed(const drav_base::Context& repository) {
    for (Shard& shard : shards_) {
        std::unique_lock lock(shard.mu);
        for (auto& [context, modified] : shard.links)
            if (context.repository_id == repository) modified = true;
    }
}

std::optional<LinkContext> LinkTracker::find_link_context(const drav_base::Context& repository) const {
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& entry : shard.links)
            if (entry.first.repository_id == repository) return entry.first;
    }
    return std::nullopt;
}

bool LinkTracker::has_modifications() const {
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& entry : shard.links)
            if (entry.second) return true;
    }
    return false;
}

std::vector<LinkContext> LinkTracker::get_links_needing_rehash() const {
    std::vector<LinkContext> out;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& entry : shard.links)
            if (entry.second) out.push_back(entry.first);
    }
    return out;
}

}  // namespace drav_revision::link
