# Fuzz of the user-facing functions, their arguments and the objects they
# make: random and adversarial arguments (wrong types, NA/NaN/Inf, classed
# objects, scales 1e-300 to 1e300, wrong lengths and dims, asymmetric,
# singular and indefinite matrices, thin slabs and wedges, far means) and
# fits and samplers edited in random fields or saved and read back, each
# call then checked and classed:
#   ok             the result checked: draws inside the region as the user
#                  gave it (to 1e-8 relative to its scale), probabilities and
#                  densities within 3.5 se (1e-6 relative when se is 0) of
#                  an exact answer where one is cheap
#   named          an error of the package naming an argument in backticks
#   named_wording  an error of the package in its own words, naming none
#   raw            an error of R's own words or of an internal function
#   not_estimated  a probability the function says it could not estimate,
#                  with its reason (a bound it gives is checked)
#   warning        accepted with a warning (other than poor mixing)
#   wrong          a silent wrong answer: draws outside, NA draws, a
#                  probability or density off, or input that must be refused
#                  accepted
#   refused_valid  an object the package made, refused after a saveRDS() or
#                  serialize() round trip although it worked before it
#   crash          the batch's R died (a segfault or an abort) in the call
#   hang           a call passed 30 s, or its batch passed --timeout
#   harness_error  the batch's own code failed (none is expected)
# Calls whose setup (making the fit to edit, say) fails are skipped, not
# counted. Timings steer a few choices (the automatic engine, max_seconds),
# so a rerun's counts can differ by a few calls.
# Batches of calls run in Rscript processes of their own (bench/fuzz_batch.R),
# several at a time, so that a crash ends one batch, not the fuzz: the case
# in flight when a batch dies or times out is the one counted, and the
# batch goes on, in a new process, from the case after it.
#
# Usage: R_LIBS=/tmp/x/lib Rscript bench/fuzz.R --calls 5000 --out /tmp/fuzz
#   further options: --jobs 8 (at most 8), --batch 100 (calls a process),
#   --seed 1, --timeout 600 (seconds a batch), --lib PATH (instead of R_LIBS)
# Every case that is not ok is written, with its code, to <out>/cases.txt;
# the distinct messages, one reproduction each (the shortest), to
# <out>/kinds.txt.

opts <- list(calls = 5000, out = "/tmp/fuzz", jobs = 8, batch = 100, seed = 1, timeout = 600, lib = "")
given <- commandArgs(trailingOnly = TRUE)
for (i in seq(1, length(given), by = 2)) {
  if (!length(given)) break
  key <- sub("^--", "", given[i])
  if (!key %in% names(opts)) stop("unknown option ", given[i])
  opts[[key]] <- if (is.numeric(opts[[key]])) as.numeric(given[i + 1]) else given[i + 1]
}
if (opts$jobs > 8) stop("at most 8 processes: the machine is shared")
libs <- paste(c(if (nzchar(opts$lib)) opts$lib, .libPaths()), collapse = .Platform$path.sep)

script_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  dirname(normalizePath(file))
})
batch_script <- file.path(script_dir, "fuzz_batch.R")
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
unlink(list.files(opts$out, pattern = "^batch", full.names = TRUE))

batches <- ceiling(opts$calls / opts$batch)
# A batch, resumed after the case that crashed it (or hung it) until all
# its cases have run: its parts, each with its exit status.
run_batch <- function(k) {
  seed <- opts$seed * 10000 + k
  first <- 1
  parts <- list()
  repeat {
    file <- file.path(opts$out, sprintf("batch%05d.%d.tsv", k, length(parts) + 1))
    status <- system2("timeout", c("-s", "KILL", opts$timeout, file.path(R.home("bin"), "Rscript"),
                                   batch_script, seed, opts$batch, file, first),
                      stdout = FALSE, stderr = paste0(file, ".stderr"),
                      env = paste0("R_LIBS=", libs))
    parts[[length(parts) + 1]] <- list(status = status, file = file)
    if (file.exists(paste0(file, ".done"))) break
    ran <- if (file.exists(file)) length(readLines(file, warn = FALSE)) else 0
    first <- first + ran + 1
    if (first > opts$batch) break
  }
  parts
}

started <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seq_len(batches), run_batch, mc.cores = opts$jobs, mc.preschedule = FALSE)
seconds <- proc.time()[["elapsed"]] - started

