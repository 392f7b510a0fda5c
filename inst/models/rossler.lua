-- The Rössler (1976) flow; the classic attractor is at a = 0.2, b = 0.2, c = 5.7.
name = "rossler"
description = "Rossler flow x' = -y - z, y' = x + a y, z' = b + z (x - c); chaotic at a = 0.2, b = 0.2, c = 5.7 (largest Lyapunov exponent about 0.071)."
type = "C"
parameters = {"a", "b", "c"}
variables = {"x", "y", "z"}

function f(a, b, c, x, y, z)
  return -y - z, x + a * y, b + z * (x - c)
end

function Jf(a, b, c, x, y, z)
  return 0, -1, -1,
         1,  a,  0,
         z,  0,  x - c
end
