// The revision metadata calls: get and list read the metadata of a revision (by default the
// working copy's staged state, else its current revision); set and clear change only the
// staged state's metadata, storing the staged state and recording it as the staged anchor.
#include "call/repository_binding.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/state.h"

// Kind 129: the staged state the revision metadata clear stored.
#define DRAV_EVENT_REVISION_METADATA_CLEAR 129u
struct DravRevisionMetadataClearEventData {
  std::uint8_t staged[32];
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
using drav_revision::metadata::MetadataBlob;
using drav_revision::repository::RepositoryRef;
using drav_revision::state::State;

using MetadataCallError = drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::FileNotFound, kinds::Oversized,
                                                   kinds::Disconnected, kinds::InvalidPath, kinds::WriteRequired>;
template <class T>
using CallResult = Result<T, MetadataCallError>;
template <class T>
using CallTask = rt::Task<CallResult<T>>;

namespace {

template <class Inner>
MetadataCallError forwarded(Inner error, std::string message,
                            std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<MetadataCallError>(std::move(error),
                                                          drav_error_set::Location::at(where, std::move(message)));
}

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
  if (!anchored) co_return Out(Err(forwarded(std::move(anchored).error(), "deserializing current anchor")));
  Target target;
  target.current = anchored.value().state;
  target.loaded = target.current;
  auto staging = drav_revision::anchor::load_staged_revision(*working_copy);
  if (auto staged = co_await std::move(staging); staged && staged.value()) target.loaded = *staged.value();
  auto loading = State::deserialize(repository, target.loaded);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(forwarded(std::move(loaded).error(), "deserializing state")));
  target.state = loaded.value();
  co_return Out(std::move(target));
}

// The revision get and list read: the given one (its hash as hex), else the staged state,
// else the current revision.
CallTask<Hash> choose_revision(RepositoryRef repository, std::string revision) {
  using Out = CallResult<Hash>;
  if (!revision.empty()) {
    auto parsed = Hash::from_str(revision);
    if (!parsed) co_return Out(Err(MetadataCallError(kinds::InvalidArguments{"invalid revision"})));
    co_return Out(parsed.value());
  }
  auto targeting = load_target(std::move(repository));
  auto target = co_await std::move(targeting);
  if (!target) co_return Out(Err(std::move(target).error()));
  co_return Out(target.value().loaded);
}

std::vector<drav_revision::interface::MetadataEntryView> views_of(const MetadataBlob &blob) {
  std::vector<drav_revision::interface::MetadataEntryView> views;
  for (const auto &entry : blob.entries()) {
    views.push_back({std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(entry.key.data()),
                                                   entry.key.size()),
                     entry.value, static_cast<std::uint8_t>(entry.type)});
  }
  return views;
}

// The revision's metadata; an empty blob when it has none.
CallTask<MetadataBlob> revision_metadata(RepositoryRef repository, Hash revision) {
  using Out = CallResult<MetadataBlob>;
  auto loading = State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(forwarded(std::move(loaded).error(), "deserializing state")));
  auto reading = drav_revision::commit::load_revision_metadata(repository, loaded.value()->metadata_hash());
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(forwarded(std::move(read).error(), "deserializing metadata")));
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
  if (!serialized) co_return Out(Err(forwarded(std::move(serialized).error(), "serializing state")));
  auto storing = drav_revision::anchor::store_staged_anchor(*repository->working_copy(), serialized.value());
  if (auto stored = co_await std::move(storing); !stored) {
    co_return Out(Err(forwarded(std::move(stored).error(), "serializing staged anchor")));
  }
  co_return Out(serialized.value());
}

// Decimal digits only, one leading "+" allowed, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CallTask<void> get_body(RepositoryRef repository, const DravRevisionMetadataGetArgs &args) {
  using Out = CallResult<void>;
  const std::string key = text_of(args.key);
  auto choosing = choose_revision(repository, text_of(args.revision));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return Out(Err(std::move(chosen).error()));
  auto reading = revision_metadata(repository, chosen.value());
  auto blob = co_await std::move(reading);
  if (!blob) co_return Out(Err(std::move(blob).error()));
  const auto views = views_of(blob.value());
  drav_revision::interface::send_metadata_keyed(views, key);
  co_return Out();
}

