# What the engines cost, measured, and one cost model per engine fitted to
# the measurements. auto chooses between Gibbs and HMC by modelled costs so
# that its choice is fixed by the seed (see R/engine.R); this measures what
# those models should say on this machine.
#
# Each shape's chains are timed past their set-up: the sampler is built and
# a chain started (tmvn_draw() of one draw), walked for a warm-up (to its
# stationary part, and for HMC to the Gram columns of the faces it hits),
# and then a run of its moves alone is timed, median of three of the same
# run (the same record replays the same moves). A Gibbs run is timed in ns
# a move, in the library's loop and in the loop that draws far-tail moves
# exactly (which chains that may meet the far tail run, and which the
# others are made to run here); an HMC run in ns an iteration, beside the
# bounces and the work (the multiply-adds the binding counts) an
# iteration. The same moves made as draws (a sweep, or an iteration, a
# draw, mapped to the original coordinates) are timed too, for what
# mapping a draw adds.
#
# The models are fitted by least squares on the log of predicted over
# measured, and printed as lines of R to paste. Then rejection's candidates:
# candidate_ns() against rtmvn(method = "rejection")'s time per candidate.
# Timings are from one run: the machine is shared.
#
# Usage: Rscript bench/costs.R [quick]   (package installed, see bench/run.sh)
suppressPackageStartupMessages(library(talvenor))
quick <- identical(commandArgs(TRUE)[1], "quick")
source("bench/shapes.R")
internals(c("make_sampler", "run_chain", "hmc_cache", "gibbs_draw_ns", "exact_tails", "hmc_draw_ns",
            "candidate_ns", "acceptance_pilot", "rejection_draws", "rejection_stream", "chain_seeds"))

dims <- if (quick) c(2, 10, 50, 100, 200) else c(2, 10, 50, 100, 200, 500, 1000, 2000)
# A timed run lasts about this long; three of them make a timing.
RUN_SECONDS <- 0.3
# A warm-up lasts at least this long and this many sweeps (HMC
# iterations), or, when those take long, 20 times this long.
WARM_SECONDS <- 0.1
WARM_SWEEPS <- 20
# The target: every row's prediction within this factor of its time.
WITHIN <- 1.5

# The shapes: bench/shapes.R.

orthant <- function(d, rho) {
  set.seed(7)
  sign <- sample(c(-1, 1), d, replace = TRUE)
  list(mean = -sign, sigma = ar1(d, rho), lower = ifelse(sign > 0, 0, -Inf),
       upper = ifelse(sign > 0, Inf, 0))
}

order_cone <- function(d, rho = 0.5) {
  list(mean = seq(1, -1, length.out = d), sigma = ar1(d, rho),
       A = cbind(diag(d - 1), 0) - cbind(0, diag(d - 1)), b = double(d - 1))
}

# One face `sds` standard deviations (of a'x) from the mean, the region
# beyond it: every Gibbs move draws from the far tail.
far_face <- function(d, sds, rho = 0.5) {
  set.seed(200 + d)
  S <- ar1(d, rho)
  a <- rnorm(d)
  list(mean = double(d), sigma = S, A = matrix(-a, 1), b = -sds * sqrt(sum(a * (S %*% a))))
}

shapes <- list(
  "orthant rho 0" = function(d) orthant(d, 0),
  "orthant rho 0.5" = function(d) orthant(d, 0.5),
  "orthant rho 0.9" = function(d) orthant(d, 0.9),
  "polytope m 2d" = function(d) polytope(d, 2),
  "polytope m 4d" = function(d) polytope(d, 4),
  "cone" = cone,
  "order cone" = order_cone,
  "far face 1e2" = function(d) far_face(d, 1e2),
  "far face 1e4" = function(d) far_face(d, 1e4),
  "far face 1e6" = function(d) far_face(d, 1e6)
)

# The chains' sampler, whatever the shape: independent coordinates would
# otherwise be drawn by inversion, with no chain.
build <- function(p) {
  suppressWarnings(make_sampler(p$mean, p$sigma, p$lower, p$upper, A = p$A, b = p$b, split = FALSE))
}

seconds <- function(code) {
  started <- proc.time()[["elapsed"]]
  force(code)
  proc.time()[["elapsed"]] - started
}

