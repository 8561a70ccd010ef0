#!/usr/bin/env bash
# The demo: installs what is missing, builds the package, runs scripts/demo.R.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh build/lib --vignettes
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript scripts/demo.R
