#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it and runs the packaged program on the example.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/lorvane_*.deb)
dpkg-deb -x "$deb" "$work/root"
test -f "$work/root/usr/share/man/man1/lorvane.1"

cp -r "$source/examples" "$work/examples"
actual=$(cd "$work/examples" && "$work/root/usr/bin/lorvane"; echo "status $?")
expected=$(printf '\nIn parts.txt\n          2:bolt M6\n          4:hex bolt, bolt cutter\nIn empty.txt\nIn notes.txt\nstatus 0')
if [ "$actual" != "$expected" ]; then
  echo "packaged program wrote:"
  printf '%s\n' "$actual"
  exit 1
fi
echo "package $(basename "$deb") runs the example"
