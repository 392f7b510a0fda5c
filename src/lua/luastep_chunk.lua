local type, select, pcall, error, cast, ccall, conv, FAILED = ...
local function chk(ok, ...)
  if not ok then error((...), 0) end
  local @AS@ = ...
  if select('#', ...) == @NV@@NUMBERS@ then return @AS@ end
  return conv(...)
end
return function(n, keep, states, ss, sv, var, yerr, io, interrupt, h@CLOCKARGS@@PARAMS@)
  local S, V, E = cast('double*', states), cast('double*', var), cast('double*', yerr)
  local IO, I = cast('double*', io), cast('int32_t*', interrupt)
@PRE@  local @YS@ = @STATE@
  for step = 0, n - 1 do
    if I[0] ~= 0 then error(FAILED, 0) end
    local @DECL@
@CLOCKSTEP@@BODY@@ADVANCE@    if keep then
      local at = step * ss
@KEEP@    end
    IO[0] = step + 1
  end
end
