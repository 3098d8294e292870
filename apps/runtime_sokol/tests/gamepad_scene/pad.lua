-- Moves the puck with the move axis (a controller's left stick when one is deflected) and
-- counts jump presses (a controller's A button) on the status line.
return nalvo.behavior("pad", {
  reads = { "Script", "RuntimeTransform" },
  writes = { "RuntimeTransform", "UiText" },
}, function(world, entity, dt, script)
  local input = world:input()
  world:translate(entity, input.move_x * (script.speed or 3) * dt, 0, -input.move_y * (script.speed or 3) * dt)
  if input.jump_pressed then world:state_add("jumps", 1) end
  world:ui_set_text("/World/Hud/Panel/Status", string.format("jumps %d", world:state_get("jumps") or 0))
end)
