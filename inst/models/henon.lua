-- The Hénon map (Hénon 1976); the classic attractor is at a = 1.4, b = 0.3.
name = "henon"
description = "Henon map (x, y) -> (1 - a x^2 + y, b x); chaotic attractor at a = 1.4, b = 0.3 with Lyapunov exponents about 0.419 and -1.623."
type = "D"
parameters = {"a", "b"}
variables = {"x", "y"}

function f(a, b, x, y)
  return 1 - a * x * x + y, b * x
end

-- the inverse map
function g(a, b, x, y)
  return y / b, x - 1 + a * (y / b) ^ 2
end

function Jf(a, b, x, y)
  return -2 * a * x, 1,
         b,          0
end
