// The revision metadata calls: get and list read the metadata of a revision (by default the
// working copy's staged state, else its current revision); set and clear change only the
// staged state's metadata, storing the staged state and recording it as the staged anchor.
#include <fstream>
#include <iterator>

#include "call/repository_binding.h"
#include "call/metadata_values.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/state/state.h"

template <>
struct drav_revision::interface::RecordFields<DravFileMetadataClearEventData> {
  static constexpr std::string_view name = "DravFileMetadataClearEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravFileMetadataClearEventData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravRevisionMetadataClearEventData> {
  static constexpr std::string_view name = "DravRevisionMetadataClearEventData";
  static constexpr auto fields = std::make_tuple();
};

namespace drav::revision {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_revision::metadata::Metadata;
using drav_revision::repository::RepositoryRef;
using drav_revision::state::State;

using MetadataCallError = drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::FileNotFound, kinds::Oversized,
                                                   kinds::Disconnected, kinds::InvalidPath, kinds::WriteRequired>;
template <class T>
using CallResult = Result<T, MetadataCallError>;
template <class T>
using CallTask = rt::Task<CallResult<T>>;

// What the file and revision metadata calls share.
namespace detail {

std::string text_of(const DravString &s) { return std::string(drav_revision::interface::string_view(s)); }

// The working copy's current revision and the state that set and clear change: the staged
// state when one is recorded, else the current revision's.
struct Target {
  Hash current;
  Hash loaded;
  std::shared_ptr<State> state;
};

CallTask<Target> load_target(RepositoryRef repository) {
  using Out = CallResult<Target>;
  auto *working_copy = repository->working_copy();
  if (!working_copy) {
    co_return Out(Err(MetadataCallError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  }
  auto anchoring = drav_revision::anchor::load_current_anchor(*working_copy);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(anchored).error(), "deserializing current anchor")));
  Target target;
  target.current = anchored.value().state;
  target.loaded = target.current;
  auto staging = drav_revision::anchor::load_staged_revision(*working_copy);
  if (auto staged = co_await std::move(staging); staged && staged.value()) target.loaded = *staged.value();
  auto loading = State::deserialize(repository, target.loaded);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(loaded).error(), "deserializing state")));
  target.state = loaded.value();
  co_return Out(std::move(target));
}

// The revision get and list read: the given one (any revision name the resolver knows), else
// the staged state, else the current revision.
CallTask<Hash> choose_revision(RepositoryRef repository, std::string revision) {
  using Out = CallResult<Hash>;
  if (!revision.empty()) {
    auto resolving = drav_revision::revision::resolve_for_call(repository, revision);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      DRAV_LOG_DEBUG("drav_revision::error", "resolving revision '" + revision + "': " + resolved.error().message());
      co_return Out(Err(MetadataCallError(kinds::InvalidArguments{"invalid revision"})));
    }
    co_return Out(resolved.value());
  }
  auto targeting = load_target(std::move(repository));
  auto target = co_await std::move(targeting);
  if (!target) co_return Out(Err(std::move(target).error()));
  co_return Out(target.value().loaded);
}

// The revision's metadata; an empty record when it has none.
CallTask<Metadata> revision_metadata(RepositoryRef repository, Hash revision) {
  using Out = CallResult<Metadata>;
  auto loading = State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(loaded).error(), "deserializing state")));
  auto reading = drav_revision::commit::load_revision_metadata(repository, loaded.value()->metadata_hash());
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(read).error(), "deserializing metadata")));
  co_return Out(std::move(read).value());
}

// Stores the changed state as the staged state on top of the current revision.
CallTask<Hash> store_staged(RepositoryRef repository, const Target &target) {
  using Out = CallResult<Hash>;
  target.state->set_revision_number(0);
  target.state->set_parent_self(target.current);
  if (target.loaded == target.current) target.state->set_parent_other(Hash());
  auto serializing = target.state->serialize(repository);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(serialized).error(), "serializing state")));
  auto storing = drav_revision::anchor::store_staged_anchor(*repository->working_copy(), serialized.value());
  if (auto stored = co_await std::move(storing); !stored) {
    co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(stored).error(), "serializing staged anchor")));
  }
  co_return Out(serialized.value());
}

// One key with its decoded value and stored type.
struct Pair {
  std::string key;
  std::vector<std::uint8_t> value;
  drav_revision::metadata::MetadataValueType type;
};

