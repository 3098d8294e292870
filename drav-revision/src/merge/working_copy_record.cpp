/*
 * Keeps small named byte records for a working copy in two steps: the bytes go into the blob
 * store, and an anchor in the mutable store maps the record's name to the blob's hash. Storing
 * writes the blob before the anchor, so a failed blob write leaves the earlier record named.
 * Reading goes the other way, from anchor to hash to bytes.
 */
#include "working_copy_record.h"

#include "drav_revision/util/fs/blocking.h"

namespace drav_revision::merge {

using drav_base::Err;
using drav_base::Hash;

instance::TypedKey working_copy_record_key(const instance::WorkingCopy& wc, std::string_view name) {
  return instance::anchor_key(instance::key_namespace, name, wc.instance);
}

MergeResult<void> name_working_copy_record(const instance::WorkingCopy& wc, std::string_view name,
                                           const Hash& value, std::string_view failure) {
  // Checked before the mutable store is touched, so a read-only working copy keeps its anchors as
  // they were.
  if (!wc.writable) return Err(MergeError(kinds::WriteRequired{}));
  const instance::TypedKey key = working_copy_record_key(wc, name);
  auto stored = wc.mutable_store->store(wc.store_context, key.key, value, key.kind);
  if (!stored.ok()) {
    return Err(MergeError::internal_with_context(drav_error_set::StringError{stored.error().display()},
                                                 std::string(failure)));
  }
  return {};
}

MergeResult<void> store_working_copy_record(const instance::WorkingCopy& wc, std::string_view name,
                                            const std::vector<std::uint8_t>& bytes, std::string_view failure) {
  auto written = wc.blobs->write(bytes);
  if (!written) {
    return Err(MergeError::internal_with_context(drav_error_set::StringError{written.error()}, std::string(failure)));
  }
  return name_working_copy_record(wc, name, written.value(), failure);
}

drav_base::runtime::Task<std::optional<RecordBytes>> read_working_copy_record(const instance::WorkingCopy& wc,
                                                                              std::string_view name) {
  const std::optional<Hash> stored = wc.load_value(working_copy_record_key(wc, name));
  // A zero hash is how a record is taken away, so it reads the same as an anchor that was never
  // set.
  if (!stored || stored->is_zero()) co_return std::nullopt;
  // The read runs on the blocking pool, so the lambda holds its own copies of the blob store
  // handle and the hash instead of referring to `wc` or `stored`.
  auto reading = util::fs::on_blocking_pool([blobs = wc.blobs, hash = *stored] { return blobs->read(hash); },
                                            RecordBytes(Err(std::string("the blocking task failed"))));
  co_return co_await std::move(reading);
}

}  // namespace drav_revision::merge
