# Every bad input a user can give is an R error that names the argument, and
# nothing is drawn: R's generator is left exactly as it was.

test_that("bad input is refused with an error naming the argument, before anything is drawn", {
  S <- ar1(2, 0.5)
  A <- rbind(c(1, 1), c(-1, 1))
  b <- c(1, 1)
  s <- tmvn_sampler(c(0, 0), S, A = A, b = b)
  set.seed(1)
  fit <- tmvn_draw(s, n = 10, burnin = 0, chains = 2)
  white <- list(state = c(0, 0), constraint_values = c(-1, -1), directions = diag(2),
                rates = A, n_samples = 5)
  bad_white <- function(...) do.call(tmvn_sample_white, modifyList(white, list(...)))
  bounded <- tmvn_sampler(c(0, 0), S, lower = c(0, -Inf), upper = c(1, Inf))
  cut <- fit
  cut$resumable <- FALSE
  pinned <- tmvn_sampler(c(0, 0), S, lower = c(0.5, -Inf), upper = c(0.5, Inf))
  started <- tmvn_draw(tmvn_sampler(c(0, 0), S, lower = c(0, -Inf), start = c(0.1, 0)), n = 2,
                       burnin = 0, chains = 1)
  exact_fit <- tmvn_draw(tmvn_sampler(0, matrix(0.26), lower = 20), n = 2, chains = 2, seed = 1)

  cases <- list(
    # preparing
    list(quote(tmvn_sampler("a", S)), "`mean` must be numeric"),
    list(quote(tmvn_sampler(c(0, NA), S)), "`mean` must not contain"),
    list(quote(tmvn_sampler(c(0, Inf), S)), "`mean` must not contain"),
    list(quote(tmvn_sampler(double(0), S)), "`mean` must have at least one"),
    list(quote(tmvn_sampler(c(0, 0))), "exactly one of `sigma` and `precision`"),
    list(quote(tmvn_sampler(c(0, 0), S, precision = S)), "exactly one of `sigma` and `precision`"),
    list(quote(tmvn_sampler(c(0, 0), diag(3))), "`mean` has length 2 but `sigma` is 3 x 3"),
    list(quote(tmvn_sampler(c(0, 0, 0), S)), "`mean` has length 3 but `sigma` is 2 x 2"),
    list(quote(tmvn_sampler(c(0, 0, 0), precision = S)), "`mean` has length 3 but `precision` is 2 x 2"),
    list(quote(tmvn_sampler(c(0, 0), matrix(1, 2, 3))), "`sigma` must have 2 columns, not 3"),
    list(quote(tmvn_sampler(c(0, 0), "S")), "`sigma` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), matrix(c(1, 0.5, 0.4, 1), 2))), "`sigma` must be symmetric"),
    list(quote(tmvn_sampler(c(0, 0), matrix(c(1, 2, 2, 1), 2))), "`sigma` must be positive semidefinite"),
    list(quote(tmvn_sampler(c(0, 0), S, df = 0)), "`df` must be positive"),
    list(quote(tmvn_sampler(c(0, 0), S, df = -1e-10)), "`df` must be positive, not -1e-10"),
    list(quote(tmvn_sampler(c(0, 0), S, df = "3")), "`df` must be numeric"),
    list(quote(tmvn_sampler(c(0, 0), S, df = c(3, 4))), "`df` must have length 1"),
    list(quote(tmvn_sampler(c(0, 0), S, df = 3, Aeq = rbind(c(1, 1)), beq = 0)),
         "`df` with equality constraints"),
    # equalities
    list(quote(tmvn_sampler(c(0, 0), S, Aeq = rbind(c(1, 1)))), "give both `Aeq` and `beq`"),
    list(quote(tmvn_sampler(c(0, 0), S, Aeq = rbind(c(1, 1)), beq = c(1, 2))), "`beq` must have length 1"),
    list(quote(tmvn_sampler(c(0, 0), S, Aeq = rbind(c(1, 1, 1)), beq = 1)), "`Aeq` must have 2 columns"),
    list(quote(tmvn_sampler(c(0, 0), S, Aeq = rbind(c(1, 1), c(2, 2)), beq = c(1, 3))),
         "equality constraints contradict each other"),
    list(quote(tmvn_sampler(c(0, 0), S, Aeq = diag(2), beq = c(1, 2))), "leave no freedom"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = c(1, 1), upper = c(1, 1))), "leave no freedom"),
    list(quote(tmvn_sampler(c(0, 0), S, Aeq = rbind(c(1, 1)), beq = 1, start = c(0, 0))),
         "`start` does not satisfy the equality constraints"),
    list(quote(tmvn_sampler(c(0, 0), matrix(1, 2, 2), A = rbind(c(1, -1)), b = -1)), "region is empty"),
    list(quote(tmvn_update(pinned, mean = c(1, 1))), "cannot change a sampler with equality"),
    list(quote(tmvn_sampler(c(0, 0), precision = matrix(c(1, NaN, NaN, 1), 2))), "`precision` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), precision = matrix(0, 2, 2))), "`precision` must be positive definite"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A)), "give both `A` and `b`"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A[, 1, drop = FALSE], b = b)), "`A` must have 2 columns"),
    list(quote(tmvn_sampler(c(0, 0), S, A = c(1, 1), b = 1)), "`A` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = 1)), "`b` must have length 2"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = c(1, NA))), "`b` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = c(1, Inf))), "`b` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A * NA, b = b)), "`A` must not contain"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = c(0, NA))), "`lower` must not contain NA"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = c(0, NaN))), "`lower` must not contain NA"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = NA)),
         "`lower` must be numeric, not NA \\(logical\\): NA is not a bound; use -Inf"),
    list(quote(tmvn_sampler(c(0, 0), S, upper = NA)),
         "`upper` must be numeric, not NA \\(logical\\): NA is not a bound; use Inf"),
    list(quote(tmvn_sampler(c(0, 0), S, upper = c(NA, 1))),
         "`upper` must not contain NA or NaN \\(see element 1\\): NA is not a bound; use Inf"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = c(NA, NA))),
         "`lower` must be numeric, not a logical vector of length 2: NA is not a bound"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = "0")), "`lower` must be numeric, not the string \"0\""),
    # NA bounds of independent coordinates, which are read first to tell
    # whether the law is one of them
    list(quote(tmvn_sampler(0, matrix(1), lower = 0, upper = NA_real_)), "`upper` must not contain NA"),
    list(quote(tmvn_probability(0, matrix(1), lower = 0, upper = NA_real_)), "`upper` must not contain NA"),
    list(quote(rtmvn(3, 0, matrix(1), lower = NaN)), "`lower` must not contain NA or NaN"),
    list(quote(dtmvn(0.5, 0, matrix(1), lower = NA_real_, upper = 1)), "`lower` must not contain NA"),
    list(quote(tmvn_sampler(c(0, 0), diag(2), lower = c(0.5, 0.8), upper = numeric(0))),
         "`upper` must have length 1 or 2, not 0"),
    # independent coordinates whose standardised bounds leave double precision
    list(quote(tmvn_sampler(0, matrix(1), lower = .Machine$double.xmax)),
         "the region lies 1.8e\\+308 standard deviations beyond `mean\\[1\\]` \\(at `lower\\[1\\]`\\): beyond 3.35e\\+153"),
    list(quote(tmvn_sampler(c(0, 1e200), diag(c(1, 1e-200)), upper = c(Inf, 1))),
         "the region lies 1e\\+300 standard deviations beyond `mean\\[2\\]` \\(at `upper\\[2\\]`\\)"),
    list(quote(tmvn_sampler(-.Machine$double.xmax, matrix(0.26), lower = 20)),
         "`lower\\[1\\]` lies too far from `mean\\[1\\]` for double precision: \\(lower - mean\\) / sd"),
    list(quote(tmvn_update(tmvn_sampler(0, matrix(0.26), lower = 20), mean = -1e300)),
         "the region lies 1.96e\\+300 standard deviations beyond `mean\\[1\\]`"),
    # and so for a fit, on the Gibbs loop's lean path and with a mean for each chain
    list(quote(tmvn_update(exact_fit, mean = -1e300)), "^the region lies 1.96e\\+300 standard deviations"),
    list(quote(tmvn_update(exact_fit, mean = -.Machine$double.xmax)),
         "^`lower\\[1\\]` lies too far from `mean\\[1\\]` for double precision"),
    list(quote(tmvn_update(exact_fit, mean = cbind(0, -1e300))),
         "^for chain 2: the region lies 1.96e\\+300 standard deviations"),
    list(quote(tmvn_probability(.Machine$double.xmax, matrix(1), lower = 0, upper = 1)),
         "the region lies 1.8e\\+308 standard deviations beyond `mean\\[1\\]` \\(at `upper\\[1\\]`\\)"),
    list(quote(tmvn_sampler(1e20, matrix(1), lower = 0, upper = 1)),
         "`lower\\[1\\]` and `upper\\[1\\]` are too close for double precision"),
    list(quote(dtmvn(0.5, -.Machine$double.xmax, matrix(1), lower = 0, upper = 1)),
         "`mean` lies 1.8e\\+308 standard deviations beyond `lower\\[1\\]`: beyond 3.35e\\+153"),
    list(quote(dtmvn(c(0, 0), c(0, 0), S, A = rbind(c(1, 1)), b = -1e200)),
         "`mean` lies 5.77e\\+199 standard deviations beyond row 1 of `A`"),
    list(quote(dtmvn(0, 0, matrix(1), lower = -1, max_seconds = 0)), "`max_seconds` must be a single positive number"),
    # rejection asked for where its share of candidates inside is hopeless
    list(quote(rtmvn(50, c(0, 0, 0), diag(3), lower = rep(40, 3), df = 3, method = "rejection", seed = 1)),
         paste0("^`method` = \"rejection\" would take about .* s for `n` = 50 draws: its expected ",
                "acceptance is .* candidates fell inside the region\\), below 1/100 of the share .*",
                "Use method = \"chain\"\\.$")),
    # numbers beyond the range of doubles once whitened
    list(quote(tmvn_sampler(1e200, matrix(1), A = matrix(1e200), b = 1)),
         "`mean` lies too far from row 1 of `A` for double precision"),
    list(quote(tmvn_sampler(c(1e308, 0), S, lower = c(-1e308, 0))),
         "`mean` lies too far from `lower\\[1\\]` for double precision"),
    list(quote(tmvn_update(s, mean = c(1e308, 1e308))), "`mean` lies too far from row 1 of `A`"),
    list(quote(tmvn_sampler(c(0, 0), S * 1e300, A = A * 1e300, b = b)),
         "row 1 of `A` overflows double precision once whitened \\(times the Cholesky factor of `sigma`\\)"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A * 1e-170, b = b * 1e-170, start = c(5, 5))),
         "`start` violates .* row 1 of `A`"),
    list(quote(tmvn_sampler(list(0, 0), S)), "`mean` must be numeric"),
    list(quote(tmvn_sampler(factor(c("a", "b")), S)), "`mean` must be numeric, not a factor of length 2"),
    list(quote(tmvn_sampler(c(0, 0), as.data.frame(S))), "`sigma` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, start = data.frame(a = 0, b = 0))), "`start` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, upper = c(1, 2, 3))), "`upper` must have length 1 or 2"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = 1, upper = 0)), "`lower\\[1\\]` is above `upper\\[1\\]`"),
    list(quote(tmvn_sampler(c(0, 0), S, lower = Inf)), "`lower` must not be \\+Inf"),
    list(quote(tmvn_sampler(c(0, 0), S, A = rbind(c(1, 1), c(-1, -1)), b = c(-1, -1))), "region is empty"),
    list(quote(tmvn_sampler(c(0, 0), S, A = rbind(c(1, 0), c(-1, 0)), b = c(1, -1))), "no interior"),
    list(quote(tmvn_sampler(c(0, 0), S, A = rbind(c(0, 0)), b = -1)), "region is empty"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = c(5, 5))), "`start` violates .* row 1 of `A`"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = c(0, 0, 0))), "`start` must have length 2"),
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = rbind(c(0, 0), c(0, 3)))), "row 2 of `start` violates"),
    list(quote(tmvn_sampler(c(0, 0), S, upper = 1, start = c(0, 2))), "`upper\\[2\\]`"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = "diagonal")), "`directions` must be"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = matrix(1:2, 2, 1))), "`directions` must span"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = cbind(c(1, 0), c(0, 0)))), "`directions` must not contain a zero"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = diag(3))), "`directions` must have 2 rows"),
    list(quote(tmvn_sampler(c(0, 0), S, directions = "random", n_directions = 0)), "`n_directions` must be at least 1"),
    list(quote(tmvn_sampler(c(0, 0), S, n_directions = 3)), "`n_directions` applies to"),
    list(quote(tmvn_sampler(c(a = 0, b = 0), S, A = `colnames<-`(A, c("a", "c")), b = b)),
         "colnames\\(A\\) must name the same variables as names\\(mean\\)"),
    list(quote(tmvn_sampler(c(a = 0, a = 0), S)), "variable names \\(from names\\(mean\\)\\) must be 2 unique"),
    list(quote(tmvn_sampler(c(0, 0), `dimnames<-`(S, list(c("a", "b"), c("b", "a"))))),
         "the row names of `sigma` must be its column names"),
    list(quote(tmvn_sampler(c(a = 0, b = 0), S, lower = c(a = 0, c = 0))),
         "names\\(lower\\) must name the same variables"),
    # drawing
    list(quote(tmvn_draw(list(), 10)), "`sampler` must be a tmvn_sampler"),
    list(quote(tmvn_draw(s, 0)), "`n` must be at least 1"),
    list(quote(tmvn_draw(s, -5)), "`n` must be at least 1"),
    list(quote(tmvn_draw(s, 2.5)), "`n` must be a single whole number"),
    list(quote(tmvn_draw(s, 2^31)), "`n` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, NA)), "`n` must be a single whole number, not NA \\(logical\\)"),
    list(quote(tmvn_draw(s, "10")), "`n` must be a single whole number, not the string \"10\""),
    list(quote(tmvn_draw(s, NA_character_)), "`n` must be a single whole number, not NA \\(character\\)"),
    list(quote(tmvn_draw(s, c(10, 20))), "`n` must be a single whole number, not a double vector of length 2"),
    list(quote(tmvn_draw(s, 1:2)), "`n` must be a single whole number, not an integer vector of length 2"),
    list(quote(tmvn_draw(s, factor(10))), "`n` must be a single whole number, not a factor \\(level \"10\"\\)"),
    list(quote(tmvn_draw(s, TRUE)), "`n` must be a single whole number, not TRUE \\(logical\\)"),
    list(quote(tmvn_draw(s, Sys.Date())), "`n` must be a single whole number, not an object of class Date"),
    list(quote(tmvn_draw(s, 10, chains = 1 + 1e-10)), "`chains` must be a single whole number, not 1.0000000001\\."),
    list(quote(tmvn_draw(s, 10, thin = 3 - 1e-15)), "`thin` must be a single whole number, not 2.99999999999999"),
    list(quote(tmvn_draw(s, 2^31 - 1, chains = 2^31 - 1)),
         "`n` = 2147483647 draws per chain, of 2147483647 chains \\(`chains`\\) of 2 variables, need .* EB of memory, more than an R array can hold"),
    list(quote(rtmvn(1 + 1e-10, c(0, 0), S)), "`n` must be a single whole number, not 1.0000000001\\."),
    list(quote(tmvn_draw(s, 1e10)), "`n` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, chains = 2^31)), "`chains` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, sweep = NA)), "`sweep` must be a single whole number"),
    list(quote(tmvn_draw(s, 10, memory_limit = NaN)), "`memory_limit` must be a positive number"),
    list(quote(tmvn_draw(s, 10, burnin = -1)), "`burnin` must be at least 0"),
    list(quote(tmvn_draw(s, 10, burnin = 0.5)), "`burnin` must be a single whole number"),
    list(quote(tmvn_draw(s, 10, burnin = 2^31)), "`burnin` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, thin = 0)), "`thin` must be at least 1"),
    list(quote(tmvn_draw(s, 10, thin = -2)), "`thin` must be at least 1"),
    list(quote(tmvn_draw(s, 10, thin = 1.5)), "`thin` must be a single whole number"),
    list(quote(tmvn_draw(s, 10, thin = 2^31)), "`thin` must fit a 32-bit integer"),
    list(quote(tmvn_draw(s, 10, thin = 2^20, sweep = 2^12)), "`thin` x `sweep`"),
    list(quote(tmvn_draw(s, 10, chains = 0)), "`chains` must be at least 1"),
    list(quote(tmvn_draw(s, 10, sweep = 0)), "`sweep` must be at least 1"),
    list(quote(tmvn_draw(s, 10, memory_limit = 0)), "`memory_limit` must be a positive number"),
    list(quote(tmvn_draw(s, 10, memory_limit = "big")), "`memory_limit` must be a positive number"),
    list(quote(tmvn_draw(tmvn_sampler(c(0, 0), S, A = A, b = b, start = rbind(c(0, 0), c(0.1, 0))), 10, chains = 3)),
         "`start` has 2 rows"),
    list(quote(tmvn_continue(s, 10)), "`fit` must be a tmvn_fit"),
    list(quote(tmvn_continue(fit, 0)), "`n` must be at least 1"),
    list(quote(tmvn_update(list(), mean = c(1, 1))), "`sampler` must be a tmvn_sampler"),
    list(quote(tmvn_update(fit, mean = c(1, NA))), "`mean` must not contain"),
    list(quote(tmvn_update(fit, b = 1)), "`b` must have length 2"),
    list(quote(tmvn_update(bounded, upper = c(1, 2))), "`upper\\[2\\]` is finite where the sampler's was not"),
    list(quote(tmvn_update(bounded, lower = c(-Inf, 0))), "`lower\\[1\\]` is infinite"),
    list(quote(tmvn_update(bounded, lower = c(0, 0, 0))), "`lower` must have length 1 or 2"),
    list(quote(tmvn_update(bounded, upper = Inf)), "`upper` = Inf would remove bounds"),
    list(quote(tmvn_update(bounded, lower = NA)), "`lower` must be numeric, not NA \\(logical\\): NA is not a bound"),
    list(quote(tmvn_update(bounded, b = 1)), "`b` is given, but the sampler has no constraints"),
    list(quote(tmvn_update(s, lower = 0)), "`lower` is given, but the sampler has no finite lower bounds"),
    list(quote(tmvn_update(tmvn_sampler(c(0, 0), S, lower = c(0, 0)), upper = 3)),
         "`upper` is given, but the sampler has no finite upper bounds"),
    list(quote(suppressWarnings(tmvn_update(started, lower = c(50, -Inf)))),
         "and so does the sampler's `start`"),
    list(quote(tmvn_update(bounded, lower = c(2, -Inf))), "`lower\\[1\\]` is above `upper\\[1\\]`"),
    list(quote(tmvn_update(cut, mean = c(0, 0))), "`fit` was interrupted"),
    # The lean paths of a Gibbs loop leave what they cannot read plainly to
    # the general path's checks.
    list(quote(tmvn_continue(fit, n = Sys.Date())), "`n` must be a single whole number, not an object of class Date"),
    list(quote(tmvn_continue(fit, n = factor("a"))), "`n` must be a single whole number, not a factor"),
    list(quote(tmvn_update(fit, mean = structure(c(0, 0), class = "foo"))), "`mean` must be numeric, not an object of class foo"),
    # Beyond 1.3e154 a point's squared length overflows: it must not make
    # every tolerance infinite.
    list(quote(tmvn_sampler(c(0, 0), S, A = A, b = b, start = c(1e155, 0))), "`start` violates the constraints"),
    # Inside, but beyond the line the moves draw on.
    list(quote(tmvn_sampler(double(3), ar1(3, 0.999), A = rbind(c(-0.77, -0.29, 0.18)), b = 0.6,
                            start = rep(1e300, 3))),
         "`start` lies [0-9.e+]+ standard deviations from the mean, beyond the 1e\\+12"),
    # Near the largest double: a size that overflows, values that are NaN.
    list(quote(tmvn_sampler(double(3), ar1(3, 0.999), lower = c(40, 40, 40),
                            start = rep(-.Machine$double.xmax, 3))), "`start` violates the constraints"),
    list(quote(tmvn_sampler(c(0.5, 0.2), diag(c(0.8, 1)), lower = c(1.3, -1.4), upper = c(1.5, -0.9),
                            start = rep(-.Machine$double.xmax, 2))),
         "`start` violates the constraints: worst is `[a-z]+\\[1\\]`, exceeded by more than the largest double"),
    list(quote(rtmvn(0, c(0, 0), S)), "`n` must be at least 1"),
    list(quote(rtmvn(10, c(0, 0), S, D = diag(3))), "`D` must have 2 columns"),
    list(quote(rtmvn(10, c(0, 0), S, burnin = -1)), "`burnin` must be"),
    list(quote(tmvn_update(fit, mean = c(c = 1, d = 2))), "names\\(mean\\) must name the sampler's variables"),
    list(quote(tmvn_sampler(matrix(0, 2, 2), S)), "`mean` must be a vector"),
    # bounds on D x
    list(quote(tmvn_sampler(c(0, 0), S, D = diag(3))), "`D` must have 2 columns"),
    list(quote(tmvn_sampler(c(0, 0), S, D = "D")), "`D` must be a numeric matrix"),
    list(quote(tmvn_sampler(c(0, 0), S, D = matrix(0, 0, 2))), "`D` must have at least one row"),
    list(quote(tmvn_sampler(c(0, 0), S, D = rbind(c(1, 1)), lower = c(0, 0))),
         "`lower` must have length 1 \\(the rows of `D`\\), not 2"),
    list(quote(tmvn_sampler(c(0, 0), S, D = rbind(c(1, NA)), lower = 0)), "`D` must not contain"),
    list(quote(tmvn_sampler(c(a = 0, b = 0), S, D = matrix(1, 1, 2, dimnames = list(NULL, c("a", "c"))),
                            lower = 0)), "colnames\\(D\\) must name the same variables"),
    list(quote(tmvn_update(s, mean = 1)), "`mean` must have length 2"),
    list(quote(tmvn_update(s, mean = "0")), "`mean` must be numeric, not the string \"0\""),
    list(quote(tmvn_update(s, b = c(1, NA))), "`b` must not contain"),
    list(quote(tmvn_update(s, b = 1)), "`b` must have length 2"),
    # the low-level wrapper
    list(quote(bad_white(state = c(0, NA))), "`state` must not contain"),
    list(quote(bad_white(state = "a")), "`state` must be numeric"),
    list(quote(bad_white(constraint_values = c(-1, Inf))), "`constraint_values` must not contain"),
    list(quote(bad_white(constraint_values = c(-1, 0.5))),
         "`state` is not feasible: constraint 2 has value 0.5, above `tolerance` = 1e-09"),
    list(quote(bad_white(tolerance = -2)), "`tolerance` must be 0 or more, not -2\\."),
    list(quote(bad_white(directions = diag(3))), "`directions` must have 2 rows"),
    list(quote(bad_white(directions = matrix(0, 2, 0))), "`directions` must have at least one column"),
    list(quote(bad_white(directions = c(1, 0))), "`directions` must be a numeric matrix"),
    list(quote(bad_white(rates = A[1, , drop = FALSE])), "`rates` must have 2 rows"),
    list(quote(bad_white(rates = cbind(A, 1))), "`rates` must have 2 columns"),
    list(quote(bad_white(rates = A * NaN)), "`rates` must not contain"),
    list(quote(bad_white(n_samples = -1)), "`n_samples` must be at least 0"),
    list(quote(bad_white(n_samples = 1.5)), "`n_samples` must be a single whole number"),
    list(quote(bad_white(n_burnin = 2^31)), "`n_burnin` must fit a 32-bit integer"),
    list(quote(bad_white(n_burnin = 2^31 - 1, n_samples = 1)), "`n_burnin` \\+ `n_samples` must fit"),
    list(quote(bad_white(n_samples = 2^30 + 1)), "`n_samples` x length\\(`state`\\)"),
    list(quote(bad_white(tolerance = NA_real_)), "`tolerance` must not contain"),
    list(quote(bad_white(tolerance = "small")), "`tolerance` must be numeric"),
    # moves that would overflow
    list(quote(bad_white(constraint_values = -1, directions = matrix(c(1e300, 1e300), 2),
                         rates = matrix(1e-13))), "`directions` column 1 is too long for double precision"),
    list(quote(bad_white(directions = cbind(diag(2), c(1e160, 0)), rates = cbind(A, c(1, -1)))),
         "`directions` column 3 is too long"),
    list(quote(bad_white(rates = A * 1e307)), "`rates` column 2 is too large for double precision"),
    list(quote(bad_white(state = rep(-.Machine$double.xmax, 2), directions = cbind(c(0.6, 0.8), c(1, 0)))),
         "`state` is too large for double precision: its projection on direction 1")
  )
  # A deep copy: the binding works on R's vectors in place, so a shared
  # copy would change along with anything it wrote into the caller's objects.
  given <- function() list(s = s, fit = fit, bounded = bounded, cut = cut, pinned = pinned,
                           started = started, white = white, A = A, b = b, S = S,
                           exact_fit = exact_fit)
  kept <- unserialize(serialize(given(), NULL))
  for (case in cases) {
    set.seed(99)
    seed <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_identical(.Random.seed, seed, label = paste("generator after", deparse(case[[1]])))
    expect_identical(given(), kept, label = paste("the caller's objects after", deparse(case[[1]])))
  }
})

