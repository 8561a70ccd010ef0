// The passes on one double a lane: for any CPU.
#include "passes.h"

Kernel portable_kernel() {
  return Kernel{&Passes<ScalarLanes>::extremes, &Passes<ScalarLanes>::fused_any};
}
