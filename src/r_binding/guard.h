// The R binding's marshalling layer (src/r_binding/): the guard every
// marshalling routine runs its core in. It may call R (Rf_error) and
// nothing else.
#ifndef TALVENOR_R_BINDING_GUARD_H
#define TALVENOR_R_BINDING_GUARD_H

#include <cstdio>
#include <exception>
#include <new>

#define R_NO_REMAP
#include <Rinternals.h>

// Runs `body`, C++ code that may throw (a core, or std::vector running out
// of memory), and turns whatever it throws into an R error about `what`,
// never an abort of R. R's errors unwind by longjmp, which must not cross a
// C++ frame that holds objects: the error is raised here, once the try
// block and the body's objects are gone. The body itself must call no R
// function that can raise an error.
template <class Body>
void run_guarded(const char *what, Body &&body) {
  char message[256] = "";
  try {
    body();
  } catch (const std::bad_alloc &) {
    std::snprintf(message, sizeof message, "not enough memory for %s", what);
  } catch (const std::exception &e) {
    std::snprintf(message, sizeof message, "%s failed: %s", what, e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "%s failed", what);
  }
  if (message[0] != '\0') Rf_error("%s", message);
}

#endif  // TALVENOR_R_BINDING_GUARD_H