test_that("an edited or stale sampler or fit is refused before anything runs", {
  s <- polytope_sampler()
  set.seed(2)
  fit <- tmvn_draw(s, n = 10, burnin = 0, chains = 2)
  edit <- function(object, change) {
    change(object)
  }
  fits <- list(
    "a longer state" = function(f) { f$chains[[1]]$state <- c(f$chains[[1]]$state, 0, 0, 0); f },
    "a character state" = function(f) { f$chains[[1]]$state <- as.character(f$chains[[1]]$state); f },
    "a state that is NaN" = function(f) { f$chains[[2]]$state[1] <- NaN; f },
    "a generator state of another kind" = function(f) { f$chains[[1]]$rng <- 10403L; f },
    "generator words out of range" = function(f) { f$chains[[2]]$rng[2:4] <- -1L; f },
    "a generator of another normal kind" = function(f) { f$chains[[2]]$rng[1] <- 20407L; f },
    "bounds moved" = function(f) { f$sampler$white$bounds <- f$sampler$white$bounds + 3; f },
    "an infinite white row" = function(f) { f$sampler$white$rows[1] <- Inf; f },
    "an infinite direction" = function(f) { f$sampler$directions[1] <- Inf; f },
    "a NaN rate" = function(f) { f$sampler$rates[1] <- NaN; f },
    "a mean moved alone" = function(f) { f$sampler$mean <- f$sampler$mean + 2; f },
    "a draw outside the region" = function(f) { f$draws[2, 1, ] <- 50; f },
    "a chain copied" = function(f) { f$chains[[2]] <- f$chains[[1]]; f },
    "a state outside the region" = function(f) {
      f$chains[[1]]$state <- f$chains[[1]]$state + 100
      f
    },
    "a fit of an older layout" = function(f) { f$format <- 1L; f },
    "settings that are not a list" = function(f) { f$settings <- 1; f },
    "a chain fewer" = function(f) { f$chains[[2]] <- NULL; f },
    "no thinning" = function(f) { f$settings$thin <- 0L; f },
    "a sweep as text" = function(f) { f$settings$sweep <- "3"; f },
    "draws of another size" = function(f) { f$draws <- f$draws[-1, , , drop = FALSE]; f },
    "draws without names" = function(f) { dimnames(f$draws) <- NULL; f },
    "draws of other variables" = function(f) { dimnames(f$draws)$variable <- c("a", "b", "c"); f },
    "a draw that is NaN" = function(f) { f$draws[5, 1, 2] <- NaN; f },
    "a violation as text" = function(f) { f$max_violation <- "a"; f },
    "a negative violation" = function(f) { f$max_violation <- -1; f },
    "no time" = function(f) { f$time <- NULL; f },
    "shorter rates" = function(f) { f$sampler$rates <- f$sampler$rates[-1, ]; f },
    "rates without dimensions" = function(f) { f$sampler$rates <- as.vector(f$sampler$rates); f },
    "directions of another dimension" = function(f) { f$sampler$directions <- f$sampler$directions[-1, ]; f },
    "a sampler of another version" = function(f) {
      f$sampler <- structure(list(d = 3, W = f$sampler$white$rows, c = f$sampler$white$bounds),
                             class = "tmvn_sampler")
      f
    }
  )
  for (name in names(fits)) {
    set.seed(99)
    seed <- .Random.seed
    expect_error(tmvn_continue(edit(fit, fits[[name]]), 5),
                 "(`fit`|`fit\\$sampler`) has .*(edited|another version)", label = name)
    expect_identical(.Random.seed, seed, label = paste("generator after", name))
    for (look in list(print, summary, as.data.frame, as.matrix, plot)) {
      expect_error(utils::capture.output(look(edit(fit, fits[[name]]))),
                   "(`fit`|`fit\\$sampler`) has .*(edited|another version)", label = name)
    }
  }
  # A fit of the whole space has no rows to judge its draws by: its
  # max_violation is still checked, and no warning comes of the empty rows.
  whole <- tmvn_draw(tmvn_sampler(c(0, 0), ar1(2, 0.5)), n = 5, burnin = 0, chains = 2, seed = 4)
  for (violation in list(-whole$max_violation - 1e-3, NA_real_, -Inf)) {
    bad <- whole
    bad$max_violation <- violation
    for (look in list(as.matrix, summary, function(f) tmvn_update(f, mean = c(1, 1)))) {
      expect_warning(expect_error(look(bad), "`fit` has a `max_violation` that .*edited"), NA)
    }
  }
  expect_error(print(edit(s, function(x) { x$constraints <- NULL; x })), "`x` has .*edited")
  samplers <- list(
    "no format" = function(x) { x$format <- NULL; x },
    "no mean" = function(x) { x$mean <- NULL; x },
    "a longer mean" = function(x) { x$mean <- c(x$mean, 0); x },
    "white rows without bounds" = function(x) { x$white$bounds <- x$white$bounds[-1]; x },
    "kept rows out of range" = function(x) { x$white$kept <- x$white$kept + 100L; x },
    "NaN bounds" = function(x) { x$white$bounds[1] <- NaN; x },
    "white constraints that are not a list" = function(x) { x$white <- 1; x },
    "an infinite start" = function(x) { x$start$centre[1] <- Inf; x },
    # Derived fields that no longer follow from their inputs, or inputs
    # moved without them: draws would leave the region.
    "bounds moved" = function(x) { x$white$bounds <- x$white$bounds + 3; x },
    "a mean moved alone" = function(x) { x$mean <- x$mean + 2; x },
    "b moved alone" = function(x) { x$constraints$b <- x$constraints$b - 1; x },
    "rows turned" = function(x) { x$white$rows <- x$white$rows[, c(2, 1, 3)]; x },
    "the map scaled" = function(x) { x$covariance$to_original <- 2 * x$covariance$to_original; x },
    "a rate changed" = function(x) { x$rates[1, 1] <- x$rates[1, 1] + 1e-6; x },
    "a NaN direction" = function(x) { x$directions[1, 1] <- NaN; x },
    # An edit made to pass fixed probes: the probes are new at every check.
    "rows moved where probes would not see" = function(x) {
      P <- cbind(cos(2.399963 * 1:3), sin(1.618034 * 1:3) + 0.25)
      v <- qr.Q(qr(P), complete = TRUE)[, 3]
      x$white$rows <- x$white$rows + 5 * outer(rep(1, nrow(x$white$rows)), v)
      x$rates <- x$white$rows %*% x$directions
      x
    },
    "the map doubled with its rows" = function(x) {
      x$covariance$to_original <- 2 * x$covariance$to_original
      x$white$scale <- 2 * x$white$scale
      x$white$bounds <- x$white$bounds / 2
      x
    },
    "no start" = function(x) { x$start <- NULL; x }
  )
  for (name in names(samplers)) {
    bad <- edit(s, samplers[[name]])
    expect_error(tmvn_draw(bad, 5), "`sampler` has .*edited", label = name)
    expect_error(tmvn_update(bad, mean = c(0, 0, 0)), "`sampler` has .*edited", label = name)
  }
})

