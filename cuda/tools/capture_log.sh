#!/bin/sh
# Compiler launcher: runs the compile, keeps its whole diagnostic output (the
# ptxas resource lines included) in LOG for the resource report, and passes
# on everything but the ptxas information lines.
log=$1
shift
"$@" 2>"$log.part"
rc=$?
grep -v -e '^ptxas info' -e '^    [0-9]* bytes stack frame' "$log.part" >&2
mv "$log.part" "$log"
exit $rc
