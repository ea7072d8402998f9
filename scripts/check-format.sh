#!/usr/bin/env bash
# Fails when a file of src/ differs from what clang-format 14 makes of it with the project's
# .clang-format, and prints the difference. clang-format-14 comes from Debian's packages,
# installed when missing if this runs as root (as the test command installs MariaDB).
#   bash scripts/check-format.sh          check
#   bash scripts/check-format.sh --fix    rewrite the files in place
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
log_tag=check-format
source scripts/common.sh

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null 2>&1; then
    [[ $(id -u) -eq 0 ]] || die "$formatter is missing (Debian: sudo apt-get install -y clang-format-14)"
    log "installing clang-format-14"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends clang-format-14 </dev/null
fi

files=(src/*.cpp src/*.hpp src/*.def)
if [[ ${1:-} == --fix ]]; then
    "$formatter" --style=file -i "${files[@]}"
    exit 0
fi
status=0
for file in "${files[@]}"; do
    # names.def has no C++ extension; it is formatted as C++, which it is included into.
    if ! "$formatter" --style=file --assume-filename="${file%.def}.hpp" "$file" |
        diff -u --label "$file" --label "$file (clang-format 14)" "$file" -; then
        status=1
    fi
done
((status == 0)) || die "src/ is not formatted as clang-format 14 formats it (bash scripts/check-format.sh --fix)"
log "src/ is formatted"
