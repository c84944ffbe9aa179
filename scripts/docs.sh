#!/bin/bash
# Builds the documentation's site from docs/ with MkDocs and the Material
# theme (Debian's packages, which scripts/setup.sh installs) in strict mode,
# so that a missing page or a broken link fails, then checks every link and
# anchor of the built site, and of the README, whose links lead into it, and
# that every heading shows the text its page gives it.
#   bash scripts/docs.sh [OUTPUT-FOLDER]     default build/site
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/site}
mkdocs build --strict --quiet --clean --site-dir "$out"
python3 tests/docs/check_site.py "$out" README.md
python3 tests/docs/check_headings.py "$out" docs
echo "docs: the site is in $out (open $out/index.html)"
