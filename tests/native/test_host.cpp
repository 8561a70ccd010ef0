/*
 * Answers the library's calls to three host functions, logging each one first and then taking the
 * result from a scripted queue or the maths library; script() must run before each run under test,
 * since queue and log are shared.
 */
#include "test_host.h"

#include <gtest/gtest.h>

#include <deque>

// The standalone maths library's own names for R's functions.
extern "C" double pnorm5(double, double, double, int, int);
extern "C" double qnorm5(double, double, double, int, int);

namespace {
std::deque<double> scripted;
std::vector<test_host::Call> log_of_calls;
}  // namespace

namespace test_host {

void script(std::vector<double> uniforms) {
  scripted.assign(uniforms.begin(), uniforms.end());
  log_of_calls.clear();
}

std::size_t uniforms_left() { return scripted.size(); }

// This refers to the live log, so the next script() empties it.
const std::vector<Call>& calls() { return log_of_calls; }

}  // namespace test_host

extern "C" double Rf_runif(double a, double b) {
  log_of_calls.push_back({"runif", 0.0, a, b, 0, 0});
  if (scripted.empty()) {
    // ADD_FAILURE doesn't end the test, so a value must still be returned.
    ADD_FAILURE() << "the library drew more uniforms than the test scripted";
    return 0.5;
  }
  // The bounds are logged but not applied: a scripted 0.3 is returned as 0.3 even for bounds 2 and
  // 5.
  const double u = scripted.front();
  scripted.pop_front();
  return u;
}

extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p) {
  log_of_calls.push_back({"pnorm", x, mu, sigma, lower_tail, log_p});
  return pnorm5(x, mu, sigma, lower_tail, log_p);
}

extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p) {
  log_of_calls.push_back({"qnorm", p, mu, sigma, lower_tail, log_p});
  return qnorm5(p, mu, sigma, lower_tail, log_p);
}
