local ffi, slot, C, P = ...
local cast, type, inf = ffi.cast, type, math.huge
slot = cast('void **', slot)
local function d0(c, p)
  local fn = cast('double (*)(void *)', p)
  return function(...) local g = slot[0]
    if g == nil then return c(...) end return fn(g) end
end
local function d1(c, p, ok)
  local fn = cast('double (*)(void *, double)', p)
  return function(...) local g, a = slot[0], ...
    if g ~= nil and type(a) == 'number' and ok(a) then return fn(g, a) end
    return c(...) end
end
local function d2(c, p, oka, okb)
  local fn = cast('double (*)(void *, double, double)', p)
  return function(...) local g, a, b = slot[0], ...
    if g ~= nil and type(a) == 'number' and type(b) == 'number' and oka(a) and okb(b)
    then return fn(g, a, b) end
    return c(...) end
end
local function scale(v) return v >= 0 and v < inf end
local function shape(v) return v > 0 and v < inf end
local function real(v) return v > -inf and v < inf end
local function mean(v) return v >= 0 and v <= 4e9 end
return {
  runif = d0(C.runif, P.runif), rnorm = d0(C.rnorm, P.rnorm),
  rpois = d1(C.rpois, P.rpois, mean), rlaplace = d1(C.rlaplace, P.rlaplace, scale),
  rexponential = d1(C.rexponential, P.rexponential, scale),
  rlogistic = d1(C.rlogistic, P.rlogistic, scale),
  rbeta = d2(C.rbeta, P.rbeta, shape, shape),
  rlognormal = d2(C.rlognormal, P.rlognormal, real, scale),
  rpareto = d2(C.rpareto, P.rpareto, shape, scale) }
