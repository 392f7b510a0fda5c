% Please edit documentation in R/parallel.R
\name{stop_workers}
\alias{stop_workers}
\title{Stop the local workers kept for sweeps}
\usage{
stop_workers()
}
\value{
The number of workers stopped (0 when none were running),
invisibly.
}
\description{
A sweep given a number of local workers (\code{cl = 4}, say; see
\link{rozuz-clusters}) starts them at its first call and keeps them for the
calls after it, which then start at once. \code{stop_workers()} stops them
now, to free their memory; the next sweep on a number of workers starts
new ones. They are also stopped when R ends, when the package is
unloaded, when a sweep asks for another number of workers (they are
restarted at that number) and when a sweep on them is interrupted.
Clusters made with \code{\link[parallel:makeCluster]{parallel::makeCluster()}} and the workers of a
\code{future} plan or of \code{mirai} daemons are not affected.
}
\examples{
\donttest{
logistic <- model(file = model_example("logistic"))
r <- seq(2.8, 4, length.out = 200)
bd <- bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r, cl = 2)
# the same two workers, already running
bd <- bifurcation(logistic, var = c(x = 0.2), vary = "r", values = r, cl = 2)
stop_workers()
}
}
\seealso{
\link{rozuz-clusters}
}
