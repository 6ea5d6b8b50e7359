#!/usr/bin/env python3
"""Whole runs of the program on random simulated networks, each compared with the network's truth.

usage: test_sweep.py ZELVRACHECK [--first N] [--count N] [--seed S] [--speed-retry]

Each network is drawn from the seed and its index: 1 to 4 provider routers, one link of 1280 to
1500 bytes on a random hop, IPv4 only, IPv6 only or both, a rate of 5 to 500 mbit with a short or a
long queue (the same both ways, or one drawn for each direction), and one hop (a router or the
server) that ignores echo requests to itself. For each the program runs whole (`--json`, the speed
test included) on the network's computer under tests/e2e/zc-simnet, then iperf3 on the same
network, and the report must show: every hop in order for each family, the path MTU of each
family, "icmp-blocked" exactly where echo is dropped, the router's hardware address for every
gateway, no replies from the hop that ignores echo, and speed-test rates within 5 % of iperf3's
(an upload under 10 mbit within 12 %, its miss of 5 % printed as a note: see SLOW_UPLOAD_MBIT).

ZC_SWEEP_SEED, ZC_SWEEP_FIRST and ZC_SWEEP_COUNT override the arguments; every network prints the
line that replays it. With --speed-retry (CTest) a network whose only difference is a rate is
measured once more on a fresh copy, and the first try stays in the output. Needs root (exit 77
otherwise).
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIMNET = os.path.join(HERE, "..", "..", "e2e", "zc-simnet")
sys.path.insert(0, HERE)

ROUTER_MAC = "02:5A:63:00:00:0C"
QUEUES = {"short": "20ms", "long": "300ms"}
# The speed test's phases last up to 8 s with two transfers; iperf3 runs the same way.
IPERF_ARGS = ["-P", "2", "-t", "8"]
TOLERANCE = 0.05
# Below 10 mbit an upload of whole 256 KiB requests by two workers on bbr reads a few per cent
# under iperf3's two continuous streams (a sweep of a hundred: 0.905 to 0.988, mean 0.96; on reno
# 0.99 to 1.00), and iperf3's own figure there varies by more than 5 % between runs. Such a miss is
# printed, and only one beyond this wider band fails the network.
SLOW_UPLOAD_MBIT = 10
SLOW_UPLOAD_TOLERANCE = 0.12


def draw(seed, index):
    """The parameters of network INDEX of SEED."""
    rng = random.Random("%s/%d" % (seed, index))
    hops = rng.randint(1, 4)
    routers = ["router"] + ["isp%d" % k for k in range(1, hops + 1)]

    def rate():
        return int(round(math.exp(rng.uniform(math.log(5), math.log(500)))))

    net = {
        "hops": hops,
        "mtu": rng.randint(1280, 1500),
        "mtu_node": rng.choice(routers),
        "family": rng.choice(["dual", "4", "6"]),
        "shape": rng.choice(["same", "each"]),
        "echo_ignore": rng.choice(routers + ["server"]),
    }
    net["down"] = [rate(), rng.choice(sorted(QUEUES))]
    net["up"] = list(net["down"]) if net["shape"] == "same" else [rate(), rng.choice(sorted(QUEUES))]
    return net


def simnet_args(net):
    args = ["--hops", str(net["hops"]), "--mtu", "1500", "--link-mtu", "%s=%d" % (net["mtu_node"], net["mtu"]),
            "--echo-ignore", net["echo_ignore"], "--iperf"]
    for d in ("down", "up"):
        args += ["--" + d, "%dmbit,%s" % (net[d][0], QUEUES[net[d][1]])]
    if net["family"] == "4":
        args.append("--ipv4-only")
    elif net["family"] == "6":
        args.append("--ipv6-only")
    return args


def describe(net):
    fam = {"dual": "IPv4+IPv6", "4": "IPv4 only", "6": "IPv6 only"}[net["family"]]
    return "%d hop(s), MTU %d after %s, %s, down %d mbit %s queue, up %d mbit %s queue, echo ignored by %s" % (
        net["hops"], net["mtu"], net["mtu_node"], fam, net["down"][0], net["down"][1], net["up"][0], net["up"][1],
        net["echo_ignore"])


# ------------------------------------------------------------------ on the network's computer
def inside(program):
    """Runs the program and iperf3 here; prints one JSON line with what they gave."""
    from test_whole_run import env

    work = os.path.join(os.environ["ZC_SIMNET_DIR"], "sweep")
    os.makedirs(work, exist_ok=True)
    topo = {k: v for k, v in os.environ.items() if k.startswith("ZC_SIMNET_")}
    started = time.monotonic()
    p = subprocess.run([program, "--json"], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                       env=env(TMPDIR=work), timeout=240)
    out = {"code": p.returncode, "seconds": round(time.monotonic() - started, 1), "topology": topo,
           "console": p.stderr.decode("utf-8", "replace")[-6000:]}
    try:
        out["report"] = json.loads(p.stdout.decode("utf-8"))
    except ValueError as e:
        out["report_error"] = str(e)
    # The speed test's family: IPv4 whenever the home has it.
    server = topo["ZC_SIMNET_SERVER_ADDR4"] if topo.get("ZC_SIMNET_CLIENT4") else topo["ZC_SIMNET_SERVER_ADDR6"]
    out["iperf"] = {}
    for direction, extra in (("down", ["-R"]), ("up", [])):
        r = subprocess.run(["iperf3", "-c", server, "-p", topo["ZC_SIMNET_IPERF_PORT"], "-J", *IPERF_ARGS, *extra],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        try:
            out["iperf"][direction] = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError) as e:
            out["iperf"][direction + "_error"] = "%s: %s" % (e, r.stdout[-500:] + r.stderr[-500:])
    print(json.dumps(out))
    return 0


# ------------------------------------------------------------------ the truth
def families(net):
    return {"dual": [4, 6], "4": [4], "6": [6]}[net["family"]]


def check(net, got):
    """The differences between the report and the network's truth (empty: it matches)."""
    faults = []
    report = got.get("report")
    if report is None:
        return ["no JSON report (exit %s): %s" % (got.get("code"), got.get("report_error"))]
    topo = got["topology"]
    client = report.get("client", {})
    fams = families(net)
    echo_server = net["echo_ignore"] != "server"
    if topo.get("ZC_SIMNET_PATH_MTU") != str(net["mtu"]):
        faults.append("the network's own path MTU is %s, drawn %d" % (topo.get("ZC_SIMNET_PATH_MTU"), net["mtu"]))

    # Traceroutes toward the server, one per family of the home, each hop in order.
    # Without IPv6 the program looks for no IPv6 server; without IPv4 it still tries the IPv4
    # server's address, which no hop answers and no echo reaches.
    traces = client.get("traceroutes", [])
    for fam in (4, 6):
        mine = [t for t in traces if t.get("ip_version") == fam]
        if fam == 6 and fam not in fams:
            if mine:
                faults.append("an IPv6 trace in a home without IPv6")
            continue
        if len(mine) != 1:
            faults.append("%d IPv%d traces, wanted 1" % (len(mine), fam))
            continue
        t = mine[0]
        server = topo["ZC_SIMNET_SERVER_ADDR%d" % fam]
        if fam in fams:
            want = topo["ZC_SIMNET_HOPS%d" % fam].split() + [server if echo_server else None]
        else:
            want = [None]
        hops = [(h.get("ttl"), h.get("address")) for h in t.get("hops", [])]
        if t.get("target_address") != server:
            faults.append("IPv%d trace toward %s, wanted %s" % (fam, t.get("target_address"), server))
        if hops != list(enumerate(want, 1)):
            faults.append("IPv%d hops %s, wanted %s" % (fam, hops, list(enumerate(want, 1))))
        if t.get("reached") != (echo_server and fam in fams):
            faults.append("IPv%d trace reached=%s, wanted %s" % (fam, t.get("reached"), echo_server and fam in fams))

    # The path MTU of each family, or icmp-blocked where the server drops echo.
    sweeps = client.get("mtu_sweeps", [])
    for fam in (4, 6):
        mine = [s for s in sweeps if s.get("ip_version") == fam]
        if fam == 6 and fam not in fams:
            if mine:
                faults.append("an IPv6 sweep in a home without IPv6")
            continue
        if len(mine) != 1:
            faults.append("%d IPv%d sweeps, wanted 1" % (len(mine), fam))
            continue
        s = mine[0]
        if echo_server and fam in fams:
            want = {"status": "ok", "path_mtu": net["mtu"], "max_payload": net["mtu"] - (28 if fam == 4 else 48)}
        else:
            want = {"status": "icmp-blocked", "path_mtu": None, "max_payload": None}
        have = {k: s.get(k) for k in want}
        if have != want:
            faults.append("IPv%d sweep %s, wanted %s" % (fam, have, want))

    # Echo: none from the hop that ignores it, all from every other target.
    silent = {"router": {"gateway", "dns"}, "server": {"zelvra-edge"}}.get(net["echo_ignore"], set())
    for p in client.get("pings", []):
        quiet = p.get("label") in silent or p.get("ip_version") not in fams
        if quiet and p.get("received") != 0:
            faults.append("ping %s (%s): %s replies, wanted none" %
                          (p.get("target"), p.get("label"), p.get("received")))
        if not quiet and (p.get("received") != 10 or p.get("sent") != 10):
            faults.append("ping %s (%s): %s of %s" % (p.get("target"), p.get("label"), p.get("received"), p.get("sent")))
    have_fams = sorted({p.get("ip_version") for p in client.get("pings", []) if p.get("label") == "gateway"})
    if have_fams != fams:
        faults.append("gateway pings over IPv%s, wanted IPv%s" % (have_fams, fams))

    # The router's hardware address for every gateway of the computer.
    neighbours = [n for i in client.get("interfaces", []) for n in i.get("gateway_neighbours", [])]
    if len(neighbours) != len(fams):
        faults.append("%d gateway neighbours, wanted %d" % (len(neighbours), len(fams)))
    for n in neighbours:
        if n.get("mac") != ROUTER_MAC:
            faults.append("gateway %s has MAC %s, wanted %s" % (n.get("address"), n.get("mac"), ROUTER_MAC))

    # The speed test beside iperf3.
    bb = client.get("bufferbloat") or {}
    for d, key in (("down", "download_mbps"), ("up", "upload_mbps")):
        ref = got.get("iperf", {}).get(d)
        ours = bb.get(key)
        if ref is None or ours is None:
            faults.append("no %s rate (ours %s, iperf3 %s)" % (d, ours, got.get("iperf", {}).get(d + "_error", ref)))
        elif abs(ours / ref - 1) > TOLERANCE:
            miss = "%s %.1f mbit against iperf3's %.1f (ratio %.3f)" % (d, ours, ref, ours / ref)
            if d == "up" and ref < SLOW_UPLOAD_MBIT and abs(ours / ref - 1) <= SLOW_UPLOAD_TOLERANCE:
                print("  note: %s, outside 5 %% on a slow upload line" % miss, flush=True)
            else:
                faults.append(miss)
    return faults


