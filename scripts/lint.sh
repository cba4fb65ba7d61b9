#!/bin/sh
# Checks the C++ sources' formatting (clang-format, the project's .clang-format) and names
# (clang-tidy's naming check, .clang-tidy) against the compile commands of a build folder.
# Usage: sh scripts/lint.sh [BUILD_DIR]   (default: build)
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
files=$(git ls-files '*.cpp' '*.h' | grep -v '^tests/testdata/')
# shellcheck disable=SC2086 # one argument per file
clang-format --dry-run --Werror $files
# Constants are lowerCamelCase too; clang-tidy reads "kName" as lowerCamelCase.
if git grep -nE '(constexpr|const) [^=(]*\bk[A-Z][A-Za-z0-9]*\b *(=|\{|\[)' -- '*.cpp' '*.h'; then
  echo "lint: name constants in lowerCamelCase, without a k prefix" >&2
  exit 1
fi
# clang 16 reads libstdc++ 12's <expected> only when told that its concepts are complete.
run-clang-tidy-16 -p "$build" -j "$(nproc)" -quiet \
  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
  "$PWD/(agent|tools|bench|tests)/" > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u >&2
  echo "lint: clang-tidy found the problems above (whole output: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: formatting and names are in order"