// Every value decoded before anything is read or written.
CallResult<std::vector<Pair>> decode_pairs(const DravStringArray &keys, const DravStringArray &values,
                                           const DravMetadataTypeArray &formats) {
  using Out = CallResult<std::vector<Pair>>;
  auto decoded = drav::calls::decode_metadata_values(keys, values, formats);
  if (!decoded) return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(decoded).error(), "decoding metadata values")));
  std::vector<std::string> names = drav::calls::strings_of(keys);
  std::vector<Pair> pairs;
  pairs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    pairs.push_back(Pair{std::move(names[i]), std::move(decoded.value().values[i]), decoded.value().types[i]});
  }
  return Out(std::move(pairs));
}

// Sets one key. A binary value names a file (absolute, or relative to the working tree) whose
// content is stored and whose address becomes the value.
CallTask<void> apply(RepositoryRef repository, Metadata &record, const Pair &pair) {
  using Out = CallResult<void>;
  namespace meta = drav_revision::metadata;
  if (pair.type != meta::MetadataValueType::binary) {
    record.set(pair.key, pair.value, pair.type);
    co_return Out();
  }
  const std::string named = drav_revision::util::encoding::decode_utf8_lossy(std::span<const std::uint8_t>(pair.value));
  std::filesystem::path file(named);
  if (!file.is_absolute()) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(MetadataCallError(kinds::InvalidArguments{root.error()})));
    auto relative = drav_revision::util::path::RelativePath::new_from_user_path(root.value(), named);
    if (!relative) co_return Out(Err(MetadataCallError::internal("Invalid path")));
    file = root.value() / std::string(relative.value().as_str());
  }
  std::vector<std::uint8_t> content;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) co_return Out(Err(MetadataCallError::internal("Invalid path")));
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) co_return Out(Err(MetadataCallError::internal("Invalid path")));
  }
  auto options = drav_revision::immutable::write_options_from_repository(*repository);
  auto writing = drav_revision::immutable::write_with_tracker(
      repository, drav_storage::SharedBytes::copy_of(std::span<const std::uint8_t>(content)), drav_base::Context(),
      options, nullptr);
  auto written = co_await std::move(writing);
  if (!written) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(written).error(), "Failed to write payload")));
  record.set_address(pair.key, written.value().first);
  co_return Out();
}

// Runs a body and hands its failure on in the error set the call reports with, so that the
// error event carries that set's code: get, list and clear report with MetadataErrors (a file
// found nowhere is 101), set with SetError (a refused argument or value is 1).
template <class Set, auto body, class Args>
rt::Task<Result<void, Set>> reported_as(RepositoryRef repository, const Args &args) {
  auto running = body(std::move(repository), args);
  auto ran = co_await std::move(running);
  if (!ran) {
    co_return Result<void, Set>(Err(drav_error_set::forward_error<Set>(
        std::move(ran).error(), drav_error_set::Location::at(std::source_location::current()))));
  }
  co_return Result<void, Set>();
}

using drav_revision::metadata::MetadataErrors;
using drav_revision::metadata::SetError;

}  // namespace detail

namespace {

using namespace detail;

CallTask<void> get_body(RepositoryRef repository, const DravRevisionMetadataGetArgs &args) {
  using Out = CallResult<void>;
  const std::string key = text_of(args.key);
  auto choosing = choose_revision(repository, text_of(args.revision));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return Out(Err(std::move(chosen).error()));
  auto reading = revision_metadata(repository, chosen.value());
  auto record = co_await std::move(reading);
  if (!record) co_return Out(Err(std::move(record).error()));
  drav_revision::metadata::send_entries_keyed(record.value(), key);
  co_return Out();
}

CallTask<void> list_body(RepositoryRef repository, const DravRevisionMetadataListArgs &args) {
  using Out = CallResult<void>;
  auto choosing = choose_revision(repository, text_of(args.revision));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return Out(Err(std::move(chosen).error()));
  auto reading = revision_metadata(repository, chosen.value());
  auto record = co_await std::move(reading);
  if (!record) co_return Out(Err(std::move(record).error()));
  drav_revision::metadata::send_entries(record.value());
  co_return Out();
}

CallTask<void> set_body(RepositoryRef repository, const DravRevisionMetadataSetArgs &args) {
  using Out = CallResult<void>;
  auto decoded = decode_pairs(args.keys, args.values, args.formats);
  if (!decoded) co_return Out(Err(std::move(decoded).error()));
  const std::vector<Pair> pairs = std::move(decoded).value();
  auto targeting = load_target(repository);
  auto targeted = co_await std::move(targeting);
  if (!targeted) co_return Out(Err(std::move(targeted).error()));
  const Target target = std::move(targeted).value();

  Metadata record;
  // A staged state made from the current revision does not inherit the revision's metadata.
  if (target.loaded != target.current) {
    auto reading = drav_revision::commit::load_revision_metadata(repository, target.state->metadata_hash());
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(read).error(), "Failed to deserialize metadata")));
    record = std::move(read).value();
  }
  for (const Pair &pair : pairs) {
    auto applying = apply(repository, record, pair);
    if (auto applied = co_await std::move(applying); !applied) co_return Out(Err(std::move(applied).error()));
  }
  auto writing = drav_revision::commit::write_commit_metadata(record, repository, nullptr);
  auto written = co_await std::move(writing);
  if (!written) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(written).error(), "Failed to write metadata")));
  target.state->set_metadata_hash(written.value());
  auto storing = store_staged(repository, target);
  if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  drav_revision::metadata::send_entries(record);
  co_return Out();
}

