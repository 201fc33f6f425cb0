#!/usr/bin/env bash
# scripts/format.sh [top]   checks that every C and C++ file of the tree is
# formatted as .clang-format says (clang-format --dry-run -Werror).
# In a git checkout the files are git's list; in a plain copy of the tree (a
# source tarball) they are every .c, .cpp and .h outside the build folders.
set -euo pipefail
top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$top" ]; then
    git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
else
    echo "format: not a git checkout, so every .c, .cpp and .h outside the build folders"
    find . \( -path './build*' -o -path './.git' \) -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 clang-format --dry-run -Werror
fi
