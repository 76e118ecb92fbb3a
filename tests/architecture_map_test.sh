#!/usr/bin/env bash
# Fails when a source file under src/ is not named in docs/ARCHITECTURE.md, so that the map of
# the code cannot fall behind it. Usage: architecture_map_test.sh SOURCE_DIR
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
map=$root/docs/ARCHITECTURE.md
[ -f "$map" ] || { echo "missing: $map"; exit 1; }
unnamed=0
while IFS= read -r file; do
  path=${file#"$root"/src/}
  if ! grep -qF -- "$path" "$map"; then
    echo "docs/ARCHITECTURE.md does not name src/$path"
    unnamed=1
  fi
done < <(find "$root/src" -type f \( -name '*.cpp' -o -name '*.hpp' \) | LC_ALL=C sort)
exit "$unnamed"
