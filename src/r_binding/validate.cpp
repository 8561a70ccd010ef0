// Marshalling: the full checks of samplers and fits as the front end makes
// them, for objects without a valid seal (read back, or made by another
// version; see seal.cpp): what the chains rely on, field by field, so that
// an edited object is an R error rather than a crash or a chain run on
// garbage. The front end then ties the derived fields to their inputs
// (seal.R). Each routine returns "" when all holds, or the field at fault
// (with, for the chains, why); R words the error. Calls R's API and the
// chain core's judge of "inside".
#include "binding.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The CHARSXP of a field's name, made once for each name in the code (keyed
// by the literal's address) and kept. R keeps one CHARSXP for each ASCII
// string, so a name in a list is this one exactly when it is that string.
SEXP name_char(const char *name) {
  constexpr int SLOTS = 512;  // far more than the names the binding looks up
  static const char *keys[SLOTS];
  static SEXP chars[SLOTS];
  std::size_t slot = (reinterpret_cast<std::uintptr_t>(name) >> 3) % SLOTS;
  for (int probe = 0; probe < SLOTS; ++probe, slot = (slot + 1) % SLOTS) {
    if (keys[slot] == name) return chars[slot];
    if (keys[slot] == nullptr) {
      SEXP c = Rf_mkChar(name);
      R_PreserveObject(c);
      keys[slot] = name;
      chars[slot] = c;
      return c;
    }
  }
  return Rf_mkChar(name);
}

// A list's element by name. A step of a Gibbs loop looks up some hundred
// fields: the names are found by walking the attributes (a list's only
// attribute, as a rule), and compared as R's cached strings.
SEXP field(SEXP list, const char *name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = R_NilValue;
  for (SEXP a = ATTRIB(list); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) == R_NamesSymbol) {
      names = CAR(a);
      break;
    }
  }
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const SEXP key = name_char(name);
  const SEXP *labels = STRING_PTR_RO(names);
  const R_xlen_t n = std::min(XLENGTH(list), XLENGTH(names));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (labels[i] == key) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// The loops read the data through one pointer: R's accessors are calls, and
// these checks run on every step of a Gibbs loop.
bool all_finite(SEXP x) {
  const double *p = REAL(x);
  const R_xlen_t n = Rf_xlength(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isfinite(p[i])) return false;
  }
  return true;
}

// A double vector without dim of `length` elements (any length when < 0).
bool doubles(SEXP x, R_xlen_t length) {
  return TYPEOF(x) == REALSXP && Rf_getAttrib(x, R_DimSymbol) == R_NilValue &&
         (length < 0 || Rf_xlength(x) == length);
}

// A double matrix; its rows and columns (when >= 0) checked.
bool double_matrix(SEXP x, int rows, int cols) {
  if (TYPEOF(x) != REALSXP) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  return TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2 && (rows < 0 || INTEGER(dim)[0] == rows) &&
         (cols < 0 || INTEGER(dim)[1] == cols);
}

int rows_of(SEXP x) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[0]; }
int cols_of(SEXP x) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[1]; }

