#!/usr/bin/env bash
# Each folder of src/ may include only its own headers and those of the folders below it:
#   platform -> base -> files -> tables -> commit -> resort
# Prints every include that points up or sideways and fails then.
#   layers.sh [SOURCE_ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
layers=(platform base files tables commit resort)
bad=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  folder=${layers[$i]}
  allowed=" ${layers[*]:0:$((i + 1))} "
  while IFS=: read -r file line include; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<< "$include")
    if [[ "$allowed" != *" $target "* ]]; then
      echo "$file:$line: $folder includes $target, which is not below it"
      bad=1
    fi
  done < <(grep -nE '^#include "[a-z_]+/' "src/$folder"/* || true)
done
[ $bad -eq 0 ] && echo "every folder of src/ includes only the folders below it"
exit $bad
