# SPDX-License-Identifier: MIT
# bash completion for cpld_setup and cpld_show: their options; the profile's
# names after --set and --get, and after NAME= the codes the prompts offer;
# files where a file is taken. Installed as completions/cpld_setup and
# completions/cpld_show, so that bash-completion loads it for either.

# The names in the order the values form lists them, and the codes the
# prompts offer for each, as values are keyed (completion_test holds these to
# the programs' own table).
_cpld_names="serialNum ARG_MODULE_PLATFORM ARG_MODULE_PROJECT ARG_MODULE_CAMERA ARG_MODULE_ALARM ARG_MODULE_RS485 ARG_MODULE_SDCARD ARG_MODULE_AUDIO ARG_MODULE_LED ARG_MODULE_RESOLUTION ARG_MODULE_APP"

# The slots without a name, as a values file, --set and --get take them:
# SLOT_<n> for every slot from 1 to 255 but the named ones (1 to 9 and 13).
_cpld_unnamed=$(for ((n = 1; n <= 255; n++)); do
    case $n in [1-9] | 13) ;; *) printf 'SLOT_%d ' "$n" ;; esac
done)

_cpld_codes()
{
    case $1 in
        serialNum) echo "0 1" ;;
        ARG_MODULE_PLATFORM) echo "1 2 3" ;;
        ARG_MODULE_PROJECT) echo "3" ;;
        ARG_MODULE_CAMERA) echo "1 2 3 4 5 6 7 8 9 0x1010000 0x2000000 0x3000000" ;;
        ARG_MODULE_ALARM) echo "1 5" ;;
        ARG_MODULE_RS485) echo "1 2" ;;
        ARG_MODULE_SDCARD) echo "1 2" ;;
        ARG_MODULE_AUDIO) echo "1 2 4" ;;
        ARG_MODULE_LED) echo "2 3" ;;
        ARG_MODULE_RESOLUTION) echo "1 2 3 4 5 65537 65538 65539 65540 65541" ;;
        ARG_MODULE_APP) echo "1 2" ;;
    esac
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
        COMPREPLY=($(compgen -S = -W "$_cpld_names $_cpld_unnamed" -- "$word"))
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
    case $prev in
        --get)
            COMPREPLY=($(compgen -W "$_cpld_names $_cpld_unnamed" -- "$cur"))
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
            COMPREPLY=($(compgen -W "$_cpld_names $_cpld_unnamed" -- "${cur#--get=}"))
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
            COMPREPLY=($(compgen -W "--values --answers --json --get --expect -p --profile -q
                --quiet -h --help -V --version" -- "$cur"))
            return
            ;;
    esac
    _cpld_file_or_stdin
}

complete -F _cpld_setup cpld_setup
complete -F _cpld_show cpld_show
