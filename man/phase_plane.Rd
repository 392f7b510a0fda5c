% Written by hand from the roxygen comments in R/phaseplane.R
\name{phase_plane}
\alias{phase_plane}
\alias{print.rozuz_phase_plane}
\alias{summary.rozuz_phase_plane}
\alias{as.data.frame.rozuz_phase_plane}
\alias{plot.rozuz_phase_plane}
\title{Phase plane of a flow of two variables}
\usage{
phase_plane(
  m,
  par,
  xlim,
  ylim,
  var = NULL,
  time = 20,
  step = 0.01,
  method = "rk4",
  cells = 100,
  arrows = 20,
  guesses = 10
)

\method{print}{rozuz_phase_plane}(x, ...)

\method{summary}{rozuz_phase_plane}(object, ...)

\method{as.data.frame}{rozuz_phase_plane}(x, row.names = NULL, optional = FALSE, what = "nullclines", ...)

\method{plot}{rozuz_phase_plane}(
  x,
  field = TRUE,
  nullclines = TRUE,
  legend = TRUE,
  col = c("#E69F00", "#009E73", "grey20"),
  xlab = NULL,
  ylab = NULL,
  main = NULL,
  ...
)
}
\arguments{
\item{m}{A flow of two variables made by \code{\link[=model]{model()}}.}

\item{par}{The parameter values.}

\item{xlim, ylim}{The box drawn: two numbers each, the lower first.}

\item{var}{\code{NULL}, or the starting points of trajectories: a matrix with
one row per start and one column per variable (named, or in model
order), or one start as a vector.}

\item{time, step, method}{The length of time each trajectory runs, its step
and its stepper (one of \code{\link[=ode_methods]{ode_methods()}}).}

\item{cells}{The grid cells per side over which the nullclines are
traced.}

\item{arrows}{The arrows per side of the direction field.}

\item{guesses}{The start guesses per side of the search for equilibria;
0 for none.}

\item{x, object}{A phase plane made by \code{phase_plane()}.}

\item{...}{Ignored by \code{print()}, \code{summary()} and \code{as.data.frame()};
further graphical parameters for \code{\link[graphics:plot.default]{graphics::plot.default()}} in \code{plot()}.}

\item{row.names, optional}{Ignored.}

\item{what}{For \code{as.data.frame()}: \code{"nullclines"}, \code{"field"},
\code{"trajectories"} or \code{"equilibria"}.}

\item{field, nullclines, legend}{\code{TRUE} to draw the direction field, the
nullclines and a key.}

\item{col}{Colours of the two nullclines and of the trajectories (three
colours, recycled).}

\item{xlab, ylab, main}{Axis labels and title.}
}
\value{
An object of class \code{rozuz_phase_plane}, a list with \code{model},
\code{par}, \code{variables}, \code{xlim}, \code{ylim}; \code{grid} (a list with the node
coordinates \code{x} and \code{y} and the components \code{f1} and \code{f2} as matrices,
\code{NA} where an evaluation failed); \code{nullclines} (a data frame with
\code{variable}, the component that vanishes, \code{piece}, a number for each
connected piece, and the two variables); \code{field} (a data frame with the
two variables and the components \code{d<variable>}); \code{equilibria} (a table
of \code{\link[=equilibria]{equilibria()}}, or \code{NULL} with \code{guesses = 0}); \code{trajectories} (a
data frame with \code{start}, \code{time} and the two variables, one row per
state). \code{as.data.frame()} gives one of the tables; \code{summary()} counts the
nullcline pieces, the equilibria of each type and the trajectories;
\code{plot()} returns \code{x} invisibly.
}
\description{
Computes what a phase-plane picture of a planar flow \eqn{x' = f(x, y)},
\eqn{y' = g(x, y)} shows: the nullclines (the curves \eqn{f = 0}, where
the flow is vertical, and \eqn{g = 0}, where it is horizontal), the
direction field, the equilibria marked by their type, and trajectories
from given starting points; \code{plot()} draws them in one picture.
}
\section{Method}{

The vector field is evaluated at the nodes of a grid of \code{cells} x \code{cells}
cells over the box; each nullcline is the zero contour of its component
over that grid (\code{\link[grDevices:contourLines]{grDevices::contourLines()}}: linear interpolation along
the cell edges), so it is exact at the edges it crosses to the accuracy
of the interpolation, and a nullcline that touches zero without crossing
it, or crosses it twice within one cell, can be missed. Points where the
script fails or gives a non-finite value leave gaps. The direction field
is the field at the centres of an \code{arrows} x \code{arrows} grid, drawn as
arrows of one length (their direction only). The equilibria are those of
\code{\link[=equilibria]{equilibria()}} from \code{guesses} x \code{guesses} starts over the box (with its
defaults otherwise). Each row of \code{var} starts a trajectory of \code{\link[=trajectory]{trajectory()}}
over \code{time} with the stepper \code{method} and step \code{step}; one that fails on
the way (blows up, say) is drawn up to where it failed, with one warning.
}

\examples{
vdp <- model("
  name = 'van der Pol'; description = 'the van der Pol oscillator'; type = 'C'
  parameters = {'mu'}; variables = {'x', 'y'}
  function f(mu, x, y) return y, mu * (1 - x * x) * y - x end
")
starts <- rbind(c(0.1, 0), c(3, 3), c(-3, -3))
pp <- phase_plane(vdp, c(mu = 1), xlim = c(-4, 4), ylim = c(-4, 4), var = starts,
                  time = 20, step = 0.01)
pp
plot(pp)
head(as.data.frame(pp, "nullclines"))
}
\seealso{
\code{\link[=equilibria]{equilibria()}}, \code{\link[=trajectory]{trajectory()}}.
}
