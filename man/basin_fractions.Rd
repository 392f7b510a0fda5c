% Please edit documentation in R/attractors.R
\name{basin_fractions}
\alias{basin_fractions}
\alias{plot.rozuz_basin_fractions}
\title{Basin fractions from random starts}
\usage{
basin_fractions(
  m,
  par,
  box,
  samples = 1000,
  sampler = NULL,
  cells = 100,
  step = NULL,
  sample = NULL,
  method = "rk4",
  control = list(),
  cl = NULL,
  progress = NA
)

\method{plot}{rozuz_basin_fractions}(x, col = NULL, main = NULL, ...)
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

\item{x}{An object made by \code{basin_fractions()}.}

\item{col}{The colours of the attractors; \code{NULL} for the default.}

\item{main}{The title; by default the model's name with the parameter values.}

\item{...}{Passed on to \code{\link[=barplot]{barplot()}}.}
}
\value{
An object of class \code{rozuz_basin_fractions}: a list with
\code{fractions} (a data frame: \code{attractor}, \code{kind}, \code{period}, \code{fraction},
\code{se}), \code{escaping} and \code{undecided} (shares), \code{labels} (one per start:
the attractor's number, -1 escaping, 0 undecided), \code{starts} (a matrix,
one start per row), \code{attractors} (as \code{\link[=attractors]{attractors()}} gives them) and
the settings. \code{summary()} gives the table with the escaping and
undecided shares, \code{as.data.frame()} one row per start, and \code{plot()} the
fractions as bars with two standard errors either side, in the
colours of the basins of \code{\link[=basin]{basin()}}.
}
\description{
Labels \code{samples} random starts in \code{box} (or from \code{sampler}) with the
attractor each reaches, found from recurrences as \code{\link[=attractors]{attractors()}} does,
and gives each attractor's share of the starts with its standard error
\eqn{\sqrt{p (1 - p) / N}}{sqrt(p (1 - p) / N)}, N the number of starts.
Escaping and undecided starts have shares of their own.
}
\examples{
m <- model(file = model_example("duffing"))
set.seed(1)
f <- basin_fractions(m, c(a = 1.8, b = 0.2), box = list(x = c(-2, 2), y = c(-2, 2)),
                     samples = 200)
summary(f)
plot(f)
}
