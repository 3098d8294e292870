/*
 * Keeps dependency tables as keyed entries in a node's metadata record, and loads and saves the
 * working state around such edits. A node's slot in a metadata block holds the hash of its record,
 * and the record maps a key to either the table's bytes or the address of a separate blob. Storing
 * goes from blob to record to slot, so a slot is changed after the data it leads to has been
 * written. The slot change stays in the loaded state until flush_state serializes that state and
 * stores its hash as the staged anchor.
 */
#include "drav_revision/dependency/table.h"

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/metadata/blob.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::dependency {

namespace {

using drav_base::Err;
using drav_base::Hash;
using metadata::BlobType;
using metadata::MetadataBlob;

// Wraps the failure as an internal error whatever its own type was; `context` names the step that
// failed.
template <class E>
DependencyError internal_from(E &&error, const char *context) {
  return DependencyError::internal_with_context(std::forward<E>(error), context);
}

// The metadata record named by `hash`.
DependencyTask<MetadataBlob> read_record(repository::RepositoryRef repository, Hash hash, const char *context) {
  using Out = DependencyResult<MetadataBlob>;
  auto options = immutable::read_options_from_repository(*repository);
  // A slot keeps a bare hash, so the address is rebuilt with a zero context. This matches
  // write_bytes, which writes with a default Context; a record written under another context could
  // not be found from its slot.
  auto reading = immutable::read(std::nullopt, options, repository, drav_base::Address::zero_context_hash(hash));
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(read).error(), context)));
  auto blob = MetadataBlob::parse(read.value().span());
  if (!blob) co_return Out(Err(internal_from(drav_error_set::StringError{"metadata blob is corrupt"}, context)));
  co_return Out(std::move(*blob));
}

// Shared by table blobs and metadata records. A caller storing a blob keeps the full address,
// while the one storing a record keeps its hash alone.
DependencyTask<drav_base::Address> write_bytes(repository::RepositoryRef repository, std::vector<std::uint8_t> bytes,
                                 const char *context) {
  using Out = DependencyResult<drav_base::Address>;
  auto shared = drav_storage::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes));
  auto options = immutable::write_options_from_repository(*repository);
  auto writing = immutable::write_with_tracker(repository, std::move(shared), drav_base::Context(), options, nullptr);
  auto written = co_await std::move(writing);
  if (!written) co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(written).error(), context)));
  co_return Out(written.value().first);
}

}  // namespace

// A node without a record and a record without the key both give an empty table, not an error. The
// caller therefore cannot tell "never stored" from "stored empty", and store_dependency_data
// relies on that when it removes the key of an empty table.
DependencyTask<DependencyData> load_dependency_data(repository::RepositoryRef repository, StateRef state,
                                                    std::uint32_t node, std::string key) {
  using Out = DependencyResult<DependencyData>;
  // The node number splits into a block index and a slot of 512 per block: node 1300 lies in block
  // 2 (1300 >> 9), slot 276 (1300 & 511).
  auto loading = state->block_file_metadata(repository, node >> 9);
  auto block = co_await std::move(loading);
  if (!block) co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(block).error(), "loading metadata block")));
  const Hash hash = block.value()->node(node & 511).metadata;
  if (hash.is_zero()) co_return Out(DependencyData());
  auto reading = read_record(repository, hash, "deserializing metadata");
  auto record = co_await std::move(reading);
  if (!record) co_return Out(Err(std::move(record).error()));
  // `entry` is used while `record` is still held in this frame; keep the record alive until the
  // value has been deserialized.
  const metadata::BlobEntry *entry = record.value().entry(key);
  if (!entry) co_return Out(DependencyData());
  // The inline type is compared as a number, the counterpart of the cast made when the entry is
  // stored. Such a value is the table itself and needs no second read.
  if (static_cast<std::uint32_t>(entry->type) == INLINE_BLOB_TYPE) {
    co_return DependencyData::deserialize(entry->value);
  }
  if (entry->type != BlobType::address) {
    co_return Out(Err(DependencyError::internal("unexpected metadata type for dependency key")));
  }
  // The length is checked before the bytes are taken as an address, so a truncated or overlong
  // value ends in an error here.
  if (entry->value.size() != drav_base::Address::kSize) {
    co_return Out(Err(DependencyError::internal("parsing dependency address")));
  }
  const auto address = drav_base::Address::from_bytes(entry->value);
  auto options = immutable::read_options_from_repository(*repository);
  // Bounded: a damaged address cannot make us read more than a table may hold.
  auto reading_blob = immutable::read(drav_storage::read::ByteRange{0, DEPENDENCY_BLOB_MAX_SIZE}, options, repository,
                                      address);
  auto blob = co_await std::move(reading_blob);
  if (!blob) {
    co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(blob).error(),
                                                                     "reading dependency blob from immutable store")));
  }
  co_return DependencyData::deserialize(blob.value().span());
}

