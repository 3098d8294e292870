// The layer list call: one kind 115 event per layer of "layer.toml", in file order.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/layer/events.h"

namespace drav::layer {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::layer::LayerError;
using drav_revision::repository::RepositoryRef;
namespace iface = drav_revision::interface;

namespace {

using LayerCallResult = drav_base::Result<void, LayerError>;

rt::Task<LayerCallResult> list_body(RepositoryRef repository, const DravLayerListArgs &) {
  auto layers = drav_revision::layer::list(*repository);
  if (!layers) co_return LayerCallResult(drav_base::Err(std::move(layers).error()));
  for (const auto &layer : layers.value()) {
    DravLayerAddEventData data{};
    data.target_path = iface::string_from(layer.target_path);
    std::copy(layer.repository.bytes.begin(), layer.repository.bytes.end(), data.repository);
    data.source_path = iface::string_from(layer.source_path);
    data.metadata = iface::string_from(layer.metadata.value_or(std::string()));
    std::copy(layer.current.bytes.begin(), layer.current.bytes.end(), data.revision);
    iface::send_event(iface::Event::make(DRAV_EVENT_LAYER_LISTED, data));
  }
  co_return LayerCallResult();
}

}  // namespace

rt::Task<std::uint32_t> layer_list_local(CallInput<DravLayerListArgs> input) {
  return call::repository_call_read<calls::LayerListCall, Repositories>(std::move(input), &list_body);
}

}  // namespace drav::layer
