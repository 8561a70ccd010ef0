#!/usr/bin/env bash
# Builds and runs the native benchmarks; prints their figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S bench -B build/bench > build/bench.log 2>&1 || { cat build/bench.log; exit 1; }
cmake --build build/bench -j "$(nproc)" >> build/bench.log 2>&1 || { cat build/bench.log; exit 1; }
build/bench/bench_sampler --benchmark_min_time=0.5 "$@"
