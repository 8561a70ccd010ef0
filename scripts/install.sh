#!/usr/bin/env bash
# Installs the package from this checkout into build/lib (no root needed),
# with the user's own compiler settings unless R_MAKEVARS_USER says otherwise.
# With --vignettes it builds the source package first, so that the
# vignette is installed too (vignette("talvenor")); that compiles twice.
# Usage: scripts/install.sh [LIBRARY] [--vignettes]
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-build/lib}
mkdir -p "$lib"
log="$lib.install.log"
if [ "${2:-}" = "--vignettes" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && R CMD build --no-manual "$OLDPWD") > "$log" 2>&1 || { cat "$log"; exit 1; }
  R CMD INSTALL --no-test-load --library="$lib" "$work"/talvenor_*.tar.gz >> "$log" 2>&1 ||
    { cat "$log"; exit 1; }
else
  R CMD INSTALL --no-test-load --preclean --library="$lib" . > "$log" 2>&1 || { cat "$log"; exit 1; }
fi
# Leave no build products in the source tree.
rm -f src/*.o src/*.so src/r_binding/*.o src/hmc/*.o src/tilting/*.o src/gibbs/*.o \
  src/chain/*.o src/maps/*.o src/blocks/*.o src/shares/*.o src/start/*.o src/simd/*.o
