-- The Duffing (Holmes) map.  For 1 + b < a < 2 + 2b (and 0 < b < 1) the two
-- fixed points x = y = +-sqrt(a - b - 1) are both stable: two attractors,
-- swapped by the symmetry (x, y) -> (-x, -y), with basins split by the
-- stable manifold of the saddle at the origin.  Far orbits escape.
name = "duffing"
description = "Duffing map (x, y) -> (y, -b x + a y - y^3); at a = 1.8, b = 0.2 two stable fixed points +-(sqrt(0.6), sqrt(0.6)) coexist."
type = "D"
parameters = {"a", "b"}
variables = {"x", "y"}

function f(a, b, x, y)
  return y, -b * x + a * y - y * y * y
end

function Jf(a, b, x, y)
  return 0,  1,
         -b, a - 3 * y * y
end