def ratios(got):
    bb = (got.get("report") or {}).get("client", {}).get("bufferbloat") or {}
    ip = got.get("iperf", {})
    parts = []
    for d, key in (("down", "download_mbps"), ("up", "upload_mbps")):
        if bb.get(key) is not None and ip.get(d):
            parts.append("%s %.1f/%.1f=%.3f" % (d, bb[key], ip[d], bb[key] / ip[d]))
    return ", ".join(parts) or "no rates"


# ------------------------------------------------------------------ the sweep
def run_network(program, seed, index, speed_retry=False):
    net = draw(seed, index)
    print("network %d of seed %s: %s" % (index, seed, describe(net)), flush=True)
    print("  zc-simnet %s" % " ".join(simnet_args(net)), flush=True)
    print("  replay: ZC_SWEEP_SEED=%s ZC_SWEEP_FIRST=%d ZC_SWEEP_COUNT=1" % (seed, index), flush=True)
    ok = measure(program, net)
    if ok == "speed" and speed_retry:
        # A rate is a measurement: one more try on a fresh copy of the same network.
        print("  only the speed differed: measuring the same network once more", flush=True)
        ok = measure(program, net)
    return ok if ok is None else ok is True


def measure(program, net):
    """True when the report matches, "speed" when only the rates differ, None when skipped."""
    started = time.monotonic()
    p = subprocess.run(["bash", SIMNET, *simnet_args(net), "--", sys.executable, os.path.abspath(__file__),
                        "--inside", program], stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    took = time.monotonic() - started
    if p.returncode == 77:
        return None
    lines = p.stdout.decode("utf-8", "replace").strip().splitlines()
    try:
        got = json.loads(lines[-1])
    except (IndexError, ValueError):
        print("  FAIL: no result (exit %d): %s" % (p.returncode, p.stderr.decode("utf-8", "replace")[-2000:]))
        return False
    faults = check(net, got)
    only_speed = bool(faults) and all(f.startswith(("down ", "up ")) for f in faults)
    print("  %s in %.0f s (program %.0f s); speed ours/iperf3: %s" % (
        "ok" if not faults else "FAIL", took, got.get("seconds", 0), ratios(got)), flush=True)
    for f in faults:
        print("    - " + f)
    if faults:
        print("  console:\n" + "\n".join("    " + l for l in got.get("console", "").splitlines()))
    return True if not faults else ("speed" if only_speed else False)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        return inside(sys.argv[2])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--seed", default=None)
    ap.add_argument("--speed-retry", action="store_true",
                    help="measure a network once more when only its speed differs (CI; the bench never does)")
    a = ap.parse_args()
    seed = os.environ.get("ZC_SWEEP_SEED") or a.seed or str(random.SystemRandom().randrange(1, 2**31))
    first = int(os.environ.get("ZC_SWEEP_FIRST", a.first))
    count = int(os.environ.get("ZC_SWEEP_COUNT", a.count))
    if os.geteuid() != 0:
        print("skipped: needs root", file=sys.stderr)
        return 77
    program = os.path.abspath(a.program)
    print("sweep seed %s, networks %d to %d" % (seed, first, first + count - 1), flush=True)
    passed = failed = 0
    for i in range(first, first + count):
        ok = run_network(program, seed, i, a.speed_retry)
        if ok is None:
            return 77
        passed += ok
        failed += not ok
    print("summary: seed %s, %d network(s), %d matched, %d did not" % (seed, count, passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
