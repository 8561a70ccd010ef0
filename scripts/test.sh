#!/usr/bin/env bash
# Every test: the native tests under several compilers and flags, the R tests
# of the installed package, the exactness tests again for packages built with
# other compilers and flags, and R CMD check of the built tarball.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

# Compiler and flags under which the results must stay identical.
variants=(
  "gcc-O2|g++|-O2"
  "gcc-O0|g++|-O0"
  "gcc-O3-native|g++|-O3 -march=native"
  "clang-O2-native|clang++|-O2 -march=native"
)

echo "== native tests"
for v in "${variants[@]}"; do
  IFS='|' read -r name cxx flags <<< "$v"
  echo "-- $name ($cxx $flags)"
  dir=build/native-$name
  cmake -S tests/native -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" > "$dir.log" 2>&1 ||
    { cat "$dir.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" >> "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done

echo "== R tests"
bash scripts/install.sh build/lib
R_LIBS="$root/build/lib" NOT_CRAN=true Rscript scripts/run-testthat.R

echo "== exactness of packages built with other compilers and flags"
for v in "${variants[@]:1}"; do
  IFS='|' read -r name cxx flags <<< "$v"
  echo "-- $name ($cxx $flags)"
  mkdir -p build
  makevars=build/Makevars-$name
  # R uses CXX17FLAGS for a package that asks for C++17, CXXFLAGS otherwise.
  printf 'CXX = %s\nCXX17 = %s\nCXXFLAGS = %s -fpic\nCXX17FLAGS = %s -fpic\n' \
    "$cxx" "$cxx" "$flags" "$flags" > "$makevars"
  R_MAKEVARS_USER="$root/$makevars" bash scripts/install.sh "build/lib-$name"
  R_LIBS="$root/build/lib-$name" Rscript scripts/run-testthat.R white-exact
done

echo "== R CMD check"
rm -rf build/check && mkdir -p build/check
(cd build/check && R CMD build --no-manual "$root" > build.log 2>&1 || { cat build.log; exit 1; }
 R_LIBS="$root/build/lib" _R_CHECK_FORCE_SUGGESTS_=false \
   R CMD check --no-manual talvenor_*.tar.gz > check.log 2>&1 || true
 tail -n 25 check.log
 grep -q -E '^Status: (OK|[0-9]+ NOTEs?)$' check.log) ||
  { echo "R CMD check reported errors or warnings: build/check/check.log"; exit 1; }
