#!/usr/bin/env bash
# Building every bench (the `benches` target scripts/test builds) fails in a
# tree configured without Google Benchmark, and says why, instead of passing
# with nothing built.
#
#   benches_without_benchmark.sh CMAKE GENERATOR SOURCE_DIR
set -euo pipefail
cmake=$1 generator=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as a machine without the package configures it: find_package
# finds no Google Benchmark (the windowed module is left out: it plays no
# part here and its checks are the slowest of the configuration).
if ! "$cmake" -S "$source" -B "$work/tree" -G "$generator" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DPARLANTO_WEBKIT=OFF >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "benches: the tree did not configure without Google Benchmark"
  exit 1
fi
if ! grep -q "Google Benchmark not found: the benchmarks cannot be built" "$work/configure.log"; then
  cat "$work/configure.log"
  echo "benches: the configuration did not say that Google Benchmark is missing"
  exit 1
fi
if "$cmake" --build "$work/tree" --target benches >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "benches: building every bench passed without Google Benchmark"
  exit 1
fi
if ! grep -q "benches: Google Benchmark was not found when this tree was configured" "$work/build.log"; then
  cat "$work/build.log"
  echo "benches: the failed build did not say that Google Benchmark is missing"
  exit 1
fi
echo "benches: without Google Benchmark the build of every bench fails and says why"
