#include "script_motion.h"

#include "lua_bridge.h"
#include "nalvo/world/transform_math.h"

namespace nalvo {

void queue_motion(LuaScriptShared& shared, const LuaMotionCommand& command) {
  const auto position = static_cast<std::uint32_t>(shared.motion_commands.size());
  shared.motion_commands.push_back(command);
  if (command.kind <= LuaMotionKind::ScaleBy) {
    std::vector<std::uint32_t>& edits = shared.transform_edits[command.entity];
    if (edits.empty()) ++shared.edited_entities;
    edits.push_back(position);
  }
}

void queue_motion(LuaScriptContext& context, const LuaMotionCommand& command) {
  charge_queued_bytes(context, sizeof(LuaMotionCommand) + sizeof(std::uint32_t), "world motion");
  queue_motion(*context.shared, command);
}

RuntimeTransform replay_transform_edits(const LuaScriptShared& shared, StableEntityId entity, RuntimeTransform t) {
  const auto found = shared.transform_edits.find(entity);
  if (found == shared.transform_edits.end()) return t;
  for (std::uint32_t position : found->second) {
    const LuaMotionCommand& c = shared.motion_commands[position];
    switch (c.kind) {
      case LuaMotionKind::SetTransform:
        if (c.has_position) t.translation = c.position;
        if (c.has_rotation) {
          const Quat q = c.rotation_is_quaternion
                             ? quat_from_array(c.rotation)
                             : quaternion_from_euler_degrees(c.rotation_degrees[0], c.rotation_degrees[1],
                                                             c.rotation_degrees[2]);
          t.rotation = quat_to_array(q);
        }
        if (c.has_scale) t.scale = c.scale;
        break;
      case LuaMotionKind::Translate:
        for (std::size_t i = 0; i < 3; ++i) t.translation[i] += c.vector[i];
        break;
      case LuaMotionKind::Rotate: {
        const Quat current{t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
        const Quat delta = quaternion_from_euler_degrees(c.vector[0], c.vector[1], c.vector[2]);
        t.rotation = quat_to_array(quat_multiply(current, delta));
        break;
      }
      case LuaMotionKind::ScaleBy:
        for (std::size_t i = 0; i < 3; ++i) t.scale[i] *= c.vector[i];
        break;
      default:
        break;
    }
  }
  return t;
}

void clear_motion_queue(LuaScriptShared& shared) {
  shared.motion_commands.clear();
  // The entities a script edits in one update are mostly the ones it edits in the next:
  // their entries, and the room of their lists, are kept and emptied, so steady editing
  // allocates nothing. Once the index holds far more entries than the update used (edited
  // entities destroyed, a burst of edits passed), it is dropped whole.
  if (shared.transform_edits.size() > 2 * shared.edited_entities + 1024) {
    shared.transform_edits.clear();
  } else {
    for (auto& entry : shared.transform_edits) entry.second.clear();
  }
  shared.edited_entities = 0;
}

}  // namespace nalvo