DependencyTask<void> store_dependency_data(repository::RepositoryRef repository, StateRef state, std::uint32_t node,
                                           std::string key, DependencyData table) {
  using Out = DependencyResult<void>;
  const std::uint64_t size = table.encoded_size();
  // Checked before anything is loaded or written, so an oversized table leaves the record as it
  // was. A table of exactly the limit passes, and it still fits the range that
  // load_dependency_data reads.
  if (size > DEPENDENCY_BLOB_MAX_SIZE) {
    co_return Out(Err(DependencyError(kinds::InvalidArguments{
        "dependency blob for key " + key + " is " + std::to_string(size) +
        " bytes, exceeds DEPENDENCY_BLOB_MAX_SIZE (" + std::to_string(DEPENDENCY_BLOB_MAX_SIZE) + ")"})));
  }
  auto loading = state->block_file_metadata(repository, node >> 9);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(loaded).error(),
                                                                     "loading metadata block for store")));
  }
  const state::MetadataBlockRef block = loaded.value();
  const std::size_t slot = node & 511;
  // The table's own value (blob or address) does not depend on the record it goes into.
  std::optional<std::pair<BlobType, std::vector<std::uint8_t>>> value;
  // An empty table leaves `value` unset, which later means "remove the key".
  if (!table.empty()) {
    std::vector<std::uint8_t> bytes = table.serialize();
    // The limit is inclusive: a table of exactly DEPENDENCY_INLINE_MAX_SIZE bytes stays inside the
    // record, and one byte more moves it to a blob of its own with its address in the record.
    if (bytes.size() <= DEPENDENCY_INLINE_MAX_SIZE) {
      value.emplace(static_cast<BlobType>(INLINE_BLOB_TYPE), std::move(bytes));
    } else {
      auto writing = write_bytes(repository, std::move(bytes), "writing dependency blob to immutable store");
      auto written = co_await std::move(writing);
      if (!written) co_return Out(Err(std::move(written).error()));
      const auto address = written.value().to_bytes();
      value.emplace(BlobType::address, std::vector<std::uint8_t>(address.begin(), address.end()));
    }
  }
  // Optimistic: prepare the record from what the slot holds, install it only if the slot
  // still holds that, else redo the work on the newer record.
  for (;;) {
    // Taken anew on each pass. If the slot held A here and another writer installs B while our
    // record is being written, the comparison below fails, and the next pass applies our key to
    // B's record, so the other writer's keys survive.
    const Hash observed = block->node(slot).metadata;
    MetadataBlob record;
    if (!observed.is_zero()) {
      auto reading = read_record(repository, observed, "deserializing metadata for store");
      auto read = co_await std::move(reading);
      if (!read) co_return Out(Err(std::move(read).error()));
      record = std::move(read).value();
    }
    // Just this key changes; the entries already in the record are carried over. `value` is
    // copied, not moved, because a further pass may need it again.
    if (value) {
      record.set_typed(key, value->first, value->second);
    } else {
      record.remove(key);
    }
    auto writing = write_bytes(repository, record.serialize(), "serializing metadata");
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(std::move(written).error()));
    const Hash fresh = written.value().hash;
    bool was_marked = true;
    {
      // Compare and assignment happen under one writer with no suspension between them. The scope
      // ends the writer before the state is notified below, and `continue` releases it before the
      // next read.
      auto writer = block->write();
      auto &entry = writer.data().entries[slot];
      if (entry.metadata != observed) continue;
      // The same hash means the same record content, so the state is not marked dirty and a later
      // flush has nothing to write on this account.
      if (entry.metadata == fresh) co_return Out();
      entry.metadata = fresh;
      was_marked = writer.set_modified();
    }
    // The first modification of a block registers it with the state; if it was marked before, that
    // has been done and is not repeated.
    if (!was_marked) {
      state->block_file_metadata_modified(block, node >> 9);
      state->mark_dirty();
    }
    co_return Out();
  }
}

