// Argument checks of the binding's routines. The routines are internal, but
// a wrong call must be an R error, never a read past an array.
#include "binding.h"

#include <R_ext/Rdynload.h>

#include <climits>
#include <cmath>
#include <cstring>

SampleWhite sample_white_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != Rf_install("native symbol")) {
    Rf_error("the sampler's entry point must be the native symbol of sample_truncnorm_white");
  }
  DL_FUNC address = R_ExternalPtrAddrFn(pointer);
  // Looking the symbol up costs microseconds, which a loop of one-draw calls
  // pays on every call: the address once verified is remembered.
  static DL_FUNC verified = nullptr;
  if (address != nullptr && address == verified) return reinterpret_cast<SampleWhite>(address);
  if (address == nullptr || address != R_FindSymbol("sample_truncnorm_white", "talvenor", nullptr)) {
    Rf_error("the sampler's entry point must be the address of sample_truncnorm_white in the "
             "loaded talvenor library");
  }
  verified = address;
  return reinterpret_cast<SampleWhite>(address);
}

bool exact_tails(SEXP record) {
  SEXP tails = list_field(record, "tails");
  return TYPEOF(tails) == STRSXP && XLENGTH(tails) == 1 && STRING_ELT(tails, 0) != NA_STRING &&
         std::strcmp(CHAR(STRING_ELT(tails, 0)), "exact") == 0;
}

// Both libraries are loaded and unloaded with the package, together: the
// address found once holds while this one is loaded.
gibbs::Step gibbs_step_of() {
  static DL_FUNC found = nullptr;
  if (found == nullptr) found = R_FindSymbol("gibbs_step", "talvenor", nullptr);
  if (found == nullptr) Rf_error("the loaded talvenor library does not export gibbs_step");
  return reinterpret_cast<gibbs::Step>(found);
}

R_xlen_t check_doubles(SEXP x, const char *name, R_xlen_t length) {
  if (TYPEOF(x) != REALSXP) Rf_error("`%s` must be a double vector", name);
  if (length >= 0 && XLENGTH(x) != length) {
    Rf_error("`%s` must have length %.0f, not %.0f", name, static_cast<double>(length),
             static_cast<double>(XLENGTH(x)));
  }
  return XLENGTH(x);
}

int check_double_matrix(SEXP x, const char *name, R_xlen_t rows) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    Rf_error("`%s` must be a double matrix", name);
  }
  if (INTEGER(dim)[0] != rows) {
    Rf_error("`%s` must have %.0f rows, not %d", name, static_cast<double>(rows),
             INTEGER(dim)[0]);
  }
  return INTEGER(dim)[1];
}

double check_whole(SEXP x, const char *name, double lowest, double highest) {
  double value = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) {
    value = INTEGER(x)[0];
  } else if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) {
    value = REAL(x)[0];
  }
  if (!(value >= lowest && value <= highest && value == std::floor(value))) {
    Rf_error("`%s` must be a single whole number from %.0f to %.0f", name, lowest, highest);
  }
  return value;
}
