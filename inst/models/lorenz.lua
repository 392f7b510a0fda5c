-- The Lorenz (1963) flow; the butterfly attractor is at sigma = 10, rho = 28, beta = 8/3.
name = "lorenz"
description = "Lorenz flow x' = sigma (y - x), y' = x (rho - z) - y, z' = x y - beta z; chaotic at sigma = 10, rho = 28, beta = 8/3 (Lyapunov exponents about 0.906, 0 and -14.57: lyapunov() gives 0.9036, -0.0001, -14.5701 from (1, 1, 1) at step = 0.01, time = 1e4, transient = 10)."
type = "C"
parameters = {"sigma", "rho", "beta"}
variables = {"x", "y", "z"}

function f(sigma, rho, beta, x, y, z)
  return sigma * (y - x), x * (rho - z) - y, x * y - beta * z
end

function Jf(sigma, rho, beta, x, y, z)
  return -sigma,  sigma, 0,
         rho - z, -1,    -x,
         y,       x,     -beta
end
