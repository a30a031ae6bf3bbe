#!/usr/bin/env bash
# Runs the Parlix host of two builds under the benchmark's workload at N = 200 (as scripts/bench
# runs it: the generator's wire joiners, the same settings, 127.0.0.1 only), alternating one run of
# each for PAIRS pairs, pinned to CPUs 0-7, and compares them (bench/compare_builds.py). More pairs
# in less time than scripts/bench --quick, whose runs also hold ngIRCd and the floor: the host's
# run-to-run spread on a shared machine is larger than the 5 % to be told apart.
#   bench/alternate_builds.sh BEFORE_BUILD AFTER_BUILD [PAIRS] [OUT_DIR]
# Each build folder must hold bench/parlix-loadgen and tools/parlix-cli (scripts/bench builds
# them in build-release). Bounded: each run at most 150 s.
set -euo pipefail
cd "$(dirname "$0")/.."
before=$1
after=$2
pairs=${3:-10}
out=${4:-$(mktemp -d)}
mkdir -p "$out"
port=29413
export PARLIX_SEARCH=127.0.0.1:$port PARLIX_PORT=$port PARLIX_BIND=127.0.0.1
export PARLIX_CONNECTIONS_PER_ADDRESS=100000 PARLIX_HANDSHAKE_LIMIT=1000 PARLIX_CONNECTION_RATE=0
export PARLIX_DISCOVERY_RATE=0 PARLIX_REQUEST_RATE=0 PARLIX_CHAT_RATE=0 PARLIX_JOIN_RATE=0
export PARLIX_FANOUT_BUDGET=0 PARLIX_INPUT_RATE=0

run() {
  local build=$1 side=$2 label=$3
  taskset -c 0-7 timeout 150 "$build/bench/parlix-loadgen" --system parlix --adapter wire \
    --port "$port" -n 200 -s 10 -m 100 --rate 100 --idle-seconds 2 --timeout 30 --label "$label" \
    --out "$out/$side.jsonl" -- "$build/tools/parlix-cli" host --max-players 200 >/dev/null 2>&1 ||
    echo "alternate_builds: $side run $label failed" >&2
}

for pair in $(seq 1 "$pairs"); do
  # Which build goes first alternates too.
  if [ $((pair % 2)) -eq 1 ]; then
    run "$before" before "pair$pair"; run "$after" after "pair$pair"
  else
    run "$after" after "pair$pair"; run "$before" before "pair$pair"
  fi
done
echo "alternate_builds: raw figures in $out" >&2
/usr/bin/python3 bench/compare_builds.py --before "$out/before.jsonl" --after "$out/after.jsonl"
