# Exact answers for Gaussians restricted to regions whose restricted law is
# a Markov chain, so that samplers can be judged at any dimension. Base R and
# stats only: the benchmarks source() this file as well.

# Marginal means and variances of x ~ N(mean, S), S[i, j] = sd^2 rho^|i - j|,
# restricted to lower <= x <= upper and, with `order`, to x[1] <= ... <= x[d].
#
# The precision of the AR(1) law is tridiagonal, and its cross term
# rho x[i] x[i + 1] / (1 - rho^2) equals -(x[i + 1] - x[i])^2 / (2 v) plus
# squares that go to the unary factors, v = (1 - rho^2) / rho (in units of
# sd). The chain's pairwise factor is then a function of the difference
# alone, and so is the order indicator, so each step of the forward
# recursion is a convolution when every coordinate is laid on one lattice
# h Z: an FFT, and the diagonal x[i] = x[i + 1] falls on lattice nodes. The
# backward messages are the forward ones of the mirrored chain (reversed
# and negated), which is the same kind of problem.
#
# Each coordinate's grid covers its support where its marginal is within
# e^-45 of its peak, found by a coarse pass, and never more than 8.5 sd from
# its mean (a restricted Gaussian's marginals have sub-Gaussian tails of
# scale sd about their means); the widest of these windows gets `points`
# nodes. Bounds inside a window are nodes of their own, off the lattice.
# Integrals are trapezoid sums with end corrections exact for polynomials of
# degree 6 (Gregory's rule, extended to an end that is not a lattice node):
# the error falls as h^7. In the order case every bound that the chain
# carries into a coordinate's window is a break of its rule, as the
# messages have a kink there, and the diagonal is an end of the rule.
#
# Measured at the default points: against closed forms (one coordinate, an
# order of two) and nested integration (chains of three), errors below
# 1e-12 sd for boxes, 1e-10 sd for order cones and 1e-9 sd for order cones
# with bounds. The order cone of 200 with mean seq(1, -1) and rho = 0.5,
# whose law piles on the diagonal (neighbours some 0.04 sd apart), moves by
# 1.9e-6 sd when the grid is halved and by 1.1e-8 sd when it is doubled.
# Chains near rho = 1 need finer grids: an order cone with rho = 0.999 is
# good to about 1e-6 sd. That cone of 200 takes 4 to 6 seconds; an order
# cone with rho < 0 is summed directly, each step costing points^2.
ar1_marginals <- function(mean, rho, lower = -Inf, upper = Inf, order = FALSE, sd = 1,
                          points = 4001) {
  d <- length(mean)
  stopifnot(is.numeric(mean), d >= 1, all(is.finite(mean)),
            is.numeric(rho), length(rho) == 1, is.finite(rho), abs(rho) < 1,
            is.numeric(sd), length(sd) == 1, is.finite(sd), sd > 0,
            is.numeric(points), length(points) == 1, points >= 41,
            is.logical(order), length(order) == 1, !is.na(order),
            length(lower) >= 1, length(upper) >= 1, !anyNA(lower), !anyNA(upper))
  lower <- rep_len(as.double(lower), d)
  upper <- rep_len(as.double(upper), d)
  if (!order && rho < 0) {
    # Flipping every other coordinate turns rho into -rho, which keeps the
    # pairwise factor a function of a difference.
    f <- rep_len(c(1, -1), d)
    r <- ar1_marginals(f * mean, -rho, ifelse(f > 0, lower, -upper), ifelse(f > 0, upper, -lower),
                       FALSE, sd, points)
    return(list(mean = f * r$mean, var = r$var))
  }
  m <- mean / sd
  lo <- lower / sd
  hi <- upper / sd
  if (order) {
    # What the order and the bounds imply for each coordinate.
    lo <- cummax(lo)
    hi <- rev(cummin(rev(hi)))
  }
  if (any(lo > hi)) stop("the region is empty")
  model <- exact_chain(m, rho, lo, hi, order)

  fast <- model$kernel != "sum"
  # Locate the mass on a coarse grid, 10.5 sd either side of each centre,
  # until no marginal reaches an edge of its window that is not a bound.
  centre <- exact_start(model)
  coarse_points <- min(points, 801, max(201, ceiling(21 / min(0.1, sqrt(model$v) / 2)) + 1))
  for (pass in 1:30) {
    coarse <- exact_moments(model, centre - 10.5, centre + 10.5, coarse_points, centre, fast)
    centre <- coarse$mean
    if (coarse$edge <= -30) break
  }
  if (coarse$edge > -30) stop("could not locate the mass")
  # The fine windows: where the coarse marginals are within e^-45 of their
  # peaks, with 1 sd to spare, and within 8.5 sd of the means (a restricted
  # Gaussian's marginals have sub-Gaussian tails of scale sd about their
  # means). Should the coarse grid have misjudged them, the edge check falls
  # back on the full 8.5 sd, and then on the fine means as centres.
  from <- pmax(coarse$from - 1, centre - 8.5)
  to <- pmin(coarse$to + 1, centre + 8.5)
  fine <- exact_moments(model, from, to, points, centre, fast)
  for (retry in 1:2) {
    if (fine$edge <= -30) break
    if (retry == 2) centre <- fine$mean
    fine <- exact_moments(model, centre - 8.5, centre + 8.5, points, centre, fast)
  }
  if (fine$edge > -30) stop("the grid does not hold the mass")
  list(mean = fine$mean * sd, var = fine$var * sd^2)
}

