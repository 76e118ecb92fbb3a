#!/usr/bin/env bash
# Builds the program for 32-bit x86 (g++ -m32), with GoogleTest hidden from the configure
# step, and searches a 3 GiB sparse file with it: hits past 2 GiB, a hit line longer than a
# block read again from there, and a line of 2.5 GiB. Skipped, status 77, without multilib
# support, except under CI.
#   large_file_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$2/m32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! echo 'int main() {}' | g++ -m32 -x c++ -o "$work/probe" - 2>/dev/null; then
  echo "g++ -m32 cannot link: apt-get install g++-12-multilib"
  [ -n "${CI:-}" ] && exit 1 # CI installs it, so there its absence is a failure
  exit 77
fi

# The kernel's asm headers serve both x86 widths; Debian's gcc-multilib links them to
# /usr/include/asm, g++-12-multilib alone does not, so the build gets its own link.
mkdir -p "$build/include"
ln -sfn /usr/include/x86_64-linux-gnu/asm "$build/include/asm"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=-m32 -isystem $build/include" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
grep -q 'GoogleTest not found: the C++ tests are skipped' "$work/configure.log" ||
  { echo "configuring without GoogleTest said nothing of the skipped tests"; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
[ "$(od -An -tu1 -j4 -N1 "$build/lorvane" | tr -d ' ')" = 1 ] ||
  { echo "$build/lorvane is not a 32-bit program"; exit 1; }

# Holes read as NUL bytes. Lines: 1 is 2.5 GiB of NULs, 2 and 3 hold hits, 3 being 2 MiB
# long; 4 runs to 3 GiB and 5 is a hit at the very end.
cd "$work"
gib=$((1 << 30)) long=$((2 << 20))
put_at() { printf "$2" | dd of=big.txt bs=1 seek="$1" conv=notrunc status=none; }
put_at $((gib * 5 / 2)) '\nbolt past 2 GiB\nlong bolt'
put_at $((gib * 5 / 2 + 26 + long)) '\n'
put_at $((gib * 3)) '\nlast bolt\n'
printf 'bolt\n' >match.txt
printf 'big.txt\n' >alllist.txt
[ "$(du -k big.txt | cut -f1)" -lt 1024 ] || { echo "big.txt is not sparse here"; exit 1; }

{
  printf '\nIn big.txt\n          2:bolt past 2 GiB\n          3:long bolt'
  head -c "$long" /dev/zero
  printf '\n          5:last bolt\n'
} >expected
status=0
"$build/lorvane" >actual 2>errors || status=$?
if [ "$status" != 0 ] || ! cmp -s expected actual; then
  echo "the 32-bit program ended with status $status, wrote $(stat -c %s actual) bytes:"
  head -c 200 actual | od -c | head -20
  cat errors
  exit 1
fi
echo "the 32-bit program searched a sparse file of $(stat -c %s big.txt) bytes"
