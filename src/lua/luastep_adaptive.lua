local type, select, pcall, error, cast, ccall, conv, FAILED = ...
local function chk(ok, ...)
  if not ok then error((...), 0) end
  local @AS@ = ...
  if select('#', ...) == @NV@@NUMBERS@ then return @AS@ end
  return conv(...)
end
-- trial steps of length IO[0] from the state A at time IO[1], each judged by
-- the control in C (handed IO, the head of its record), which keeps the
-- state it accepts in A: 0 accepted, 1 tried again, 2 accepted and done, 3
-- done, 4 the same start again
local judge
return function(n, control, trial, yerr, accepted, io, interrupt@PARAMS@)
  local V, E, A = cast('double*', trial), cast('double*', yerr), cast('double*', accepted)
  local IO, I = cast('double*', io), cast('int32_t*', interrupt)
  if not judge then judge = cast('int (*)(double *)', control) end
  for attempt = 0, n - 1 do
    if I[0] ~= 0 then error(FAILED, 0) end
    local h = IO[0]
    local @YS@ = @ACCEPTED@
@PRE@    local @DECL@
@CLOCKSTEP@@BODY@@WRITE@    if judge(IO) >= 2 then return end
  end
end