# E[x] for x ~ N(0, I_2) restricted to {r (cos a, sin a): r >= 0,
# |a - angle| <= opening / 2}. The radius and the angle are independent, the
# radius Rayleigh with mean sqrt(pi / 2), the angle uniform on the wedge, so
# E[x] = sqrt(pi / 2) E[(cos a, sin a)], which is sqrt(pi / 2) times
# 2 sin(opening / 2) / opening along the wedge's axis.
wedge2_mean <- function(angle, opening) {
  stopifnot(opening > 0, opening <= 2 * pi)
  sqrt(pi / 2) * 2 * sin(opening / 2) / opening * c(cos(angle), sin(angle))
}

# ---- the chain in the difference form ---------------------------------------

exact_chain <- function(m, rho, lo, hi, order) {
  d <- length(m)
  a <- abs(rho)
  tau2 <- 1 - rho^2
  if (d == 1) {
    q <- 1
    r <- m
  } else {
    prec_diag <- c(1, rep(1 + rho^2, d - 2), 1) / tau2
    neighbours <- c(1, rep(2, d - 2), 1)
    q <- prec_diag - neighbours * a / tau2
    r <- prec_diag * m - rho / tau2 * (c(m[-1], 0) + c(0, m[-d]))
  }
  # With rho < 0 (only reached with the order) the cross term is a function
  # of x[i] + x[i + 1] instead: no convolution, the steps are summed directly.
  kernel <- if (rho > 0) "diff" else if (rho < 0) "sum" else "none"
  list(d = d, m = m, rho = rho, lo = lo, hi = hi, order = order, q = q, r = r, h = NA,
       kernel = kernel, v = if (rho != 0) tau2 / a else Inf)
}

exact_mirror_chain <- function(model) {
  exact_chain(-rev(model$m), model$rho, -rev(model$hi), -rev(model$lo), model$order)
}

exact_log_kernel <- function(model, x, y) {
  switch(model$kernel,
         diff = -(y - x)^2 / (2 * model$v),
         sum = -(y + x)^2 / (2 * model$v),
         none = 0 * (x + y))
}

# Where to centre the first coarse windows: the mode for a box (red-black
# Gauss-Seidel projected on the bounds), the pooled means clamped to the
# bounds for an order cone.
exact_start <- function(model) {
  m <- model$m
  d <- model$d
  clamp <- function(x) pmin(pmax(x, model$lo), model$hi)
  if (model$order) {
    # Pool adjacent violators: blocks of equal values, each at its mean.
    val <- numeric(0)
    len <- integer(0)
    for (i in seq_len(d)) {
      val <- c(val, m[i])
      len <- c(len, 1L)
      while (length(val) > 1 && val[length(val) - 1] > val[length(val)]) {
        k <- length(val)
        val[k - 1] <- (val[k - 1] * len[k - 1] + val[k] * len[k]) / (len[k - 1] + len[k])
        len[k - 1] <- len[k - 1] + len[k]
        val <- val[-k]
        len <- len[-k]
      }
    }
    return(clamp(rep(val, len)))
  }
  x <- clamp(m)
  if (d == 1 || model$rho == 0) return(x)
  rho <- model$rho
  w <- c(rho, rep(rho / (1 + rho^2), d - 2), rho)
  for (sweep in 1:200) {
    for (colour in 1:2) {
      i <- seq(colour, d, by = 2)
      dev <- x - m
      nb <- c(dev[-1], 0)[i] + c(0, dev[-d])[i]
      x[i] <- pmin(pmax(m[i] + w[i] * nb, model$lo[i]), model$hi[i])
    }
  }
  x
}

