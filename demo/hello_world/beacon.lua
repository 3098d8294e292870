-- Spins the beacon at its authored speed (degrees a second) and keeps the status line on the
-- screen up to date with the clock and the height of the falling crate.
return nalvo.behavior("beacon", {
  reads = { "Script", "RuntimeTransform" },
  writes = { "RuntimeTransform", "UiText" },
}, function(world, entity, dt, script)
  world:rotate(entity, 0, (script.speed or 90) * dt, 0)
  if world:every("status", 0.5) then
    local crate = world:get_world_transform("/World/Crate")
    world:ui_set_text("/World/Hud/Panel/Status",
      string.format("t = %.1f s   crate at y = %.2f", world:time(), crate.position[2]))
  end
end)
