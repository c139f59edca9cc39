#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/layout.md names every source file there is: by its path, by a folder
# of it that the page names (`folder/`), as a header beside a source the page
# names, as a test beside its code (`*_test.cc`), or as a folder's
# CMakeLists.txt. Fails naming each file
# the page leaves out, so that a new file cannot slip past it.
#
#   layout-test.sh
set -uo pipefail
cd "$(dirname "$0")/.."
page=docs/layout.md
missing=0
named() { grep -qF "\`$1\`" "${page}"; }
while IFS= read -r file; do
  [[ "${file}" == *_test.cc ]] && continue
  # Each folder's build file, beside the top one the page names.
  [[ "${file}" == */CMakeLists.txt ]] && named CMakeLists.txt && continue
  named "${file}" && continue
  # A header beside its source, named on one row: `dir/foo.cc`, `foo.h`.
  [[ "${file}" == *.h ]] && named "${file%.h}.cc" && continue
  folder=$(dirname "${file}") covered=no
  while [[ "${folder}" != . ]]; do
    named "${folder}/" && { covered=yes; break; }
    folder=$(dirname "${folder}")
  done
  [[ "${covered}" == yes ]] && continue
  echo "docs/layout.md does not name ${file}"
  missing=$((missing + 1))
done < <(git ls-files --cached --others --exclude-standard '*.cc' '*.h' '*.c' '*.sh' '*.bash' '*.in' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt' 2>/dev/null ||
         find . -name '*.cc' -o -name '*.h' -o -name '*.sh' | sed 's|^\./||')
echo "layout: $((missing == 0 ? 1 : 0)) passed, $((missing == 0 ? 0 : 1)) failed"
((missing == 0))
