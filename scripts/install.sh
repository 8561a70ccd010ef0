#!/usr/bin/env bash
# Installs the package from this checkout into build/lib (no root needed),
# with the user's own compiler settings unless R_MAKEVARS_USER says otherwise.
# Usage: scripts/install.sh [LIBRARY]
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-build/lib}
mkdir -p "$lib"
R CMD INSTALL --no-test-load --preclean --library="$lib" . > "$lib.install.log" 2>&1 ||
  { cat "$lib.install.log"; exit 1; }
# Leave no build products in the source tree.
rm -f src/*.o src/*.so src/r_binding/*.o