# ---- quadrature ---------------------------------------------------------------

exact_order_K <- 6L
exact_cache <- new.env()

# Weights, in units of h, of the first K + 1 nodes 0, theta, theta + 1, ...
# of a trapezoid sum that goes on with weight 1 from node K + 1: those that
# make the sum exact for polynomials of degree K. The right-hand side is
# Euler-Maclaurin's: the integral up to the first node of weight 1, less
# half that node, plus the Bernoulli terms at it.
exact_end_weights <- function(theta, K) {
  key <- sprintf("%d %.17g", K, theta)
  w <- exact_cache[[key]]
  if (is.null(w)) {
    u <- c(0, theta + seq_len(K) - 1)
    a <- theta + K
    j <- 0:K
    rhs <- (-1)^j * a^(j + 1) / (j + 1)
    rhs[1] <- rhs[1] - 1 / 2
    bernoulli <- c(1 / 12, 0, -1 / 120, 0, 1 / 252, 0)
    rhs[-1] <- rhs[-1] + bernoulli[seq_len(K)]
    w <- solve(t(outer(u - a, j, "^")), rhs)
    assign(key, w, envir = exact_cache)
  }
  w
}

# Weights for the integral over [t[1], t[n]] from nodes spaced h apart but
# for the first and last gaps (each between h / 2 and 3 h / 2).
exact_piece_weights <- function(t, h) {
  n <- length(t)
  if (n <= 8) {
    # Interpolatory (Newton-Cotes like), whose weights are positive up to 8
    # nearly even nodes.
    half <- (t[n] - t[1]) / (2 * h)
    s <- (t - (t[1] + t[n]) / 2) / h
    j <- seq_len(n) - 1
    moments <- ifelse(j %% 2 == 0, 2 * half^(j + 1) / (j + 1), 0)
    return(h * solve(t(outer(s, j, "^")), moments))
  }
  K <- min(exact_order_K, (n - 3) %/% 2)
  w <- rep(h, n)
  w[seq_len(K + 1)] <- h * exact_end_weights((t[2] - t[1]) / h, K)
  w[n:(n - K)] <- h * exact_end_weights((t[n] - t[n - 1]) / h, K)
  w
}

# Nodes of the piece between breaks i < j: lattice nodes closer than h / 2
# to either end are left out, which keeps the end gaps in [h / 2, 3 h / 2).
exact_members <- function(x, i, j, h) {
  inner <- if (j - i > 1) (i + 1):(j - 1) else integer(0)
  inner <- inner[x[inner] - x[i] > h / 2 & x[j] - x[inner] > h / 2]
  c(i, inner, j)
}

# A coordinate's full rule, piece by piece, and for each piece the weights
# of all the pieces before it (the start of a rule cut short inside it).
exact_rule <- function(co, h) {
  n <- length(co$x)
  lattice <- which(!is.na(co$n))
  co$n0 <- if (length(lattice)) min(co$n[lattice]) else 0
  co$pos <- integer(if (length(lattice)) max(co$n[lattice]) - co$n0 + 1 else 0)
  co$pos[co$n[lattice] - co$n0 + 1] <- lattice
  if (co$dirac) {
    co$w <- 1
    return(co)
  }
  b <- which(co$brk)
  w <- numeric(n)
  before <- vector("list", length(b))
  for (k in seq_len(length(b) - 1)) {
    before[[k]] <- w
    idx <- exact_members(co$x, b[k], b[k + 1], h)
    w[idx] <- w[idx] + exact_piece_weights(co$x[idx], h)
  }
  before[[length(b)]] <- w
  co$w <- w
  co$before <- before
  co
}

# Weights of the rule on [x[1], x[iy]]: for the integral up to the diagonal.
exact_cut_weights <- function(co, iy, h) {
  b <- which(co$brk)
  k <- findInterval(iy, b, left.open = TRUE)
  if (b[k + 1] == iy) return(co$before[[k + 1]])
  w <- co$before[[k]]
  idx <- exact_members(co$x, b[k], iy, h)
  w[idx] <- w[idx] + exact_piece_weights(co$x[idx], h)
  w
}

