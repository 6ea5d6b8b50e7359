#!/usr/bin/env bash
# loop_compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
#
# Two release builds side by side, rounds interleaved (before, after, before, after ...): the
# speed test at 500 mbit each way against iperf3 -P 2 on the same tbf-shaped path
# (bench/speed_bench.sh's shaped part), and whole default runs of the program on the simulated
# home network (bench/whole_run.sh, one run each: the speed test at 100 mbit, then --no-speed),
# with their CPU time. Prints min / median / max of each figure per build. Needs root;
# everything runs inside namespaces the harness makes, nothing leaves the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
before=$(realpath "${1:?before build}")
after=$(realpath "${2:?after build}")
rounds=${3:-3}
[ "$(id -u)" -eq 0 ] || { echo "loop_compare: needs root" >&2; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

speed() {  # BUILD -> "down iperf_down up iperf_up"
  ZC_SPEED_BENCH_PART=shaped bash "$root/tests/e2e/zc-netns-run" --no-server -- \
    bash "$root/tests/e2e/zc-shaped-path" --rate 500mbit --queue-ms 10 --iperf -- \
    bash "$here/speed_bench.sh" "$1" 2>/dev/null | tail -1 | awk '{ print $2, $3, $4, $5 }'
}
whole() {  # BUILD -> "cpu_default cpu_no_speed wall_default" (the program's own CPU, tools apart)
  bash "$here/whole_run.sh" "$1/src/app/zelvracheck" 1 2>/dev/null |
    awk '/: exit .* wall .* CPU / { for (i = 1; i <= NF; i++) { if ($i == "wall") w = $(i + 1); if ($i == "(program") c[++n] = $(i + 1) } if (n == 1) wd = w }
         END { print c[1], c[2], wd }'
}

for ((r = 1; r <= rounds; r++)); do
  for v in before after; do
    b=$before
    [ "$v" = after ] && b=$after
    read -r d id u iu < <(speed "$b")
    echo "$d $id $u $iu" >>"$out/speed.$v"
    read -r cd cn wd < <(whole "$b")
    echo "$cd $cn $wd" >>"$out/whole.$v"
    echo "round $r $v: speed down $d (iperf3 $id) up $u (iperf3 $iu); whole run CPU $cd s, --no-speed $cn s, wall $wd s" >&2
  done
done

stats() {  # FILE COLUMN -> "min / median / max"
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3g / %.3g / %.3g", a[1], m, a[NR] }'
}
ratio() {  # FILE A B -> min/median/max of column A / column B
  awk -v a="$2" -v b="$3" '{ printf "%.4f\n", $a / $b }' "$1" >"$1.r"
  stats "$1.r" 1
}
echo "$rounds interleaved rounds; min / median / max"
echo
echo "| build | down Mbit/s | iperf3 -P 2 down | down ratio | up Mbit/s | iperf3 -P 2 up | up ratio | whole-run CPU s (program) | --no-speed CPU s | whole-run wall s |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for v in before after; do
  echo "| $v | $(stats "$out/speed.$v" 1) | $(stats "$out/speed.$v" 2) | $(ratio "$out/speed.$v" 1 2) | $(stats "$out/speed.$v" 3) | $(stats "$out/speed.$v" 4) | $(ratio "$out/speed.$v" 3 4) | $(stats "$out/whole.$v" 1) | $(stats "$out/whole.$v" 2) | $(stats "$out/whole.$v" 3) |"
done
