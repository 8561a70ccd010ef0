#!/usr/bin/env bash
# Every test: the native tests under several compilers and flags and under
# ASan + UBSan; the R tests of the installed package (also with .C bounds
# checks, and the library's and the binding's tests under valgrind); the
# exactness tests and the front end's stored draws again for packages built
# with other compilers and flags; a short fuzzing run; a look for fused
# multiply-adds in an aarch64 build; a long run; and R CMD check --as-cran
# of the built tarball.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p build

sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Compiler and flags under which the results must stay identical.
variants=(
  "gcc-O2|g++|-O2"
  "gcc-O0|g++|-O0"
  "gcc-O3-native|g++|-O3 -march=native"
  "clang-O2-native|clang++|-O2 -march=native"
)

echo "== native tests"
for v in "${variants[@]}" "clang-asan-ubsan|clang++|-O1 -g $sanitize"; do
  IFS='|' read -r name cxx flags <<< "$v"
  echo "-- $name ($cxx $flags)"
  dir=build/native-$name
  cmake -S tests/native -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="$flags" > "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" >> "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done

echo "== R tests"
bash scripts/install.sh build/lib --vignettes
R_LIBS="$root/build/lib" NOT_CRAN=true Rscript scripts/run-testthat.R

echo "== R tests with .C bounds checks"
R_LIBS="$root/build/lib" NOT_CRAN=true TALVENOR_CBOUNDSCHECK=true Rscript scripts/run-testthat.R

echo "== the library's and the binding's R tests under valgrind"
# The stored outputs are left out: under valgrind's emulated CPU the C
# library's exp and log, on which R's pnorm and qnorm rest, take other code.
# Only definite leaks fail the run: a helper thread that cli (loaded by
# testthat) may still have running at exit holds memory "possibly lost".
R_LIBS="$root/build/lib" NOT_CRAN=true \
  R -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite" --vanilla --slave \
  -e 'source("scripts/run-testthat.R")' --args 'white-(exact|stream|library|feasible)|front-(white|bad-input)' \
  > build/valgrind.log 2>&1 || { tail -n 40 build/valgrind.log; exit 1; }
grep -E "ERROR SUMMARY|testthat:" build/valgrind.log

echo "== exactness of packages built with other compilers and flags"
for v in "${variants[@]:1}"; do
  IFS='|' read -r name cxx flags <<< "$v"
  echo "-- $name ($cxx $flags)"
  makevars=build/Makevars-$name
  # R uses CXX17FLAGS for a package that asks for C++17, CXXFLAGS otherwise.
  printf 'CXX = %s\nCXX17 = %s\nCXXFLAGS = %s -fpic\nCXX17FLAGS = %s -fpic\n' \
    "$cxx" "$cxx" "$flags" "$flags" > "$makevars"
  R_MAKEVARS_USER="$root/$makevars" bash scripts/install.sh "build/lib-$name"
  R_LIBS="$root/build/lib-$name" Rscript scripts/run-testthat.R 'white-(exact|golden|library)|front-fixture'
done

echo "== fuzzing (60 s)"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined,float-cast-overflow \
  -fno-sanitize-recover=all -Isrc -I/usr/share/R/include \
  tests/native/fuzz/fuzz_sampler.cpp src/*.cpp -lRmath -o build/fuzz_sampler
mkdir -p build/fuzz-corpus
build/fuzz_sampler -max_total_time=60 -print_final_stats=1 build/fuzz-corpus \
  > build/fuzz.log 2>&1 || { tail -n 40 build/fuzz.log; exit 1; }
grep -E "stat::number_of_executed_units|Done" build/fuzz.log

echo "== no fused multiply-add in an aarch64 build (library, binding, its cores and engines)"
for f in src/*.cpp src/r_binding/*.cpp src/hmc/*.cpp src/tilting/*.cpp src/gibbs/*.cpp \
  src/chain/*.cpp src/maps/*.cpp src/blocks/*.cpp src/shares/*.cpp src/start/*.cpp src/simd/*.cpp; do
  aarch64-linux-gnu-g++ -std=c++17 -O3 -I/usr/share/R/include -S -o - "$f"
done > build/aarch64.s
fused=$(grep -c -E '^\s+(fn?m(add|sub)|fml[as])\s' build/aarch64.s || true)
echo "aarch64 -O3: $(grep -c -E '^\s+f(mul|add|div|sub)\s' build/aarch64.s) scalar multiply/add/divide/subtract instructions, $fused fused"
[ "$fused" -eq 0 ]

echo "== long run"
R_LIBS="$root/build/lib" Rscript scripts/long-run.R

echo "== R CMD check --as-cran"
rm -rf build/check && mkdir -p build/check
(cd build/check && R CMD build --no-manual "$root" > build.log 2>&1 || { cat build.log; exit 1; }
 # No network here: skip the checks that ask CRAN or a time server.
 R_LIBS="$root/build/lib" _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
   _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false \
   R CMD check --as-cran --no-manual talvenor_*.tar.gz > check.log 2>&1 || true
 tail -n 25 check.log
 # The one NOTE allowed: the library registers no routines, on purpose.
 notes=$(grep -E '^\* checking .* \.\.\. (NOTE|WARNING|ERROR)' check.log | grep -v 'checking compiled code ... NOTE' || true)
 [ -z "$notes" ] || { echo "unexpected: $notes"; exit 1; }
 grep -q -E '^Status: (OK|1 NOTE)$' check.log) ||
  { echo "R CMD check reported more than the expected NOTE: build/check/check.log"; exit 1; }