# A chain of `engine` on the sampler `s`, past its warm-up: a function
# run(moves, draws) that makes `moves` unrecorded moves (iterations), or
# with `draws` as many draws of a sweep each, always from the same point
# and generator state, and returns the run with its time. With `exact`, a
# Gibbs chain draws its far-tail moves exactly from the start, as auto
# starts chains that may meet the far tail; others come to it when their
# watch sees a far-tail move.
warm_chain <- function(s, engine, exact = FALSE) {
  fit <- suppressWarnings(tmvn_draw(s, n = 1, burnin = 0, chains = 1, method = engine, seed = 1))
  sampler <- fit$sampler
  sweep <- fit$settings$sweep
  record <- fit$chains[[1]]
  if (exact) record$tails <- "exact"
  # One cache for the warm-up and the timed runs, as a run's chains share one.
  cache <- if (engine == "hmc") hmc_cache(sampler)
  run <- function(moves, draws = FALSE) {
    n <- if (draws) moves %/% sweep else 1
    elapsed <- seconds(out <- run_chain(record, sampler, n, if (draws) 0 else moves - 1,
                                        if (draws) sweep else 1L, sweep, NULL, method = engine,
                                        cache = cache))
    out$time <- elapsed
    out
  }
  # The warm-up is made of draws, so that the chain's far-tail watch looks
  # at its moves (it does not in burn-in). Its runs double until it has
  # lasted long enough; iterations of a million bounces take seconds, and
  # their chains warm up in fewer.
  moves <- sweep
  made <- 0
  spent <- 0
  far <- c(0, 0)
  exact_moves <- 0
  repeat {
    out <- run(moves, draws = TRUE)
    record <- out$record
    far <- far + out$far_tail
    exact_moves <- exact_moves + out$exact_tail
    made <- made + moves
    spent <- spent + out$time
    if (spent >= WARM_SECONDS && (made >= WARM_SWEEPS * sweep || spent >= 20 * WARM_SECONDS)) break
    moves <- 2 * moves
  }
  # The share of the moves that were far-tail ones, as the watch saw them
  # or, drawn exactly, as they were made.
  exact <- exact_tails(record)
  list(run = run, sweep = sweep, rate = moves / max(out$time, 1e-3), sampler = sampler,
       far = if (exact) exact_moves / made else far[1] / max(1, far[2]),
       engine = if (engine == "gibbs" && exact) "exact" else engine)
}

median_run <- function(run, moves, draws = FALSE) {
  runs <- lapply(1:3, function(i) run(moves, draws))
  runs[[order(vapply(runs, function(r) r$time, 0))[2]]]
}

# One shape and engine: the run's figures, in ns a move (iteration).
# Gibbs rows are of the library's loop ("gibbs") or of the loop that draws
# far-tail moves exactly ("exact").
measure <- function(shape, s, engine, exact = FALSE) {
  chain <- warm_chain(s, engine, exact)
  engine <- chain$engine
  sweep <- chain$sweep
  moves <- max(sweep, round(RUN_SECONDS * chain$rate / sweep) * sweep)
  # A rehearsal makes the Gram columns of the faces the timed runs hit.
  if (engine == "hmc") chain$run(moves)
  alone <- median_run(chain$run, moves)
  drawn <- median_run(chain$run, moves, draws = TRUE)
  d <- s$dim
  m <- nrow(s$white$rows)
  data.frame(shape = shape, d = d, m = m, k = ncol(chain$sampler$rates), engine = engine,
             moves = moves, sweep = sweep, ns = 1e9 * alone$time / moves,
             drawn_ns = 1e9 * drawn$time / moves,
             bounces = if (engine == "hmc") alone$bounces / moves else NA,
             work = if (engine == "hmc") alone$work / moves else NA,
             refused = if (engine == "hmc") sum(alone$refused) / moves else NA,
             # The exact loop counts its far-tail moves, in burn-in too.
             far = switch(engine, hmc = NA, exact = alone$exact_tail / moves, gibbs = chain$far),
             now = if (engine == "hmc") {
               hmc_draw_ns(alone, s, moves)
             } else {
               gibbs_draw_ns(s, tails = engine == "exact") / s$dim
             },
             stringsAsFactors = FALSE)
}

cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
measured <- list()
for (d in dims) for (shape in names(shapes)) {
  s <- build(shapes[[shape]](d))
  # A shape whose Gibbs chain keeps to the library's loop is timed in the
  # exact loop as well.
  natural <- NULL
  for (engine in c("gibbs", "exact", "hmc")) {
    if (engine == "exact" && !identical(natural, "gibbs")) next
    row <- tryCatch(measure(shape, s, if (engine == "hmc") "hmc" else "gibbs", engine == "exact"),
                    error = function(e) {
                      cat(sprintf("  %s d = %d %s: %s\n", shape, d, engine, conditionMessage(e)))
                      NULL
                    })
    if (is.null(row)) next
    if (engine == "gibbs") natural <- row$engine
    measured[[length(measured) + 1]] <- row
    cat(sprintf("  %-16s d = %4d m = %4d %-5s %9.0f ns%s\n", shape, d, row$m, row$engine, row$ns,
                if (engine == "hmc") sprintf(", %.3g bounces an iteration", row$bounces) else ""))
  }
  rm(s)
  invisible(gc())
}
measured <- do.call(rbind, measured)
measured <- measured[order(match(measured$engine, c("gibbs", "exact", "hmc"))), ]

# Least squares on the log of predicted over measured, the coefficients
# kept at or above zero (as squares), from the fit of relative errors.
fit_costs <- function(X, y) {
  start <- tryCatch(qr.solve(X / y, rep(1, length(y))), error = function(e) rep(1, ncol(X)))
  start <- sqrt(pmax(start, 1e-3 * abs(start) + 1e-6))
  loss <- function(t) sum(log(drop(X %*% t^2) / y)^2)
  best <- stats::optim(start, loss, method = "BFGS", control = list(maxit = 1000, reltol = 1e-12))
  stats::setNames(best$par^2, colnames(X))
}

# The share of the way W (m x d doubles) has gone from fitting L2 to
# passing L3, as the package's HMC model takes it.
internals(c("beyond_cache", "L2_BYTES", "L3_BYTES"))

# The models. A Gibbs move reads the direction (d doubles) and the rates of
# the next one (m), moves the point and the constraint values and divides
# each value by its rate; the exact loop does the same in other passes,
# checks each move's interval first and draws the far-tail moves (a share
# `far` of them) by inversion. An HMC iteration draws d normals, makes its
# passes over W and, at each bounce, searches the m faces for the first
# hit and turns the point and the velocity (d values, in a loop that does
# not vectorise, where the passes do).
forms <- list(
  gibbs = function(r) cbind(move = 1, dimension = r$d, row = r$m),
  exact = function(r) cbind(move = 1, dimension = r$d, row = r$m, far_tail = r$far),
  hmc = function(r) cbind(iteration = 1, dimension = r$d, multiply_add = r$work,
                          bounce = r$bounces, bounce_dimension = r$bounces * r$d,
                          multiply_add_beyond_cache = r$work * beyond_cache(r$m, r$d))
)
# A Gibbs chain 1e6 sd out makes its moves in calls of a few each: the
# drift of its constraint values, rounded at the point's size, allows no
# more (ChainValues::budget()), and each call costs passes over the d
# values besides its moves. That depends on the point's distance, which no
# model of the sampler alone sees: those rows are shown but left out of
# the Gibbs fit.
cut_short <- function(r) r$engine != "hmc" & r$shape == "far face 1e6"

measured$predicted <- NA
coefs <- list()
for (engine in c("gibbs", "exact", "hmc")) {
  rows <- measured$engine == engine
  fitted <- rows & !cut_short(measured)
  if (!any(fitted)) next
  coefs[[engine]] <- fit_costs(forms[[engine]](measured[fitted, ]), measured$ns[fitted])
  measured$predicted[rows] <- drop(forms[[engine]](measured[rows, ]) %*% coefs[[engine]])
}
measured$ratio <- measured$predicted / measured$ns
measured$ratio_now <- measured$now / measured$ns
measured$rule <- (100 + measured$d + measured$m) / measured$ns
# What a draw's mapping to the original coordinates adds, in ns per d^2
# (per draw: a Gibbs sweep, an HMC iteration); below d = 100 it is lost in
# the noise of the timings.
measured$map <- ifelse(measured$d >= 100,
                       (measured$drawn_ns - measured$ns) * measured$sweep / measured$d^2, NA)