CallTask<void> list_body(RepositoryRef repository, const DravRevisionMetadataListArgs &args) {
  using Out = CallResult<void>;
  auto choosing = choose_revision(repository, text_of(args.revision));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return Out(Err(std::move(chosen).error()));
  auto reading = revision_metadata(repository, chosen.value());
  auto blob = co_await std::move(reading);
  if (!blob) co_return Out(Err(std::move(blob).error()));
  const auto views = views_of(blob.value());
  drav_revision::interface::send_metadata(views);
  co_return Out();
}

CallTask<void> set_body(RepositoryRef repository, const DravRevisionMetadataSetArgs &args) {
  using Out = CallResult<void>;
  const std::uint64_t keys = args.keys.ptr ? args.keys.len : 0;
  const std::uint64_t values = args.values.ptr ? args.values.len : 0;
  const std::uint64_t formats = args.formats.ptr ? args.formats.len : 0;
  // Arrays that do not line up are refused before anything changes.
  if (keys != values || keys != formats) {
    co_return Out(Err(MetadataCallError(kinds::InvalidArguments{
        "keys, values and formats must have the same length (" + std::to_string(keys) + ", " +
        std::to_string(values) + ", " + std::to_string(formats) + ")"})));
  }
  struct Pair {
    std::string key;
    std::string value;
    std::uint32_t format;
  };
  std::vector<Pair> pairs;
  for (std::uint64_t i = 0; i < keys; ++i) {
    Pair pair{text_of(args.keys.ptr[i]), text_of(args.values.ptr[i]), args.formats.ptr[i]};
    if (pair.format == 1 && !parse_u64(pair.value)) {
      co_return Out(Err(MetadataCallError(
          kinds::InvalidArguments{"invalid metadata value '" + pair.value + "': not an unsigned decimal number"})));
    }
    if (pair.format != 1 && pair.format != 2) {
      // File contents as values need the blob's address type, which it does not offer here.
      co_return Out(Err(MetadataCallError(
          kinds::InvalidArguments{"invalid metadata value '" + pair.value + "': unsupported metadata format"})));
    }
    pairs.push_back(std::move(pair));
  }
  auto targeting = load_target(repository);
  auto targeted = co_await std::move(targeting);
  if (!targeted) co_return Out(Err(std::move(targeted).error()));
  const Target target = std::move(targeted).value();

  MetadataBlob blob;
  // A staged state made from the current revision does not inherit the revision's metadata.
  if (target.loaded != target.current) {
    auto reading = drav_revision::commit::load_revision_metadata(repository, target.state->metadata_hash());
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(forwarded(std::move(read).error(), "Failed to deserialize metadata")));
    blob = std::move(read).value();
  }
  for (const Pair &pair : pairs) {
    if (pair.format == 1) {
      blob.set_u64(pair.key, *parse_u64(pair.value));
    } else {
      blob.set_string(pair.key, pair.value);
    }
  }
  auto writing = drav_revision::commit::write_commit_metadata(blob, repository, nullptr);
  auto written = co_await std::move(writing);
  if (!written) co_return Out(Err(forwarded(std::move(written).error(), "Failed to write metadata")));
  target.state->set_metadata_hash(written.value());
  auto storing = store_staged(repository, target);
  if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  const auto views = views_of(blob);
  drav_revision::interface::send_metadata(views);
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
  return call::repository_call_read<calls::RevisionMetadataGetCall, Repositories>(std::move(input), &get_body);
}
rt::Task<std::uint32_t> metadata_list_local(CallInput<DravRevisionMetadataListArgs> input) {
  return call::repository_call_read<calls::RevisionMetadataListCall, Repositories>(std::move(input), &list_body);
}
rt::Task<std::uint32_t> metadata_set_local(CallInput<DravRevisionMetadataSetArgs> input) {
  return call::repository_call_write<calls::RevisionMetadataSetCall, Repositories>(std::move(input), &set_body);
}
rt::Task<std::uint32_t> metadata_clear_local(CallInput<DravRevisionMetadataClearArgs> input) {
  return call::repository_call_write<calls::RevisionMetadataClearCall, Repositories>(std::move(input), &clear_body);
}

}  // namespace drav::revision

