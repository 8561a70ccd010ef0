# Automatic starts on the shapes users bring: mixed-sign orthants (as in
# probit and tobit models) at d = 50, 100, 500 with AR(1) correlation 0.5,
# 0.9 and 0.99 and means far outside (sd 10), five random cases each. Prints
# the failures and the time per start; every start must lead to draws inside.
#
# Usage: Rscript bench/starts.R   (with the package installed, see bench/run.sh)
library(talvenor)

rows <- list()
for (d in c(50, 100, 500)) {
  for (rho in c(0.5, 0.9, 0.99)) {
    sigma <- rho^abs(outer(seq_len(d), seq_len(d), "-"))
    outcome <- vapply(1:5, function(k) {
      set.seed(k)
      lower <- ifelse(runif(d) < 0.5, 0, -Inf)
      upper <- ifelse(is.finite(lower), Inf, 0)
      started <- proc.time()[["elapsed"]]
      s <- tryCatch(tmvn_sampler(rnorm(d, sd = 10), sigma, lower = lower, upper = upper),
                    error = function(e) NULL)
      elapsed <- proc.time()[["elapsed"]] - started
      ok <- !is.null(s) && tmvn_draw(s, n = 10, burnin = 2, chains = 2)$max_violation <= 1e-9
      c(ok = ok, time = elapsed)
    }, c(ok = NA, time = 0))
    rows[[length(rows) + 1]] <- data.frame(shape = "mixed-sign orthant", d = d, rho = rho,
                                           failures = sum(!outcome["ok", ]),
                                           seconds = stats::median(outcome["time", ]))
  }
}
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