DependencyTask<std::uint32_t> resolve_path(repository::RepositoryRef repository, StateRef state, std::string path) {
  using Out = DependencyResult<std::uint32_t>;
  auto root = repository->require_path();
  if (!root) co_return Out(Err(DependencyError(kinds::InvalidArguments{root.error()})));
  auto relative = util::path::RelativePath::new_from_user_path(root.value(), path);
  if (!relative) co_return Out(Err(DependencyError(kinds::InvalidArguments{path})));
  auto finding = state->find_node_link(repository, std::string(relative.value().as_str()));
  auto found = co_await std::move(finding);
  // A failed lookup, node 0 and the invalid node are reported alike, with the path as the user
  // typed it.
  if (!found || found.value().node == 0 || found.value().node == node::INVALID) {
    co_return Out(Err(DependencyError(kinds::InvalidArguments{path})));
  }
  co_return Out(found.value().node);
}

// `anchor_internal` decides how failures to load the anchor or the state are reported: as internal
// errors, or forwarded with their own kind.
DependencyTask<WorkingState> load_working_state(repository::RepositoryRef repository, bool anchor_internal) {
  using Out = DependencyResult<WorkingState>;
  auto *working_copy = repository->working_copy();
  if (!working_copy) {
    co_return Out(Err(DependencyError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  }
  auto anchoring = anchor::load_current_anchor(*working_copy);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) {
    if (anchor_internal) {
      co_return Out(Err(internal_from(std::move(anchored).error(), "deserializing current anchor")));
    }
    co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(anchored).error(),
                                                                     "deserializing current anchor")));
  }
  WorkingState working;
  working.current = anchored.value().state;
  // `base` is the revision being edited and `current` the one it will descend from. They stay
  // equal unless a staged revision is found, and flush_state uses that equality to tell the two
  // cases apart.
  working.base = working.current;
  auto staging = anchor::load_staged_revision(*working_copy);
  if (auto staged = co_await std::move(staging); staged && staged.value()) working.base = *staged.value();
  auto loading = state::State::deserialize(repository, working.base);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    if (anchor_internal) co_return Out(Err(internal_from(std::move(loaded).error(), "deserializing state")));
    co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(loaded).error(), "deserializing state")));
  }
  working.state = loaded.value();
  co_return Out(std::move(working));
}

DependencyTask<void> flush_state(repository::RepositoryRef repository, const WorkingState &working) {
  using Out = DependencyResult<void>;
  // A clean state is left alone, and the staged anchor with it.
  if (!working.state->is_dirty()) co_return Out();
  working.state->set_revision_number(0);
  // The parent is the current revision even when the edits began from a staged one, so staging
  // repeatedly does not build a chain of staged revisions.
  working.state->set_parent_self(working.current);
  // Without an earlier staged revision there is no second parent to keep. With one, the other
  // parent it carries is left in place.
  if (working.base == working.current) working.state->set_parent_other(Hash());
  auto serializing = working.state->serialize(repository);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return Out(Err(internal_from(std::move(serialized).error(), "serializing state")));
  // Stored after serializing has succeeded, because the anchor records the hash that serializing
  // returns.
  auto storing = anchor::store_staged_anchor(*repository->working_copy(), serialized.value());
  if (auto stored = co_await std::move(storing); !stored) {
    co_return Out(Err(internal_from(std::move(stored).error(), "flushing stores and serializing staged anchor")));
  }
  co_return Out();
}

}  // namespace drav_revision::dependency
