# Fixed-seed draws of the front end for a few problems, all with given starts
# (the automatic start and its dispersal are free to change; the chain each
# start leads to is not), for each engine.

fixture_runs <- function(method = "gibbs") {
  half_spaces <- function(d, m, seed) {
    set.seed(seed)
    A <- matrix(rnorm(m * d), m, d)
    list(A = A / sqrt(rowSums(A^2)), b = runif(m, 1, 2))
  }
  run <- function(make, draw) {
    s <- make()
    set.seed(77)
    fit <- draw(s)
    list(draws = unname(unclass(fit$draws)),
         states = lapply(fit$chains, function(chain) chain$state),
         rng = lapply(fit$chains, function(chain) chain$rng),
         session = .Random.seed)
  }
  p3 <- function() tmvn_sampler(mean = c(0.2, -0.1, 0), sigma = ar1(3, 0.6),
    A = rbind(c(1, 1, 0), c(-1, 0.5, 0), c(0, -1, 1), c(0.3, 0, -1), c(1, -1, 1)),
    b = c(1, 0.8, 1.2, 0.7, 1.5), start = c(0, 0, 0))
  h20 <- half_spaces(20, 40, 3)
  h200 <- half_spaces(200, 400, 4)
  if (method == "hmc") return(hmc_fixture_runs(run, p3, h20, h200))
  list(
    "d = 3, two chains" = run(p3, function(s) tmvn_draw(s, n = 60, burnin = 10, chains = 2,
                                                        method = "gibbs")),
    "d = 3, continued" = run(p3, function(s) {
      tmvn_continue(tmvn_draw(s, n = 25, burnin = 10, chains = 2, method = "gibbs"), n = 35)
    }),
    "d = 20, thinned" = run(function() tmvn_sampler(rep(0, 20), ar1(20, 0.5), A = h20$A, b = h20$b,
                                                    start = rep(0, 20)),
                            function(s) tmvn_draw(s, n = 30, burnin = 5, thin = 3, chains = 2,
                                                                  method = "gibbs")),
    "d = 200, custom sweep" = run(function() tmvn_sampler(rep(0, 200), ar1(200, 0.9), A = h200$A,
                                                          b = h200$b, start = rep(0, 200)),
                                  function(s) tmvn_draw(s, n = 6, burnin = 2, thin = 2, sweep = 50,
                                                        chains = 1)),
    "d = 5, precision, bounds, a start per chain" = run(function() {
      tmvn_sampler(c(0, 1, 0, -1, 0), precision = solve(ar1(5, 0.5) * 2),
                   lower = c(-1, 0, -Inf, -2, 0.5), upper = c(1, Inf, 0.5, 0, 3),
                   directions = "coordinate",
                   start = rbind(c(0, 1, 0, -1, 1), c(0.5, 0.5, -1, -0.5, 2)))
    }, function(s) tmvn_draw(s, n = 40, burnin = 0, sweep = 7, chains = 2))
  )
}

hmc_fixture_runs <- function(run, p3, h20, h200) {
  draw <- function(...) function(s) tmvn_draw(s, ..., method = "hmc")
  list(
    "d = 3, two chains" = run(p3, draw(n = 60, burnin = 10, chains = 2)),
    "d = 3, continued" = run(p3, function(s) {
      tmvn_continue(tmvn_draw(s, n = 25, burnin = 10, chains = 2, method = "hmc"), n = 35)
    }),
    "d = 20, thinned" = run(function() tmvn_sampler(rep(0, 20), ar1(20, 0.5), A = h20$A, b = h20$b,
                                                    start = rep(0, 20)),
                            draw(n = 30, burnin = 5, thin = 3, chains = 2)),
    # A cone's apex beyond the mean: thousands of bounces, Gram columns kept.
    "d = 200, a far corner" = run(function() tmvn_sampler(rep(-2, 200), ar1(200, 0.9), A = h200$A,
                                                          b = h200$b * 0.01, start = rep(0, 200)),
                                  draw(n = 6, burnin = 2, chains = 1)),
    "d = 5, t, bounds" = run(function() {
      tmvn_sampler(c(0, 1, 0, -1, 0), ar1(5, 0.5) * 2, lower = c(-1, 0, -Inf, -2, 0.5),
                   upper = c(1, Inf, 0.5, 0, 3), df = 4, start = c(0, 1, 0, -1, 1))
    }, draw(n = 40, burnin = 0, chains = 2))
  )
}
