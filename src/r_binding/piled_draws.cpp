// Marshalling: a fit's draws array held as a pile of pieces, so that a
// continuation appends its draws without copying those already held.
//
// The draws are an iteration x chain x variable array, iterations fastest,
// so appending iterations moves every column: a plain array would make a
// loop of one-draw continuations cost in proportion to the draws held. A
// piled array is an ordinary double array to R (an ALTREP one): its pieces
// are arrays of the same chains and variables, one after another in
// iteration order, and the whole is gathered the first time anything asks
// for its data pointer. Continuations share the pieces of the fit they
// continue, and merge the last pieces while the newest is at least as long
// as the one before, so a pile holds O(log n) pieces and each draw is
// copied O(log n) times in all. Saving a piled array writes the whole.
//
// Calls only R's API; reached from continue_lean.cpp and register.cpp.
#include "binding.h"

#include <R_ext/Altrep.h>

#include <cstring>

namespace {

R_altrep_class_t piled_class;

// data1 is list(pieces, columns, rows): the pieces (NULL once gathered),
// the chains x variables columns and the rows in all; data2 is the
// gathered whole, or NULL.
SEXP pieces_of(SEXP x) { return VECTOR_ELT(R_altrep_data1(x), 0); }
R_xlen_t columns_of(SEXP x) { return static_cast<R_xlen_t>(REAL(VECTOR_ELT(R_altrep_data1(x), 1))[0]); }
R_xlen_t rows_of(SEXP x) { return static_cast<R_xlen_t>(REAL(VECTOR_ELT(R_altrep_data1(x), 2))[0]); }

R_xlen_t piece_rows(SEXP piece, R_xlen_t columns) { return XLENGTH(piece) / columns; }

// The pieces' rows, in order, into `to`, a rows x columns array.
void gather(SEXP pieces, R_xlen_t columns, R_xlen_t rows, double *to) {
  R_xlen_t first = 0;
  for (R_xlen_t k = 0; k < XLENGTH(pieces); ++k) {
    SEXP piece = VECTOR_ELT(pieces, k);
    const R_xlen_t own = piece_rows(piece, columns);
    const double *from = REAL(piece);
    for (R_xlen_t c = 0; c < columns && own > 0; ++c) {
      std::memcpy(to + c * rows + first, from + c * own, own * sizeof(double));
    }
    first += own;
  }
}

R_xlen_t piled_length(SEXP x) { return rows_of(x) * columns_of(x); }

void *piled_dataptr(SEXP x, Rboolean) {
  SEXP whole = R_altrep_data2(x);
  if (whole == R_NilValue) {
    whole = PROTECT(Rf_allocVector(REALSXP, piled_length(x)));
    gather(pieces_of(x), columns_of(x), rows_of(x), REAL(whole));
    R_set_altrep_data2(x, whole);
    // The whole holds every draw now; pieces other fits share stay theirs.
    SET_VECTOR_ELT(R_altrep_data1(x), 0, R_NilValue);
    UNPROTECT(1);
  }
  return REAL(whole);
}

const void *piled_dataptr_or_null(SEXP x) {
  SEXP whole = R_altrep_data2(x);
  return whole == R_NilValue ? nullptr : REAL(whole);
}

double piled_elt(SEXP x, R_xlen_t i) {
  SEXP whole = R_altrep_data2(x);
  if (whole != R_NilValue) return REAL(whole)[i];
  const R_xlen_t rows = rows_of(x), columns = columns_of(x);
  const R_xlen_t column = i / rows;
  R_xlen_t row = i % rows;
  SEXP pieces = pieces_of(x);
  for (R_xlen_t k = 0; k < XLENGTH(pieces); ++k) {
    SEXP piece = VECTOR_ELT(pieces, k);
    const R_xlen_t own = piece_rows(piece, columns);
    if (row < own) return REAL(piece)[column * own + row];
    row -= own;
  }
  return NA_REAL;  // not reached: i < rows x columns
}

Rboolean piled_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  SEXP pieces = pieces_of(x);
  Rprintf(" piled draws: %.0f rows in %.0f pieces%s\n", static_cast<double>(rows_of(x)),
          pieces == R_NilValue ? 0.0 : static_cast<double>(XLENGTH(pieces)),
          R_altrep_data2(x) == R_NilValue ? "" : ", gathered");
  return TRUE;
}

