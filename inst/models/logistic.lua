-- The logistic map x -> r x (1 - x) on [0, 1].
name = "logistic"
description = "Logistic map x -> r x (1 - x): period doubling from r = 3, chaos at r = 4 (Lyapunov exponent log 2)."
type = "D"
parameters = {"r"}
variables = {"x"}

function f(r, x)
  return r * x * (1 - x)
end

function Jf(r, x)
  return r * (1 - 2 * x)
end