test_that("objects that merely carry the class are refused by name, not by R's subscript errors", {
  s <- polytope_sampler()
  fit <- tmvn_draw(s, n = 5, burnin = 0, chains = 2, seed = 3)
  parts <- unclass(fit)
  fits <- list(
    "a number" = structure(1, class = "tmvn_fit"),
    "a string" = structure("a", class = "tmvn_fit"),
    "a function" = structure(function() 1, class = "tmvn_fit"),
    "an empty list" = structure(list(), class = "tmvn_fit"),
    "a few of the fields" = structure(parts[c("draws", "chains", "settings")], class = "tmvn_fit"),
    "a NULL sampler" = structure(replace(parts, "sampler", list(NULL)), class = "tmvn_fit"),
    "NULL settings" = structure(replace(parts, "settings", list(NULL)), class = "tmvn_fit"),
    "a number for its sampler" = structure(replace(parts, "sampler", list(structure(1, class = "tmvn_sampler"))),
                                           class = "tmvn_fit"),
    "a string for its sampler" = structure(replace(parts, "sampler", list(c("a", "b"))), class = "tmvn_fit"))
  named <- paste0("(is not a tmvn_(fit|sampler) made by talvenor|has .*(edited|another version)|",
                  "must be a tmvn_sampler from tmvn_sampler\\(\\), not (NULL|a character))")
  looks <- list(print = print, summary = summary, as.matrix = as.matrix, as.data.frame = as.data.frame,
                plot = plot, continue = function(x) tmvn_continue(x, 2),
                update = function(x) tmvn_update(x, mean = c(0, 0, 0)))
  for (name in names(fits)) for (look in names(looks)) {
    expect_error(utils::capture.output(looks[[look]](fits[[name]])), named, label = paste(look, name))
  }
  samplers <- list(
    "a number" = structure(1, class = "tmvn_sampler"),
    "an empty list" = structure(list(), class = "tmvn_sampler"),
    "a few of the fields" = structure(unclass(s)[c("mean", "constraints")], class = "tmvn_sampler"),
    "NULL rates" = structure(replace(unclass(s), "rates", list(NULL)), class = "tmvn_sampler"))
  for (name in names(samplers)) {
    expect_error(tmvn_draw(samplers[[name]], 2), named, label = paste("draw", name))
    expect_error(tmvn_update(samplers[[name]], mean = c(0, 0, 0)), named, label = paste("update", name))
    expect_error(utils::capture.output(print(samplers[[name]])), named, label = paste("print", name))
  }
  # A fit given a sampler's class, and the reverse, are no longer what was
  # sealed: the full check names what they lack.
  f <- tmvn_draw(s, n = 2, chains = 1)
  swapped_sampler <- s
  class(swapped_sampler) <- "tmvn_fit"
  swapped_fit <- f
  class(swapped_fit) <- "tmvn_sampler"
  unlike <- "(must be a tmvn_sampler from tmvn_sampler\\(\\), not NULL|has a missing or malformed)"
  for (look in names(looks)) {
    expect_error(utils::capture.output(looks[[look]](swapped_sampler)), unlike, label = look)
  }
  expect_error(tmvn_draw(swapped_fit, 2), "`sampler` has a missing or malformed")
  expect_error(tmvn_update(swapped_fit, mean = c(0, 0, 0)), "`sampler` has a missing or malformed")
  expect_error(tmvn_draw(structure(1, class = "tmvn_sampler"), 2),
               "`sampler` is not a tmvn_sampler made by talvenor: it is a double vector of length 1")
  expect_error(tmvn_continue(structure(1L, class = "tmvn_fit"), 2),
               "`fit` is not a tmvn_fit made by talvenor: it is an integer vector of length 1")
})

