#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of it.
set -euo pipefail
cd "$1"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
