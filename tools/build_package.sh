#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage from a copy of the source tree, so that the
# tree itself gets no build files: the copy is OUT_DIR/lorvane-VERSION, and the .deb, .changes
# and .buildinfo land in OUT_DIR. Further arguments go to dpkg-buildpackage.
#   tools/build_package.sh SOURCE_DIR OUT_DIR [ARGS...]
set -euo pipefail
source=$(cd "$1" && pwd)
out=$2
shift 2
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
tree=$out/lorvane-$version
rm -rf "$tree"
mkdir -p "$tree"
# The files git tracks, as they are in the work tree; outside a checkout, all but the build
# trees.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached |
    xargs -0 sh -c 'for file; do [ ! -e "$file" ] || cp --parents -t "$0" "$file"; done' "$tree")
else
  (cd "$source" && tar -c --exclude='./build*' --exclude=./.git .) | tar -x -C "$tree"
fi
(cd "$tree" && dpkg-buildpackage -us -uc -b "$@")
