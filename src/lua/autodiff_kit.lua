-- The Lua side of the automatic Jacobian (see src/model/autodiff_kit.h).
local N, NP, chunk, G, type, select, error, ffi, outptr, FFI_OUT_MAX = ...
local setmetatable, getmetatable, tostring, tonumber = G.setmetatable, G.getmetatable, G.tostring, G.tonumber
local pcall, assert, loadstring, concat = G.pcall, G.assert, G.loadstring, G.table.concat

local function expand(src, V, P, NEW, ISD, safe)
  local function over(body, sep)
    local t = {}
    for i = 1, N do
      t[i] = body:gsub('%$d(%b())', function(a) return P(a:sub(2, -2), i) end)
                 :gsub('#', tostring(i))
    end
    return concat(t, sep)
  end
  src = src:gsub('%$bad(%b())', function(a) return safe and a .. ' + tainted ~= 0' or 'false' end)
  src = src:gsub('%$pick(%b())(%b())', function(f, g)
    return '(' .. f .. ' == ' .. f .. ' and ' .. f .. ' or ' .. g .. ')'
  end)
  src = src:gsub('@%+(%b())', function(b) return over(b:sub(2, -2), ' + ') end)
  src = src:gsub('@(%b())', function(b) return over(b:sub(2, -2), ', ') end)
  src = src:gsub('@(%b[])', function(b) return over(b:sub(2, -2), '\n') end)
  src = src:gsub('%$v(%b())', function(a) return V(a:sub(2, -2)) end)
  src = src:gsub('%$isd(%b())', function(a) return ISD(a:sub(2, -2)) end)
  src = src:gsub('%$new(%b{})', function(b) return NEW(b:sub(2, -2)) end)
  return src
end

-- the struct of a world's duals under LuaJIT, each with its own metatype
local function ctype_of(tag)
  if not ffi then return nil end
  local name = 'struct rozuz_dual_' .. tag .. N
  local fields = {'v'}
  for i = 1, N do fields[i + 1] = 'd' .. i end
  if not pcall(ffi.typeof, name) then
    ffi.cdef(name .. ' { double ' .. concat(fields, ', ') .. '; };')
  end
  return name
end

local V, P, NEW, ISD
if ffi then
  V = function(a) return a .. '.v' end
  P = function(a, i) return a .. '.d' .. i end
  NEW = function(inner) return 'T(' .. inner .. ')' end
  ISD = function(a) return 'istype(T, ' .. a .. ')' end
else
  V = function(a) return a .. '[1]' end
  P = function(a, i) return a .. '[' .. (i + 1) .. ']' end
  NEW = function(inner) return 'setmetatable({' .. inner .. '}, M)' end
  ISD = function(a) return '(getmetatable(' .. a .. ') == M)' end
end

