# Laws that live on an affine subspace: equality constraints Aeq x = beq
# (bounds with lower == upper among them) and singular covariances. The
# sampler then works in coordinates u of the subspace, x = origin + basis u
# with orthonormal basis columns, where the law is a proper normal; draws
# are mapped back to x, so they satisfy the equalities to rounding.

# Equalities as given, with those made by bounds where lower == upper; the
# bounds are freed there. Returns the equality rows and the bounds left.
equalities_of <- function(Aeq, beq, lower, upper, D, d) {
  if (is.null(Aeq) != is.null(beq)) abort("give both `Aeq` and `beq`, or neither.")
  if (!is.null(Aeq)) {
    if (is.data.frame(Aeq)) Aeq <- as.matrix(Aeq)
    Aeq <- check_matrix(Aeq, "Aeq", ncol = d)
    beq <- check_numbers(beq, "beq", length = nrow(Aeq))
  }
  if (!is.null(lower) && !is.null(upper) && is.numeric(lower) && is.numeric(upper)) {
    count <- if (is.null(D)) d else if (is.matrix(D)) nrow(D) else 0
    lo <- rep_len(lower, count)
    up <- rep_len(upper, count)
    pinned <- which(is.finite(lo) & lo == up)
    if (length(pinned) && count > 0 && length(lower) %in% c(1, count) &&
        length(upper) %in% c(1, count)) {
      rows <- if (is.null(D)) diag(d)[pinned, , drop = FALSE] else D[pinned, , drop = FALSE]
      Aeq <- rbind(Aeq, unname(rows))
      beq <- c(beq, lo[pinned])
      lo[pinned] <- -Inf
      up[pinned] <- Inf
      lower <- lo
      upper <- up
    }
  }
  list(Aeq = if (!is.null(Aeq)) unname(Aeq), beq = beq, lower = lower, upper = upper)
}

# The subspace and the law on it, for x ~ N(mean, sigma) (sigma possibly
# singular, as eigen() gives it: values and vectors) given Aeq x = beq.
# In coordinates w of the range of sigma, x = mean + V w with w ~ N(0, L);
# the equalities read E w = e, solved as w = w0 + N u with N an orthonormal
# basis of the null space of E, and u then has covariance
# (N' L^-1 N)^-1 and mean -that N' L^-1 w0.
subspace_of <- function(mean, eig, Aeq, beq) {
  scale <- max(abs(eig$values))
  rank <- sum(eig$values > SINGULAR_EIGENVALUE * scale)
  V <- eig$vectors[, seq_len(rank), drop = FALSE]
  lambda <- eig$values[seq_len(rank)]
  w0 <- double(rank)
  N <- diag(rank)
  if (!is.null(Aeq)) {
    E <- Aeq %*% V
    e <- beq - drop(Aeq %*% mean)
    q <- qr(t(E), tol = 1e-10)
    # Least-norm solution of E w = e from the independent rows, then checked
    # against all of them: contradictory rows leave a residual.
    independent <- q$pivot[seq_len(q$rank)]
    if (q$rank > 0) {
      Ei <- E[independent, , drop = FALSE]
      w0 <- drop(crossprod(Ei, solve(tcrossprod(Ei), e[independent])))
    }
    residual <- abs(drop(E %*% w0) - e)
    if (any(residual > 1e-8 * (1 + abs(beq)))) {
      abort("the equality constraints contradict each other (or cannot hold where the law lives): ",
            "row ", which.max(residual), " of `Aeq` is off by ", format(max(residual), digits = 3), ".")
    }
    N <- if (q$rank < rank) qr.Q(q, complete = TRUE)[, (q$rank + 1):rank, drop = FALSE] else
      matrix(0, rank, 0)
  }
  if (ncol(N) == 0) {
    abort("the equality constraints and `sigma` leave no freedom: the law is a single point.")
  }
  precision_w <- crossprod(N / sqrt(lambda))
  sigma_u <- solve(precision_w)
  sigma_u <- (sigma_u + t(sigma_u)) / 2
  list(origin = mean + drop(V %*% w0), basis = V %*% N,
       mean = -drop(sigma_u %*% crossprod(N, w0 / lambda)), sigma = sigma_u)
}

# A sampler on the subspace of the law: its own coordinates u, with the
# user's constraints written in them, and `embed` to map back.
subspace_sampler <- function(mean, variables, given, matrix, constraints, Aeq, beq) {
  eig <- if (given == "sigma") eigen(matrix, symmetric = TRUE) else {
    e <- eigen(matrix, symmetric = TRUE)
    list(values = rev(1 / e$values), vectors = e$vectors[, rev(seq_along(e$values)), drop = FALSE])
  }
  sub <- subspace_of(mean, eig, Aeq, beq)
  k <- ncol(sub$basis)
  reduced <- constraints
  reduced$A <- constraints$A %*% sub$basis
  reduced$b <- constraints$b - drop(constraints$A %*% sub$origin)
  reduced$on_x <- FALSE
  s <- new_sampler(sub$mean, variables, covariance_of(sub$sigma, NULL, k), reduced)
  s$embed <- list(origin = sub$origin, basis = sub$basis,
                  to_original = product(s$covariance$to_original, t(sub$basis)))
  s
}

# Points of the original space (one a row) in the subspace's coordinates,
# checked to lie on it.
to_subspace <- function(s, X, what) {
  e <- s$embed
  centred <- t(X) - e$origin
  u <- crossprod(e$basis, centred)
  off <- max(abs(centred - e$basis %*% u))
  if (off > 1e-8 * (1 + max(abs(X)))) {
    abort(what, " does not satisfy the equality constraints (or lies off the support of ",
          "`sigma`): it is off by ", format(off, digits = 3), ".")
  }
  t(u)
}

# The affine map of whitened points z to points x of the original space,
# x' = offset' + z' matrix, as the chains map their draws. On a subspace it
# runs through the subspace's coordinates u = mean + T z to x = origin +
# basis u; its matrix, T basis', does not depend on the mean and is made
# with the sampler.
original_map <- function(s) {
  e <- s$embed
  if (is.null(e)) return(list(s$covariance$to_original, s$mean))
  list(e$to_original, e$origin + drop(e$basis %*% s$mean))
}
