// The layer calls: add, list and remove. The list sends one kind 115 event per layer of
// "layer.toml", in file order.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/layer/events.h"
#include "drav_revision/layer/operations.h"
#include "drav_transport/connection.h"

namespace drav::layer {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::layer::LayerError;
using drav_revision::repository::RepositoryRef;
namespace iface = drav_revision::interface;

namespace {

using LayerCallResult = drav_base::Result<void, LayerError>;

// A failed read of the list ends the call before an event is sent. With no layers the loop does
// not run, and the call succeeds without a kind 115 event.
rt::Task<LayerCallResult> list_body(RepositoryRef repository, const DravLayerListArgs &) {
  auto layers = drav_revision::layer::list(*repository);
  if (!layers) co_return LayerCallResult(drav_base::Err(std::move(layers).error()));
  for (const auto &layer : layers.value()) {
    // Zeroed first, so a field that is not set below goes out as zero.
    DravLayerAddEventData data{};
    data.target_path = iface::string_from(layer.target_path);
    // std::copy checks no length here: the event's array must be at least as long as the id's
    // bytes. The same holds for the revision below.
    std::copy(layer.repository.bytes.begin(), layer.repository.bytes.end(), data.repository);
    data.source_path = iface::string_from(layer.source_path);
    data.metadata = iface::string_from(layer.metadata.value_or(std::string()));
    std::copy(layer.current.bytes.begin(), layer.current.bytes.end(), data.revision);
    iface::send_event(iface::Event::make(DRAV_EVENT_LAYER_LISTED, data));
  }
  co_return LayerCallResult();
}

std::string text_of(const DravString &s) { return std::string(iface::string_view(s)); }

using drav_revision::util::path::RelativePath;

// Resolves the caller's path against the repository's root. Add and remove both go through here,
// so the same text names the same layer path in both. A repository without a path fails as
// InvalidArguments, before the text is looked at.
drav_base::Result<RelativePath, LayerError> target_path_of(const RepositoryRef &repository, const DravString &text) {
  using R = drav_base::Result<RelativePath, LayerError>;
  auto root = repository->require_path();
  if (!root) return R(drav_base::Err(LayerError(drav_base::error::InvalidArguments{root.error()})));
  auto path = RelativePath::new_from_user_path(root.value(), text_of(text));
  if (!path) {
    // The parser's error is carried on, with the path as the caller typed it added for the
    // message.
    return R(drav_base::Err(drav_error_set::forward_error<LayerError>(std::move(path).error(),
                                                                      "Invalid path \"" + text_of(text) + "\"")));
  }
  return R(std::move(path).value());
}

// The layer repository's id: its text form, else its name looked up at the server.
rt::Task<drav_base::Result<drav_base::Context, LayerError>> repository_of(RepositoryRef repository,
                                                                         std::string text) {
  using R = drav_base::Result<drav_base::Context, LayerError>;
  // An empty text is no error here but gives a zero id, and the caller decides: add_body refuses
  // it, remove_body passes it on.
  if (text.empty()) co_return R(drav_base::Context());
  // A text that parses as a nonzero id is returned without a connection, so nothing here checks
  // that the server knows it. The text form of a zero id is not taken as an id and goes on to the
  // lookup as a name.
  if (auto id = drav_base::Context::from_str(text); id && !id.value().is_zero()) co_return R(id.value());
  const std::string context_text = "Failed to resolve layer repository name";
  auto connecting = repository->remote_connection();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return R(drav_base::Err(drav_error_set::forward_error<LayerError>(std::move(connection).error(), context_text)));
  auto opening = connection.value()->repository();
  auto service = co_await std::move(opening);
  if (!service) co_return R(drav_base::Err(drav_error_set::forward_error<LayerError>(std::move(service).error(), context_text)));
  auto asking = service.value()->query(text);
  auto record = co_await std::move(asking);
  if (!record) co_return R(drav_base::Err(drav_error_set::forward_error<LayerError>(std::move(record).error(), context_text)));
  // A query can succeed and still carry a zero id, which counts as not found. Without this test
  // the caller would take it for an empty text.
  if (record.value().id.is_zero()) {
    co_return R(drav_base::Err(LayerError(drav_base::error::RepositoryNotFound{text})));
  }
  co_return R(drav_base::Context::from_bytes(record.value().id.bytes));
}

// Both paths are checked before the repository is resolved, so a bad path fails without reaching
// the server. The args reference is read again after the co_await, for the metadata, so the record
// must outlive the task.
rt::Task<LayerCallResult> add_body(RepositoryRef repository, const DravLayerAddArgs &args) {
  auto target = target_path_of(repository, args.target_path);
  if (!target) co_return LayerCallResult(drav_base::Err(std::move(target).error()));
  const std::string source_text = text_of(args.source_path);
  // The source path is parsed without this working copy's root, unlike the target, since it lies
  // in the other repository.
  auto source = RelativePath::new_from_initial_path(source_text);
  if (!source) {
    co_return LayerCallResult(drav_base::Err(
        drav_error_set::forward_error<LayerError>(std::move(source).error(), "Invalid path \"" + source_text + "\"")));
  }
  auto resolving = repository_of(repository, text_of(args.source_repository));
  auto id = co_await std::move(resolving);
  if (!id) co_return LayerCallResult(drav_base::Err(std::move(id).error()));
  // A zero id here stems from an empty source_repository, as repository_of has already turned a
  // zero record from the server into an error.
  if (id.value().is_zero()) {
    co_return LayerCallResult(
        drav_base::Err(LayerError(drav_base::error::InvalidArguments{"a layer needs its source repository"})));
  }
  std::string metadata = text_of(args.metadata);
  // The repository is moved only in this last use; the steps above still need it. Empty metadata
  // becomes nullopt, so a caller cannot ask for metadata that is present but empty.
  auto adding = drav_revision::layer::add(std::move(repository), std::move(target).value(), id.value(),
                                          std::move(source).value(),
                                          metadata.empty() ? std::nullopt : std::optional<std::string>(metadata));
  co_return co_await std::move(adding);
}

// Resolves path and repository as add_body does, but without the test for a zero id: an empty
// source_repository reaches the remove operation as a zero partition.
rt::Task<LayerCallResult> remove_body(RepositoryRef repository, const DravLayerRemoveArgs &args) {
  auto target = target_path_of(repository, args.target_path);
  if (!target) co_return LayerCallResult(drav_base::Err(std::move(target).error()));
  auto resolving = repository_of(repository, text_of(args.source_repository));
  auto id = co_await std::move(resolving);
  if (!id) co_return LayerCallResult(drav_base::Err(std::move(id).error()));
  // The id's bytes are taken over unchanged as a partition. A nonzero purge of whatever value
  // counts as true.
  auto removing = drav_revision::layer::remove(std::move(repository), std::move(target).value(),
                                               drav_base::Partition::from_bytes(id.value().bytes), args.purge != 0);
  co_return co_await std::move(removing);
}

}  // namespace

// The name lookup at the server, when one is needed, runs inside this write call, and the same
// goes for remove.
rt::Task<std::uint32_t> layer_add_local(CallInput<DravLayerAddArgs> input) {
  return call::repository_call_write<calls::LayerAddCall, Repositories>(std::move(input), &add_body);
}
rt::Task<std::uint32_t> layer_remove_local(CallInput<DravLayerRemoveArgs> input) {
  return call::repository_call_write<calls::LayerRemoveCall, Repositories>(std::move(input), &remove_body);
}

rt::Task<std::uint32_t> layer_list_local(CallInput<DravLayerListArgs> input) {
  return call::repository_call_read<calls::LayerListCall, Repositories>(std::move(input), &list_body);
}

}  // namespace drav::layer
