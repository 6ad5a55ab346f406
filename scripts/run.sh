#!/usr/bin/env bash
# Sets up and builds the project, then mines.
#
# With an NVIDIA GPU:  bash scripts/run.sh --wallet <address> [options]
#   runs the miner on every GPU against the pool of POOL_HOST/POOL_PORT.
# Without one:         bash scripts/run.sh
#   starts the local test pool (TLS on loopback, verifying every share) and
#   mines on one emulated GPU with a 128 x 256 shape that the CPU can carry.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2

if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1 && [ -z "${NORVEL_EMULATED_GPUS:-}" ]; then
  exec build/src/main/norvel-gpu-miner "$@"
fi

work=$(mktemp -d)
build/tests/e2e/norvel-test-pool "$work" &
pool=$!
trap 'kill "$pool" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { echo "the test pool did not start" >&2; exit 1; }

[ $# -gt 0 ] || set -- --wallet demo-wallet --worker demo
NORVEL_EMULATED_GPUS=${NORVEL_EMULATED_GPUS:-1} NORVEL_M=${NORVEL_M:-128} NORVEL_N=${NORVEL_N:-256} \
  POOL_HOST=localhost POOL_PORT=$(cat "$work/port") NORVEL_TEST_ROOT_PEM="$work/root.pem" \
  HASHRATE_INTERVAL=${HASHRATE_INTERVAL:-5} \
  build/tests/e2e/norvel-gpu-miner-e2e "$@"
