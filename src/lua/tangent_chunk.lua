local type, select, pcall, error, cast, NEW, FAILED, IRREGULAR, renew = ...
local RENEW = cast('void (*)(double *, double *, int32_t)', renew)
local function chkf(ok, ...)
  if not ok then error((...), 0) end
  local @AS@ = ...
  if select('#', ...) == @NV@@NUMBERS@ then return @AS@ end
  error(IRREGULAR, 0)
end
local function chkj(ok, ...)
  if not ok then error((...), 0) end
  local @BS@ = ...
  if select('#', ...) == @NN@@JNUMBERS@ then return @BS@ end
  error(IRREGULAR, 0)
end
@ARRAYS@return function(n, y, sums, io, interrupt, h@CLOCKARGS@@PARAMS@)
  local V, SUMS = cast('double*', y), cast('double*', sums)
  local IO, I = cast('double*', io), cast('int32_t*', interrupt)
@PRE@  local @XS@ = @STATE@
  for step = 0, n - 1 do
    if I[0] ~= 0 then error(FAILED, 0) end
    local @DECL@
@CLOCKSTEP@@BODY@@STORE@    RENEW(V, SUMS, @NV@)
@ADVANCE@    IO[0] = step + 1
  end
end
