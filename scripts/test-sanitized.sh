#!/usr/bin/env bash
# Builds the host code with sanitizers and runs the whole test suite on it
# (scripts/setup.sh must have run first: it installs the dependencies, the
# CuTe headers and cuobjdump, and builds build/, whose device objects the
# sanitizer builds link rather than compile again).
#   scripts/test-sanitized.sh                 AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitized/
#   scripts/test-sanitized.sh thread          ThreadSanitizer, in build-tsan/
# Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
sanitize=address,undefined
dir=build-sanitized
if [ "${1:-}" = thread ]; then
  sanitize=thread
  dir=build-tsan
  shift
fi
export PATH="/usr/local/cuda/bin:$PATH"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVEL_SANITIZE="$sanitize" -DNORVEL_BUILD_BENCH=OFF \
  -DNORVEL_CUTLASS_DIR="$root/build/_deps/cutlass-4.2.0.0/include" \
  -DNORVEL_CUDA_TOOLS_DIR="$root/build/_deps/cuda-tools" \
  -DNORVEL_DEVICE_OBJECTS_FROM="$root/build"
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Any report fails the test that raised it (exit code 66); the longest
# history restores the stacks of earlier accesses, which suppressions match.
export TSAN_OPTIONS="history_size=7 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
