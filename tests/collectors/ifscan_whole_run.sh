#!/usr/bin/env bash
# ifscan_whole_run.sh ZELVRACHECK: the whole program in the topology of ifscan_topology.sh,
# against the fake check server: the four local steps give real verdicts, the report holds
# the scan with the gateway's MAC, the proxy without its credentials and 100 hosts entries,
# and the device description reaches the user agent.
set -euo pipefail
bin=${1:?usage: ifscan_whole_run.sh ZELVRACHECK}
: "${ZC_TEST_SERVER:?run this inside tests/e2e/zc-netns-run}"
out="$ZC_TEST_DIR/ifscan/run"
mkdir -p "$out"
export ZELVRACHECK_SERVER="$ZC_TEST_SERVER" ZELVRACHECK_SERVER4="$ZC_TEST_SERVER4"
export ZELVRACHECK_SERVER6="$ZC_TEST_SERVER6" ZELVRACHECK_DNS_ZONE="$ZC_TEST_DNS_ZONE"
export https_proxy=http://user:secret@proxy.home.test:3128/
set +e
"$bin" --json --yes --quick --no-speed --out "$out/report.json" </dev/null >"$out/stdout.json" 2>"$out/stderr.txt"
rc=$?
set -e
if [ "$rc" != 0 ] && [ "$rc" != 1 ]; then
  echo "exit code $rc"; cat "$out/stderr.txt"; exit 1
fi
python3 - "$out" "$ZC_FAKE_LOG" <<'PY'
import json, re, sys
out, log = sys.argv[1], sys.argv[2]
stdout = open(out + "/stdout.json", encoding="utf-8").read()
stderr = open(out + "/stderr.txt", encoding="utf-8").read()
saved = open(out + "/report.json", encoding="utf-8").read()
failures = []
def check(ok, what):
    if not ok:
        failures.append(what)

for name, text in (("stdout", stdout), ("stderr", stderr), ("report file", saved)):
    check("secret" not in text and "user:" not in text, "credentials in " + name)

report = json.loads(stdout)
client = report["client"]
names = [i["name"] for i in client["interfaces"]]
check(sorted(names[:2]) == ["tun0", "veth0"] and names[2:] == ["veth1"], "interfaces %r" % names)
veth0 = next(i for i in client["interfaces"] if i["name"] == "veth0")
check(veth0.get("gateways") == ["192.168.50.1"], "gateways %r" % veth0.get("gateways"))
check([n.get("mac") for n in veth0.get("gateway_neighbours", [])] == ["02:5A:C0:00:00:01"],
      "gateway MAC %r" % veth0.get("gateway_neighbours"))
check(len(veth0.get("dns_servers", [])) == 6, "dns servers %r" % veth0.get("dns_servers"))
check(client.get("proxy", {}).get("system") == "proxy.home.test:3128", "proxy %r" % client.get("proxy"))
check(len(client.get("hosts_file_entries", [])) == 100, "hosts entries %d" % len(client.get("hosts_file_entries", [])))
check("wifi" not in client, "wifi %r" % client.get("wifi"))

for step in ("Network adapters", "Wi-Fi", "Proxy settings", "Hosts file"):
    lines = [l for l in stderr.splitlines() if step in l]
    check(lines and not any("did not finish" in l or "could not run" in l for l in lines),
          "step %s: %r" % (step, lines))

pretty = None
for line in open("/etc/os-release", encoding="utf-8", errors="replace"):
    if line.startswith("PRETTY_NAME="):
        pretty = line.split("=", 1)[1].strip().strip('"')
agents = [json.loads(l)["headers"].get("user-agent", "") for l in open(log) if '"/v1/start"' in l]
check(agents, "no /v1/start in the request log")
for agent in agents:
    check(re.match(r"^ZelvraCheck/\S+ \(.+\)$", agent) is not None, "user agent %r" % agent)
    if pretty:
        check(pretty.rstrip(")") in agent, "user agent %r lacks %r" % (agent, pretty))

if failures:
    print("\n".join(failures))
    print("---- stderr\n" + stderr)
    sys.exit(1)
print("whole run: ok")
PY