// The pieces `draws` holds, `more` after them, in `out` (a list long
// enough): its own, or itself as one. Returns their count.
R_xlen_t pieces_in(SEXP draws, SEXP more, SEXP out) {
  R_xlen_t count = 0;
  if (R_altrep_inherits(draws, piled_class) && R_altrep_data2(draws) == R_NilValue) {
    SEXP pieces = pieces_of(draws);
    for (R_xlen_t k = 0; k < XLENGTH(pieces); ++k) SET_VECTOR_ELT(out, count++, VECTOR_ELT(pieces, k));
  } else if (XLENGTH(draws) > 0) {
    // The array itself, gathered or plain, never its data alone: held here,
    // it is shared, and R copies it before any change through the fit.
    SET_VECTOR_ELT(out, count++, draws);
  }
  SET_VECTOR_ELT(out, count++, more);
  return count;
}

// How many pieces `draws` holds.
R_xlen_t piece_count(SEXP draws) {
  if (R_altrep_inherits(draws, piled_class) && R_altrep_data2(draws) == R_NilValue) {
    return XLENGTH(pieces_of(draws));
  }
  return XLENGTH(draws) > 0 ? 1 : 0;
}

}  // namespace

void register_piled_draws(DllInfo *dll) {
  piled_class = R_make_altreal_class("piled_draws", "talvenor", dll);
  R_set_altrep_Length_method(piled_class, piled_length);
  R_set_altrep_Inspect_method(piled_class, piled_inspect);
  R_set_altvec_Dataptr_method(piled_class, piled_dataptr);
  R_set_altvec_Dataptr_or_null_method(piled_class, piled_dataptr_or_null);
  R_set_altreal_Elt_method(piled_class, piled_elt);
}

SEXP piled_draws(SEXP before, SEXP more, R_xlen_t columns) {
  // Merged in place: `merged` holds the pieces kept so far, first to last.
  SEXP merged = PROTECT(Rf_allocVector(VECSXP, piece_count(before) + 1));
  const R_xlen_t count = pieces_in(before, more, merged);
  R_xlen_t kept = 0, rows = 0;
  for (R_xlen_t k = 0; k < count; ++k) {
    SET_VECTOR_ELT(merged, kept++, VECTOR_ELT(merged, k));
    rows += piece_rows(VECTOR_ELT(merged, k), columns);
    // Merges the newest pieces while the last is at least as long as the
    // one before it: the pieces then halve, or faster, from the first.
    while (kept >= 2 && piece_rows(VECTOR_ELT(merged, kept - 1), columns) >=
                            piece_rows(VECTOR_ELT(merged, kept - 2), columns)) {
      SEXP pair = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(pair, 0, VECTOR_ELT(merged, kept - 2));
      SET_VECTOR_ELT(pair, 1, VECTOR_ELT(merged, kept - 1));
      const R_xlen_t both = piece_rows(VECTOR_ELT(pair, 0), columns) + piece_rows(VECTOR_ELT(pair, 1), columns);
      SEXP joined = Rf_allocVector(REALSXP, both * columns);
      gather(pair, columns, both, REAL(joined));
      SET_VECTOR_ELT(merged, kept - 2, joined);
      kept -= 1;
      UNPROTECT(1);
    }
  }
  if (kept == 1) {
    SEXP only = VECTOR_ELT(merged, 0);
    UNPROTECT(1);
    return only;
  }
  SEXP pieces = PROTECT(Rf_allocVector(VECSXP, kept));
  for (R_xlen_t k = 0; k < kept; ++k) SET_VECTOR_ELT(pieces, k, VECTOR_ELT(merged, k));
  SEXP state = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(state, 0, pieces);
  SET_VECTOR_ELT(state, 1, Rf_ScalarReal(static_cast<double>(columns)));
  SET_VECTOR_ELT(state, 2, Rf_ScalarReal(static_cast<double>(rows)));
  SEXP out = R_new_altrep(piled_class, state, R_NilValue);
  UNPROTECT(3);
  return out;
}
