#!/usr/bin/env bash
# What libvobrin.so exports: exactly the calls built so far (the list), each declared as an
# export in include/vobrin.h. Usage: check_exports.sh libvobrin.so vobrin.h exports.txt
set -euo pipefail
lib=$1 header=$2 list=$3

actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
status=0
for name in $actual; do
  if ! grep -Eq "VOBRIN_EXPORT[^;]*[ *]${name}\(" "$header"; then
    echo "exported but not declared in $(basename "$header"): $name"
    status=1
  fi
done
expected=$(grep -v '^#' "$list" | sed '/^$/d' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exports differ from $(basename "$list") (< expected, > exported):"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
fi
[ "$status" = 0 ] && echo "exports: $(echo "$actual" | wc -l) names as listed"
exit $status