# ---- grids ----------------------------------------------------------------------

# Each coordinate's nodes: the lattice h Z within its window and support,
# and its breaks (the ends, and in the order case the bounds that reach it).
exact_grids <- function(model, from, to, h) {
  d <- model$d
  snap <- function(p) {
    n <- round(p / h)
    ifelse(is.finite(p) & abs(p / h - n) < 1e-9, n * h, p)
  }
  lo <- snap(model$lo)
  hi <- snap(model$hi)
  a <- pmax(floor(from / h) * h, lo)
  b <- pmin(ceiling(to / h) * h, hi)
  dirac <- lo == hi
  a[dirac] <- b[dirac] <- lo[dirac]
  # Bounds are breaks of their own coordinate; with the order, a coordinate
  # whose window holds a neighbour's break has a kink there too.
  brk <- lapply(seq_len(d), function(i) as.double(c(if (a[i] == lo[i]) a[i], if (b[i] == hi[i]) b[i])))
  if (model$order && d > 1) {
    inside <- function(p, i) p[p > a[i] & p < b[i]]
    for (i in 2:d) brk[[i]] <- unique(c(brk[[i]], inside(brk[[i - 1]], i)))
    for (i in (d - 1):1) brk[[i]] <- unique(c(brk[[i]], inside(brk[[i + 1]], i)))
  }
  lapply(seq_len(d), function(i) {
    if (dirac[i]) {
      x <- a[i]
      br <- TRUE
    } else {
      lattice <- (ceiling(a[i] / h - 1e-9):floor(b[i] / h + 1e-9)) * h
      x <- sort(unique(c(lattice, a[i], b[i], brk[[i]])))
      br <- x %in% c(a[i], b[i], brk[[i]])
    }
    n <- round(x / h)
    n[x != n * h | dirac[i]] <- NA
    list(x = x, n = n, brk = br, bound = x %in% brk[[i]], dirac = dirac[i], lo = a[i], hi = b[i],
         logU = -model$q[i] * x^2 / 2 + model$r[i] * x)
  })
}

exact_mirror_grids <- function(grids) {
  lapply(rev(grids), function(co) {
    list(x = -rev(co$x), n = -rev(co$n), brk = rev(co$brk), bound = rev(co$bound),
         dirac = co$dirac, lo = -co$hi, hi = -co$lo, logU = rev(co$logU))
  })
}

# ---- the recursion ----------------------------------------------------------------

# Marginal moments on grids over the windows [from, to], the widest of them
# with `points` nodes; centre is where each coordinate's mass is thought to be.
exact_moments <- function(model, from, to, points, centre, fast, tilts = Inf) {
  width <- pmin(to, model$hi) - pmax(from, model$lo)
  h <- max(width[model$lo < model$hi], 1e-3) / (points - 1)
  model$h <- h
  grids <- lapply(exact_grids(model, from, to, h), exact_rule, h = h)
  mirror <- lapply(exact_mirror_grids(grids), exact_rule, h = h)
  forward <- exact_forward(grids, model, centre, h, fast, tilts)
  mirror_model <- exact_mirror_chain(model)
  mirror_model$h <- h
  backward <- exact_forward(mirror, mirror_model, -rev(centre), h, fast, tilts)
  d <- model$d
  mu <- v <- numeric(d)
  held_from <- held_to <- centre
  # The log density where a grid stops short of a bound: the mass beyond
  # such an edge is negligible when it is far below the peak, the marginal
  # being log-concave.
  edge <- -Inf
  for (i in seq_len(d)) {
    co <- grids[[i]]
    if (co$dirac) {
      mu[i] <- held_from[i] <- held_to[i] <- co$x
      next
    }
    lp <- forward[[i]] + rev(backward[[d + 1 - i]]) - co$logU
    lp <- lp - max(lp)
    held_from[i] <- min(co$x[lp > -45])
    held_to[i] <- max(co$x[lp > -45])
    held <- range(which(is.finite(lp) & co$w != 0))
    open <- !co$bound[c(1, length(lp))]
    edge <- max(edge, lp[held][open])
    p <- co$w * exp(lp)
    mu[i] <- sum(p * co$x) / sum(p)
    v[i] <- sum(p * (co$x - mu[i])^2) / sum(p)
  }
  list(mean = mu, var = v, edge = edge, from = held_from, to = held_to)
}

