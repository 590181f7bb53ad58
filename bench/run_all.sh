#!/bin/bash
# Serial-to-WebSocket benchmarks: this program beside socat + websockify and
# ser2net + websockify, in one run, on loopback with a pty as the device.
#
#   bench/run_all.sh install     install the peers (Debian packages)
#   bench/run_all.sh [--only 0,1,2,3,4,5,6] [--peers tarvel,socat,ser2net]
#
# Builds build-release/ (Release) with the tools, then prints one Markdown
# table per scenario. Takes about five minutes (bench/README.md); run it on an
# otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = install ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq socat ser2net websockify
  exit 0
fi

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_BENCH=ON >/dev/null
ninja -C build-release -j4 tarvel_bin ws_load pty_stream >/dev/null

# 1000 clients need more than 1024 descriptors in the server and the client.
ulimit -n "$(ulimit -Hn)"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "$(uname -sr), $(date -u +%Y-%m-%d)"
exec /usr/bin/python3 bench/scenarios.py --build build-release "$@"
