#!/usr/bin/env bash
# Build times of the release configuration in a build folder of its own:
#   - a clean build of everything the release preset builds (program, tests, benchmarks);
#   - the rebuild after touching src/contract/report.h (the chief header);
#   - the rebuild after touching one collector (its .cpp, then its header);
#   - the five slowest translation units of the clean build, from ninja's .ninja_log.
# Targets: no translation unit over 15 s; a rebuild after touching one collector under 15 s.
#
#   bench/build_times.sh [-j JOBS] [BUILD_DIR]      (defaults: -j 3, build/bench-build-times)
#
# The compiler cache is bypassed, so the figures are compile times, not cache hits. A touched
# file gets its old modification time back afterwards, so other build folders do not rebuild.
set -euo pipefail

jobs=3
if [[ ${1:-} == -j ]]; then
  jobs=$2
  shift 2
elif [[ ${1:-} == -j* ]]; then
  jobs=${1#-j}
  shift
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/bench-build-times}
collector_cpp=src/collectors/ping_collector.cpp
collector_h=src/collectors/ping_collector.h
chief=src/contract/report.h
export CCACHE_DISABLE=1

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Touches a file, rebuilds, prints the wall time, and gives the file its old time back.
rebuild_after_touch() {
  local file=$root/$1 old start end
  old=$(stat -c %Y "$file")
  touch "$file"
  start=$(now)
  cmake --build "$build" -j "$jobs" >/dev/null
  end=$(now)
  touch -d "@$old" "$file"
  seconds "$start" "$end"
}

rm -rf "$build"
start=$(now)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= >/dev/null
configured=$(now)
cmake --build "$build" -j "$jobs" >/dev/null
built=$(now)
cp "$build/.ninja_log" "$build/clean_build.ninja_log"

clean=$(seconds "$configured" "$built")
chief_time=$(rebuild_after_touch "$chief")
collector_cpp_time=$(rebuild_after_touch "$collector_cpp")
collector_h_time=$(rebuild_after_touch "$collector_h")

echo "jobs: $jobs ($(nproc) cores on this machine, shared)"
echo "configure: $(seconds "$start" "$configured") s"
echo "clean release build: $clean s"
echo "rebuild after touching $chief: $chief_time s"
echo "rebuild after touching $collector_cpp: $collector_cpp_time s"
echo "rebuild after touching $collector_h: $collector_h_time s"
echo "slowest translation units of the clean build:"
# .ninja_log v5: start ms, end ms, mtime, output, command hash; the last entry of an output wins.
awk -F '\t' '!/^#/ && ($4 ~ /\.(o|gch)$/) { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%.1f\t%s\n", t[o], o }' \
  "$build/clean_build.ninja_log" | sort -rn | head -5 | awk -F '\t' '{ printf "  %6.1f s  %s\n", $1, $2 }'

over=$(awk -F '\t' '!/^#/ && ($4 ~ /\.(o|gch)$/) && ($2 - $1) > 15000 { n++ } END { print n + 0 }' \
  "$build/clean_build.ninja_log")
echo "translation units over 15 s: $over"
awk -v t="$collector_cpp_time" 'BEGIN { exit !(t < 15) }' && verdict=met || verdict=missed
echo "collector rebuild under 15 s: $verdict"
