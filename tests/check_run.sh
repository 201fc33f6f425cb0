#!/bin/sh
# check_run.sh <top>
# ./run's own arguments: -h and --help print the usage on stdout with status
# 0; no job, an unknown one or a word after the job print it on stderr with
# status 2 and start nothing. The format check works from a plain copy of the
# tree (no git), and still finds a badly formatted file there.
set -u
top=$1
copy=$(mktemp -d)
. "$(dirname "$0")/cli_checks.sh"
cli_scratch="$cli_scratch $copy"

helps 'usage: ./run JOB' "$top/run" -h
helps 'usage: ./run JOB' "$top/run" --help

# Each is refused before any setup or build could start.
for arguments in "" "bogus" "test extra" "main -x" "-h test"; do
    # shellcheck disable=SC2086 # the words are the arguments
    refuses 'usage: ./run JOB' "" "$top/run" $arguments
done

# A copy as a source tarball gives it: no .git, no build folders.
(cd "$top" && tar --exclude='./build*' --exclude='./.git' -cf - .) | (cd "$copy" && tar -xf -)
[ -e "$copy/.git" ] && fail "the copy has a .git"
bash "$copy/scripts/format.sh" "$copy" >"$out" 2>"$err" || fail "format.sh failed on a plain copy: $(cat "$err")"
grep -q 'not a git checkout' "$out" || fail "format.sh did not say it works without git"
printf 'int  badly (void){return 0;}\n' >"$copy/api/badly_formatted.c"
bash "$copy/scripts/format.sh" "$copy" >/dev/null 2>&1 && fail "format.sh passed a badly formatted file in a plain copy"

[ "$failed" -eq 0 ] && echo "OK: ./run's arguments, and the format check outside git"
exit "$failed"