CallTask<void> clear_body(RepositoryRef repository, const DravRevisionMetadataClearArgs &) {
  using Out = CallResult<void>;
  auto targeting = load_target(repository);
  auto targeted = co_await std::move(targeting);
  if (!targeted) co_return Out(Err(std::move(targeted).error()));
  const Target target = std::move(targeted).value();
  target.state->set_metadata_hash(Hash());
  target.state->mark_dirty();
  auto storing = store_staged(repository, target);
  auto stored = co_await std::move(storing);
  if (!stored) co_return Out(Err(std::move(stored).error()));
  // The staged state this call stored, like every other staged-state event.
  DravRevisionMetadataClearEventData data{};
  std::copy(stored.value().bytes.begin(), stored.value().bytes.end(), data.staged);
  drav_revision::interface::send_event(drav_revision::interface::Event::make(DRAV_EVENT_REVISION_METADATA_CLEAR, data));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> metadata_get_local(CallInput<DravRevisionMetadataGetArgs> input) {
  return call::repository_call_read<calls::RevisionMetadataGetCall, Repositories>(
      std::move(input), &reported_as<MetadataErrors, &get_body, DravRevisionMetadataGetArgs>);
}
rt::Task<std::uint32_t> metadata_list_local(CallInput<DravRevisionMetadataListArgs> input) {
  return call::repository_call_read<calls::RevisionMetadataListCall, Repositories>(
      std::move(input), &reported_as<MetadataErrors, &list_body, DravRevisionMetadataListArgs>);
}
rt::Task<std::uint32_t> metadata_set_local(CallInput<DravRevisionMetadataSetArgs> input) {
  return call::repository_call_write<calls::RevisionMetadataSetCall, Repositories>(
      std::move(input), &reported_as<SetError, &set_body, DravRevisionMetadataSetArgs>);
}
rt::Task<std::uint32_t> metadata_clear_local(CallInput<DravRevisionMetadataClearArgs> input) {
  return call::repository_call_write<calls::RevisionMetadataClearCall, Repositories>(
      std::move(input), &reported_as<MetadataErrors, &clear_body, DravRevisionMetadataClearArgs>);
}

}  // namespace drav::revision


namespace drav::file {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Hash;
using drav_revision::metadata::Metadata;
using drav_revision::repository::RepositoryRef;
using drav_revision::state::State;
using revision::CallResult;
using revision::CallTask;
using revision::MetadataCallError;
using revision::detail::MetadataErrors;
using revision::detail::reported_as;
using revision::detail::SetError;

namespace {

using revision::detail::text_of;

CallTask<drav_revision::util::path::RelativePath> relative_path(RepositoryRef repository,
                                                                std::string path) {
  using Out = CallResult<drav_revision::util::path::RelativePath>;
  auto root = repository->require_path();
  if (!root) co_return Out(Err(MetadataCallError(kinds::InvalidArguments{root.error()})));
  auto relative = drav_revision::util::path::RelativePath::new_from_user_path(root.value(), path);
  if (!relative) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(relative).error(), "resolving user path")));
  co_return Out(std::move(relative).value());
}

// The node of a path in a state; none when the lookup fails or finds no node.
rt::Task<std::optional<std::uint32_t>> node_of(RepositoryRef repository, std::shared_ptr<State> state,
                                                std::string path) {
  auto finding = state->find_node_link(repository, std::move(path));
  auto found = co_await std::move(finding);
  if (!found || found.value().node == 0 || found.value().node == drav_revision::node::INVALID) co_return std::nullopt;
  co_return found.value().node;
}

