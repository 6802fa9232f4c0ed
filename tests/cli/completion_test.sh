#!/usr/bin/env bash
# The bash completion of codeturn, on bash-completion's helpers as a shell
# loads them: the completion function is called as bash calls it, with
# COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD set as bash sets them, and
# COMPREPLY is checked.
# Usage: completion_test.sh PROGRAM COMPLETION_FILE [BASH_COMPLETION]
set -uo pipefail
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
helpers=${3:-/usr/share/bash-completion/bash_completion}
if [ ! -r "$helpers" ]; then
    echo "FAIL: bash-completion is not installed ($helpers)"
    exit 1
fi
. "$helpers"
. "$2"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
touch PAY.DAT PAY.TXT notes -- --odd-name a:b.dat x=y.txt
failures=0

# Bash's words: the line split at blanks, and each piece again into runs of
# the characters of COMP_WORDBREAKS that can be in a name (":" and "="), as
# "--code-page=037" becomes "--code-page" "=" "037".
split_words() {
    local piece breaks=${COMP_WORDBREAKS//[^:=]/}
    for piece in "$@"; do
        if [ -z "$piece" ] || [ -z "$breaks" ]; then
            printf '%s\n' "$piece"
        else
            grep -o -e "[$breaks]\\+" -e "[^$breaks]\\+" <<<"$piece"
        fi
    done
}

# complete EXPECTED WORD... : the words typed, separated by blanks, the last
# one being completed (an empty one after a blank); EXPECTED is what COMPREPLY
# holds, sorted and joined with blanks.
complete_words() {
    local expected=$1
    shift
    COMP_LINE="$program $*"
    COMP_POINT=${#COMP_LINE}
    mapfile -t COMP_WORDS < <(split_words "$program" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _codeturn
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    if [ "$got" != "$expected" ]; then
        echo "FAIL: codeturn $* -> '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

# The options are those of the help text.
options=$("$program" --help | grep -o -- '^ *--[a-z][a-z0-9-]*=\{0,1\}' | tr -d ' ' | sort |
          paste -sd ' ')
for option in --help --version --no-progress; do
    case " $options " in
      *" $option "*) ;;
      *) echo "FAIL: $option not among the options of the help text: '$options'"
         failures=$((failures + 1)) ;;
    esac
done
complete_words "$options" --
complete_words "--no-progress" --no-
complete_words "--no-progress" --no-progress --no-p
complete_words "--help" --he

# File names for input_file and output_file, also after options and "--";
# after "--" and after the first operand, a word beginning with "--" is a name.
complete_words "PAY.DAT PAY.TXT" PA
complete_words "PAY.DAT PAY.TXT" --no-progress PA
complete_words "--odd-name" -- --o
complete_words "PAY.DAT PAY.TXT" PAY.DAT PA
complete_words "--odd-name" PAY.DAT --o
complete_words "--odd-name PAY.DAT PAY.TXT a:b.dat notes x=y.txt" PAY.DAT ""
# Then the override word, then nothing.
complete_words "A E" PAY.DAT PAY.TXT ""
complete_words "E" PAY.DAT PAY.TXT E
complete_words "" PAY.DAT PAY.TXT E ""

# Names with ":" or "=", which break words: bash replaces what follows the
# last of them, and such a name counts as one operand.
complete_words "a:b.dat" a
complete_words "b.dat" a:
complete_words "b.dat" a:b
complete_words "y.txt" x=
complete_words "y.txt" x=y
complete_words "y.txt" --no-progress x=y
complete_words "A E" a:b.dat PAY.TXT ""
complete_words "A E" x=y.txt PAY.TXT ""
complete_words "A E" PAY.TXT a:b.dat ""
complete_words "" a:b.dat x=y.txt E ""

# The code page numbers after --code-page=, when this codeturn has them.
if pages=$("$program" --list-code-pages 2>/dev/null); then
    numbers=$(awk '$1 ~ /^[0-9]+$/ { print $1 }' <<<"$pages" | sort | paste -sd ' ')
    [ -n "$numbers" ] || { echo "FAIL: no numbers in --list-code-pages"; failures=$((failures + 1)); }
    # Bash takes "=" as a word of its own, as by default: the numbers alone
    # replace what follows it.
    complete_words "$numbers" --code-page=
    first=${numbers%% *}
    complete_words "$(tr ' ' '\n' <<<"$numbers" | grep "^${first:0:2}" | paste -sd ' ')" \
        "--code-page=${first:0:2}"
    complete_words "$first" "--code-page=$first"
    complete_words "PAY.DAT PAY.TXT" "--code-page=$first" PA
    complete_words "A E" "--code-page=$first" a:b.dat x=y.txt ""
    # Where "=" does not break words, the whole word is replaced.
    COMP_WORDBREAKS=${COMP_WORDBREAKS//=/} complete_words "--code-page=$first" \
        "--code-page=$first"
else
    echo "skip: this codeturn has no --list-code-pages"
fi

# The choices that the help text lists for an option, as "--name[=a|b]".
while read -r option choices; do
    complete_words "$(tr '|' '\n' <<<"$choices" | sort | paste -sd ' ')" "$option="
done < <("$program" --help | sed -n 's/^ *\(--[a-z-]*\)\[\{0,1\}=\([a-z0-9|]*|[a-z0-9|]*\).*/\1 \2/p')

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "ok: the completion offers the options, code pages, file names and E or A"
