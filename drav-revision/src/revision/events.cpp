#include "drav_revision/revision/events.h"

#include "drav_revision/interface/event_send.h"

namespace drav_revision::revision {

namespace {

std::vector<interface::MetadataEntryView> entry_views(const metadata::Metadata& metadata) {
    std::vector<interface::MetadataEntryView> views;
    metadata.walk([&](metadata::Bytes key, metadata::Bytes value, metadata::MetadataValueType type) {
        const auto word = static_cast<std::uint32_t>(type);
        views.push_back({key, value, static_cast<std::uint8_t>(word >= 1 && word <= 6 ? word : 255)});
    });
    return views;
}

}  // namespace

void send_metadata_events(const metadata::Metadata& metadata) { interface::send_metadata(entry_views(metadata)); }

void append_metadata_events(const metadata::Metadata& metadata, std::vector<interface::Event>& out) {
    interface::append_metadata_events(entry_views(metadata), out);
}

drav_base::runtime::Task<bool> send_stored_metadata(state::RepositoryRef repository, drav_base::Hash hash) {
    if (hash.is_zero()) co_return true;
    auto loading = metadata::Metadata::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return false;
    send_metadata_events(loaded.value());
    co_return true;
}

}  // namespace drav_revision::revision
