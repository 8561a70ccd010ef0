// R's normal distribution and quantile functions under the names R gives
// them, from the standalone R maths library, for the tilting engine's tests
// (which call them far too often to log each call as the library's host
// does).
extern "C" double pnorm5(double, double, double, int, int);
extern "C" double qnorm5(double, double, double, int, int);

extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p) {
  return pnorm5(x, mu, sigma, lower_tail, log_p);
}

extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p) {
  return qnorm5(p, mu, sigma, lower_tail, log_p);
}
