// R's maths functions the binding's cores call (pnorm and pt, by the names
// R's headers give them), handed on to the standalone R maths library: the
// same code R runs.
extern "C" double pnorm5(double, double, double, int, int);
extern "C" double pt(double, double, int, int);

extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p) {
  return pnorm5(x, mu, sigma, lower_tail, log_p);
}

extern "C" double Rf_pt(double x, double df, int lower_tail, int log_p) {
  return pt(x, df, lower_tail, log_p);
}
