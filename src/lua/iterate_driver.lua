local ffi, type, select, block, interrupt = ...
local cast = ffi.cast
local ctl = cast('@BLOCK_TYPE@', block)
local ip = cast('volatile int32_t *', interrupt)
local function count(...) return select('#', ...), ... end
return function(k, n, s, rs, cs)
  local pp, vp = ctl.par, ctl.var
@LOCALS@  local m = s < n and s or n
  while k < m do
@STEP@  end
  if k < n then
    local sp, o = ctl.states, (k - s) * rs
    while k < n do
@STEP_KEPT@    end
  end
  ctl.progress = k
  return 0
end
