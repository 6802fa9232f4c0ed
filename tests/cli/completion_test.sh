#!/usr/bin/env bash
# The bash completion of codeturn: the completion function is called as bash
# calls it, with COMP_WORDS and COMP_CWORD set, and COMPREPLY is checked.
# Usage: completion_test.sh PROGRAM COMPLETION_FILE
set -uo pipefail
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
. "$2"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
touch PAY.DAT PAY.TXT notes -- --odd-name
failures=0

# complete EXPECTED WORD... : the words typed, the last one being completed;
# EXPECTED is what COMPREPLY holds, sorted and joined with blanks.
complete_words() {
    local expected=$1
    shift
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$#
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
complete_words "--odd-name PAY.DAT PAY.TXT notes" PAY.DAT ""
# Then the override word, then nothing.
complete_words "A E" PAY.DAT PAY.TXT ""
complete_words "E" PAY.DAT PAY.TXT E
complete_words "" PAY.DAT PAY.TXT E ""

# The code page numbers after --code-page=, when this codeturn has them.
if pages=$("$program" --list-code-pages 2>/dev/null); then
    numbers=$(awk '$1 ~ /^[0-9]+$/ { print $1 }' <<<"$pages" | sort | paste -sd ' ')
    [ -n "$numbers" ] || { echo "FAIL: no numbers in --list-code-pages"; failures=$((failures + 1)); }
    # Bash splits the word at "=" when "=" breaks words, as by default.
    complete_words "$numbers" --code-page =
    first=${numbers%% *}
    complete_words "$(tr ' ' '\n' <<<"$numbers" | grep "^${first:0:2}" | paste -sd ' ')" \
        --code-page = "${first:0:2}"
    complete_words "$first" --code-page = "$first"
    complete_words "--code-page=$first" "--code-page=$first"
    complete_words "PAY.DAT PAY.TXT" --code-page = "$first" PA
else
    echo "skip: this codeturn has no --list-code-pages"
fi

# The choices that the help text lists for an option, as "--name[=a|b]".
while read -r option choices; do
    complete_words "$(tr '|' '\n' <<<"$choices" | sort | paste -sd ' ')" "$option" =
done < <("$program" --help | sed -n 's/^ *\(--[a-z-]*\)\[\{0,1\}=\([a-z0-9|]*|[a-z0-9|]*\).*/\1 \2/p')

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "ok: the completion offers the options, code pages, file names and E or A"
