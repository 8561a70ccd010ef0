#' talvenor: exact Gibbs sampling of Gaussians restricted to polyhedra
#'
#' A random-direction Gibbs sampler for a multivariate normal law restricted
#' to `{x : A x <= b}`. The native core, documented in
#' [sample_truncnorm_white], works in whitened coordinates and draws its
#' random numbers from R's own generator.
#'
#' @keywords internal
"_PACKAGE"