// A single whole number from `lowest` to INT_MAX, or -1.
int count(SEXP x, int lowest) {
  double value = NA_REAL;
  if (Rf_xlength(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) value = INTEGER(x)[0];
  if (Rf_xlength(x) == 1 && TYPEOF(x) == REALSXP) value = REAL(x)[0];
  if (!(value >= lowest && value <= INT_MAX && value == std::floor(value))) return -1;
  return static_cast<int>(value);
}

// Integers, none NA, each from 1 to `highest`.
bool indices(SEXP x, int highest) {
  if (TYPEOF(x) != INTSXP) return false;
  const int *p = INTEGER(x);
  const R_xlen_t n = Rf_xlength(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (p[i] == NA_INTEGER || p[i] < 1 || p[i] > highest) return false;
  }
  return true;
}

bool is_string(SEXP x, const char *value) {
  return TYPEOF(x) == STRSXP && Rf_xlength(x) == 1 && std::strcmp(CHAR(STRING_ELT(x, 0)), value) == 0;
}

// The layout the front end stamps on its samplers and fits (OBJECT_FORMAT).
constexpr int OBJECT_FORMAT = 3;

bool this_format(SEXP x) {
  SEXP format = field(x, "format");
  return TYPEOF(format) == INTSXP && XLENGTH(format) == 1 && INTEGER(format)[0] == OBJECT_FORMAT;
}

// Independent coordinates hold their law alone: standard deviations and
// bounds with room between them.
const char *independent_fault(SEXP law, SEXP s, int d) {
  if (field(s, "embed") != R_NilValue || field(s, "df") != R_NilValue) return "independent";
  SEXP sd = field(law, "sd"), lower = field(law, "lower"), upper = field(law, "upper");
  SEXP given = field(law, "given");
  if (!doubles(sd, d) || !all_finite(sd) || !doubles(lower, d) || !doubles(upper, d) ||
      !(is_string(given, "sigma") || is_string(given, "precision"))) {
    return "independent";
  }
  const double *spread = REAL(sd), *lows = REAL(lower), *highs = REAL(upper);
  for (int v = 0; v < d; ++v) {
    const double lo = lows[v], hi = highs[v];
    if (!(spread[v] > 0) || !(lo < hi) || lo == R_PosInf || hi == R_NegInf) return "independent";
  }
  return "";
}

// The fields the chains move by, in a sampler of `d` dimensions and `rows`
// constraints: the whitened rows and bounds, the directions, their rates,
// and the start.
const char *moves_fault(SEXP s, int d, int rows) {
  SEXP w = field(s, "white");
  SEXP white_rows = field(w, "rows");
  if (!double_matrix(white_rows, -1, d) || !all_finite(white_rows)) return "white";
  const int m = rows_of(white_rows);
  SEXP bounds = field(w, "bounds");
  SEXP scale = field(w, "scale");
  SEXP kept = field(w, "kept");
  SEXP lift = field(w, "lift");
  if (!doubles(bounds, m) || !all_finite(bounds) || !doubles(scale, m) || !all_finite(scale) ||
      !doubles(lift, m) || !all_finite(lift) ||
      Rf_xlength(kept) != m || !indices(kept, rows)) {
    return "white";
  }
  const double *scales = REAL(scale), *lifts = REAL(lift);
  for (int i = 0; i < m; ++i) {
    if (!(scales[i] > 0) || !(lifts[i] > 0)) return "white";
  }
  SEXP directions = field(s, "directions");
  if (!double_matrix(directions, d, -1) || cols_of(directions) < 1 || !all_finite(directions)) {
    return "directions";
  }
  SEXP rates = field(s, "rates");
  if (!double_matrix(rates, m, cols_of(directions)) || !all_finite(rates)) return "rates";
  SEXP start = field(s, "start");
  SEXP user = field(start, "user");
  SEXP centre = field(start, "centre");
  if (TYPEOF(start) != VECSXP || (user == R_NilValue) == (centre == R_NilValue) ||
      (user != R_NilValue && !(double_matrix(user, -1, d) && rows_of(user) > 0 && all_finite(user))) ||
      (centre != R_NilValue && !(doubles(centre, d) && all_finite(centre)))) {
    return "start";
  }
  return "";
}

const char *sampler_fault(SEXP s) {
  if (TYPEOF(s) != VECSXP) return "structure";
  if (!this_format(s)) return "format";
  const int d = count(field(s, "dim"), 1);
  if (d < 0) return "dim";
  SEXP mean = field(s, "mean");
  if (!doubles(mean, d) || !all_finite(mean)) return "mean";
  SEXP embed = field(s, "embed");
  int variables = d;
  if (embed != R_NilValue) {
    SEXP basis = field(embed, "basis");
    if (!double_matrix(basis, -1, d) || !all_finite(basis)) return "embed";
    variables = rows_of(basis);
    SEXP origin = field(embed, "origin");
    if (!doubles(origin, variables) || !all_finite(origin)) return "embed";
    if (!double_matrix(field(embed, "to_original"), d, variables)) return "embed";
  }
  SEXP names = field(s, "variables");
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) != variables) return "variables";
  SEXP independent = field(s, "independent");
  if (independent != R_NilValue) return independent_fault(independent, s, d);
  SEXP df = field(s, "df");
  if (df != R_NilValue && !(doubles(df, 1) && std::isfinite(REAL(df)[0]) && REAL(df)[0] > 0)) {
    return "df";
  }
  SEXP cv = field(s, "covariance");
  if (TYPEOF(cv) != VECSXP ||
      !(is_string(field(cv, "given"), "sigma") || is_string(field(cv, "given"), "precision")) ||
      !double_matrix(field(cv, "cholesky"), d, d) || !double_matrix(field(cv, "to_original"), d, d) ||
      !all_finite(field(cv, "cholesky")) || !all_finite(field(cv, "to_original"))) {
    return "covariance";
  }
  SEXP cs = field(s, "constraints");
  SEXP A = field(cs, "A");
  if (!double_matrix(A, -1, d) || !all_finite(A)) return "constraints";
  const int rows = rows_of(A);
  SEXP b = field(cs, "b");
  const int from_A = count(field(cs, "from_A"), 0);
  const int bounds_of = count(field(cs, "bounds_of"), 1);
  SEXP upper = field(cs, "upper");
  SEXP lower = field(cs, "lower");
  SEXP on_x = field(cs, "on_x");
  if (!doubles(b, rows) || !all_finite(b) || from_A < 0 || bounds_of < 0 ||
      !indices(upper, bounds_of) || !indices(lower, bounds_of) ||
      static_cast<double>(from_A) + Rf_xlength(upper) + Rf_xlength(lower) != rows ||
      TYPEOF(on_x) != LGLSXP || Rf_xlength(on_x) != 1 || LOGICAL(on_x)[0] == NA_LOGICAL ||
      (LOGICAL(on_x)[0] && bounds_of != d)) {
    return "constraints";
  }
  return moves_fault(s, d, rows);
}

