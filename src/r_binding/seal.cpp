// Marshalling: seals of the objects the front end makes (see its seal.R).
//
// A seal is the attribute "seal" of a sampler or fit: an integer 0 to R, of
// an ALTREP class whose private data lists the object's fields and, last,
// its names. Holding each field, the list makes R copy a field before any
// change to it, so an object whose fields are all still the sealed ones is
// unchanged since it was sealed, however deep the edit would have been.
// Saved, a seal is written as the plain 0 it shows (the class saves no
// state), so a copy read back is unsealed, its file no larger, and
// identical() finds it the same as the original. Calls only R's API.
#include "binding.h"

#include <R_ext/Altrep.h>

namespace {

R_altrep_class_t seal_class;

SEXP seal_symbol() {
  static SEXP symbol = Rf_install("seal");
  return symbol;
}

R_xlen_t seal_length(SEXP) { return 1; }

int seal_elt(SEXP, R_xlen_t) { return 0; }

// R asks for the data only to show or copy the 0; it is made then.
void *seal_dataptr(SEXP x, Rboolean) {
  SEXP zero = R_altrep_data2(x);
  if (zero == R_NilValue) {
    zero = Rf_allocVector(INTSXP, 1);
    INTEGER(zero)[0] = 0;
    R_set_altrep_data2(x, zero);
  }
  return INTEGER(zero);
}

const void *seal_dataptr_or_null(SEXP x) {
  SEXP zero = R_altrep_data2(x);
  return zero == R_NilValue ? nullptr : INTEGER(zero);
}

Rboolean seal_inspect(SEXP, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" seal\n");
  return TRUE;
}

// The fields x's seal records, or NULL.
SEXP sealed_fields(SEXP x) {
  SEXP seal = Rf_getAttrib(x, seal_symbol());
  return R_altrep_inherits(seal, seal_class) ? R_altrep_data1(seal) : R_NilValue;
}

}  // namespace

void register_seal(DllInfo *dll) {
  seal_class = R_make_altinteger_class("seal", "talvenor", dll);
  R_set_altrep_Length_method(seal_class, seal_length);
  R_set_altrep_Inspect_method(seal_class, seal_inspect);
  R_set_altvec_Dataptr_method(seal_class, seal_dataptr);
  R_set_altvec_Dataptr_or_null_method(seal_class, seal_dataptr_or_null);
  R_set_altinteger_Elt_method(seal_class, seal_elt);
}

namespace {

// Two character vectors alike, compared by their strings, which R keeps
// one of each.
bool same_strings(SEXP a, SEXP b) {
  if (a == b) return true;
  if (TYPEOF(a) != STRSXP || TYPEOF(b) != STRSXP || XLENGTH(a) != XLENGTH(b)) return false;
  for (R_xlen_t i = 0; i < XLENGTH(a); ++i) {
    if (STRING_ELT(a, i) != STRING_ELT(b, i)) return false;
  }
  return true;
}

}  // namespace

// The seal records the fields, then the names and the class: a fit given a
// sampler's class, or the reverse, is not what was sealed.
bool is_sealed(SEXP x) {
  if (TYPEOF(x) != VECSXP) return false;
  SEXP fields = sealed_fields(x);
  const R_xlen_t count = XLENGTH(x);
  if (TYPEOF(fields) != VECSXP || XLENGTH(fields) != count + 2) return false;
  for (R_xlen_t i = 0; i < count; ++i) {
    if (VECTOR_ELT(fields, i) != VECTOR_ELT(x, i)) return false;
  }
  return same_strings(Rf_getAttrib(x, R_NamesSymbol), VECTOR_ELT(fields, count)) &&
         same_strings(Rf_getAttrib(x, R_ClassSymbol), VECTOR_ELT(fields, count + 1));
}

void seal_in_place(SEXP x) {
  if (TYPEOF(x) != VECSXP) Rf_error("only lists are sealed");
  if (is_sealed(x)) return;
  const R_xlen_t count = XLENGTH(x);
  SEXP fields = PROTECT(Rf_allocVector(VECSXP, count + 2));
  for (R_xlen_t i = 0; i < count; ++i) SET_VECTOR_ELT(fields, i, VECTOR_ELT(x, i));
  SET_VECTOR_ELT(fields, count, Rf_getAttrib(x, R_NamesSymbol));
  SET_VECTOR_ELT(fields, count + 1, Rf_getAttrib(x, R_ClassSymbol));
  SEXP seal = PROTECT(R_new_altrep(seal_class, fields, R_NilValue));
  Rf_setAttrib(x, seal_symbol(), seal);
  UNPROTECT(2);
}

SEXP talvenor_seal(SEXP x) {
  seal_in_place(x);
  return R_NilValue;
}

SEXP talvenor_is_sealed(SEXP x) { return Rf_ScalarLogical(is_sealed(x)); }
