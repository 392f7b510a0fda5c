-- The forced Duffing oscillator x'' + delta x' + alpha x + beta x^3 =
-- gamma cos(omega t), as a first-order system in (x, v).  `forced = true`
-- makes the library pass the time to f and Jf, before the parameters.  At
-- delta = 0.3, alpha = -1, beta = 1, gamma = 0.5, omega = 1.2 the motion is
-- chaotic (Guckenheimer and Holmes, Nonlinear Oscillations, 2.2).
name = "forced_duffing"
description = "Forced Duffing oscillator x'' + delta x' + alpha x + beta x^3 = gamma cos(omega t); chaotic at delta = 0.3, alpha = -1, beta = 1, gamma = 0.5, omega = 1.2."
type = "C"
forced = true
parameters = {"delta", "alpha", "beta", "gamma", "omega"}
variables = {"x", "v"}

function f(t, delta, alpha, beta, gamma, omega, x, v)
  return v, -delta * v - alpha * x - beta * x * x * x + gamma * math.cos(omega * t)
end

function Jf(t, delta, alpha, beta, gamma, omega, x, v)
  return 0,                      1,
         -alpha - 3 * beta * x * x, -delta
end