// L'Ecuyer-CMRG's moduli: a chain's generator words must lie below them,
// and neither triple may be all zero.
constexpr double MODULUS_1 = 4294967087.0;
constexpr double MODULUS_2 = 4294944443.0;
constexpr int CHAIN_RNG_KIND = 10407;

bool chain_rng(SEXP rng) {
  if (TYPEOF(rng) != INTSXP || Rf_xlength(rng) != 7 || INTEGER(rng)[0] != CHAIN_RNG_KIND) return false;
  bool first = false, second = false;
  for (int i = 1; i < 7; ++i) {
    if (INTEGER(rng)[i] == NA_INTEGER) return false;
    const double word = static_cast<unsigned int>(INTEGER(rng)[i]);
    if (word >= (i < 4 ? MODULUS_1 : MODULUS_2)) return false;
    if (word > 0) (i < 4 ? first : second) = true;
  }
  return first && second;
}

}  // namespace

SEXP talvenor_sampler_fault(SEXP sampler) { return Rf_mkString(sampler_fault(sampler)); }

SEXP list_field(SEXP list, const char *name) { return field(list, name); }

// A list named by `names`, a static array (its address tells the kinds of
// object apart) of the field names of one kind of object: its names vector
// is made once and kept, as a step of a Gibbs loop makes a dozen such lists.
SEXP named_list(const char *const *names, int count) {
  constexpr int KINDS = 16;
  static const char *const *made[KINDS];
  static int counts[KINDS];
  static SEXP labels_of[KINDS];
  SEXP labels = R_NilValue;
  int kind = 0;
  for (; kind < KINDS && made[kind]; ++kind) {
    if (made[kind] == names && counts[kind] == count) {
      labels = labels_of[kind];
      break;
    }
  }
  if (labels == R_NilValue) {
    labels = PROTECT(Rf_allocVector(STRSXP, count));
    for (int i = 0; i < count; ++i) SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
    if (kind < KINDS) {
      R_PreserveObject(labels);
      MARK_NOT_MUTABLE(labels);
      made[kind] = names;
      counts[kind] = count;
      labels_of[kind] = labels;
    }
    UNPROTECT(1);
  }
  PROTECT(labels);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(2);
  return out;
}


int object_format() { return OBJECT_FORMAT; }

