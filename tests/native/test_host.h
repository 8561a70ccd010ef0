// The host functions the library calls, supplied for the native tests: the
// uniforms come from a script the test writes, so a test picks u exactly; the
// normal distribution and quantile functions are R's own, from the
// standalone R maths library.  Every call is logged with its arguments.
#ifndef TALVENOR_TEST_HOST_H
#define TALVENOR_TEST_HOST_H

#include <string>
#include <vector>

namespace test_host {

struct Call {
  std::string name;  // "runif", "pnorm" or "qnorm"
  double x;          // the argument (0 for runif)
  double a, b;       // runif's bounds, or the mean and sd
  int lower_tail, log_p;
};

// Replaces the script and clears the log.
void script(std::vector<double> uniforms);
// Uniforms scripted but not yet drawn.
std::size_t uniforms_left();
const std::vector<Call>& calls();

}  // namespace test_host

#endif  // TALVENOR_TEST_HOST_H
