#!/usr/bin/env bash
# Builds the .deb from a build tree, then either unpacks it and runs the packaged program on
# the example, or checks it with lintian (skipped, status 77, when lintian is not
# installed, except under CI).
#   package_test.sh run BUILD_DIR SOURCE_DIR
#   package_test.sh lintian BUILD_DIR
set -euo pipefail
mode=$1 build=$2
if [ "$mode" = lintian ] && ! command -v lintian >/dev/null; then
  echo "lintian is not installed: apt-get install lintian"
  [ -n "${CI:-}" ] && exit 1 # CI installs it, so there its absence is a failure
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/lorvane_*.deb)

if [ "$mode" = lintian ]; then
  # Info tags are shown but pass; any error or warning fails.
  lintian --info --fail-on error,warning "$deb"
  echo "lintian finds no error and no warning in $(basename "$deb")"
  exit 0
fi

dpkg-deb -x "$deb" "$work/root"
for installed in usr/share/man/man1/lorvane.1.gz usr/share/doc/lorvane/changelog.gz \
  usr/share/doc/lorvane/copyright; do
  test -f "$work/root/$installed" || { echo "the package lacks $installed"; exit 1; }
done

cp -r "$3/examples" "$work/examples"
actual=$(cd "$work/examples" && "$work/root/usr/bin/lorvane"; echo "status $?")
expected=$(printf '\nIn parts.txt\n          2:bolt M6\n          4:hex bolt, bolt cutter\nIn empty.txt\nIn notes.txt\nstatus 0')
if [ "$actual" != "$expected" ]; then
  echo "packaged program wrote:"
  printf '%s\n' "$actual"
  exit 1
fi
echo "package $(basename "$deb") runs the example"