outside <- function(ratio) !is.na(ratio) & (ratio > WITHIN | ratio < 1 / WITHIN)
cat("\nMeasured, ns a Gibbs move or HMC iteration (a run of the moves alone); the fitted model's\n")
cat("prediction and its ratio to the measurement (* outside 1.5x); the ratio of the package's\n")
cat("models (R/costs.R, \"package\"); the ratio of the\n")
cat("100 + d + m rule (chunks, progress) for a Gibbs move; and a draw's mapping, ns per d^2:\n")
cat(sprintf("%-16s %5s %5s %5s %-6s %10s %9s %9s %5s %10s %6s  %7s %6s %6s\n", "shape", "d",
            "m", "k", "engine", "measured", "bounces", "work", "far", "predicted", "ratio",
            "package", "rule", "map"))
figure <- function(x, format) if (is.na(x)) "-" else sprintf(format, x)
for (i in seq_len(nrow(measured))) {
  r <- measured[i, ]
  cat(sprintf("%-16s %5d %5d %5d %-6s %10.0f %9s %9s %5s %10.0f %6.2f%s %7.2f %6s %6s\n",
              r$shape, r$d, r$m, r$k, r$engine, r$ns, figure(r$bounces, "%.3g"),
              figure(r$work, "%.3g"), figure(100 * r$far, "%.0f%%"), r$predicted, r$ratio,
              if (outside(r$ratio)) "*" else " ", r$ratio_now,
              if (r$engine != "hmc") sprintf("%.2f", r$rule) else "-", figure(r$map, "%.2f")))
}

refused <- measured[!is.na(measured$refused) & measured$refused > 0, ]
if (nrow(refused)) {
  cat(sprintf("HMC iterations refused (more than %g bounces) in the timed runs:\n",
              get("HMC_MAX_BOUNCES", envir = asNamespace("talvenor"))))
  cat(sprintf("  %s d = %d: %.0f%%\n", refused$shape, refused$d, 100 * refused$refused), sep = "")
}

cat("\nWorst ratios of the fitted models:\n")
ranked <- measured[order(-abs(log(measured$ratio))), ]
cat(sprintf("  %s d = %d (%s): %.2f\n", ranked$shape, ranked$d, ranked$engine, ranked$ratio)[1:6],
    sep = "")
for (engine in intersect(c("gibbs", "exact", "hmc"), measured$engine)) {
  r <- measured[measured$engine == engine, ]
  cat(sprintf(paste0("%s: %d of %d rows outside %.1fx (%.2f to %.2f); the package's model: %d ",
                     "(%.2f to %.2f)\n"),
              engine, sum(outside(r$ratio)), nrow(r), WITHIN, min(r$ratio), max(r$ratio),
              sum(outside(r$ratio_now)), min(r$ratio_now), max(r$ratio_now)))
}

paste_lines <- function(names, values) cat(sprintf("%s <- %.3g\n", names, values), sep = "")
cat("\nFitted coefficients (ns), to paste into R/costs.R:\n")
cat("# A Gibbs move: GIBBS_MOVE_NS + GIBBS_DIMENSION_NS d + GIBBS_ROW_NS m\n")
paste_lines(c("GIBBS_MOVE_NS", "GIBBS_DIMENSION_NS", "GIBBS_ROW_NS"), coefs$gibbs)
if (!is.null(coefs$exact)) {
  cat("# A move of the exact loop, its share `far` of far-tail moves drawn by inversion:\n")
  cat("# EXACT_MOVE_NS + EXACT_DIMENSION_NS d + EXACT_ROW_NS m + EXACT_FAR_NS far\n")
  paste_lines(c("EXACT_MOVE_NS", "EXACT_DIMENSION_NS", "EXACT_ROW_NS", "EXACT_FAR_NS"), coefs$exact)
}
cat("# An HMC iteration: HMC_ITERATION_NS + HMC_DIMENSION_NS d + HMC_BOUNCE_NS bounces\n")
cat("#   + HMC_BOUNCE_DIMENSION_NS bounces d + work (HMC_MULTIPLY_ADD_NS\n")
cat(sprintf("#   + HMC_BEYOND_CACHE_NS min(1, max(0, log2(8 m d / %g) / %g))), per iteration\n",
            L2_BYTES, log2(L3_BYTES / L2_BYTES)))
