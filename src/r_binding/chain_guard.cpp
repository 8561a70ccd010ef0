// ChainGuard: interrupts and progress for a chain that runs inside one
// .Call. An interrupt must not jump past the chain's state and draws, so it
// is only ever taken inside R_tryCatch, which turns it into a return value.
//
// Marshalling layer: it calls into R (R_CheckUserInterrupt, the progress
// function, the generator's state) and nothing of the library or engines.
#include "binding.h"

#include <chrono>

double seconds_now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

namespace {

// How often a running chain looks for an interrupt: often enough that
// Ctrl-C returns at once, rarely enough that looking costs nothing.
constexpr double POLL_SECONDS = 0.005;

// The clock is read only after about this much estimated work, so that
// chains of cheap calls do not pay for reading it after every one.
constexpr double CLOCK_EVERY_NANOSECONDS = 20000.0;

SEXP poll_interrupt(void *) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

struct Report {
  SEXP on_progress;
  double share;
};

SEXP call_on_progress(void *data) {
  const Report *report = static_cast<const Report *>(data);
  SEXP share = PROTECT(Rf_ScalarReal(report->share));
  SEXP call = PROTECT(Rf_lang2(report->on_progress, share));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

SEXP caught_interrupt(SEXP, void *) { return Rf_install("interrupted"); }

// Runs body; true when an interrupt stopped it.
bool interrupted_while(SEXP (*body)(void *), void *data) {
  SEXP classes = PROTECT(Rf_mkString("interrupt"));
  SEXP out = R_tryCatch(body, data, classes, caught_interrupt, nullptr, nullptr, nullptr);
  UNPROTECT(1);
  return out == Rf_install("interrupted");
}

}  // namespace

ChainGuard::ChainGuard(SEXP on_progress, double progress_seconds, double total_moves,
                       double nanoseconds_a_move)
    : on_progress_(on_progress),
      progress_seconds_(progress_seconds),
      total_moves_(total_moves),
      nanoseconds_a_move_(nanoseconds_a_move),
      last_poll_(seconds_now()),
      last_report_(last_poll_) {}

bool ChainGuard::stop_after(double moves) {
  moves_done_ += moves;
  unclocked_nanoseconds_ += moves * nanoseconds_a_move_;
  if (unclocked_nanoseconds_ < CLOCK_EVERY_NANOSECONDS) return false;
  unclocked_nanoseconds_ = 0;
  clocked_ = true;
  const double now = seconds_now();
  if (now - last_poll_ >= POLL_SECONDS) {
    last_poll_ = now;
    if (interrupted_while(poll_interrupt, nullptr)) interrupted_ = true;
  }
  if (!interrupted_ && on_progress_ != R_NilValue && now - last_report_ >= progress_seconds_) {
    last_report_ = now;
    if (report()) interrupted_ = true;
  }
  return interrupted_;
}

// An interrupt that arrived during the last few milliseconds of a chain, or
// while a progress handler ran without being taken there, is still pending:
// taken after the .Call it would fall on R code between chains. Chains too
// short to read the clock skip this; an interrupt cannot wait long on them.
bool ChainGuard::stop_at_end() {
  if (!interrupted_ && clocked_ && interrupted_while(poll_interrupt, nullptr)) {
    interrupted_ = true;
  }
  return interrupted_;
}

// The function sees .Random.seed as the chain's own state and must leave it
// so; the chain then reloads it.
bool ChainGuard::report() {
  Report r{on_progress_, total_moves_ > 0 ? moves_done_ / total_moves_ : 1.0};
  PutRNGstate();
  const bool interrupted = interrupted_while(call_on_progress, &r);
  GetRNGstate();
  return interrupted;
}

// An interrupt that came while interrupts were suspended (a progress
// handler's), taken now, where the front end's caller catches it: R would
// otherwise take it at its next check, which may come after that catch.
SEXP talvenor_take_interrupt() {
  R_CheckUserInterrupt();
  return R_NilValue;
}
