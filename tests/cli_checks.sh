# Sourced by the checks of the project's command-line programs: what a
# program must do with its usage and with a wrong argument.
# Sets `failed`, and the scratch files `out` and `err`, removed at exit.
failed=0
out=$(mktemp)
err=$(mktemp)
cli_scratch="$out $err"
trap 'rm -rf $cli_scratch' EXIT

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# helps <usage line start> <program> <arguments...>: the usage on stdout,
# nothing on stderr, status 0.
helps() {
    usage=$1
    shift
    "$@" >"$out" 2>"$err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$* exited $rc"
    grep -q "^$usage" "$out" || fail "$* printed no usage on stdout"
    [ -s "$err" ] && fail "$* wrote to stderr"
}

# refuses <usage line start> <first stderr line, or ""> <program> <arguments...>:
# status 2, the problem (when given) then the usage on stderr, no line
# ending in a space, nothing on stdout.
refuses() {
    usage=$1
    expected=$2
    shift 2
    "$@" >"$out" 2>"$err"
    rc=$?
    [ "$rc" -eq 2 ] || fail "$* exited $rc, not 2"
    if [ -n "$expected" ] && [ "$(head -n 1 "$err")" != "$expected" ]; then
        fail "$*: said '$(head -n 1 "$err")', not '$expected'"
    fi
    grep -q ' $' "$err" && fail "$*: a line ends in a space"
    grep -q "^$usage" "$err" || fail "$*: no usage on stderr"
    [ -s "$out" ] && fail "$*: wrote to stdout"
}
