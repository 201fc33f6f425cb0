#!/bin/sh
# check_run.sh <top>
# ./run's own arguments: -h and --help print the usage on stdout with status
# 0; no job, an unknown one or a word after the job print it on stderr with
# status 2 and start nothing. The format check works from a plain copy of the
# tree (no git), and still finds a badly formatted file there.
set -u
top=$1
failed=0
out=$(mktemp)
err=$(mktemp)
copy=$(mktemp -d)
trap 'rm -rf "$out" "$err" "$copy"' EXIT

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

for help in -h --help; do
    "$top/run" "$help" >"$out" 2>"$err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "./run $help exited $rc"
    grep -q '^usage: ./run JOB' "$out" || fail "./run $help printed no usage on stdout"
    [ -s "$err" ] && fail "./run $help wrote to stderr"
done

# Each is refused before any setup or build could start.
for arguments in "" "bogus" "test extra" "main -x" "-h test"; do
    # shellcheck disable=SC2086
    "$top/run" $arguments >"$out" 2>"$err"
    rc=$?
    [ "$rc" -eq 2 ] || fail "./run $arguments exited $rc, not 2"
    grep -q '^usage: ./run JOB' "$err" || fail "./run $arguments printed no usage on stderr"
    [ -s "$out" ] && fail "./run $arguments wrote to stdout"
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
