#include "drav_revision/switch/switch_record.h"

#include <cstring>

#include "drav_revision/util/fs/blocking.h"

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

namespace {

constexpr std::string_view kRecordName = "anchor-switch";
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::size_t kRecordSize = 1 + 16 + 32;

instance::TypedKey record_key(const instance::WorkingCopy& wc) {
    return instance::anchor_key(instance::key_namespace, kRecordName, wc.instance);
}

Result<void, RepositoryError> store_key(const instance::WorkingCopy& wc, const Hash& value) {
    if (!wc.writable) return Err(RepositoryError(kinds::WriteRequired{}));
    const instance::TypedKey key = record_key(wc);
    auto stored = wc.mutable_store->store(wc.store_context, key.key, value, key.kind);
    if (!stored.ok()) return Err(from_store_error(stored.error(), "Failed to store the switch record"));
    return {};
}

}  // namespace

rt::Task<std::optional<SwitchRecord>> load_switch_record(RepositoryRef repository) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return std::nullopt;
    const std::optional<Hash> stored = wc->load_value(record_key(*wc));
    if (!stored) co_return std::nullopt;
    auto reading = util::fs::on_blocking_pool(
        [blobs = wc->blobs, hash = *stored] { return blobs->read(hash); },
        Result<std::vector<std::uint8_t>, std::string>(Err(std::string("the blocking task failed"))));
    auto read = co_await std::move(reading);
    // The record's value is durable before the record: one that cannot be read still says a
    // switch was under way, with its target unknown.
    SwitchRecord record;
    if (read && read.value().size() == kRecordSize && read.value()[0] == kRecordVersion) {
        std::memcpy(record.branch.bytes.data(), read.value().data() + 1, 16);
        std::memcpy(record.target.bytes.data(), read.value().data() + 17, 32);
    }
    co_return record;
}

rt::Task<Result<void, RepositoryError>> store_switch_record(RepositoryRef repository, SwitchRecord record) {
    using Out = Result<void, RepositoryError>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(RepositoryError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    std::vector<std::uint8_t> bytes(kRecordSize);
    bytes[0] = kRecordVersion;
    std::memcpy(bytes.data() + 1, record.branch.bytes.data(), 16);
    std::memcpy(bytes.data() + 17, record.target.bytes.data(), 32);
    auto written = wc->blobs->write(bytes);
    if (!written) {
        co_return Out(Err(RepositoryError::internal_with_context(drav_error_set::StringError{written.error()},
                                                                 "Failed to store the switch record")));
    }
    if (auto stored = store_key(*wc, written.value()); !stored) co_return stored;
    auto flushing = repository->flush(true);
    co_return co_await std::move(flushing);
}

Result<void, RepositoryError> clear_switch_record(const RepositoryRef& repository) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->load_value(record_key(*wc))) return {};
    return store_key(*wc, Hash());
}

std::string interrupted_switch_text(const RepositoryRef& repository, const SwitchRecord& record) {
    std::string name;
    instance::WorkingCopy* wc = repository->working_copy();
    if (wc && wc->branch_name && !record.branch.is_zero()) name = wc->branch_name(record.branch).value_or("");
    if (name.empty()) name = record.branch.to_string();
    return "A switch to branch " + name +
           " was interrupted and the working tree holds files of both revisions: switch to it again to finish, "
           "or switch back to undo it";
}

}  // namespace drav_revision::repository
