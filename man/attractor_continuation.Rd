% Please edit documentation in R/attractors.R
\name{attractor_continuation}
\alias{attractor_continuation}
\alias{summary.rozuz_attractor_continuation}
\alias{plot.rozuz_attractor_continuation}
\title{Attractors and their basin fractions continued over a parameter}
\usage{
attractor_continuation(
  m,
  par,
  vary,
  values,
  box,
  samples = 200,
  sampler = NULL,
  cells = 100,
  step = NULL,
  sample = NULL,
  method = "rk4",
  control = list(),
  threshold = NULL,
  cl = NULL,
  progress = NA
)

\method{summary}{rozuz_attractor_continuation}(object, ...)

\method{plot}{rozuz_attractor_continuation}(
  x,
  type = c("fractions", "attractors"),
  var = x$variables[1L],
  col = NULL,
  main = NULL,
  ...
)
}
\arguments{
\item{m}{A model made by \code{\link[=model]{model()}}, or a map made from a flow.}

\item{par}{The parameter values.}

\item{vary}{The name of the parameter to vary; its value in \code{par} is
ignored.}

\item{values}{Its values, in the order they are followed.}

\item{box}{The region of state space: a named list of two increasing
numbers for each variable, e.g. \code{list(x = c(-2, 2), y = c(-2, 2))}.}

\item{samples}{The number of random starts at each value.}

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

\item{threshold}{The largest distance between the point sets of two
attractors of successive values that are the same attractor; by
default a tenth of the box's diagonal.}

\item{cl}{\code{NULL}, a cluster or a number of local workers (see
\link{rozuz-clusters}): each worker follows a contiguous chunk of the starts
with a finder of its own, and the attractors of the chunks that share a
grid cell are one.}

\item{progress}{\code{TRUE} or \code{FALSE} to show a progress bar or not; \code{NA}
shows one in interactive sessions.}

\item{object, x}{A result of \code{attractor_continuation()}.}

\item{type}{\code{"fractions"} for the fractions stacked against the
parameter, \code{"attractors"} for a coordinate of the attractors' points
against it, coloured by attractor.}

\item{var}{For \code{type = "attractors"}: the variable drawn.}

\item{col}{Colours of the attractors, by number; \code{NULL} for the default.}

\item{main}{The title; by default the model's name and what is drawn.}

\item{...}{Passed on to the plotting function; ignored by \code{summary()}.}
}
\value{
An object of class \code{rozuz_attractor_continuation}: a list with \code{table} (a
data frame, one row per attractor and value: \code{value}, \code{attractor},
\code{fraction}, \code{se}, \code{kind}, \code{period}, \code{spread} and the centre of its
points, a column per variable), \code{outcomes} (a data frame per value:
\code{value}, \code{escaping}, \code{undecided}), \code{events} (\code{value}, \code{attractor},
\code{event} ("birth", "death" or "tipping"), \code{to}: the attractor a tipping
moved to), \code{points} (per value, a list of the kept states of each
attractor found, named by number), \code{threshold} and the settings.
\code{summary()} gives the events and the number of attractors at each
value; \code{as.data.frame()} the table.
}
\description{
At each value of the parameter \code{vary}, finds the attractors from
recurrences as \code{\link[=attractors]{attractors()}} does, seeded with the attractors of the
value before (the last kept state of each is followed first, so an
attractor that persists is met again even when its basin is small),
then labels \code{samples} random starts in \code{box} (or from \code{sampler}) for the
fractions. The attractors of one value are matched to those of the
value before by the distance between their point sets (the Hausdorff
distance of up to 300 of their kept states each), nearest pairs first,
when that distance is at most \code{threshold}; a matched attractor keeps its
number, an unmatched one is new (a birth) and one of the value before
that is matched by none is gone (a death). A death is a tipping when the
fraction of one surviving attractor grows by at least half the fraction
the vanished one had: its starts have moved there.
}
\examples{
m <- model('name = "tilted"; description = "a tilted bistable map"; type = "D"
parameters = {"mu"}; variables = {"x"}
function f(mu, x) return 1.5 * x - 0.5 * x^3 + mu end')
set.seed(1)
ac <- attractor_continuation(m, c(mu = 0), "mu", seq(0, 0.3, by = 0.05),
                             box = list(x = c(-2, 2)), samples = 100)
summary(ac)
plot(ac)
plot(ac, type = "attractors")
}
