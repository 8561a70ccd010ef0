// Private to the library: the truncated standard normal draw behind
// gibbs_step.
#ifndef TALVENOR_DRAW_TRUNCNORM_H
#define TALVENOR_DRAW_TRUNCNORM_H

#include "sampler.h"

// One draw from N(0, 1) restricted to [lower, upper], using exactly one
// uniform from the host generator.  The result is not clipped to the
// interval; an inverted interval is used as it stands.
double draw_truncnorm(double lower, double upper);

#endif  // TALVENOR_DRAW_TRUNCNORM_H
