#include "script_prelude.h"

namespace nalvo {

const char* const script_prelude = R"lua(
local behaviour_view = ...
local nalvo = nalvo
local type = type
local ipairs = ipairs

local function split(options_or_update, maybe_update)
  if type(options_or_update) == "table" then
    return options_or_update, maybe_update
  end
  return {}, options_or_update
end

-- A behaviour runs its callback for every enabled entity whose Script component names
-- this module; it always reads Script, which selects its entities.
function nalvo.behavior(module, options_or_update, maybe_update)
  local options, callback = split(options_or_update, maybe_update)
  local reads = { "Script", "RuntimeTransform" }
  local writes = { "RuntimeTransform" }
  if type(options.reads) == "table" then
    reads = {}
    local has_script = false
    for _, name in ipairs(options.reads) do
      reads[#reads + 1] = name
      if name == "Script" then
        has_script = true
      end
    end
    if not has_script then
      reads[#reads + 1] = "Script"
    end
  end
  if type(options.writes) == "table" then
    writes = options.writes
  end
  return {
    name = module,
    properties = options.properties or {},
    schema = { reads = reads, writes = writes },
    update = function(world, dt)
      for entity, script in behaviour_view(world, module) do
        callback(world, entity, dt, script)
      end
    end,
  }
end

-- A system runs once per due update; its schedule (interval, query) is answered natively
-- before Lua is entered.
function nalvo.system(module, options_or_update, maybe_update)
  local options, callback = split(options_or_update, maybe_update)
  local reads = type(options.reads) == "table" and options.reads or {}
  local writes = type(options.writes) == "table" and options.writes or {}
  local query = nil
  if type(options.query) == "table" then
    query = options.query
  end
  local interval = 0
  if type(options.interval) == "number" then
    interval = options.interval
  end
  return {
    name = module,
    schema = { reads = reads, writes = writes },
    schedule = { query = query, interval = interval },
    update = function(world, dt)
      callback(world, dt)
    end,
  }
end
)lua";

}  // namespace nalvo
