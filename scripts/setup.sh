#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (as root),
# then configures and builds it. Safe to run again: it only installs what is
# missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(
  build-essential cmake ninja-build pkg-config python3-pip
  librust-blake3-dev libasio-dev libssl-dev ca-certificates openssl
  nlohmann-json3-dev libyajl-dev libfmt-dev libtbb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

# CuTe/CUTLASS headers: taken from the PyPI wheel, unpacked into the build tree.
cutlass_version=4.2.0.0
cutlass_dir="$root/build/_deps/cutlass-$cutlass_version"
if [ ! -f "$cutlass_dir/include/cute/tensor.hpp" ]; then
  tmp=$(mktemp -d)
  python3 -m pip download --no-deps -q -d "$tmp" "nvidia-cutlass==$cutlass_version"
  rm -rf "$cutlass_dir" && mkdir -p "$cutlass_dir"
  python3 - "$tmp"/nvidia_cutlass-*.whl "$cutlass_dir" <<'PY'
import sys, zipfile, os
whl, dest = sys.argv[1], sys.argv[2]
prefix = "cutlass_library/source/include/"
with zipfile.ZipFile(whl) as z:
    for name in z.namelist():
        if name.startswith(prefix) and not name.endswith("/"):
            out = os.path.join(dest, "include", name[len(prefix):])
            os.makedirs(os.path.dirname(out), exist_ok=True)
            with z.open(name) as src, open(out, "wb") as dst:
                dst.write(src.read())
PY
  rm -rf "$tmp"
fi

# cuobjdump and nvdisasm (instruction counts of the compiled kernels): PyPI
# wheels unpacked into the build tree.
cuda_tools_dir="$root/build/_deps/cuda-tools"
if ! ls "$cuda_tools_dir"/nvidia/*/bin/nvdisasm >/dev/null 2>&1; then
  python3 -m pip install --no-deps -q --target "$cuda_tools_dir" nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm
fi

export PATH="/usr/local/cuda/bin:$PATH"
build_type=${NORVEL_BUILD_TYPE:-Release}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DNORVEL_CUTLASS_DIR="$cutlass_dir/include" ${NORVEL_CMAKE_ARGS:-}
cmake --build build -j"$(nproc)"
