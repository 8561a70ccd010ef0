# What the system can give: a run too large for it is refused before it starts.

# Runs whose draws take less than this are not checked against the memory
# the system has free: reading it costs more than a step of a Gibbs loop.
MEMORY_CHECKED_BYTES <- 1e9

# The chains write their draws into the fit's array, continuing a fit with
# `held` draws per chain copies those into a longer array beside the fit's
# own, and rtmvn() (`one_call`) makes its matrix from the fit's draws: a run
# that cannot fit in memory is an error naming its sizes before anything is
# drawn, not an allocation that fails deep inside, or after hours of chains.
check_draws_memory <- function(n, chains, d, held = 0, one_call = FALSE) {
  bytes <- 8 * as.double(chains) * d * (as.double(n) + 2 * held) * (if (one_call) 2 else 1)
  available <- if (bytes >= MEMORY_CHECKED_BYTES) memory_available() else NA
  too_long <- (as.double(n) + held) * chains * d > 2^52
  if (one_call && (too_long || !is.na(available) && bytes > available)) {
    abort(sprintf("`n` = %d draws of %d variable%s need %s of memory", n, d, if (d == 1) "" else "s",
                  format_bytes(bytes)),
          if (too_long) ", more than an R array can hold" else
            paste0(", but ", format_bytes(available), " is free"), ": ask for fewer draws.")
  }
  if (too_long || !is.na(available) && bytes > available) {
    abort(sprintf("`n` = %d %sdraws per chain%s, of %d chain%s (`chains`) of %d variable%s, need %s of memory",
                  n, if (held > 0) "more " else "",
                  if (held > 0) sprintf(" (the fit holds %d)", held) else "", chains,
                  if (chains == 1) "" else "s", d, if (d == 1) "" else "s", format_bytes(bytes)),
          if (too_long) ", more than an R array can hold" else
            paste0(", but ", format_bytes(available), " is free"),
          ": ask for fewer draws per call (tmvn_continue() adds more) or fewer chains.")
  }
  invisible()
}

# The memory the system has free for new allocations, in bytes, where it
# says (Linux: available memory and free swap); NA where it does not.
memory_available <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) NULL,
                   warning = function(w) NULL)
  field <- function(name) {
    line <- grep(paste0("^", name, ":[[:space:]]*[0-9]+ kB$"), info, value = TRUE)
    if (length(line) == 1) 1024 * as.numeric(gsub("[^0-9]", "", line)) else NA_real_
  }
  field("MemAvailable") + field("SwapFree")
}