test_that("the binding refuses a wrong call with an R error", {
  p <- list(state = c(0, 0), problem = list(diag(2), c(1, 1), c(1, 1), c(1, 1)), directions = diag(2),
            rates = rbind(c(1, 0), c(0, 1)))
  no_cache <- rep(list(NULL), 6)
  run <- function(state = p$state, problem = p$problem, directions = p$directions,
                  rates = p$rates, burnin = 0, moves = 1L, n = 3L, chunk = 10L,
                  on_progress = NULL, seconds = 0.1, map = NULL, mixture = NULL, target = NULL,
                  entry = talvenor:::native$sample_white, engine = NULL) {
    .Call(talvenor:::C_run_chain, entry, state, problem, directions, rates, burnin, moves, n,
          chunk, on_progress, seconds, map, mixture, target, engine)
  }
  cases <- list(
    list(quote(run(entry = NULL)), "entry point"),
    list(quote(run(entry = new.env())), "entry point"),
    list(quote(run(entry = getNativeSymbolInfo("gibbs_step", PACKAGE = "talvenor")$address)),
         "address of sample_truncnorm_white"),
    list(quote(run(state = 1:2)), "`state` must be a double vector"),
    list(quote(run(state = c(0, NaN))), "`state` must be finite"),
    list(quote(run(problem = "a")), "`constraint_values` must be a double vector"),
    list(quote(run(problem = list(diag(2), c(1, 1), c(1, 1)))), "`problem` must be a list of rows"),
    list(quote(run(problem = list(diag(2)[, 1, drop = FALSE], c(1, 1), c(1, 1), c(1, 1)))),
         "`problem\\$rows` must have 2 columns"),
    list(quote(run(problem = list(diag(2), 1, c(1, 1), c(1, 1)))), "`problem\\$bounds` must have length 2"),
    list(quote(run(problem = list(diag(2), c(1, 1), 1, c(1, 1)))), "`problem\\$scale` must have length 2"),
    list(quote(run(problem = list(diag(2), c(1, 1), c(1, 1), 1))), "`problem\\$lift` must have length 2"),
    list(quote(run(state = c(2, 0))), "lies outside the region \\(constraint 1"),
    list(quote(run(state = c(2, 0), engine = list(10, no_cache))), "lies outside the region \\(constraint 1"),
    list(quote(run(engine = "hmc")), "`engine` must be NULL, TRUE or a list"),
    list(quote(run(engine = list(10))), "`engine` must be NULL, TRUE or a list"),
    list(quote(run(problem = c(-1, -1), engine = list(10, no_cache))), "with `problem` a list"),
    list(quote(run(engine = list(0, no_cache))), "`engine\\$max_bounces` must be a single whole number"),
    list(quote(run(engine = list(10, 0))), "`engine\\$cache` must be a list"),
    list(quote(run(engine = list(10, list(double(3), double(3), integer(2), integer(1), raw(1), double(2))))),
         "a cache of another size"),
    list(quote(run(engine = list(10, list(double(4), double(4), integer(2), integer(2), raw(1), double(2))))),
         "a cache of another size"),
    list(quote(run(engine = list(10, list(NULL, NULL, double(3))))), "a list of the Gram columns, the rows"),
    list(quote(run(engine = list(10, no_cache), mixture = list(3, 2L), moves = 2L)), "`mixture\\$sweep` must be 1 for HMC"),
    list(quote(run(directions = c(1, 0, 0, 1))), "`directions` must be a double matrix"),
    list(quote(run(directions = diag(3))), "`directions` must have 2 rows"),
    list(quote(run(directions = matrix(0, 2, 0), rates = matrix(0, 2, 0))), "at least one column"),
    list(quote(run(rates = diag(2)[, 1, drop = FALSE])), "`rates` must have a column for each"),
    list(quote(run(rates = diag(3))), "`rates` must have 2 rows"),
    list(quote(run(burnin = -1)), "`burnin_moves` must be a single whole number"),
    list(quote(run(burnin = NA_real_)), "`burnin_moves` must be a single whole number"),
    list(quote(run(moves = 0L)), "`moves_per_draw` must be a single whole number"),
    list(quote(run(n = c(1L, 2L))), "`n_draws` must be a single whole number"),
    list(quote(run(n = NA_integer_)), "`n_draws` must be a single whole number"),
    list(quote(run(chunk = 0L)), "`chunk_moves` must be a single whole number"),
    list(quote(run(on_progress = "f")), "`on_progress` must be NULL or a function"),
    list(quote(run(seconds = -1)), "`progress_seconds` must be a single number"),
    list(quote(run(map = diag(2))), "`map` must be NULL or a list"),
    list(quote(run(map = list(diag(3), c(0, 0)))), "`map\\$to_original` must have 2 rows"),
    list(quote(run(map = list(diag(2), 0))), "`map\\$mean` must have length 2"),
    list(quote(run(map = list(diag(2), c(0, NaN)))), "took non-finite values"),
    list(quote(run(directions = cbind(c(NaN, 0), c(0, 1)))), "took non-finite values"),
    list(quote(run(mixture = 3)), "`mixture` must be NULL or a list"),
    list(quote(run(mixture = list(NA_real_, 1L))), "`mixture\\$df` must be a single finite"),
    list(quote(run(mixture = list(3, 0L))), "`mixture\\$sweep` must be"),
    list(quote(run(mixture = list(-1, 1L))), "needs df > 0"),
    list(quote(run(mixture = list(3, 2L), moves = 3L)), "whole sweeps"),
    list(quote(run(target = list(double(5), 0, 3))), "`target` is too short"),
    list(quote(run(target = list(double(6), 0, 2))), "`target\\$stride` must be"),
    list(quote(run(target = list(1:6, 0, 3))), "`target` must be NULL or a list")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  expect_identical(dim(run()$draws), c(3L, 2L))
})

test_that("old generator settings draw without repeating their warnings", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  s <- polytope_sampler()
  for (setup in list(function() suppressWarnings(RNGversion("3.5.0")),
                     function() suppressWarnings(RNGkind("Marsaglia-Multicarry")))) {
    setup()
    kinds <- RNGkind()
    suppressWarnings(set.seed(5))
    expect_silent(fit <- without_mixing_warnings(tmvn_draw(s, n = 20, burnin = 5, chains = 2)))
    expect_silent(without_mixing_warnings(tmvn_continue(fit, 5)))
    expect_identical(RNGkind(), kinds)
  }
})

