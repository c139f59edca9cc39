#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion as Debian's bash-completion loads it: installs the
# Runtime component of BUILD into WORK, finds it through bash-completion's
# own loader (XDG_DATA_DIRS naming the installed share directory), and
# completes command lines as bash hands them over, words split at = as
# COMP_WORDBREAKS splits them.
#
#   completion-test.sh BUILD WORK
set -euo pipefail

build=$1 work=$2
loader=/usr/share/bash-completion/bash_completion
fail() { echo "FAILED: $*" >&2; exit 1; }
[[ -r "${loader}" ]] || fail "no ${loader} (Debian package bash-completion)"

rm -rf "${work}"
mkdir -p "${work}/files/sub"
cmake --install "${build}" --prefix "${work}/usr" --component Runtime >"${work}/install.log" 2>&1 ||
  { cat "${work}/install.log" >&2; fail "installing the Runtime component"; }
for program in cpld_setup cpld_show; do
  [[ -f "${work}/usr/share/bash-completion/completions/${program}" ]] ||
    fail "no share/bash-completion/completions/${program} in the Runtime component"
done
touch "${work}/files/a.conf" "${work}/files/b.values" "${work}/files/a=bc.values" \
  "${work}/files/with blank.conf"

# complete LINE: what completing at the end of LINE offers, sorted, one a line.
# The names and codes come from the installed cpld_show, which the completion
# asks.
complete_line() {
  # The installed programs on PATH: the completion asks cpld_show --names.
  (cd "${work}/files" && PATH="${work}/usr/bin:${PATH}" XDG_DATA_DIRS="${work}/usr/share" \
    bash --norc --noprofile -c '
    source "$1" || exit 90
    # compopt works only inside a completion readline started: note it.
    compopt() { [[ $* == *"-o nospace"* ]] && nospace="(no space after)"; return 0; }
    nospace=
    line=$2
    # Words as readline gives them: blanks separate, and each = is a word.
    COMP_WORDS=()
    for word in $line; do
      while [[ $word == *=* ]]; do
        [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
        COMP_WORDS+=("=")
        word=${word#*=}
      done
      [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    __load_completion "${COMP_WORDS[0]}" || exit 91
    registered=$(complete -p "${COMP_WORDS[0]}") || exit 92
    function=${registered#*-F }
    function=${function%% *}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    # What the word becomes: readline puts each reply in place of what
    # follows the word'"'"'s last = (or of the whole word without one).
    word=${line##* }
    if [[ $word == *=* ]]; then word=${word%=*}=; else word=; fi
    for reply in "${COMPREPLY[@]}"; do printf "%s\n" "$word$reply"; done | sort
    if [[ -n $nospace ]]; then echo "$nospace"; fi
  ' _ "${loader}" "$1")
}

# expect LINE EXPECTED...: the completion offers exactly those ("(no space
# after)" when a word goes on after it; directories without their /, which
# readline adds).
failures=0
expect() {
  local line=$1 got want
  shift
  got=$(complete_line "${line}") || fail "completing \"${line}\" failed ($?)"
  got=$(sort <<<"${got}")
  want=$(printf '%s\n' "$@" | sort)
  if [[ "${got}" != "${want}" ]]; then
    echo "\"${line}\": offered [${got//$'\n'/ }], expected [${want//$'\n'/ }]" >&2
    failures=$((failures + 1))
  fi
}

expect "cpld_setup --se" --set
expect "cpld_setup -" --set --values --check --wait --replace --print-values -p --profile -q \
  --quiet -h --help -V --version
expect "cpld_setup --set ARG_MODULE_L" ARG_MODULE_LED= "(no space after)"
expect "cpld_setup --set ser" serialNum= "(no space after)"
expect "cpld_setup --set ARG_MODULE_LED=" ARG_MODULE_LED=2 ARG_MODULE_LED=3
expect "cpld_setup --set ARG_MODULE_LED=3 ARG_MODULE_RES" ARG_MODULE_RESOLUTION= "(no space after)"
expect "cpld_setup --set ARG_MODULE_RESOLUTION=6553" ARG_MODULE_RESOLUTION=65537 \
  ARG_MODULE_RESOLUTION=65538 ARG_MODULE_RESOLUTION=65539
expect "cpld_setup --set ARG_MODULE_CAMERA=0x" ARG_MODULE_CAMERA=0x1010000 \
  ARG_MODULE_CAMERA=0x2000000 ARG_MODULE_CAMERA=0x3000000
expect "cpld_setup --set=ARG_MODULE_AU" --set=ARG_MODULE_AUDIO= "(no space after)"
expect "cpld_setup -q --set serialNum=" serialNum=0 serialNum=1
expect "cpld_setup --set ARG_MODULE_LED=3 --check "
expect "cpld_setup --wait "
expect "cpld_setup "
expect "cpld_setup -p " a.conf b.values a=bc.values "with blank.conf" sub
expect "cpld_setup --values " - a.conf b.values a=bc.values "with blank.conf" sub
expect "cpld_show --j" --json
expect "cpld_show --q" --quiet
expect "cpld_show --n" --names
expect "cpld_show --get ARG_MODULE_C" ARG_MODULE_CAMERA
expect "cpld_show --get=ser" --get=serialNum
expect "cpld_show --expect " - a.conf b.values a=bc.values "with blank.conf" sub
expect "cpld_show --json " - a.conf b.values a=bc.values "with blank.conf" sub
expect "cpld_show -p a" a.conf a=bc.values
expect "cpld_setup --values=" --values=- --values=a.conf --values=b.values --values=a=bc.values \
  "--values=with blank.conf" --values=sub
# A file name with = in it: the word is cut at its last =, as readline cuts it.
expect "cpld_setup --values=a=b" --values=a=bc.values
expect "cpld_setup --values a=b" a=bc.values
expect "cpld_setup -p a=" a=bc.values
expect "cpld_show --expect=a=" --expect=a=bc.values
expect "cpld_show --profile=a=b" --profile=a=bc.values
expect "cpld_show a=b" a=bc.values
expect "cpld_show w" "with blank.conf"
# Slots without a name, where names are taken.
expect "cpld_show --get SLOT_25" SLOT_25 SLOT_250 SLOT_251 SLOT_252 SLOT_253 SLOT_254 SLOT_255
expect "cpld_setup --set SLOT_25" SLOT_25= SLOT_250= SLOT_251= SLOT_252= SLOT_253= SLOT_254= \
  SLOT_255= "(no space after)"
expect "cpld_setup --set SLOT_1" $(for n in 10 11 12 $(seq 14 19) $(seq 100 199); do echo "SLOT_$n="; done) \
  "(no space after)"
expect "cpld_setup --profile=b" --profile=b.values
expect "cpld_show --expect=a" --expect=a.conf --expect=a=bc.values
expect "cpld_show --profile=" --profile=a.conf --profile=b.values --profile=a=bc.values \
  "--profile=with blank.conf" --profile=sub

((failures == 0)) || fail "${failures} completions differ"
echo "bash completion: every line completed as expected"