local TEMPLATE = [=[
local N, NP, chunk, G, type, select, error, ffi, ctype, out, driver_src = ...
local setmetatable, getmetatable, tonumber, format = G.setmetatable, G.getmetatable, G.tonumber, G.string.format
local unpack, setfenv, pairs, rawget = G.unpack, G.setfenv, G.pairs, G.rawget
local assert, loadstring, concat = G.assert, G.loadstring, G.table.concat
local math0 = {}
for k, f in pairs(G.math) do math0[k] = f end
local floor, log, exp, sqrt, sin, cos = math0.floor, math0.log, math0.exp, math0.sqrt, math0.sin, math0.cos
local M, T, istype = {}, nil, ffi and ffi.istype

local function refuse(what) error(what, 0) end

-- the value of an operand: a number, a dual, or a refusal
local function val(x, what)
  if type(x) == 'number' then return x end
  if $isd(x) then return $v(x) end
  refuse(format('%s a %s', what, type(x)))
end

-- The careful world: a partial that would come out not a number because
-- one factor of a product is an exact zero and the other infinite or
-- undefined (sqrt's slope at 0 times the partial of a variable that its
-- operand does not depend on) is 0 instead, as the pick macro chooses:
-- what does not depend on a variable has derivative 0 along it; the other
-- partials are the usual ones, bit for bit.  Until a partial that is not
-- finite has been made in an evaluation (`tainted`, then NaN), only a
-- coefficient that is not finite can give such a product, so a rule tests
-- its coefficients (the bad macro).  In the usual world the tests vanish:
-- they would cost LuaJIT's long traces their registers, and f goes through
-- the careful world only where the usual one gave a partial that is not a
-- number.
local tainted = 0
local function begin() tainted = 0 end
local function z(c, d) if c == 0 or d == 0 then return 0 end return c * d end
local function mark(r)
  local s = @+($d(r))
  if s - s ~= 0 then tainted = 0 / 0 end
  return r
end
-- the dual of a function with value v and slope c at x
local function chain(v, c, x)
  if $bad(c - c) then return mark($new{v, @($pick(c * $d(x))(z(c, $d(x))))}) end
  return $new{v, @(c * $d(x))}
end

function M.__add(a, b)
  if type(a) == 'number' then return $new{a + $v(b), @($d(b))} end
  if type(b) == 'number' then return $new{$v(a) + b, @($d(a))} end
  return $new{$v(a) + $v(b), @($d(a) + $d(b))}
end
function M.__sub(a, b)
  if type(a) == 'number' then return $new{a - $v(b), @(-$d(b))} end
  if type(b) == 'number' then return $new{$v(a) - b, @($d(a))} end
  return $new{$v(a) - $v(b), @($d(a) - $d(b))}
end
function M.__mul(a, b)
  if type(a) == 'number' then
    if $bad(a - a) then
      return mark($new{a * $v(b), @($pick(a * $d(b))(z(a, $d(b))))})
    end
    return $new{a * $v(b), @(a * $d(b))}
  end
  if type(b) == 'number' then
    if $bad(b - b) then
      return mark($new{$v(a) * b, @($pick($d(a) * b)(z(b, $d(a))))})
    end
    return $new{$v(a) * b, @($d(a) * b)}
  end
  local u, w = $v(a), $v(b)
  if $bad(u - u + w - w) then
    return mark($new{u * w, @($pick($d(a) * w + u * $d(b))(z(w, $d(a)) + z(u, $d(b))))})
  end
  return $new{u * w, @($d(a) * w + u * $d(b))}
end
function M.__div(a, b)
  if type(b) == 'number' then
    local c = 1 / b
    if $bad(c - c) then
      return mark($new{$v(a) / b, @($pick($d(a) / b)(z(c, $d(a))))})
    end
    return $new{$v(a) / b, @($d(a) / b)}
  end
  local w = $v(b)
  if type(a) == 'number' then
    local v = a / w
    local c = -v / w
    if $bad(c - c) then
      return mark($new{v, @($pick(-v * $d(b) / w)(z(c, $d(b))))})
    end
    return $new{v, @(-v * $d(b) / w)}
  end
  local v = $v(a) / w
  local ca, cb = 1 / w, -v / w
  if $bad(ca - ca + cb - cb) then
    return mark($new{v, @($pick(($d(a) - v * $d(b)) / w)(z(ca, $d(a)) + z(cb, $d(b))))})
  end
  return $new{v, @(($d(a) - v * $d(b)) / w)}
end
function M.__unm(a) return $new{-$v(a), @(-$d(a))} end
-- the dual of v = f(a, b) with slopes ca along a and cb along b
local function chain2(v, ca, a, cb, b)
  if $bad(ca - ca + cb - cb) then
    return mark($new{v, @($pick(ca * $d(a) + cb * $d(b))(z(ca, $d(a)) + z(cb, $d(b))))})
  end
  return $new{v, @(ca * $d(a) + cb * $d(b))}
end
local function pow(a, b)
  if type(b) == 'number' then
    local u = $v(a)
    -- x^0 is 1 whatever x: a plain number
    if b == 0 then return u ^ b end
    return chain(u ^ b, b * u ^ (b - 1), a)
  end
  local w = $v(b)
  if type(a) == 'number' then
    local v = a ^ w
    return chain(v, a == 0 and 0 or v * log(a), b)
  end
  -- a negative base has no slope along the exponent (c2 is not a number),
  -- but an integer exponent still has one along the base
  local u = $v(a)
  local v = u ^ w
  return chain2(v, w * u ^ (w - 1), a, u == 0 and 0 or v * log(u), b)
end
M.__pow = pow
function M.__mod(a, b)
  if type(b) == 'number' then return $new{$v(a) % b, @($d(a))} end
  local w = $v(b)
  if type(a) == 'number' then
    local q = floor(a / w)
    return chain(a % w, -q, b)
  end
  local u = $v(a)
  local q = floor(u / w)
  if $bad(q - q) then
    return mark($new{u % w, @($pick($d(a) - q * $d(b))(z(1, $d(a)) + z(-q, $d(b))))})
  end
  return $new{u % w, @($d(a) - q * $d(b))}
end
-- comparisons look at the values; the branch taken is that of the plain map
function M.__eq(a, b)
  local u = type(a) == 'number' and a or ($isd(a) and $v(a))
  local w = type(b) == 'number' and b or ($isd(b) and $v(b))
  if u == false or w == false then return false end
  return u == w
end
function M.__lt(a, b) return val(a, 'a variable compared with') < val(b, 'a variable compared with') end
function M.__le(a, b) return val(a, 'a variable compared with') <= val(b, 'a variable compared with') end
M.__tostring = function() refuse('a variable was turned into text (tostring, print or string.format)') end
M.__concat = function() refuse('a variable was joined to a string with ..') end
M.__index = function(_, k) refuse('a variable was indexed like a table') end
M.__newindex = function() refuse('a variable was indexed like a table') end
M.__call = function() refuse('a variable was called like a function') end
M.__len = function() refuse('the length of a variable was taken') end

-- the math library that the script sees: a dual in, a dual out; anything
-- else goes to the plain function
local dm = {}
for k, f in pairs(math0) do dm[k] = f end
local function unary(name, rule)
  local plain = math0[name]
  if plain then dm[name] = function(x, ...) if not $isd(x) then return plain(x, ...) end return rule(x, plain) end end
end
unary('sin', function(x, f) local u = $v(x) return chain(f(u), cos(u), x) end)
unary('cos', function(x, f) local u = $v(x) return chain(f(u), -sin(u), x) end)
unary('tan', function(x, f) local u = $v(x) local c = cos(u) return chain(f(u), 1 / (c * c), x) end)
unary('asin', function(x, f) local u = $v(x) return chain(f(u), 1 / sqrt(1 - u * u), x) end)
unary('acos', function(x, f) local u = $v(x) return chain(f(u), -1 / sqrt(1 - u * u), x) end)
unary('atan', function(x, f) local u = $v(x) return chain(f(u), 1 / (1 + u * u), x) end)
unary('exp', function(x, f) local v = f($v(x)) return chain(v, v, x) end)
unary('sqrt', function(x, f) local v = f($v(x)) return chain(v, 0.5 / v, x) end)
unary('sinh', function(x, f) local u = $v(x) return chain(f(u), math0.cosh(u), x) end)
unary('cosh', function(x, f) local u = $v(x) return chain(f(u), math0.sinh(u), x) end)
unary('tanh', function(x, f) local v = f($v(x)) return chain(v, 1 - v * v, x) end)
unary('log10', function(x, f) local u = $v(x) return chain(f(u), 1 / (u * log(10)), x) end)
unary('deg', function(x, f) return chain(f($v(x)), f(1), x) end)
unary('rad', function(x, f) return chain(f($v(x)), f(1), x) end)
-- the right derivative at 0, as forward differences see it
unary('abs', function(x, f) if $v(x) < 0 then return -x end return x end)
-- steps: derivative 0, a plain number (which can index a table)
unary('floor', function(x, f) return f($v(x)) end)
unary('ceil', function(x, f) return f($v(x)) end)
unary('modf', function(x, f) local i, r = f($v(x)) return i, $new{r, @($d(x))} end)
unary('frexp', function(x, f)
  local m, e = f($v(x))
  return chain(m, math0.ldexp(1, -e), x), e
end)
-- log(x, base) where the library takes a base (LuaJIT); Lua 5.1 ignores it
local base_ignored = math0.abs(log(8, 2) - 3) > 1e-9
dm.log = function(x, b)
  if not $isd(x) then if b == nil then return log(x) end return log(x, b) end
  if b ~= nil and not base_ignored then
    if $isd(b) then refuse('math.log was given a variable as its base') end
    local u = $v(x)
    return chain(log(u, b), 1 / (u * log(b)), x)
  end
  local u = $v(x)
  return chain(log(u), 1 / u, x)
end
if math0.pow then
  dm.pow = function(a, b)
    if not $isd(a) and not $isd(b) then return math0.pow(a, b) end
    return pow(a, b)
  end
end
dm.atan2 = function(y, x)
  local dy, dx = $isd(y), $isd(x)
  if not dy and not dx then return math0.atan2(y, x) end
  local u, w = val(y, 'math.atan2 was given'), val(x, 'math.atan2 was given')
  local r = u * u + w * w
  local cy, cx = w / r, -u / r
  local v = math0.atan2(u, w)
  if not dx then return chain(v, cy, y) end
  if not dy then return chain(v, cx, x) end
  return chain2(v, cy, y, cx, x)
end
dm.fmod = function(a, b)
  local da, db = $isd(a), $isd(b)
  if not da and not db then return math0.fmod(a, b) end
  local u, w = val(a, 'math.fmod was given'), val(b, 'math.fmod was given')
  local v = math0.fmod(u, w)
  if not db then return $new{v, @($d(a))} end
  local q = u / w
  q = q < 0 and math0.ceil(q) or floor(q)
  if not da then return chain(v, -q, b) end
  if $bad(q - q) then
    return mark($new{v, @($pick($d(a) - q * $d(b))(z(1, $d(a)) + z(-q, $d(b))))})
  end
  return $new{v, @($d(a) - q * $d(b))}
end
dm.ldexp = function(m, e)
  if $isd(e) then refuse('math.ldexp was given a variable as its exponent') end
  if not $isd(m) then return math0.ldexp(m, e) end
  local ld = math0.ldexp
  return $new{ld($v(m), e), @(ld($d(m), e))}
end
local function extreme(plain, less)
  return function(...)
    local n = select('#', ...)
    local any = false
    for i = 1, n do if $isd((select(i, ...))) then any = true break end end
    if not any then return plain(...) end
    local best = ...
    local bv = val(best, 'math.min or math.max was given')
    for i = 2, n do
      local x = select(i, ...)
      local v = val(x, 'math.min or math.max was given')
      if less(v, bv) then best, bv = x, v end
    end
    return best
  end
end
dm.min = extreme(math0.min, function(a, b) return a < b end)
dm.max = extreme(math0.max, function(a, b) return a > b end)

if ffi then T = ffi.metatype(ctype, M) end

-- the script once more, in an environment of its own whose math is dm
local env = setmetatable({}, {__index = G})
env.math = dm
env._G = env
-- a dual stands for a number: tonumber keeps it, type calls it one
local tonumber0 = tonumber
env.tonumber = function(x, ...)
  if $isd(x) then
    local base = ...
    if base ~= nil and base ~= 10 then refuse('tonumber was given a variable and a base') end
    return x
  end
  return tonumber0(x, ...)
end
env.type = function(x, ...)
  if $isd(x) then return 'number' end
  return type(x, ...)
end
setfenv(chunk, env)
chunk()

if driver_src then
  return assert(loadstring(driver_src, '=rozuz autodiff driver'))(
    T, M, setmetatable, getmetatable, istype, type, tonumber, format, select, rawget, env, out,
    begin)
end

-- the variables: variable i has the unit vector i as its partials
local seeds, ctor = {}, NEWSEED
for i = 1, N do
  local units = {}
  for k = 1, N do units[k] = k == i and '1' or '0' end
  local body = ctor:gsub('SEED', 'x, ' .. concat(units, ', '))
  seeds[i] = assert(loadstring('local setmetatable, M, T = ... return function(x) return '
                               .. body .. ' end'))(setmetatable, M, T)
end

local function finish(...)
  local c = select('#', ...)
  if c ~= N then return format('with dual numbers f returned %d values, not %d', c, N) end
  local ys = {...}
  for k = 1, N do
    local y = ys[k]
    local b = N + (k - 1) * N
    if type(y) == 'string' then y = tonumber(y) or y end
    if type(y) == 'number' then
      out[k] = y
      for i = 1, N do out[b + i] = 0 end
    elseif $isd(y) then
      out[k] = $v(y)
      @[out[b + #] = $d(y)]
    else
      return format('with dual numbers result %d of f is a %s, not a number', k, type(y))
    end
  end
end

return function(...)
  tainted = 0
  local a = {...}
  for i = 1, N do a[NP + i] = seeds[i](a[NP + i]) end
  return finish(rawget(env, 'f')(unpack(a, 1, NP + N)))
end
]=]

-- For small models under LuaJIT a driver of their own sizes: the arguments,
-- seeds and results spelled out, without tables (measured: faster up to
-- FFI_OUT_MAX variables, slower above; no gain under Lua 5.1).  Lua's 250
-- registers bound it too.
local function driver_source()
  if not ffi or N > FFI_OUT_MAX or 2 * NP + 3 * N > 200 then return nil end
  local ps, xs, ys, args = {}, {}, {}, {}
  for i = 1, NP do ps[i] = 'p' .. i args[#args + 1] = ps[i] end
  for i = 1, N do
    xs[i], ys[i] = 'x' .. i, 'y' .. i
    local units = {'x' .. i}
    for k = 1, N do units[k + 1] = k == i and '1' or '0' end
    args[#args + 1] = NEW(concat(units, ', '))
  end
  local params = concat(ps, ', ') .. ((NP > 0 and N > 0) and ', ' or '') .. concat(xs, ', ')
  local L = {
    'local T, M, setmetatable, getmetatable, istype, type, tonumber, format, select, rawget, env, out, begin = ...',
    'local function count(...) return select("#", ...), ... end',
    'return function(' .. params .. ')',
    '  begin()',
    '  local c, ' .. concat(ys, ', ') .. ' = count(rawget(env, "f")(' .. concat(args, ', ') .. '))',
    '  if c ~= ' .. N .. ' then return format("with dual numbers f returned %d values, not %d", c, '
      .. N .. ') end',
  }
  for k = 1, N do
    local y, b = 'y' .. k, N + (k - 1) * N
    local zeros, partials = {}, {}
    for i = 1, N do
      zeros[i] = 'out[' .. (b + i) .. '] = 0'
      partials[i] = 'out[' .. (b + i) .. '] = ' .. P(y, i)
    end
    L[#L + 1] = '  if type(' .. y .. ') == "string" then ' .. y .. ' = tonumber(' .. y .. ') or ' .. y .. ' end'
    L[#L + 1] = '  if type(' .. y .. ') == "number" then out[' .. k .. '] = ' .. y .. ' ' .. concat(zeros, ' ')
    L[#L + 1] = '  elseif ' .. ISD(y) .. ' then out[' .. k .. '] = ' .. V(y) .. ' ' .. concat(partials, ' ')
    L[#L + 1] = '  else return format("with dual numbers result %d of f is a %s, not a number", '
      .. k .. ', type(' .. y .. ')) end'
  end
  L[#L + 1] = 'end'
  return concat(L, '\n')
end

-- under LuaJIT the results go straight into the caller's memory, indexed from 1
local out = (ffi and N <= FFI_OUT_MAX) and (ffi.cast('double *', outptr) - 1) or {}
-- each world runs the script's chunk in an environment of its own
local function world(safe, tag)
  local src = expand(TEMPLATE, V, P, NEW, ISD, safe)
  src = src:gsub('NEWSEED', "'" .. NEW('SEED') .. "'")
  local build = assert(loadstring(src, '=rozuz autodiff'))
  return build(N, NP, chunk, G, type, select, error, ffi, ctype_of(tag), out, driver_source())
end
return world(false, ''), world(true, 'safe_'), out
