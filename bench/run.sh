#!/usr/bin/env bash
# Builds and runs the benchmarks, native and end to end; prints their figures.
# Arguments go to the native benchmark (e.g. --benchmark_filter=1000x2000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S bench -B build/bench > build/bench.log 2>&1 || { cat build/bench.log; exit 1; }
cmake --build build/bench -j "$(nproc)" >> build/bench.log 2>&1 || { cat build/bench.log; exit 1; }
# Repetitions interleaved at random, and their medians: the machine is shared.
build/bench/bench_sampler --benchmark_min_time=0.2 --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
build/bench/bench_hmc

# End to end, against tmvtnorm.
bash scripts/install.sh build/lib
R_LIBS="$PWD/build/lib" Rscript bench/e2e.R
R_LIBS="$PWD/build/lib" Rscript bench/starts.R
R_LIBS="$PWD/build/lib" Rscript bench/gibbs_step.R
R_LIBS="$PWD/build/lib" Rscript bench/independent.R
R_LIBS="$PWD/build/lib" Rscript bench/blocks.R
R_LIBS="$PWD/build/lib" Rscript bench/sparse_input.R
R_LIBS="$PWD/build/lib" Rscript bench/far_tail.R
R_LIBS="$PWD/build/lib" Rscript bench/methods.R
R_LIBS="$PWD/build/lib" Rscript bench/mixing.R
R_LIBS="$PWD/build/lib" Rscript bench/order_cone.R
R_LIBS="$PWD/build/lib" Rscript bench/refresh.R
R_LIBS="$PWD/build/lib" Rscript bench/memory.R
R_LIBS="$PWD/build/lib" Rscript bench/drift.R
R_LIBS="$PWD/build/lib" Rscript bench/engines.R
R_LIBS="$PWD/build/lib" Rscript bench/rejection.R
R_LIBS="$PWD/build/lib" Rscript bench/probability.R
R_LIBS="$PWD/build/lib" Rscript bench/tilting.R