test_that("memory_limit is checked, and says it is no longer used", {
  s <- polytope_sampler()
  set.seed(1)
  expect_warning(tmvn_draw(s, 5, chains = 1, memory_limit = 2^20), "no longer used",
                 class = "deprecatedWarning")
  # Once, however many blocks a sampler runs apart.
  S <- diag(4)
  S[1, 2] <- S[2, 1] <- S[3, 4] <- S[4, 3] <- 0.5
  blocked <- talvenor:::blocks_apart_sampler(double(4), S, lower = c(0, 0, 0, -Inf))
  warned <- 0
  withCallingHandlers(tmvn_draw(blocked, 5, chains = 1, memory_limit = 2^20),
                      deprecatedWarning = function(w) {
                        warned <<- warned + 1
                        invokeRestart("muffleWarning")
                      })
  expect_identical(warned, 1)
})

test_that("draws that cannot fit in the free memory are refused, with their size, before any is drawn", {
  skip_if(is.na(talvenor:::memory_available()), "the system does not say how much memory is free")
  s <- polytope_sampler()
  wide <- tmvn_sampler(double(500), diag(500))
  set.seed(1)
  fit <- tmvn_draw(wide, n = 1, burnin = 0, chains = 2)
  # Petabytes and tens of terabytes: more than any machine has free.
  cases <- list(
    list(quote(tmvn_draw(s, 2^31 - 1, chains = 2^16)),
         "`n` = 2147483647 draws per chain, of 65536 chains \\(`chains`\\) of 3 variables, need 3.38 PB of memory, but .* is free"),
    list(quote(tmvn_continue(fit, 2^31 - 1)),
         "`n` = 2147483647 more draws per chain \\(the fit holds 1\\), of 2 chains \\(`chains`\\) of 500 variables, need 17.2 TB"),
    list(quote(rtmvn(2^31 - 1, double(500), diag(500))),
         "`n` = 2147483647 draws of 500 variables need 17.2 TB of memory, but .* is free: ask for fewer draws.")
  )
  for (case in cases) {
    set.seed(99)
    seed <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
    expect_identical(.Random.seed, seed, label = paste("generator after", deparse(case[[1]])))
  }
})
