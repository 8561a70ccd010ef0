// select_kernel: the widest set of passes the running CPU supports, looked
// up on every call rather than cached, so the library keeps no state.
#include "kernel.h"

Kernel select_kernel() { return avx2_available() ? avx2_kernel() : portable_kernel(); }