// The metadata hash recorded for node `n` of the state.
CallTask<Hash> file_metadata_hash(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t n) {
  using Out = CallResult<Hash>;
  auto loading = state->block_file_metadata(repository, n >> 9);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(loaded).error(), "deserializing metadata block")));
  co_return Out(loaded.value()->node(n & 0x1ff).metadata);
}

// The file's metadata in the revision, else in its first parent, else in its second.
CallTask<Metadata> file_metadata(RepositoryRef repository, Hash revision, std::string user_path) {
  using Out = CallResult<Metadata>;
  auto pathing = relative_path(repository, user_path);
  auto path = co_await std::move(pathing);
  if (!path) co_return Out(Err(std::move(path).error()));
  const std::string text(path.value().as_str());
  auto loading = State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(loaded).error(), "deserializing state")));
  std::shared_ptr<State> holder = loaded.value();
  auto finding = node_of(repository, holder, text);
  std::optional<std::uint32_t> node = co_await std::move(finding);
  for (const Hash &parent : {loaded.value()->parent_self(), loaded.value()->parent_other()}) {
    if (node) break;
    auto parent_loading = State::deserialize(repository, parent);
    auto parent_state = co_await std::move(parent_loading);
    if (!parent_state) continue;
    holder = parent_state.value();
    auto parent_finding = node_of(repository, holder, text);
    node = co_await std::move(parent_finding);
  }
  if (!node) co_return Out(Err(MetadataCallError(kinds::FileNotFound{text})));
  auto hashing = file_metadata_hash(repository, holder, *node);
  auto hash = co_await std::move(hashing);
  if (!hash) co_return Out(Err(std::move(hash).error()));
  auto reading = drav_revision::commit::load_revision_metadata(repository, hash.value());
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(read).error(), "deserializing metadata")));
  co_return Out(std::move(read).value());
}

CallTask<void> get_body(RepositoryRef repository, const DravFileMetadataGetArgs &args) {
  using Out = CallResult<void>;
  auto choosing = revision::detail::choose_revision(repository, text_of(args.revision));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return Out(Err(std::move(chosen).error()));
  auto reading = file_metadata(repository, chosen.value(), text_of(args.path));
  auto record = co_await std::move(reading);
  if (!record) co_return Out(Err(std::move(record).error()));
  drav_revision::metadata::send_entries_keyed(record.value(), text_of(args.key));
  co_return Out();
}

CallTask<void> list_body(RepositoryRef repository, const DravFileMetadataListArgs &args) {
  using Out = CallResult<void>;
  auto choosing = revision::detail::choose_revision(repository, text_of(args.revision));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return Out(Err(std::move(chosen).error()));
  auto reading = file_metadata(repository, chosen.value(), text_of(args.path));
  auto record = co_await std::move(reading);
  if (!record) co_return Out(Err(std::move(record).error()));
  drav_revision::metadata::send_entries(record.value());
  co_return Out();
}

// Records `hash` as node `n`'s metadata; the state is marked dirty when the entry changed.
CallTask<void> record_file_metadata(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t n, Hash hash) {
  using Out = CallResult<void>;
  auto loading = state->block_file_metadata(repository, n >> 9);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(loaded).error(), "deserializing metadata block")));
  bool was_marked = true;
  {
    auto writer = loaded.value()->write();
    auto &entry = writer.data().entries[n & 0x1ff];
    if (entry.metadata == hash) co_return Out();
    entry.metadata = hash;
    was_marked = writer.set_modified();
  }
  if (!was_marked) {
    state->block_file_metadata_modified(loaded.value(), n >> 9);
    state->mark_dirty();
  }
  co_return Out();
}

