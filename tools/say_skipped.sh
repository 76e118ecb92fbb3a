#!/usr/bin/env bash
# Runs ctest with the arguments given, then prints each test it skipped with the reason that
# test gave, so that a skip is seen without ctest -V. The status is ctest's.
#   say_skipped.sh BUILD_DIR CTEST_ARGUMENT...
set -uo pipefail
build=$1
shift
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
ctest "$@" | tee "$summary"
status=${PIPESTATUS[0]}
log=$build/Testing/Temporary/LastTest.log
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary" | while IFS= read -r name; do
  # The test's output in the log: gtest's reason follows its "Skipped" line; a script's is its
  # last line.
  reason=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { mine = (substr($0, index($0, ": ") + 2) == name); next }
    mine && /^Output:$/ { inside = 1; next }
    mine && /^<end of output>$/ { inside = 0; next }
    mine && inside && /: Skipped$/ { getline; reason = $0; next }
    mine && inside && NF && !/^-+$/ && !/^\[/ { last = $0 }
    END { print (reason != "" ? reason : last) }
  ' "$log")
  echo "skipped: $name: $reason"
done
exit "$status"