exact_forward <- function(grids, model, centre, h, fast, tilts) {
  d <- model$d
  la <- vector("list", d)
  la[[1]] <- grids[[1]]$logU - max(grids[[1]]$logU)
  for (i in seq_len(d - 1)) {
    v <- exact_step(grids[[i]], la[[i]], grids[[i + 1]], model, h, fast, centre[i], centre[i + 1],
                    tilts) +
      grids[[i + 1]]$logU
    top <- max(v)
    if (!is.finite(top)) stop("the recursion lost all mass at coordinate ", i + 1)
    la[[i + 1]] <- v - top
  }
  la
}

# log of the integral of alpha(x) K(x, y) over the source's support (and
# x <= y with the order), at every target node y. `tilts` caps the FFT's
# tilts; targets none of them covers are then dropped, which exact_moments
# checks cost nothing.
exact_step <- function(src, la, tgt, model, h, fast, c_src, c_tgt, tilts) {
  y <- tgt$x
  if (src$dirac) {
    out <- la + exact_log_kernel(model, src$x, y)
    if (model$order) out[y < src$x] <- -Inf
    return(out)
  }
  out <- rep(-Inf, length(y))
  regular <- !is.na(tgt$n)
  K <- exact_order_K
  if (model$order) {
    # Targets whose cut rule would reach a bound are summed one by one. The
    # window's own ends, 8.5 sd out, need no such care: a target just above
    # the lower end has x[i] <= y there, which has no mass, and is dropped;
    # one near the upper end sums the mass far below it.
    p <- src$x[src$bound]
    below <- findInterval(y, p)
    gap_below <- ifelse(below > 0, y - p[pmax(below, 1)], Inf)
    gap_above <- ifelse(below < length(p), p[pmin(below + 1, length(p))] - y, Inf)
    open_end <- !src$bound[1]
    dropped <- open_end & y <= src$lo + (2 * K + 4) * h
    regular <- regular & !dropped & y > src$lo & gap_below > (2 * K + 4) * h & gap_above > (K + 4) * h
    special <- which(!regular & !dropped & y > src$lo)
  } else {
    special <- which(!regular)
  }
  if (any(regular)) {
    bulk <- if (fast) exact_bulk_fft(src, la, y[regular], tgt$n[regular], model, h, c_src, c_tgt, tilts)
            else exact_bulk_dense(src, la, y[regular], tgt$n[regular], model, h)
    if (is.finite(tilts)) bulk[is.na(bulk)] <- -Inf
    out[regular] <- bulk
    special <- c(special, which(regular)[is.na(bulk)])
  }
  for (k in special) out[k] <- exact_direct(src, la, y[k], model, h)
  out
}

# Diagonal weights, less the plain trapezoid's, at distances 0..K below a
# target that is a regular lattice node.
exact_diagonal <- function(h) {
  h * (exact_end_weights(1, exact_order_K) - 1)
}

exact_direct <- function(src, la, y, model, h) {
  w <- src$w
  if (model$order && y < src$hi) {
    iy <- match(y, src$x)
    if (is.na(iy)) stop("a target inside the source's support is not one of its nodes")
    w <- exact_cut_weights(src, iy, h)
  }
  j <- which(w != 0)
  t <- la[j] + exact_log_kernel(model, src$x[j], y)
  top <- max(t)
  if (!is.finite(top)) return(-Inf)
  s <- sum(w[j] * exp(t - top))
  if (s > 0) top + log(s) else -Inf
}

# Signed terms, each given as log|term| and sign over the targets, summed.
exact_sum_signed <- function(logs, signs) {
  top <- do.call(pmax, c(logs, na.rm = TRUE))
  s <- 0
  for (k in seq_along(logs)) {
    e <- exp(logs[[k]] - top)
    e[!is.finite(logs[[k]])] <- 0
    s <- s + signs[[k]] * e
  }
  ifelse(is.finite(top) & s > 0, top + log(pmax(s, 0)), -Inf)
}

