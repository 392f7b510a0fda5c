-- A stochastic model: the logistic map plus Gaussian noise drawn from the
-- model's own generator (seed it with model_seed() or setSeed()).
name = "noisy_logistic"
description = "Logistic map with additive Gaussian noise: x -> r x (1 - x) + sigma N(0, 1), folded back into [0, 1]."
type = "D"
parameters = {"r", "sigma"}
variables = {"x"}

function f(r, sigma, x)
  local y = r * x * (1 - x) + sigma * rnorm()
  if y < 0 then y = -y end
  if y > 1 then y = 2 - y end
  return y
end
