#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the demo and the tests need and
# this machine lacks. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(
  r-base-dev r-mathlib
  r-cran-testthat r-cran-posterior r-cran-coda r-cran-future.apply
  r-cran-progressr r-cran-lpsolve r-cran-quadprog r-cran-tmvtnorm r-cran-mvtnorm r-cran-bench
  r-cran-knitr r-cran-rmarkdown r-cran-bayesplot r-cran-matrix r-cran-withr pandoc qpdf
  g++ clang libclang-rt-14-dev cmake make binutils googletest libgtest-dev libbenchmark-dev
  valgrind g++-aarch64-linux-gnu
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