exact_bulk_dense <- function(src, la, y, ny, model, h) {
  j <- which(src$w != 0)
  x <- src$x[j]
  L <- la[j] + exact_log_kernel(model, outer(x, rep(1, length(y))), outer(rep(1, length(x)), y))
  W <- matrix(src$w[j], length(j), length(y))
  if (model$order) {
    W[outer(x, y, ">")] <- 0
    gap <- outer(src$n[j], ny, function(a, b) b - a)
    diag_w <- exact_diagonal(h)
    for (m in 0:exact_order_K) {
      on <- !is.na(gap) & gap == m
      W[on] <- W[on] + diag_w[m + 1]
    }
  }
  L[W == 0] <- -Inf
  top <- L[cbind(max.col(t(L), "first"), seq_len(ncol(L)))]
  s <- colSums(W * exp(L - rep(top, each = nrow(L))), na.rm = TRUE)
  ifelse(is.finite(top) & s > 0, top + log(pmax(s, 0)), -Inf)
}

# The lattice sources by FFT convolution, which is accurate only relative
# to the largest term, while the messages span hundreds of orders of
# magnitude across a window (in an order cone against its mean, many
# hundreds), and an error where alpha is small but the downstream message
# large would be an error in the marginal. So the sums are tilted by
# exp(lambda (y - x)), lambda set at a target y* (see exact_tilt), which
# makes the terms near y* and the kernel peak together; each target takes
# the result of a tilt under which the FFT's rounding, bounded by the norms
# of the two sequences, is below 1e-9 of its value, the next tilt set at the
# uncovered target nearest the centre. Targets still uncovered come back as NA
# for the caller to sum directly.
exact_bulk_fft <- function(src, la, y, ny, model, h, c_src, c_tgt, tilts) {
  K <- exact_order_K
  order <- model$order
  sl <- which(!is.na(src$n) & src$w != 0)
  so <- which(is.na(src$n) & src$w != 0)
  logs <- list()
  signs <- list()
  add <- function(l, s) {
    logs[[length(logs) + 1]] <<- l
    signs[[length(signs) + 1]] <<- s
  }
  covered <- rep(TRUE, length(y))
  if (length(sl)) {
    nj <- src$n[sl]
    if (model$kernel == "none") {
      add(exact_log_cumsum(la[sl], src$w[sl], nj, ny, order), 1)
    } else {
      j0 <- min(nj)
      A <- numeric(max(nj) - j0 + 1)
      mlo <- min(ny) - max(nj)
      mhi <- max(ny) - j0
      if (order) mlo <- max(mlo, 0)
      covered[] <- mhi < mlo
      lv <- rep(-Inf, length(y))
      sv <- rep(0, length(y))
      m <- if (mhi >= mlo) mlo:mhi else integer(0)
      target <- which.min(abs(y - c_tgt))
      for (attempt in seq_len(if (length(m)) min(tilts, 16) else 0)) {
        lambda <- exact_tilt(src, la, sl, y[target], ny[target], m, model, c_src)
        e <- la[sl] + lambda * src$x[sl]
        top1 <- max(e)
        A[nj - j0 + 1] <- src$w[sl] * exp(e - top1)
        g <- -(m * h)^2 / (2 * model$v) + lambda * m * h
        top2 <- max(g)
        G <- exp(g - top2)
        val <- exact_convolve(A, G)[ny - j0 - mlo + 1]
        rounding <- 1e-15 * sqrt(sum(A^2) * sum(G^2))
        good <- !covered & abs(val) > 1e9 * rounding
        lv[good] <- log(abs(val[good])) + top1 + top2 - lambda * y[good]
        sv[good] <- sign(val[good])
        covered <- covered | good
        if (all(covered) || !good[target]) break
        left <- which(!covered)
        target <- left[which.min(abs(y[left] - c_tgt))]
      }
      add(lv, sv)
    }
    if (order) {
      diag_w <- exact_diagonal(h)
      for (m in 0:K) {
        at <- ny - m - src$n0 + 1
        at[at < 1 | at > length(src$pos)] <- NA
        pos <- src$pos[at]
        pos[!is.na(pos) & pos == 0] <- NA
        l <- la[pos] + log(abs(diag_w[m + 1])) + exact_log_kernel(model, 0, m * h)
        l[is.na(l)] <- -Inf
        add(l, rep(sign(diag_w[m + 1]), length(y)))
      }
    }
  }
  for (j in so) {
    l <- la[j] + log(abs(src$w[j])) + exact_log_kernel(model, src$x[j], y)
    if (order) l[src$x[j] > y] <- -Inf
    add(l, rep(sign(src$w[j]), length(y)))
  }
  out <- exact_sum_signed(logs, signs)
  out[!covered] <- NA
  out
}

