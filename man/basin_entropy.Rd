% Please edit documentation in R/attractors.R
\name{basin_entropy}
\alias{basin_entropy}
\alias{uncertainty_exponent}
\alias{plot.rozuz_basin_entropy}
\alias{plot.rozuz_uncertainty}
\title{Basin entropy and the uncertainty exponent}
\usage{
basin_entropy(b, size = 5)

uncertainty_exponent(b, offsets = 1:8)

\method{plot}{rozuz_basin_entropy}(x, main = NULL, ...)

\method{plot}{rozuz_uncertainty}(x, main = NULL, ...)
}
\arguments{
\item{b}{A basin made by \code{\link[=basin]{basin()}}, or an integer matrix of outcomes.}

\item{size}{The side of the boxes in cells: one or more whole numbers.}

\item{offsets}{The offsets k, in cells (at least two whole numbers).}

\item{x}{A result of \code{basin_entropy()} or \code{uncertainty_exponent()}.}

\item{main}{The title; by default what is drawn.}

\item{...}{Passed on to the plotting function.}
}
\value{
\code{basin_entropy()}: an object of class \code{rozuz_basin_entropy}, a
list with \code{entropy} (\eqn{S_b} of the first size), \code{boundary_entropy}
(\eqn{S_{bb}}), \code{fractal} (\eqn{S_{bb} > \log 2}), \code{table} (a data
frame: \code{size}, \code{epsilon}, \code{entropy}, \code{boundary_entropy}, \code{boxes},
\code{boundary_boxes}), \code{exponent} (the fitted slope, \code{NA} with one size),
and \code{boxes} (the entropy of each box of the first size, a matrix).
\code{uncertainty_exponent()}: an object of class \code{rozuz_uncertainty}, a
list with \code{exponent}, \code{se} (its standard error), \code{dimension} (\eqn{2 -
\alpha}), \code{table} (\code{offset}, \code{epsilon}, \code{uncertain}) and \code{fit} (the
\code{\link[=lm]{lm()}} fit). \code{plot()} draws the boxes' entropies, or the log-log fit.
}
\description{
Two measures of how entangled the basins of a picture made by \code{\link[=basin]{basin()}}
are (any method; escaping and undecided cells count as outcomes of
their own).
}
\details{
\code{basin_entropy()} cuts the picture into boxes of \code{size} x \code{size} cells
and takes in each the Gibbs entropy \eqn{S = -\sum_j p_j \log p_j} of the
shares \eqn{p_j} of its outcomes. The basin entropy \eqn{S_b} is the mean
over all boxes, the boundary basin entropy \eqn{S_{bb}} the mean over the
boxes that hold more than one outcome. \eqn{S_{bb} > \log 2} is a
sufficient condition for a fractal boundary (Daza et al. 2016): a smooth
boundary between two basins gives at most \eqn{\log 2}. With several
sizes, the slope of \eqn{\log S_b} against the log of the box side
\eqn{\epsilon} is fitted; it estimates the uncertainty exponent, as
\eqn{S_b \sim \epsilon^\alpha}.

\code{uncertainty_exponent()} takes, for each offset of k cells, the fraction
\eqn{f(\epsilon)} of cells whose outcome differs from that of a cell k
cells away in x or in y (\eqn{\epsilon} = k times the cell width in x):
the starts that a perturbation of \eqn{\epsilon} makes uncertain (Grebogi
et al. 1983), counted over the cells at least \code{max(offsets)} cells from
the picture's edges. The exponent \eqn{\alpha} is the slope of the
least-squares line of \eqn{\log f} against \eqn{\log \epsilon}, and the
boundary's box-counting dimension is \eqn{2 - \alpha}: a smooth boundary
has \eqn{\alpha = 1}, a fractal one less. Both measures read the picture
only, so they are as fine as its cells: \eqn{\epsilon} below a cell
cannot be seen.
}
\examples{
m <- model(file = model_example("duffing"))
b <- basin(m, c(a = 1.8, b = 0.2), xlim = c(-2, 2), ylim = c(-2, 2), cells = 100)
basin_entropy(b)
u <- uncertainty_exponent(b)
u
plot(u)
}
\references{
A. Daza, A. Wagemakers, B. Georgeot, D. Guery-Odelin and
M. A. F. Sanjuan, Basin entropy: a new tool to analyze uncertainty in
dynamical systems, Sci. Rep. 6, 31416 (2016).
C. Grebogi, S. W. McDonald, E. Ott and J. A. Yorke, Final state
sensitivity: an obstruction to predictability, Phys. Lett. A 99, 415
(1983).
}
