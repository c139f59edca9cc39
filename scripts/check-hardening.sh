#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whether programs are hardened as the build means them to be: full RELRO
# (GNU_RELRO with BIND_NOW), PIE, the stack protector, FORTIFY's checked
# calls, and no executable stack. Prints one line per program; fails, naming
# what is missing, when any is not so. With --musl: musl has no FORTIFY (its
# headers ignore it), so none is asked for, and the stack protector is looked
# for among all the symbols, as a static program defines it itself (give the
# unstripped program).
#
#   check-hardening.sh [--musl] READELF PROGRAM...
set -euo pipefail

musl=0
if [[ "$1" == --musl ]]; then
  musl=1
  shift
fi
readelf=$1
shift
status=0
for binary in "$@"; do
  program=$(basename "${binary}")
  headers=$("${readelf}" -W -l "${binary}")
  dynamic=$("${readelf}" -W -d "${binary}")
  if ((musl)); then
    symbols=$("${readelf}" -W -s "${binary}")
  else
    symbols=$("${readelf}" -W --dyn-syms "${binary}")
  fi
  missing=()
  grep -q 'GNU_RELRO' <<<"${headers}" || missing+=(RELRO)
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"${dynamic}" || missing+=(BIND_NOW)
  { grep -q 'Elf file type is DYN' <<<"${headers}" &&
    grep -Eq '\(FLAGS_1\).*PIE' <<<"${dynamic}"; } || missing+=(PIE)
  grep -q ' __stack_chk_fail' <<<"${symbols}" || missing+=(stack-protector)
  if ((musl)); then
    checked="no FORTIFY (musl), "
  else
    checked=$(grep -Eo ' __[a-z0-9]+_chk@' <<<"${symbols}" | tr -d ' @' | sort -u | tr '\n' ' ' || true)
    [[ -n "${checked}" ]] || missing+=(FORTIFY)
  fi
  if ! grep -q 'GNU_STACK' <<<"${headers}" || grep 'GNU_STACK' <<<"${headers}" | grep -q 'RWE'; then
    missing+=(non-executable-stack)
  fi
  if ((${#missing[@]})); then
    echo "NOT HARDENED: ${program} lacks ${missing[*]}"
    status=1
  else
    echo "${program} hardening: RELRO, BIND_NOW, PIE, __stack_chk_fail, ${checked}no executable stack"
  fi
done
exit "${status}"
