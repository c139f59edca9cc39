# SPDX-License-Identifier: MIT
# bash completion for cpld_setup and cpld_show: their options; the profile's
# names after --set and --get, and after NAME= the codes the prompts offer;
# files where a file is taken. Installed as completions/cpld_setup and
# completions/cpld_show, so that bash-completion loads it for either.

# The names a values file takes, in the values form's order, and the codes
# the prompts offer for each, as values are keyed: asked once of cpld_show
# --names, the one beside the program being completed (installed together,
# or in its build tree), else the one on PATH. No copy of them is kept here.
# Asked again when another cpld_show would answer.
_cpld_table=
_cpld_table_of=
_cpld_ask()
{
    local program=${1/#\~/$HOME} show=cpld_show
    if [[ $program == */* ]]; then
        show=${program%/*}/cpld_show
        [[ -x $show ]] || show=${program%/*}/../show/cpld_show
        [[ -x $show ]] || show=cpld_show
    fi
    [[ -n $_cpld_table && $show == "$_cpld_table_of" ]] && return
    _cpld_table=$("$show" --names 2>/dev/null)
    _cpld_table_of=$show
}

# Every name.
_cpld_names()
{
    local name codes
    while read -r name codes; do printf '%s ' "$name"; done <<<"$_cpld_table"
}

# The codes offered for the name $1.
_cpld_codes()
{
    local name codes
    while read -r name codes; do
        [[ $name == "$1" ]] && { echo "$codes"; return; }
    done <<<"$_cpld_table"
}

# A NAME=VALUE word: NAME= while no = is typed, then NAME=<code>.
_cpld_keyed()
{
    local word=$1 code
    COMPREPLY=()
    if [[ $word == *=* ]]; then
        for code in $(_cpld_codes "${word%%=*}"); do
            [[ ${word%%=*}=$code == "$word"* ]] && COMPREPLY+=("${word%%=*}=$code")
        done
    else
        COMPREPLY=($(compgen -S = -W "$(_cpld_names)" -- "$word"))
        compopt -o nospace
    fi
}

# Readline replaces only what follows the word's last =, so a reply for a
# word with = in it keeps only what follows the =.
_cpld_after_equals()
{
    local typed=$1
    [[ $typed == *=* ]] && COMPREPLY=("${COMPREPLY[@]#"${typed%=*}="}")
}

# Files for the file name in cur (after --opt= when given so), whatever =
# it holds itself.
_cpld_files()
{
    _filedir
    _cpld_after_equals "$cur"
}

# Files, and - for standard input.
_cpld_file_or_stdin()
{
    _cpld_files
    [[ -z $cur || $cur == - ]] && COMPREPLY+=(-)
}

_cpld_setup()
{
    local cur prev words cword
    _init_completion -n = || return
    _cpld_ask "${words[0]}"
    case $prev in
        -p | --profile)
            _cpld_files
            return
            ;;
        --values)
            _cpld_file_or_stdin
            return
            ;;
        --wait)
            return  # SECONDS
            ;;
    esac
    case $cur in
        --wait=*)
            return
            ;;
        --set=*)
            _cpld_keyed "${cur#--set=}"
            COMPREPLY=("${COMPREPLY[@]/#/--set=}")
            _cpld_after_equals "$cur"
            return
            ;;
        --profile=*)
            cur=${cur#*=}
            _cpld_files
            return
            ;;
        --values=*)
            cur=${cur#*=}
            _cpld_file_or_stdin
            return
            ;;
        -*)
            COMPREPLY=($(compgen -W "--set --values --check --wait --replace --print-values -p
                --profile -q --quiet -h --help
                -V --version" -- "$cur"))
            return
            ;;
    esac
    # --set takes the words up to the next option.
    local i
    for ((i = cword - 1; i > 0; i--)); do
        case ${words[i]} in
            --set | --set=*)
                _cpld_keyed "$cur"
                _cpld_after_equals "$cur"
                return
                ;;
            -*) break ;;
        esac
    done
    # Anything else: the answers come on standard input.
}

_cpld_show()
{
    local cur prev words cword
    _init_completion -n = || return
    _cpld_ask "${words[0]}"
    case $prev in
        --get)
            COMPREPLY=($(compgen -W "$(_cpld_names)" -- "$cur"))
            return
            ;;
        --expect)
            _cpld_file_or_stdin
            return
            ;;
        -p | --profile)
            _cpld_files
            return
            ;;
    esac
    case $cur in
        --get=*)
            COMPREPLY=($(compgen -W "$(_cpld_names)" -- "${cur#--get=}"))
            return
            ;;
        --expect=*)
            cur=${cur#*=}
            _cpld_file_or_stdin
            return
            ;;
        --profile=*)
            cur=${cur#*=}
            _cpld_files
            return
            ;;
        -?*)
            COMPREPLY=($(compgen -W "--values --answers --json --get --expect --names -p
                --profile -q --quiet -h --help -V --version" -- "$cur"))
            return
            ;;
    esac
    _cpld_file_or_stdin
}

complete -F _cpld_setup cpld_setup
complete -F _cpld_show cpld_show
