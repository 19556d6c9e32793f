#!/usr/bin/env bash
# Set-up, build and every test: the release tree, then a tree of the
# conventional Release build type (no card units, no benchmarks: the
# arithmetic, and so every recorded bit, must not depend on the build type),
# then the sanitizer trees (AddressSanitizer with UBSan, ThreadSanitizer) for
# the tests labelled "sanitize". Ends with CTest's summary line of the
# release tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh build -DVORN_BENCH=ON

bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DVORN_CUDA=OFF -DVORN_BENCH=OFF
(cd build-release && ctest --output-on-failure -j"$jobs")

for s in address thread; do
  bash scripts/build.sh "build-$s" -DVORN_SANITIZE=$s -DVORN_CUDA=OFF -DVORN_BENCH=OFF -- sanitize_tests
  (cd "build-$s" && ctest -L sanitize --output-on-failure -j"$jobs")
done

cd build
set +e
ctest --output-on-failure -j"$jobs" 2>&1 | tee ctest.log
rc=${PIPESTATUS[0]}
set -e
grep -E '^[0-9]+% tests passed' ctest.log | tail -n 1
exit "$rc"