read_batch <- function(run) {
  cols <- c("fn", "group", "category", "message", "call", "code")
  rows <- if (file.exists(run$file)) {
    lines <- readLines(run$file, warn = FALSE)
    parts <- strsplit(lines, "\t", fixed = TRUE)
    parts <- parts[lengths(parts) == 6]
    if (length(parts)) as.data.frame(do.call(rbind, parts), stringsAsFactors = FALSE)
  }
  if (!is.null(rows) && nrow(rows)) names(rows) <- cols
  inflight <- paste0(run$file, ".inflight")
  done <- file.exists(paste0(run$file, ".done"))
  if (!done) {
    # The batch died or was stopped: its case in flight is the crash or hang.
    what <- if (file.exists(inflight)) readLines(inflight, warn = FALSE) else c("?", "?", "?")
    killed <- run$status %in% c(124, 137)
    log <- if (file.exists(paste0(run$file, ".stderr"))) readLines(paste0(run$file, ".stderr"), warn = FALSE) else ""
    err <- tail(log, 3)
    # An error of the harness itself halts R cleanly; a crash aborts it.
    harness <- !killed && run$status == 1 && !any(grepl("irrecoverable|caught segfault|abort", log))
    category <- if (killed) "hang" else if (harness) "harness_error" else "crash"
    extra <- data.frame(fn = what[1], group = what[2], category = category,
                        message = paste0("exit status ", run$status, ": ", paste(err, collapse = " | ")),
                        call = "", code = what[3], stringsAsFactors = FALSE)
    rows <- rbind(rows, extra)
  }
  rows
}
results <- do.call(rbind, lapply(unlist(runs, recursive = FALSE), read_batch))
counted <- results[results$category != "skipped", ]

CATEGORIES <- c("ok", "named", "named_wording", "not_estimated", "warning", "raw", "wrong", "refused_valid",
                "crash", "hang", "harness_error")
counted$category <- factor(counted$category, CATEGORIES)
cat(sprintf("fuzz: %d calls in %d batches (%d skipped: setup failed), %.0f s, %d processes, seed %g\n",
            nrow(counted), batches, sum(results$category == "skipped"), seconds, opts$jobs, opts$seed))
cat("\nby category\n")
print(table(counted$category))
cat("\nby function and category\n")
tab <- table(counted$fn, counted$category)
print(cbind(tab, total = rowSums(tab)))
cat("\nby kind of call and category\n")
print(table(counted$group, counted$category))

# A message's kind: its numbers and quoted strings taken out.
kind_of <- function(msg) {
  k <- gsub("-?[0-9][0-9.e+-]*", "#", msg)
  k <- gsub("\"[^\"]*\"", "\"\"", k)
  substr(k, 1, 160)
}
bad <- counted[!counted$category %in% c("ok", "named", "named_wording", "not_estimated"), ]
writeLines(sprintf("[%s] %s | %s\n  message: %s\n  call: %s\n  library(talvenor); %s\n",
                   bad$category, bad$fn, bad$group, bad$message, bad$call, bad$code),
           file.path(opts$out, "cases.txt"))
kinds <- split(bad, paste(bad$category, bad$fn, kind_of(bad$message)))
# The shortest reproduction of each kind.
kind_rows <- do.call(rbind, lapply(kinds, function(k) {
  k <- k[order(nchar(k$code)), ]
  data.frame(category = as.character(k$category[1]), fn = k$fn[1], count = nrow(k),
             message = kind_of(k$message[1]), code = k$code[1], stringsAsFactors = FALSE)
}))
if (!is.null(kind_rows)) {
  kind_rows <- kind_rows[order(kind_rows$category, -kind_rows$count), ]
  writeLines(sprintf("[%s] %s x%d: %s\n  library(talvenor); %s\n", kind_rows$category, kind_rows$fn,
                     kind_rows$count, kind_rows$message, kind_rows$code),
             file.path(opts$out, "kinds.txt"))
  cat("\ndistinct kinds of non-ok cases (category, function, count, message)\n")
  for (i in seq_len(nrow(kind_rows))) {
    cat(sprintf("  %-13s %-18s %5d  %s\n", kind_rows$category[i], kind_rows$fn[i], kind_rows$count[i],
                substr(kind_rows$message[i], 1, 110)))
  }
}
cat(sprintf("\nevery non-ok case: %s\none reproduction of each kind: %s\n",
            file.path(opts$out, "cases.txt"), file.path(opts$out, "kinds.txt")))
