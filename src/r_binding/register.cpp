// Registers the binding's .Call routines with R; nothing else is found by
// name.
#include "binding.h"

#include <R_ext/Rdynload.h>

namespace {

// The casts erase each function's signature, so the compiler cannot check the third column: it is
// the argument count that R holds a .Call to, and it must change with the function's parameters
// (talvenor_run_chain takes fifteen SEXPs, hence 15). The all-null row ends the table, since R
// reads rows until it meets a null name.
const R_CallMethodDef call_routines[] = {
    {"run_chain", reinterpret_cast<DL_FUNC>(&talvenor_run_chain), 15},
    {"product", reinterpret_cast<DL_FUNC>(&talvenor_product), 2},
    {"sampler_fault", reinterpret_cast<DL_FUNC>(&talvenor_sampler_fault), 1},
    {"fit_fault", reinterpret_cast<DL_FUNC>(&talvenor_fit_fault), 1},
    {"seal", reinterpret_cast<DL_FUNC>(&talvenor_seal), 1},
    {"is_sealed", reinterpret_cast<DL_FUNC>(&talvenor_is_sealed), 1},
    {"take_interrupt", reinterpret_cast<DL_FUNC>(&talvenor_take_interrupt), 0},
    {"chain_moments", reinterpret_cast<DL_FUNC>(&talvenor_chain_moments), 4},
    {"outside_rows", reinterpret_cast<DL_FUNC>(&talvenor_outside_rows), 5},
    {"constants", reinterpret_cast<DL_FUNC>(&talvenor_constants), 0},
    {"hmc_cache", reinterpret_cast<DL_FUNC>(&talvenor_hmc_cache), 3},
    {"cache_key", reinterpret_cast<DL_FUNC>(&talvenor_cache_key), 0},
    {"move_lean", reinterpret_cast<DL_FUNC>(&talvenor_move_lean), 2},
    {"continue_lean", reinterpret_cast<DL_FUNC>(&talvenor_continue_lean), 5},
    {"white_shift", reinterpret_cast<DL_FUNC>(&talvenor_white_shift), 3},
    {"exact_chain", reinterpret_cast<DL_FUNC>(&talvenor_exact_chain), 7},
    {"components", reinterpret_cast<DL_FUNC>(&talvenor_components), 3},
    {"nearest_point", reinterpret_cast<DL_FUNC>(&talvenor_nearest_point), 3},
    {"axes_image", reinterpret_cast<DL_FUNC>(&talvenor_axes_image), 1},
    {"rung_shares", reinterpret_cast<DL_FUNC>(&talvenor_rung_shares), 5},
    {"tilting_prepare", reinterpret_cast<DL_FUNC>(&talvenor_tilting_prepare), 4},
    {"tilting_estimate", reinterpret_cast<DL_FUNC>(&talvenor_tilting_estimate), 6},
    {"tilting_select", reinterpret_cast<DL_FUNC>(&talvenor_tilting_select), 3},
    {"tilting_draw", reinterpret_cast<DL_FUNC>(&talvenor_tilting_draw), 4},
    {nullptr, nullptr, 0}};

}  // namespace

// R finds this function by its name, R_init_ plus the library's, when it loads the library, so it
// needs C linkage and a visible symbol.
extern "C" attribute_visible void R_init_talvenor_r(DllInfo *dll) {
  // The null tables are those for .C, .Fortran and .External.
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  register_piled_draws(dll);
  // Seals are made and recognised through the class set here, so this must precede any call to
  // seal_in_place or is_sealed.
  register_seal(dll);
  R_useDynamicSymbols(dll, FALSE);
  // Callers must pass .Call the registered symbol object; a string such as "run_chain" is refused.
  R_forceSymbols(dll, TRUE);
}
