% Please edit documentation in R/attractors.R
\name{attractors}
\alias{attractors}
\alias{plot.rozuz_attractors}
\title{Attractors of a map or a flow, found from recurrences}
\usage{
attractors(
  m,
  par,
  box,
  samples = 100,
  sampler = NULL,
  cells = 100,
  step = NULL,
  sample = NULL,
  method = "rk4",
  control = list(),
  cl = NULL,
  progress = NA
)

\method{plot}{rozuz_attractors}(x, vars = x$variables[1:2], col = NULL, legend = TRUE, main = NULL, ...)
}
\arguments{
\item{m}{A model made by \code{\link[=model]{model()}}, or a map made from a flow.}

\item{par}{The parameter values.}

\item{box}{The region of state space: a named list of two increasing
numbers for each variable, e.g. \code{list(x = c(-2, 2), y = c(-2, 2))}.}

\item{samples}{The number of random starts.}

\item{sampler}{\code{NULL} for starts drawn uniformly in \code{box} with R's
generator; or a function giving the starts: of no argument (one state
per call), or of one, \code{n}, giving \code{n} states as the rows of a matrix.}

\item{cells}{Grid cells per variable: one number, or one per variable.}

\item{step, sample}{For a flow: the fixed integration step, and the time
between two states that the finder looks at (a whole multiple of
\code{step}; \code{10 * step} by default).}

\item{method}{For a flow: the fixed-step method, as in \code{\link[=trajectory]{trajectory()}}.}

\item{control}{A list of counts replacing the defaults \code{recurrences =
100}, \code{hits = 2}, \code{escape = 20}, \code{locate = 1000}, \code{budget = 1e5}
(steps, or states of a flow).}

\item{cl}{\code{NULL}, a cluster or a number of local workers (see
\link{rozuz-clusters}): each worker follows a contiguous chunk of the starts
with a finder of its own, and the attractors of the chunks that share a
grid cell are one.}

\item{progress}{\code{TRUE} or \code{FALSE} to show a progress bar or not; \code{NA}
shows one in interactive sessions.}

\item{x}{An object made by \code{attractors()}.}

\item{vars}{The two variables drawn.}

\item{col}{The colours of the attractors; \code{NULL} for the default.}

\item{legend}{Whether to draw the key under the picture.}

\item{main}{The title; by default the model's name with the parameter values.}

\item{...}{Passed on to \code{\link[=plot]{plot()}}.}
}
\value{
An object of class \code{rozuz_attractors}: a list with \code{points} (one
matrix of kept states per attractor, a column per variable), \code{kind},
\code{period}, \code{cells} (stored cells of each), and the call's settings.
Attractors are numbered by the first start that reached them.
\code{summary()} gives one row per attractor (its kind, period, the centre
and spread of its points); \code{as.data.frame()} one row per point;
\code{plot()} draws the points of each in two of the variables (\code{vars}).
}
\description{
Finds the attractors of a map, of a flow (whose state is looked at every
\code{sample} time units, integrated with fixed steps of \code{step}) or of a map
made from a flow (\code{\link[=stroboscopic_map]{stroboscopic_map()}}, \code{\link[=return_map]{return_map()}}) in any
dimension, from the orbits of random starts in a box of the state space.
}
\details{
The box is cut into a grid of \code{cells} cells per variable. Each orbit is
followed until
\itemize{
\item it comes back \code{control$recurrences} times in a row to cells it
has already visited: it has found a new attractor, whose next
\code{control$locate} states are kept as its points and whose cells are
stored (when those states run into the cells of an attractor already
known, they are that attractor: a chaotic attractor is often met in
two places before it is known whole);
\item it visits stored cells of a known attractor \code{control$hits} times
in a row: it is in that attractor's basin;
\item it is outside the box for \code{control$escape} steps in a row, or is
no longer finite: it escapes;
\item it has taken \code{control$budget} steps: it is undecided. An
undecided orbit is reported as such, never as an attractor.
}
Only the cells of the attractors and of the orbit being followed are
stored, so the memory grows with the attractors and not with the grid: a
6-D system on a grid of \eqn{100^6} cells works.

The method's limits: an attractor must show in the box, and two
attractors closer than a cell can be taken for one; a grid too fine for
\code{recurrences} (a chaotic attractor whose orbit keeps finding new cells)
leaves its orbits undecided, a grid too coarse merges attractors or
stops orbits on the cells of an attractor they only pass; a flow sampled
too often revisits a cell for many samples in a row (a slow passage),
which can look like a fixed point. An attractor's kind is reported where
it is plain: \code{"fixed point"} when its kept states agree to a hundredth
of a cell, \code{"cycle"} with its period for a map whose states repeat so, else
\code{"other"} (chaotic, quasi-periodic, or a flow's limit cycle).

A script that draws random numbers draws them from the finder's own copy
of the model, seeded from R's generator, so that \code{\link[=set.seed]{set.seed()}} makes a
call reproducible (on a cluster, each chunk's copy has a seed of its
own, derived from one drawn here).
}
\examples{
henon <- model(file = model_example("henon"))
set.seed(1)
a <- attractors(henon, c(a = 1.4, b = 0.3), box = list(x = c(-2, 2), y = c(-2, 2)),
                samples = 20, cells = 200)
summary(a)
plot(a)
}
\references{
G. Datseris and A. Wagemakers, Effortless estimation of
basins of attraction, Chaos 32, 023104 (2022).
}
\seealso{
\code{\link[=basin_fractions]{basin_fractions()}}, \code{\link[=basin]{basin()}} with \code{method = "recurrences"},
\code{\link[=basin_entropy]{basin_entropy()}}, \code{\link[=attractor_continuation]{attractor_continuation()}}.
}