CallTask<void> set_body(RepositoryRef repository, const DravFileMetadataSetArgs &args) {
  using Out = CallResult<void>;
  const std::uint64_t paths = args.paths.ptr ? args.paths.len : 0;
  const std::uint64_t keys = args.keys.ptr ? args.keys.len : 0;
  const std::uint64_t counts = args.entries.ptr ? args.entries.len : 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < counts; ++i) total += args.entries.ptr[i];
  // A path without its count, or counts past the keys, would read past the caller's arrays:
  // refused before anything changes (values and formats are held to the keys when they are
  // decoded). Keys and values beyond the counts are left unused.
  if (counts < paths || total > keys) {
    co_return Out(Err(MetadataCallError(kinds::InvalidArguments{"metadata entries do not match paths, keys or values"})));
  }
  auto decoded = revision::detail::decode_pairs(args.keys, args.values, args.formats);
  if (!decoded) co_return Out(Err(std::move(decoded).error()));
  auto targeting = revision::detail::load_target(repository);
  auto targeted = co_await std::move(targeting);
  if (!targeted) co_return Out(Err(std::move(targeted).error()));
  const revision::detail::Target target = std::move(targeted).value();

  std::size_t offset = 0;
  for (std::uint64_t p = 0; p < paths; ++p) {
    auto pathing = relative_path(repository, text_of(args.paths.ptr[p]));
    auto path = co_await std::move(pathing);
    if (!path) co_return Out(Err(std::move(path).error()));
    auto finding = node_of(repository, target.state, std::string(path.value().as_str()));
    auto node = co_await std::move(finding);
    if (!node) co_return Out(Err(MetadataCallError::internal("Invalid node")));
    auto hashing = file_metadata_hash(repository, target.state, *node);
    auto old = co_await std::move(hashing);
    if (!old) co_return Out(Err(std::move(old).error()));
    auto reading = drav_revision::commit::load_revision_metadata(repository, old.value());
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(read).error(), "Failed to deserialize metadata")));
    Metadata record = std::move(read).value();
    for (std::uint32_t k = 0; k < args.entries.ptr[p]; ++k) {
      auto applying = revision::detail::apply(repository, record, decoded.value()[offset + k]);
      if (auto applied = co_await std::move(applying); !applied) co_return Out(Err(std::move(applied).error()));
    }
    offset += args.entries.ptr[p];
    auto writing = drav_revision::commit::write_commit_metadata(record, repository, nullptr);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<MetadataCallError>(std::move(written).error(), "Failed to write metadata")));
    auto recording = record_file_metadata(repository, target.state, *node, written.value());
    if (auto recorded = co_await std::move(recording); !recorded) co_return Out(Err(std::move(recorded).error()));
    if (paths == 1) drav_revision::metadata::send_entries(record);
  }
  if (!target.state->is_dirty()) co_return Out();
  if (target.loaded == target.current) target.state->set_metadata_hash(Hash());
  auto storing = revision::detail::store_staged(repository, target);
  if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  co_return Out();
}

CallTask<void> clear_body(RepositoryRef repository, const DravFileMetadataClearArgs &args) {
  using Out = CallResult<void>;
  const std::string given = text_of(args.path);
  auto targeting = revision::detail::load_target(repository);
  auto targeted = co_await std::move(targeting);
  if (!targeted) co_return Out(Err(std::move(targeted).error()));
  const revision::detail::Target target = std::move(targeted).value();
  auto pathing = relative_path(repository, given);
  auto path = co_await std::move(pathing);
  if (!path) co_return Out(Err(std::move(path).error()));
  auto finding = node_of(repository, target.state, std::string(path.value().as_str()));
  auto node = co_await std::move(finding);
  if (!node) co_return Out(Err(MetadataCallError(kinds::FileNotFound{given})));
  auto recording = record_file_metadata(repository, target.state, *node, Hash());
  if (auto recorded = co_await std::move(recording); !recorded) co_return Out(Err(std::move(recorded).error()));
  if (target.state->is_dirty()) {
    auto storing = revision::detail::store_staged(repository, target);
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  }
  drav_revision::interface::send_event(drav_revision::interface::Event::make(
      DRAV_EVENT_FILE_METADATA_CLEAR, DravFileMetadataClearEventData{drav_revision::interface::string_from(given)}));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> metadata_get_local(CallInput<DravFileMetadataGetArgs> input) {
  return call::repository_call_read<calls::FileMetadataGetCall, Repositories>(
      std::move(input), &reported_as<MetadataErrors, &get_body, DravFileMetadataGetArgs>);
}
rt::Task<std::uint32_t> metadata_list_local(CallInput<DravFileMetadataListArgs> input) {
  return call::repository_call_read<calls::FileMetadataListCall, Repositories>(
      std::move(input), &reported_as<MetadataErrors, &list_body, DravFileMetadataListArgs>);
}
rt::Task<std::uint32_t> metadata_set_local(CallInput<DravFileMetadataSetArgs> input) {
  return call::repository_call_write<calls::FileMetadataSetCall, Repositories>(
      std::move(input), &reported_as<SetError, &set_body, DravFileMetadataSetArgs>);
}
rt::Task<std::uint32_t> metadata_clear_local(CallInput<DravFileMetadataClearArgs> input) {
  return call::repository_call_write<calls::FileMetadataClearCall, Repositories>(
      std::move(input), &reported_as<MetadataErrors, &clear_body, DravFileMetadataClearArgs>);
}

}  // namespace drav::file
