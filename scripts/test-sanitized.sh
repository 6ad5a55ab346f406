#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer on
# the host code and runs the whole test suite on it (scripts/setup.sh must
# have run first: it installs the dependencies and the CuTe headers).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="/usr/local/cuda/bin:$PATH"
cmake -S . -B build-sanitized -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVEL_SANITIZE=address,undefined -DNORVEL_BUILD_BENCH=OFF \
  -DNORVEL_CUTLASS_DIR="$(pwd)/build/_deps/cutlass-4.2.0.0/include"
cmake --build build-sanitized -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitized --output-on-failure -j"$(nproc)" "$@"
