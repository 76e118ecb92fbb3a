#!/usr/bin/env bash
# Builds the Debian package twice with dpkg-buildpackage, from copies of the tree in two
# different folders, and checks what a package Debian would take must show: the two .debs
# equal byte for byte, lintian clean on the .changes, the binary hardened and free of build
# paths, the documents in place, and the installed program passing the autopkgtest scripts.
# Skipped, status 77, when the packaging tools are missing, except under CI.
#   package_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
for tool in dpkg-buildpackage dh lintian hardening-check; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed: apt-get install debhelper devscripts fakeroot lintian"
    [ -n "${CI:-}" ] && exit 1 # CI installs them, so there their absence is a failure
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The suite runs on its own; the package builds need not run it again.
export DEB_BUILD_OPTIONS=nocheck
"$source/tools/build_package.sh" "$source" "$work/one" >"$work/one.log" 2>&1 &
first=$!
"$source/tools/build_package.sh" "$source" "$work/elsewhere/two" >"$work/two.log" 2>&1 ||
  { cat "$work/two.log"; exit 1; }
wait "$first" || { cat "$work/one.log"; exit 1; }
deb=$(ls "$work"/one/lorvane_*.deb)
cmp "$deb" "$work/elsewhere/two/$(basename "$deb")" ||
  { echo "two builds in different folders made different packages"; exit 1; }
echo "two builds in different folders make the same $(basename "$deb")"

# Info tags are shown but pass; any error or warning fails.
lintian --info --fail-on error,warning "$work"/one/lorvane_*.changes
echo "lintian finds no error and no warning"

root=$work/root
dpkg-deb -x "$deb" "$root"
for installed in usr/bin/lorvane usr/bin/lorvane-parallel \
  usr/share/man/man1/lorvane.1.gz usr/share/man/man1/lorvane-parallel.1.gz \
  usr/share/doc/lorvane/changelog.gz usr/share/doc/lorvane/copyright; do
  test -f "$root/$installed" || { echo "the package lacks $installed"; exit 1; }
done
cmp "$source/debian/copyright" "$root/usr/share/doc/lorvane/copyright"
if grep -q -a -e "$work" "$root/usr/bin/lorvane" "$root/usr/bin/lorvane-parallel"; then
  echo "the binary holds a build path"
  exit 1
fi

# PIE, stack protector, read-only relocations and immediate binding are read off the binary.
# Fortify and control-flow protection cannot be: no call is left whose bounds the compiler
# could not prove, and Debian 12's C start files carry no CET note. Their flags, and the stack
# clash probes', are checked on every compile of the program's sources instead.
hardening-check --nofortify --nocfprotection "$root/usr/bin/lorvane" "$root/usr/bin/lorvane-parallel"
compiles=$(grep -E -- ' -c .*/src/[a-z_]+/[a-z_0-9]+\.cpp$' "$work/one.log")
[ -n "$compiles" ] || { echo "the build log shows no compile of the sources"; exit 1; }
for flag in -D_FORTIFY_SOURCE=2 -fstack-clash-protection -fcf-protection; do
  if grep -v -q -e " $flag " <<<"$compiles"; then
    echo "a source was compiled without $flag"
    exit 1
  fi
done
echo "every source was compiled with fortify, stack clash and control-flow protection"

# As autopkgtest runs them: from the source tree, with the program on the PATH.
cd "$source"
PATH=$root/usr/bin:$PATH debian/tests/example
PATH=$root/usr/bin:$PATH debian/tests/cases
PATH=$root/usr/bin:$PATH debian/tests/parallel
