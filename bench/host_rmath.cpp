// The host functions for the benchmarks: R's own uniform generator, normal
// distribution and quantile functions, from the standalone R maths library.
extern "C" double runif(double, double);
extern "C" double pnorm5(double, double, double, int, int);
extern "C" double qnorm5(double, double, double, int, int);

extern "C" double Rf_runif(double a, double b) { return runif(a, b); }

extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p) {
  return pnorm5(x, mu, sigma, lower_tail, log_p);
}

extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p) {
  return qnorm5(p, mu, sigma, lower_tail, log_p);
}
