#!/usr/bin/env bash
# Fails when clang-tidy (the checks in .clang-tidy) finds a fault in the program's own sources.
# $1: the source folder, $2: the build folder with compile_commands.json.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy.py)
# The compile commands without the precompiled headers: clang cannot read GCC's, and each source
# is checked as it stands, with its own includes.
commands=$(mktemp -d)
trap 'rm -rf "$commands"' EXIT
sed -E 's# -Winvalid-pch -include [^ ]*/cmake_pch\.hxx##g' "$build_dir/compile_commands.json" \
  >"$commands/compile_commands.json"
# The project's sources only: tests, tools and Qt's generated files are left out.
log="$build_dir/clang-tidy.log"
if ! "$tidy" -quiet -j "$(nproc)" -p "$commands" "^$source_dir/src/.*\.cpp$" >"$log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 'warning:|error:' || tail -n 20 "$log"
  exit 1
fi
