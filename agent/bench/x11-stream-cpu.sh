#!/usr/bin/env bash
# The agent's CPU use while it streams a real X11 desktop to one phone:
# corvane-agent --platform x11 on a private Xvfb with one terminal printing all
# the time (captured at 20 frames per second) and three idle ones, a client on
# 127.0.0.1 admitted as a trusted device reading every frame. Prints the
# agent's CPU time as a percentage of one core over 10 s, and the frame rates.
#
#   agent/bench/x11-stream-cpu.sh        (after ./dev build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench="$root/build/bin/corvane-bench"
[ -x "$bench" ] || { echo "x11-stream-cpu: build first (./dev build)" >&2; exit 1; }
exec "$bench" --benchmark_filter='BM_X11AgentStreamCPU' --benchmark_counters_tabular=true "$@"
