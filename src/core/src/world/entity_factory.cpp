#include "nalvo/world/entity_factory.h"

#include <utility>

namespace nalvo {

void EntityFactory::register_factory(StableComponentTypeId type_id, Factory factory) {
  factories_.insert_or_assign(type_id, std::move(factory));
}

void EntityFactory::instantiate_entity(const CookedEntity& entity, RuntimeRegistry& registry) const {
  registry.ensure_entity(entity.entity_id);
  registry.set_entity_path(entity.entity_id, entity.entity_path);
  registry.set_parent(entity.entity_id, entity.parent_id);
  for (const ComponentRecord& record : entity.components) replace_component(entity.entity_id, record, registry);
}

void EntityFactory::replace_component(StableEntityId id, const ComponentRecord& record,
                                      RuntimeRegistry& registry) const {
  if (const auto found = factories_.find(record.type_id); found != factories_.end()) {
    found->second(id, record, registry);
    return;
  }
  registry.set_component(id, record);
}

void EntityFactory::replace_entity(const CookedEntity& entity, RuntimeRegistry& registry) const {
  registry.destroy_entity(entity.entity_id);
  instantiate_entity(entity, registry);
}

void register_default_factories(EntityFactory& factory) {
  const EntityFactory::Factory set_record = [](StableEntityId id, const ComponentRecord& record,
                                               RuntimeRegistry& registry) { registry.set_component(id, record); };
  for (std::string_view name : authored_component_type_names) {
    factory.register_factory(make_component_type_id(name), set_record);
  }
}

}  // namespace nalvo