namespace {

// The law of its own that a chain of independent coordinates keeps whole
// (tmvn_update() with a mean or bounds for each chain): a list of its
// `mean`, `lower` and `upper`, d numbers each, the mean finite and the
// bounds with room between them (lower < upper fails for NaN, and leaves
// no bound on the wrong side of its infinity). Its bounds may be finite
// where the sampler's are not, and the other way: any such law is drawn
// exactly. "" when all holds, else the field at fault and why.
std::string own_law_fault(SEXP own, int d, const std::string &at) {
  const std::string place = at + "$law";
  const std::string numbers = std::to_string(d) + " number" + (d == 1 ? "" : "s");
  if (TYPEOF(own) != VECSXP) return place + "|is not a list of a chain's `mean`, `lower` and `upper`";
  SEXP mean = field(own, "mean"), lower = field(own, "lower"), upper = field(own, "upper");
  if (!doubles(mean, d)) return place + "$mean|is not " + numbers;
  if (!doubles(lower, d)) return place + "$lower|is not " + numbers;
  if (!doubles(upper, d)) return place + "$upper|is not " + numbers;
  // Each step of a Gibbs loop checks it twice: one quick pass first.
  const double *m = REAL(mean), *lo = REAL(lower), *hi = REAL(upper);
  int v = 0;
  while (v < d && m[v] - m[v] == 0 && lo[v] < hi[v]) ++v;
  if (v == d) return "";
  const std::string variable = " (variable " + std::to_string(v + 1) + ")";
  if (!std::isfinite(m[v])) return place + "$mean|is not finite" + variable;
  if (std::isnan(lo[v])) return place + "$lower|holds NA or NaN" + variable;
  if (std::isnan(hi[v])) return place + "$upper|holds NA or NaN" + variable;
  return place + "|has no room between its `lower` and `upper` at variable " + std::to_string(v + 1);
}

// The chains of a fit against its (already checked) sampler's white rows
// and bounds: each a list with a finite state inside the region and a
// chain's generator state. Their constraint values are not kept: the chains
// derive them from the state.
std::string chains_fault(SEXP chains, SEXP sampler) {
  // Independent draws: a chain's point is where it stands, not where it
  // goes next, so it is not judged against the region.
  const bool independent = field(sampler, "independent") != R_NilValue;
  SEXP white = field(sampler, "white");
  SEXP rows = field(white, "rows");
  SEXP lift = field(white, "lift");
  const int m = independent ? 0 : rows_of(rows);
  const int d = independent ? count(field(sampler, "dim"), 1) : cols_of(rows);
  double *values = reinterpret_cast<double *>(R_alloc(m > 0 ? m : 1, sizeof(double)));
  double *own = reinterpret_cast<double *>(R_alloc(m > 0 ? m : 1, sizeof(double)));
  for (R_xlen_t j = 0; j < Rf_xlength(chains); ++j) {
    SEXP chain = VECTOR_ELT(chains, j);
    const std::string at = "chains[[" + std::to_string(j + 1) + "]]";
    if (TYPEOF(chain) != VECSXP) return at;
    SEXP state = field(chain, "state");
    if (!doubles(state, d) || !all_finite(state)) return at + "$state";
    // A chain of its own law (tmvn_update() with a mean or bounds for each
    // chain): its own mean and right-hand sides.
    SEXP mean = field(chain, "mean");
    SEXP b = field(chain, "b");
    SEXP cs = field(sampler, "constraints");
    if (mean != R_NilValue && (independent || !doubles(mean, d) || !all_finite(mean) ||
                               field(sampler, "embed") != R_NilValue)) {
      return at + "$mean";
    }
    if (b != R_NilValue && (independent || !doubles(b, rows_of(field(cs, "A"))) || !all_finite(b) ||
                            field(sampler, "embed") != R_NilValue)) {
      return at + "$b";
    }
    // A chain of independent coordinates of its own law keeps it in `law`.
    SEXP own_law = field(chain, "law");
    if (own_law != R_NilValue) {
      if (!independent) return at + "$law|belongs to a chain of independent coordinates, not to this sampler's";
      const std::string fault = own_law_fault(own_law, d, at);
      if (!fault.empty()) return fault;
    }
    if (!independent) {
      const double *bounds = REAL(field(white, "bounds"));
      if (mean != R_NilValue || b != R_NilValue) {
        if (!white_bounds_at(sampler, REAL(mean != R_NilValue ? mean : field(sampler, "mean")),
                             REAL(b != R_NilValue ? b : field(cs, "b")), own)) {
          return at + "|lies too far from its constraints for double precision";
        }
        bounds = own;
      }
      derive_values(REAL(rows), bounds, m, d, REAL(state), values);
      if (first_outside(bounds, REAL(lift), values, m, point_size(REAL(state), d), CLAMP_MARGIN) >= 0) {
        return at + "$state|lies outside the region";
      }
    }
    if (!chain_rng(field(chain, "rng"))) return at + "$rng|is not a chain's L'Ecuyer-CMRG state";
  }
  return "";
}

std::string fit_fault(SEXP fit) {
  if (TYPEOF(fit) != VECSXP) return "structure";
  if (!this_format(fit)) return "format";
  SEXP s = field(fit, "sampler");
  const std::string sampler = sampler_fault(s);
  if (!sampler.empty()) return "sampler:" + sampler;
  SEXP st = field(fit, "settings");
  if (TYPEOF(st) != VECSXP) return "settings";
  const char *names[] = {"n", "burnin", "thin", "sweep", "chains"};
  int value[5];
  for (int i = 0; i < 5; ++i) {
    // A fit interrupted before its first draw keeps no chain.
    value[i] = count(field(st, names[i]), i < 2 || i == 4 ? 0 : 1);
    if (value[i] < 0) return std::string("settings$") + names[i];
  }
  if (static_cast<double>(value[2]) * value[3] > INT_MAX) return "settings$thin|is too large";
  // The engine the chains were made by, which continues them.
  SEXP method = field(st, "method");
  if (TYPEOF(method) != STRSXP || XLENGTH(method) != 1 || STRING_ELT(method, 0) == NA_STRING) {
    return "settings$method|is not an engine's name";
  }
  const std::string engine = CHAR(STRING_ELT(method, 0));
  if (engine != "gibbs" && engine != "hmc" && engine != "inversion") {
    return "settings$method|names no engine of this version (\"gibbs\", \"hmc\" or \"inversion\")";
  }
  if (engine == "hmc" && value[3] != 1) return "settings$sweep|is not 1 for HMC iterations";
  if ((engine == "inversion") != (field(s, "independent") != R_NilValue)) {
    return "settings$method|is not the engine of its sampler";
  }
  if (engine == "inversion" && value[3] != 1) return "settings$sweep|is not 1 for draws by inversion";
  SEXP record = field(fit, "engine");
  if (TYPEOF(record) != VECSXP) return "engine";
  SEXP reason = field(record, "reason");
  if (TYPEOF(reason) != STRSXP || XLENGTH(reason) != 1 || STRING_ELT(reason, 0) == NA_STRING) {
    return "engine$reason";
  }
  const char *counts[] = {"moves", "far_tail", "bounces", "refused"};
  const R_xlen_t lengths[] = {1, 2, 1, 2};
  for (int i = 0; i < 4; ++i) {
    SEXP x = field(record, counts[i]);
    if (!doubles(x, lengths[i]) || !all_finite(x)) return std::string("engine$") + counts[i];
  }
  // Fits of earlier versions count no exact far-tail moves.
  SEXP exact = field(record, "exact_tail");
  if (exact != R_NilValue && (!doubles(exact, 1) || !all_finite(exact))) return "engine$exact_tail";
  SEXP resumable = field(fit, "resumable");
  if (TYPEOF(resumable) != LGLSXP || Rf_xlength(resumable) != 1 || LOGICAL(resumable)[0] == NA_LOGICAL) {
    return "resumable";
  }
  if (value[4] == 0 && LOGICAL(resumable)[0]) return "settings$chains|is 0 in a fit that can be resumed";
  SEXP draws = field(fit, "draws");
  SEXP dim = Rf_getAttrib(draws, R_DimSymbol);
  if (TYPEOF(draws) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 3 ||
      INTEGER(dim)[0] != value[0] || INTEGER(dim)[1] != value[4] ||
      INTEGER(dim)[2] != Rf_xlength(field(s, "variables"))) {
    return "draws|does not match its settings";
  }
  SEXP dimnames = Rf_getAttrib(draws, R_DimNamesSymbol);
  if (TYPEOF(dimnames) != VECSXP || Rf_xlength(dimnames) != 3 ||
      !R_compute_identical(VECTOR_ELT(dimnames, 2), field(s, "variables"), 16)) {
    return "draws|does not name the sampler's variables";
  }
  if (!all_finite(draws)) return "draws|holds values that are not finite";
  SEXP violation = field(fit, "max_violation");
  if (!doubles(violation, 1) || !all_finite(violation)) return "max_violation";
  // It is the largest violation over the draws, or 0 when none is positive.
  if (!(REAL(violation)[0] >= 0)) return "max_violation|is negative, where a fit's is 0 or more";
  SEXP time = field(fit, "time");
  SEXP elapsed = field(time, "elapsed"), chain_times = field(time, "chains");
  if (!doubles(elapsed, 1) || !all_finite(elapsed) || !doubles(chain_times, value[4]) ||
      !all_finite(chain_times)) {
    return "time";
  }
  SEXP chains = field(fit, "chains");
  if (TYPEOF(chains) != VECSXP || Rf_xlength(chains) != value[4]) return "chains";
  return chains_fault(chains, s);
}

}  // namespace

SEXP talvenor_fit_fault(SEXP fit) { return Rf_mkString(fit_fault(fit).c_str()); }
