local ffi, type, select, block, interrupt = ...
local cast = ffi.cast
local ctl = cast('@BLOCK_TYPE@', block)
local ip = cast('volatile int32_t *', interrupt)
local function count(...) return select('#', ...), ... end
return function(i, n, skip, total, ps, rs, cs)
  local pp, vals, st, sp = ctl.par, ctl.values, ctl.start, ctl.states
@SHARED@  while i + @K@ <= n do
    ctl.point = i
@LOAD@    local k = 0
    while k < skip do
      if ip[0] ~= 0 then return 1 end
@STEPS@      k = k + 1
    end
    local o = i * ps
    while k < total do
      if ip[0] ~= 0 then return 1 end
@STEPS@@STORES@      o = o + rs
      k = k + 1
    end
    i = i + @K@
  end
  ctl.point = i
  return 0
end
