#!/usr/bin/env bash
# Instructions per call of each scenario, module against its plain-Python twin, counted by
# callgrind: the difference between 2,000 and 12,000 calls, divided by 10,000, so that the
# interpreter's start and the imports drop out. Repeatable for a given build and machine.
#
#     bash bench/instructions.sh [python]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
python=${1:-python}
count() {
    PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        "$python" call_driver.py "$1" "$2" "$3" 2>&1 | awk '/Collected/ {print $4}'
}
per_call() {
    local low high
    low=$(count "$1" "$2" 2000)
    high=$(count "$1" "$2" 12000)
    echo $(((high - low) / 10000))
}
mapfile -t scenarios < <("$python" -c 'import bench_calls, contextlib, io
with contextlib.redirect_stdout(io.StringIO()):
    names = list(bench_calls.scenarios(bench_calls.module))
print("\n".join(names))' 2>/dev/null)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in "${!scenarios[@]}"; do  # all counts at once: each is a separate, repeatable process
    for impl in module twin; do per_call "$impl" "${scenarios[$i]}" >"$out/$i.$impl" & done
done
wait
printf '%-32s %10s %10s %12s\n' scenario module twin module/twin
for i in "${!scenarios[@]}"; do
    m=$(<"$out/$i.module")
    t=$(<"$out/$i.twin")
    printf '%-32s %10d %10d %12s\n' "${scenarios[$i]}" "$m" "$t" \
        "$(awk -v m="$m" -v t="$t" 'BEGIN {printf "%.2f", m / t}')"
done
