#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The front page's examples, run as written against the workstation build, so
# that the README cannot drift from the programs: the quick start (which
# builds the workstation preset) with the example answers, "A first profile"
# and "The factory loop"; then the whole line of docs/factory.md. Every command must succeed; a comment after one
# that says what it prints ("# prints 3", or "# NAME=V, NAME=V" for one line
# each) must match its output; "$ cat FILE" and the lines after it make FILE.
#
#   readme-test.sh
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }

# blocks TITLE [FILE]: the indented lines under "## TITLE" of FILE (the
# README unless given), four blanks taken off, a blank line between blocks.
blocks() {
  awk -v title="## $1" '
    /^## / { inside = ($0 == title); next }
    inside && /^    / { print substr($0, 5); blank = 0; next }
    inside && /^$/ && !blank { print ""; blank = 1 }
  ' "${2:-${src}/README.md}"
}

# check COMMAND: runs one README line in the current directory and holds its
# output to what its comment says it prints.
check() {
  local line=$1 comment expected=""
  comment=$(sed -n 's/.*[[:space:]]#[[:space:]]*//p' <<<"${line}")
  if [[ "${comment}" == prints\ * ]]; then
    expected=${comment#prints }
  elif [[ "${comment}" =~ ^[A-Za-z_0-9]+=[^,]*(,\ [A-Za-z_0-9]+=[^,]*)*$ ]]; then
    expected=${comment//, /$'\n'}
  fi
  local out status=0
  out=$(bash -c "${line}" 2>"${work}/err" </dev/null) || status=$?
  if ((status != 0)); then
    fail "\"${line}\" exited ${status}: $(cat "${work}/err")"
  elif [[ -n "${expected}" && "${out}" != "${expected}" ]]; then
    fail "\"${line}\" printed \"${out}\", not \"${expected}\""
  else
    pass
  fi
}

# The quick start: builds the workstation preset and starts the dialogue.
cd "${src}"
quick=$(blocks "Quick start" | grep -m1 '^cmake --preset workstation')
rm -f build/workstation/CPLD.conf
if out=$(echo "2 5 4 1 2 1 4 1 2 1 1" | bash -c "${quick}" 2>"${work}/err") &&
   [[ "${out}" == *"$(cat setup/testdata/example_stdout.txt)" ]]; then  # after CMake's lines
  pass
else
  fail "the quick start: $(tail -n 3 "${work}/err")"
fi
[[ -x build/workstation/show/cpld_show ]] || { echo "readme-test: no workstation build"; exit 1; }

# A first profile: the lines name the workstation build from the source tree,
# and leave their files in a directory of their own.
cd "${work}"
ln -s "${src}/build" build
rm -f "${src}/build/workstation/CPLD.conf"
before=${passed}
while IFS= read -r line; do
  [[ -n "${line}" ]] && check "${line}"
done < <(blocks "A first profile")
((passed > before)) || fail "the README has no commands under \"A first profile\""

# The factory loop: the programs by their bare names, as on the camera.
export PATH="${src}/build/workstation/setup:${src}/build/workstation/show:${PATH}"
rm -f "${src}/build/workstation/CPLD.conf"
making=""
before=${passed}
while IFS= read -r line; do
  if [[ "${line}" == '$ cat '* ]]; then
    making=${line#\$ cat }
    : >"${making}"
  elif [[ -n "${making}" && -n "${line}" ]]; then
    printf '%s\n' "${line}" >>"${making}"
  elif [[ -n "${line}" ]]; then
    check "${line}"
  else
    making=""
  fi
done < <(blocks "The factory loop")
((passed > before)) || fail "the README has no commands under \"The factory loop\""
[[ -s model-x.values ]] || fail "the README's factory loop makes no model-x.values"

# The whole factory line of docs/factory.md, run as one script in a
# directory of its own: it prints what the page says it prints.
mkdir "${work}/line" && cd "${work}/line"
if out=$(bash -c "$(blocks "The loop" "${src}/docs/factory.md")" 2>"${work}/err" </dev/null) &&
   [[ "${out}" == "$(blocks "What it prints" "${src}/docs/factory.md" | sed '/^$/d')" ]]; then
  pass
else
  fail "docs/factory.md's line printed \"${out}\": $(cat "${work}/err")"
fi

# docs/store.md's first program, on the host: the store installed, a C
# program built with pkg-config against it, reading a profile (the cross
# build after it is the device build's, which bench/footprint.sh makes).
cd "${src}"
first=$(awk '/^## A first program/ { inside = 1; next } /^## / { inside = 0 }
             inside && /^    # 3\./ { exit } inside && /^    / { print substr($0, 5) }' docs/store.md |
        sed "s#/tmp/first#${work}/first#g; s#build/store-host#${work}/store-host#g")
if out=$(bash -e -c "${first}" 2>"${work}/err" </dev/null) && [[ "${out}" == *"led 2" ]]; then
  pass
else
  fail "docs/store.md's first program: $(tail -n 3 "${work}/err") ${out: -200}"
fi

echo "readme: ${passed} passed, ${failed} failed"
((passed > 0 && failed == 0))