# log of sum(w exp(la)) over the sources (at lattice indices nj) up to each
# target (all of them without the order), scaled block by block: one scale
# for all would lose to underflow the partial sums far below the largest.
exact_log_cumsum <- function(la, w, nj, ny, order) {
  if (!order) {
    top <- max(la)
    return(rep(top + log(sum(w * exp(la - top))), length(ny)))
  }
  n <- length(la)
  block <- (seq_len(n) - 1) %/% 64
  top <- ave(la, block, FUN = max)
  part <- ave(w * exp(la - top), block, FUN = cumsum)
  blocks <- unique(block)
  block_top <- tapply(la, block, max)
  block_log <- log(tapply(w * exp(la - top), block, sum)) + block_top
  # log of the totals of the blocks before each block
  before <- Reduce(function(acc, b) {
    lb <- block_log[b]
    hi <- max(acc, lb)
    if (is.finite(hi)) hi + log(exp(acc - hi) + exp(lb - hi)) else -Inf
  }, seq_along(blocks), accumulate = TRUE, -Inf)
  cum <- log(pmax(part, 0)) + top
  k <- findInterval(ny, nj)
  out <- rep(-Inf, length(ny))
  at <- k > 0
  b <- block[k[at]] + 1
  a <- before[b]
  c <- cum[k[at]]
  hi <- pmax(a, c)
  out[at] <- ifelse(is.finite(hi), hi + log(exp(a - hi) + exp(c - hi)), -Inf)
  out
}

# The tilt for a target y*. The sum's terms alpha(x) K(x, y*) peak near
# E[x | y*]; the FFT is accurate at y* when the tilted message and the tilted
# kernel both peak there too. Where that peak is an interior saddle point,
# minus the slope of log alpha there and (y* - E[x | y*]) / v agree; where it
# is a bound of the source only the second makes both peak (the message
# peaks at its bound as long as it falls away from it), and where it is the
# diagonal (an order cone the mean pulls against) only the first does (the
# kernel peaks at 0). Each candidate is judged by the ratio of the tilted sum
# at y* to the norms of the two sequences, which bounds the FFT's relative
# error there.
exact_tilt <- function(src, la, sl, ystar, nstar, m, model, c_src) {
  fallback <- (ystar - c_src) / model$v
  j <- which(src$w != 0 & (!model$order | src$x <= ystar))
  if (!length(j)) return(fallback)
  t <- la[j] + exact_log_kernel(model, src$x[j], ystar)
  top <- max(t)
  if (!is.finite(top)) return(fallback)
  p <- src$w[j] * exp(t - top)
  if (!(sum(p) > 0)) return(fallback)
  xbar <- sum(p * src$x[j]) / sum(p)
  candidates <- (ystar - xbar) / model$v
  near <- which(abs(src$x - xbar) <= 3.5 * model$h & is.finite(la))
  if (length(near) >= 2) {
    dx <- src$x[near] - mean(src$x[near])
    candidates <- c(candidates, -sum(dx * la[near]) / sum(dx^2))
  }
  if (length(candidates) == 1) return(candidates)
  # Agreeing to this, either peaks within a fraction of the kernel's width.
  if (abs(diff(candidates)) < 0.5 / sqrt(model$v)) return(mean(candidates))
  x <- src$x[sl]
  gap <- nstar - src$n[sl]
  use <- gap >= min(m) & gap <= max(m)
  ratio <- vapply(candidates, function(lambda) {
    e <- la[sl] + lambda * x
    a <- src$w[sl] * exp(e - max(e))
    g <- -(m * model$h)^2 / (2 * model$v) + lambda * m * model$h
    G <- exp(g - max(g))
    abs(sum(a[use] * G[gap[use] - min(m) + 1])) / sqrt(sum(a^2) * sum(G^2))
  }, 0)
  candidates[which.max(ratio)]
}

# Both real sequences through one complex FFT.
exact_convolve <- function(a, b) {
  n <- length(a) + length(b) - 1
  L <- nextn(n)
  z <- fft(complex(real = c(a, numeric(L - length(a))), imaginary = c(b, numeric(L - length(b)))))
  zr <- Conj(z[c(1, L:2)])
  Re(fft((z + zr) * (z - zr) / 4i, inverse = TRUE))[seq_len(n)] / L
}