paste_lines(c("HMC_ITERATION_NS", "HMC_DIMENSION_NS", "HMC_MULTIPLY_ADD_NS", "HMC_BOUNCE_NS",
              "HMC_BOUNCE_DIMENSION_NS", "HMC_BEYOND_CACHE_NS"), coefs$hmc)
cat(sprintf("# Mapping a draw to the original coordinates, ns per d^2 (median, d >= 200): %.3g\n",
            stats::median(measured$map[measured$d >= 200])))

# Rejection: candidate_ns() against the time rtmvn(method = "rejection")
# takes a candidate (its sampler's construction left out), and against the
# time of the draws alone, whose candidates are counted exactly; beside
# them the multiply-adds a candidate's share of the kept draws costs, P (d^2
# + m d): each kept candidate is mapped to the original coordinates and its
# A x - b made, which candidate_ns() leaves out.

# The orthant x >= 0 with its corner at the mean.
corner <- function(d) list(mean = double(d), sigma = ar1(d, 0.5), lower = rep(0, d))
box <- function(d, half) list(mean = double(d), sigma = ar1(d, 0.5), lower = rep(-half, d),
                              upper = rep(half, d))
rejection_shapes <- list(
  list("box 2 sd", box(2, 2)), list("box 2 sd", box(10, 2)), list("box 2 sd", box(50, 2)),
  list("box 3 sd", box(200, 3)), list("polytope m 2d", polytope(10)),
  list("polytope m 2d", polytope(20)), list("corner orthant", corner(8)),
  list("far face 0 sd", far_face(100, 0))
)
if (!quick) rejection_shapes <- c(rejection_shapes, list(list("box 4 sd", box(1000, 4))))

cat("\nRejection: ns a candidate, modelled and measured (rtmvn() less its sampler's\n")
cat("construction; the draws alone, candidates counted), the model's ratio to each, and the\n")
cat("kept draws' multiply-adds a candidate, P (d^2 + m d):\n")
cat(sprintf("%-16s %5s %5s %8s %8s %10s %10s %7s %7s %9s\n", "shape", "d", "m", "P", "model",
            "rtmvn", "draws", "ratio", "ratio", "kept"))
rejection_rows <- list()
for (r in rejection_shapes) {
  p <- r[[2]]
  s <- build(p)
  d <- s$dim
  model <- candidate_ns(s)
  P <- attr(rtmvn(200, p$mean, p$sigma, p$lower, p$upper, A = p$A, b = p$b, method = "rejection",
                  seed = 1), "acceptance")
  n <- max(100, round(RUN_SECONDS * 1e9 / model * P))
  build_time <- stats::median(replicate(3, seconds(build(p))))
  times <- double(3)
  for (i in 1:3) {
    times[i] <- seconds(x <- rtmvn(n, p$mean, p$sigma, p$lower, p$upper, A = p$A, b = p$b,
                                   method = "rejection", seed = 1))
  }
  # Every candidate, the pilot's among them, that the draws took.
  candidates <- n / attr(x, "acceptance")
  via_rtmvn <- 1e9 * (stats::median(times) - build_time) / candidates
  pilot <- acceptance_pilot(s, n, rejection_stream(chain_seeds(1, 1)[[1]]))
  draws <- double(3)
  for (i in 1:3) {
    elapsed <- seconds(out <- rejection_draws(s, n, pilot))
    draws[i] <- 1e9 * elapsed / (out$candidates - pilot$candidates)
  }
  row <- data.frame(shape = r[[1]], d = d, m = nrow(s$white$rows), P = P, model = model,
                    rtmvn = via_rtmvn, draws = stats::median(draws))
  rejection_rows[[length(rejection_rows) + 1]] <- row
  cat(sprintf("%-16s %5d %5d %8.3g %8.0f %10.0f %10.0f %7.2f %7.2f %9.3g\n", row$shape, row$d,
              row$m, row$P, row$model, row$rtmvn, row$draws, row$model / row$rtmvn,
              row$model / row$draws, row$P * (row$d^2 + row$m * row$d)))
}
rejection_rows <- do.call(rbind, rejection_rows)
cat(sprintf("candidate_ns() within %.1fx of rtmvn()'s time a candidate on %d of %d shapes.\n",
            WITHIN, sum(abs(log(rejection_rows$model / rejection_rows$rtmvn)) <= log(WITHIN)),
            nrow(rejection_rows)))
cat(sprintf("load average at end: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
