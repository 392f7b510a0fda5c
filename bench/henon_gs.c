/* The Henon spectrum by classical Gram-Schmidt, written natively: the
 * reference that bench/lyapunov.R sets lyapunov() against.  Loaded with
 * dyn.load() and called through .C(). */
#include <math.h>

void henon_gs(const double *par, double *var, double *lexp, const int *iterations)
{
  const double a = par[0], b = par[1];
  const int N = *iterations;
  double q00 = 1, q01 = 0, q10 = 0, q11 = 1, s0 = 0, s1 = 0;
  double x = var[0], y = var[1];
  for (int k = 0; k < N; ++k) {
    const double j00 = -2 * a * x, j01 = 1, j10 = b, j11 = 0;
    const double xn = 1 - a * x * x + y;
    y = b * x;
    x = xn;
    const double w00 = j00 * q00 + j01 * q01, w01 = j10 * q00 + j11 * q01;
    const double w10 = j00 * q10 + j01 * q11, w11 = j10 * q10 + j11 * q11;
    double rho = sqrt(w00 * w00 + w01 * w01);
    q00 = w00 / rho;
    q01 = w01 / rho;
    s0 += log(rho);
    const double dot = w10 * q00 + w11 * q01;
    const double v0 = w10 - dot * q00, v1 = w11 - dot * q01;
    rho = sqrt(v0 * v0 + v1 * v1);
    q10 = v0 / rho;
    q11 = v1 / rho;
    s1 += log(rho);
  }
  var[0] = x;
  var[1] = y;
  lexp[0] = s0 / N;
  lexp[1] = s1 / N;
}
