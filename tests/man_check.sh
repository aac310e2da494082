#!/usr/bin/env bash
# Checks the built man pages: mandoc's lint finds no error in any, man
# renders each without a warning, and, when a cfgtool is given, cfgtool(1)
# names every subcommand and option that cfgtool's --help lists.
# Arguments: CFGTOOL (or empty) PAGE.gz...
set -euo pipefail
tool=$1
shift
fail() { echo "man: $*" >&2; exit 1; }

for page in "$@"; do
  mandoc -Tlint -Werror "$page" || fail "mandoc reports errors in $page"
  text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$page.err") || fail "man cannot render $page"
  [ ! -s "$page.err" ] || fail "man warns on $page: $(cat "$page.err")"
  rm -f "$page.err"
  [ "$(wc -l <<<"$text")" -gt 20 ] || fail "$page renders nearly empty"
  case $page in */cfgtool.1.gz) cfgtool_text=$text ;; esac
done

[ -n "$tool" ] || exit 0
[ -n "${cfgtool_text:-}" ] || fail "no cfgtool.1 among the pages"
# "  get    Print the value..." under "Subcommands:" in the top help.
subcommands=$("$tool" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF {print $1}')
[ -n "$subcommands" ] || fail "cfgtool --help lists no subcommand"
for sub in $subcommands; do
  grep -qE "^ +cfgtool $sub( |$)" <<<"$cfgtool_text" || fail "cfgtool(1) has no synopsis of $sub"
  for option in $("$tool" "$sub" --help | grep -oE '^ +--[a-z-]+' | tr -d ' '); do
    grep -qE -- "$option( |$)" <<<"$cfgtool_text" || fail "cfgtool(1) does not name $sub $option"
  done
done
echo "man: $# pages render cleanly; cfgtool(1) names every subcommand and option"
