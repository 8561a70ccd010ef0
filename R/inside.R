# "Inside", judged once. Whether whitened points lie inside a sampler's
# white rows W z <= c, for the front end's starts and rejection's
# candidates. (Points of chains, resumed or moved by tmvn_update(), are
# judged by the binding itself, allowed the library's clamp margin:
# outside_rows(chains = TRUE).) It calls nothing but the binding's
# outside_rows() and base R.
#
# The judge by default is the binding's own, by which its chains, resumed
# chains and users' starts are judged (values.cpp): a value W z - c is
# inside while it is at most INSIDE_ABSOLUTE plus INSIDE_ULPS roundings at
# the size of its bound and of the point, since recomputing W z - c cannot
# do better than rounding at that size. The binding applies it itself
# (outside_rows()), so the tolerance is written only in binding.h.
#
# Other judges, named, for the callers that need them:
# - "interior": strictly inside, every value below 0. An automatic start
#   must be: a point on a face comes back from rounding outside it as
#   often as inside, and a chain started outside is refused.
# - "solver": within SOLVER_TOLERANCE of each bound's own size (1 at
#   least), for a point a solver placed on the faces (nearest_point()):
#   quadprog's tolerances are relative to the bounds, so a far face's point
#   comes back off by more than the binding's rounding allows, and is then
#   moved strictly inside before any chain starts from it.
SOLVER_TOLERANCE <- 1e-9

# Whether each point (one a column of Z) is inside the rows of `white`,
# list(rows, bounds, lift) as a sampler's (see whitened_problem.R; `lift`
# only for the binding's judge), by `judge`.
points_inside <- function(white, Z, judge = "binding") {
  Z <- as.matrix(Z)
  if (!length(white$bounds)) return(rep(TRUE, ncol(Z)))
  if (judge == "binding") return(outside_rows(white, Z, chains = FALSE) == 0)
  colSums(!rows_inside(white$rows %*% Z - white$bounds, white$bounds, judge)) == 0
}

# Whether each value W z - c (one row a constraint, one column a point) is
# inside by `judge`, "interior" or "solver" (the binding's judge needs the
# points themselves: points_inside()). NA counts as outside.
rows_inside <- function(values, bounds, judge) {
  inside <- switch(judge,
                   interior = values < 0,
                   solver = values <= SOLVER_TOLERANCE * pmax(1, abs(bounds)),
                   stop("no judge of inside called \"", judge, "\""))
  inside & !is.na(inside)
}

# Whether a point touches a face, by the solver's judge turned about: its
# value lies within SOLVER_TOLERANCE of the bound's size below it (or above).
rows_touching <- function(values, bounds) values >= -SOLVER_TOLERANCE * pmax(1, abs(bounds))
