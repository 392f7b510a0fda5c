/* Flows shared by the tests of the flow exponents. */
#ifndef ROZUZ_TEST_FLOWS_H
#define ROZUZ_TEST_FLOWS_H

namespace rozuz_test {

// x' = a1 x, y' = a2 y, s' = 1: J is diagonal, so the frame stays the
// identity and each exponent is its rate; s counts the time integrated.
inline const char *const DIAGONAL_FLOW = R"(
parameters = {'a1', 'a2'}
variables = {'x', 'y', 's'}
function f(a1, a2, x, y, s) return a1 * x, a2 * y, 1 end
function Jf(a1, a2, x, y, s) return a1, 0, 0, 0, a2, 0, 0, 0, 0 end
)";

inline const char *const LORENZ_FLOW = R"(
parameters = {'sigma', 'rho', 'beta'}
variables = {'x', 'y', 'z'}
function f(sigma, rho, beta, x, y, z)
  return sigma * (y - x), x * (rho - z) - y, x * y - beta * z
end
function Jf(sigma, rho, beta, x, y, z)
  return -sigma, sigma, 0, rho - z, -1, -x, y, x, -beta
end
)";
inline const double LORENZ_PAR[3] = {10, 28, 8.0 / 3.0};

} // namespace rozuz_test

#endif
