% Written by hand from the roxygen comments in R/equilibria.R
\name{equilibria}
\alias{equilibria}
\alias{print.rozuz_equilibria}
\alias{summary.rozuz_equilibria}
\alias{as.data.frame.rozuz_equilibria}
\alias{points.rozuz_equilibria}
\alias{plot.rozuz_equilibria}
\title{Equilibria of a flow and fixed points of a map, with their stability}
\usage{
equilibria(
  m,
  par,
  xlim,
  ylim,
  box = NULL,
  period = NULL,
  guesses = 10,
  residual_tol = 1e-10,
  max_iter = 50,
  same_tol = 1e-06,
  boundary_tol = 1e-07,
  cl = NULL,
  progress = NA
)

\method{print}{rozuz_equilibria}(x, digits = 6L, ...)

\method{summary}{rozuz_equilibria}(object, ...)

\method{as.data.frame}{rozuz_equilibria}(x, row.names = NULL, optional = FALSE, ...)

\method{points}{rozuz_equilibria}(x, vars = NULL, cex = 1.4, lwd = 2, legend = FALSE, ...)

\method{plot}{rozuz_equilibria}(
  x,
  vars = NULL,
  add = FALSE,
  legend = !add,
  cex = 1.4,
  lwd = 2,
  xlab = NULL,
  ylab = NULL,
  main = NULL,
  ...
)
}
\arguments{
\item{m}{A model made by \code{\link[=model]{model()}}: a flow or a map.}

\item{par}{The parameter values.}

\item{xlim, ylim}{The range of the start guesses for the first and second
variable: two numbers each, the lower first. \code{ylim} for models of two or
more variables.}

\item{box}{\code{NULL}, or a list of ranges named by variable (two numbers
each) for the variables beyond the second, or for any of them in place
of \code{xlim} and \code{ylim}.}

\item{period}{For a map, the iterate whose fixed points are sought (a
whole number of at least 1); \code{NULL} (for a flow, the only choice) means 1.}

\item{guesses}{The number of start guesses along each side of the box.}

\item{residual_tol}{The bound on the summed residual at which a search
has converged.}

\item{max_iter}{The root finder's iterations from each start.}

\item{same_tol}{The distance below which two roots are the same point.}

\item{boundary_tol}{The relative distance from the boundary within which
an eigenvalue counts as on it (see Stability types).}

\item{cl}{\code{NULL} to search here, a cluster from \code{\link[parallel:makeCluster]{parallel::makeCluster()}},
or a number of local worker processes, over which the searches from the
guesses are spread; the result is the serial one.}

\item{progress}{\code{TRUE} or \code{FALSE} to show a progress bar over the searches
or not; \code{NA} shows one in interactive sessions.}

\item{x, object}{A table made by \code{equilibria()}.}

\item{digits}{Significant digits shown.}

\item{...}{Further graphical parameters for \code{\link[graphics:points]{graphics::points()}}, or
ignored.}

\item{row.names, optional}{Ignored.}

\item{vars}{The two variables to draw (for a model of one variable, the
variable against 0).}

\item{cex, lwd}{Symbol size and line width.}

\item{legend}{\code{TRUE} for a key of the types drawn.}

\item{add}{\code{TRUE} to draw over the current plot.}

\item{xlab, ylab, main}{Axis labels and title.}
}
\value{
A data frame of class \code{rozuz_equilibria}, one row per point, all
columns plain: \code{point} (its number), for a map \code{period} (the least
period), one column per variable, \code{type}, \code{stable}, \code{degenerate},
\code{residual} (the summed residual there), then the eigenvalues as complex
numbers, \code{eigenvalue1}, \code{eigenvalue2}, ... for a flow, \code{multiplier1},
... for a map. The attribute \code{search} holds the \code{model}, \code{par}, \code{flow},
\code{period}, \code{box} (a list of ranges by variable), \code{boundary_tol},
\code{variables}, \code{jacobian} (\code{"script"}, \code{"auto"}, \code{"numeric"} or
\code{"variational"}, the Jacobian taken, with one warning when the automatic
one fell back to differences) and the Jacobian of each point
(\code{jacobians}, a list of matrices). \code{as.data.frame()} gives the plain
table. Where the Jacobian at a root has an entry that is not finite
the root is kept with \code{NA} eigenvalues and type (and one warning).
\code{summary()} counts the points of each type (\code{"unknown"} for those).
\code{plot()} and
\code{points()} mark them in the plane of two variables by type: stable
ones filled, unstable ones open, saddles as crosses, centres and
neutral points as diamonds; they return \code{x} invisibly.
}
\description{
Finds the equilibria of a flow (the states where \eqn{f(x) = 0}) or the
fixed points of a map's \code{period}-th iterate (\eqn{F^k(x) = x}) in a box,
from a grid of start guesses, and gives each with the eigenvalues of its
Jacobian and its stability type.
}
\section{Method}{

The starts are the centres of the cells of a \code{guesses} x \code{guesses} (x
...) grid over the box, one axis per variable. For a flow, each start is
followed by Newton's method on \eqn{f(x) = 0}: the step solves
\eqn{J d = -f(x)} by elimination with partial pivoting and is halved (up
to 30 times) until the summed residual \eqn{\sum |f_i(x)|} falls; the
search has converged when that residual is at most \code{residual_tol} (then
one more full step is kept when it lowers the residual), and ends
unconverged after \code{max_iter} steps, at a singular Jacobian or where the
residual will not fall. The roots found are reduced to distinct points:
two are one when they differ by at most \code{same_tol} in every component
(relative to the larger component above 1), or when the residual stays
within \code{residual_tol} at the 7 points that cut the segment between them
into eighths (the searches that end near a double root, at a fold, end
anywhere within about \eqn{\sqrt{residual\_tol}}{sqrt(residual_tol)} of
it). Of the searches that found a point, the one with the smallest
residual gives it. Roots outside the box are kept: the box says where the
searches start, not where the roots lie.

For a map of one or two variables the fixed points of \eqn{F^k} are the
cycles whose least period divides \eqn{k}, and \code{\link[=find_cycles]{find_cycles()}} finds
them (see there for how its searches start, converge and are reduced);
each cycle is one row, at its point, with its least period. A map of more
variables takes the Newton searches above on \eqn{F^k(x) - x}; points
of one orbit are one row, at the orbit's smallest point in the order of
the variables, and its least period is the least divisor \eqn{d} of
\eqn{k} for which \eqn{F^d} moves the point by at most \code{same_tol}.

The Jacobian is that of \eqn{f} for a flow and that of \eqn{F^p} for a
map (\eqn{p} the least period: the product of the one-step Jacobians along
the cycle). It is the script's \code{Jf} when it has one, else the automatic
Jacobian, else forward differences, by the rule of \code{\link[=model_jacobian]{model_jacobian()}}; the
result says which. Its eigenvalues come from GSL's nonsymmetric QR
(after balancing), a flow's in decreasing real part, a map's (the
multipliers) in decreasing modulus; a complex pair is adjacent, its
positive imaginary part first.
}

\section{Stability types}{

An eigenvalue is on the boundary (the imaginary axis for a flow, the unit
circle for a map) when it lies within \code{boundary_tol} times the largest of
1 and the eigenvalues' moduli of it; a point with such an eigenvalue is
\code{degenerate}: its linearisation does not decide its stability (a fold, a
Hopf or a period-doubling point, a centre of a conservative system).
A flow's point is a \code{"saddle"} when it has eigenvalues strictly on both
sides; else an \code{"unstable node"} or \code{"unstable focus"} (a non-real
unstable eigenvalue) when it has an unstable one; else, with all of them
stable, a \code{"stable node"} or \code{"stable focus"} (a non-real one); else (some
on the boundary, none unstable) a \code{"centre"} when every boundary
eigenvalue is non-real, a \code{"neutral"} point otherwise. A map's point is
\code{"saddle"}, \code{"repelling"}, \code{"attracting"} or \code{"neutral"} alike, by the
multipliers' moduli. \code{stable} is \code{TRUE} for stable nodes and foci and
attracting points, \code{FALSE} for unstable ones, saddles and repelling
points, and \code{NA} for centres and neutral points.
}

\section{Limits}{

A grid finds the roots whose basins of attraction under Newton's method
it meets: a finer grid or a larger box finds more, and no grid proves
that none is missed. Isolated roots only: a curve of equilibria gives
scattered points along it. A degenerate point is located to about the
square root of \code{residual_tol}, and an eigenvalue within \code{boundary_tol} of
the boundary is reported on it even where a more accurate Jacobian would
put it off; with differences (as for a map made from a flow) the
eigenvalues are good to about \eqn{10^{-7}}{1e-7}, so keep \code{boundary_tol}
above that. Forced models have no equilibria in this sense and are
refused.
}

\examples{
lorenz <- model(file = model_example("lorenz"))
eq <- equilibria(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), xlim = c(-10, 10),
                 ylim = c(-10, 10), box = list(z = c(0, 40)), guesses = 4)
eq
summary(eq)

henon <- model(file = model_example("henon"))
equilibria(henon, c(a = 1.4, b = 0.3), xlim = c(-2, 2), ylim = c(-1, 1), guesses = 6)
}
\seealso{
\code{\link[=phase_plane]{phase_plane()}}, which marks them on a flow's phase plane;
\code{\link[=find_cycles]{find_cycles()}} for the cycles of a map.
}
