/*
 * Turns the raw results of a run's checks into one line of text plus a status for the user. Each
 * public function is a pure summary of its arguments: no shared state, no I/O and no required
 * order of calls between them. The usual pattern is to deal with an absent or empty result first,
 * then build the text, then pick the status from the most serious condition down, so the order of
 * the returns decides which message wins. Small helpers for optional text, joining and
 * de-duplicating are shared by them.
 */
#include "app/step_verdicts.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "app/verdict_numbers.h"
#include "collectors/target_list.h"
#include "parsing/address_selector.h"
#include "util/server_label.h"

namespace Halvorn::Client::Verdicts {

using namespace Contracts;

namespace {

// Absent text becomes an empty view, so comparing a missing field with a literal is simply false.
// The view points into the argument, which must outlive it.
std::string_view Str(const Text& t) { return t ? std::string_view(*t) : std::string_view(); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps the order of first appearance, which the messages rely on. The linear search suits the
// short lists built here.
void AddUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// An empty string counts as blank too, because nothing outside the white-space set is found in it.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text passes through
// intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The fallback also covers an adapter with no type at all, since Str hands that over as an empty
// view.
std::string KindName(std::string_view type) {
  if (type == "wifi") return "Wi-Fi";
  if (type == "ethernet") return "Ethernet";
  if (type == "cellular") return "Mobile data";
  if (type == "vpn") return "VPN";
  return "An adapter";
}

}  // namespace

// Fails without a primary connection or when the primary has a self-assigned address; otherwise an
// active VPN lowers the result to a warning.
Verdict AdaptersVerdict(const Collectors::InterfaceScan& scan) {
  if (scan.Interfaces.empty()) return {"no active network connection found", StepStatus::Fail};
  const NetworkInterfaceInfo* primary = scan.Primary();
  int vpns = 0;
  for (const auto& i : scan.Interfaces)
    if (Str(i.Type) == "vpn") ++vpns;

  std::string text;
  if (primary)
    text = KindName(Str(primary->Type)) + " (" + std::string(Str(primary->Name)) + ") is the active connection";
  else
    text = std::to_string(scan.Interfaces.size()) + " active, none with a route to the internet";
  // Added before the status is chosen, so the VPN count also shows in the failure messages below.
  if (vpns > 0) text += "; " + std::to_string(vpns) + " VPN adapter" + (vpns == 1 ? "" : "s") + " active";

  // Has to come before the loop, which dereferences primary.
  if (!primary) return {text, StepStatus::Fail};
  for (const std::string& a : Present(primary->Addresses))
    if (a.starts_with("169.254.")) return {text + "; no address from the router (169.254.x.x)", StepStatus::Fail};
  return {text, vpns > 0 ? StepStatus::Warn : StepStatus::Ok};
}

// A missing result and a disconnected adapter are both reported as skipped, because a wired
// computer is not at fault.
Verdict WifiVerdict(const std::optional<WifiInfo>& wifi) {
  if (!wifi || !wifi->Connected) return {"not connected by Wi-Fi", StepStatus::Skipped};
  std::vector<std::string> parts;
  if (wifi->RssiDbm)
    parts.push_back(std::to_string(*wifi->RssiDbm) + " dBm");
  else if (wifi->SignalPercent)
    parts.push_back("signal " + std::to_string(*wifi->SignalPercent) + "%");
  if (wifi->Band) parts.push_back(*wifi->Band);
  if (wifi->RadioType) parts.push_back(*wifi->RadioType);
  // RSSI decides alone when present, and the percentage is consulted only without it. Both limits
  // are strict: -73 dBm is weak and -72 is not; 44% is weak and 45% is not.
  const bool weak = wifi->RssiDbm ? *wifi->RssiDbm < -72 : (wifi->SignalPercent && *wifi->SignalPercent < 45);
  return {(weak ? "weak signal: " : "") + Join(parts, ", "), weak ? StepStatus::Warn : StepStatus::Ok};
}

// Explicit proxies take precedence: the script address is mentioned only when neither the system
// nor the user setting names a proxy.
Verdict ProxyVerdict(const std::optional<ProxyInfo>& proxy) {
  if (!proxy) return {"not available", StepStatus::Skipped};
  std::vector<std::string> configured;
  // "direct" means no proxy, so it is passed over like an empty value. AddUnique makes a proxy set
  // in both places appear once.
  for (const Text* t : {&proxy->System, &proxy->User})
    if (*t && !(*t)->empty() && **t != "direct") AddUnique(configured, **t);
  if (!configured.empty()) return {"a proxy server is set: " + Join(configured, ", "), StepStatus::Warn};
  if (proxy->PacUrl && !proxy->PacUrl->empty())
    return {"an automatic proxy script is set: " + *proxy->PacUrl, StepStatus::Warn};
  return {"none", StepStatus::Ok};
}

Verdict HostsVerdict(const std::vector<std::string>& entries) {
  if (entries.empty()) return {"no custom entries", StepStatus::Ok};
  return {std::to_string(entries.size()) + " custom entr" + (entries.size() == 1 ? "y" : "ies") +
              " (can redirect websites)",
          StepStatus::Warn};
}

// Reaching the server and getting a session are separate facts. A family counts as working if it
// has a session or was merely reached, and only both families together give Ok.
Verdict ServerVerdict(const SessionFacts& f) {
  if (!f.ServerReached) {
    std::string text = "could not be reached";
    if (f.StartError) text += " (" + *f.StartError + ")";
    return {text, StepStatus::Fail};
  }
  const bool v4 = f.HasV4Session || f.V4Reached;
  const bool v6 = f.HasV6Session || f.V6Reached;
  const std::string families = v4 && v6 ? "over IPv4 and IPv6" : v4 ? "over IPv4 only" : "over IPv6 only";
  // Any one session is enough to count as started. Falling past this point means the server
  // answered but gave no session, so the start error is shown instead.
  if (f.HasMainSession || f.HasV4Session || f.HasV6Session)
    return {"reached " + families, v4 && v6 ? StepStatus::Ok : StepStatus::Warn};
  return {"reached " + families + ", but it refused to start a test (" + f.StartError.value_or("") + ")",
          StepStatus::Warn};
}

Verdict UpnpVerdict(const std::optional<UpnpRouterInfo>& router) {
  if (!router) return {"not available", StepStatus::Skipped};
  std::vector<std::string> nameParts;
  // Both arms are members of the router record, so this binds a reference without a copy and the
  // address taken below stays valid.
  const Text& model = router->ModelName ? router->ModelName : router->ModelNumber;
  for (const Text* t : {&router->Manufacturer, &model})
    if (*t && !IsBlank(**t)) nameParts.push_back(**t);
  std::vector<std::string> parts{nameParts.empty() ? std::string("a UPnP router") : Join(nameParts, " ")};
  if (router->ConnectionStatus) parts.push_back(AsciiLower(*router->ConnectionStatus));
  // Both directions are required, so a half-filled DSL record leaves out the sync part rather than
  // showing one number.
  if (router->Dsl && router->Dsl->DownstreamCurrentKbps && router->Dsl->UpstreamCurrentKbps)
    parts.push_back("sync " + FormatNumber(static_cast<double>(*router->Dsl->DownstreamCurrentKbps) / 1000.0, 1) + "/" +
                    FormatNumber(static_cast<double>(*router->Dsl->UpstreamCurrentKbps) / 1000.0, 1) + " Mbps");
  return {Join(parts, ", "), StepStatus::Ok};
}

// Only total silence is a warning. With 2 of 4 answered the text mentions possible blocking but
// the status stays Ok; with 0 of 4 it is Warn.
Verdict SipVerdict(const std::vector<SipProbeSent>& probes) {
  // Without this check an empty list would satisfy the "all answered" test below as 0 of 0 and be
  // reported as Ok.
  if (probes.empty()) return {"not run", StepStatus::Skipped};
  const auto answered = std::count_if(probes.begin(), probes.end(), [](const SipProbeSent& p) { return p.Answered; });
  const std::string text =
      std::to_string(answered) + " of " + std::to_string(probes.size()) + " test messages answered";
  if (static_cast<std::size_t>(answered) == probes.size()) return {text, StepStatus::Ok};
  return {text + " (UDP 5060/5062 may be blocked)", answered == 0 ? StepStatus::Warn : StepStatus::Ok};
}

// Judges two things from one list of lookups: whether the system resolver finds the well-known
// names, and whether each DNS server asked directly answers at all. Failed resolution outranks
// silent servers, which outrank partly failed resolution.
Verdict DnsVerdict(const Collectors::DnsOutcome& outcome, const Collectors::InterfaceScan& scan) {
  const auto& wellKnown = Collectors::DnsCollector::WellKnownNames();
  std::size_t systemCount = 0, resolved = 0;
  std::vector<std::string> servers;            // direct servers in first-appearance order
  std::map<std::string, bool> serverAnswered;  // server -> some lookup ok
  for (const DnsLookupResult& l : outcome.Lookups) {
    const std::string_view server = Str(l.Server), name = Str(l.Name);
    if (server == "system") {
      // Only A lookups of well-known names are counted, so a missing AAAA record or a failing
      // user-chosen site does not affect the verdict.
      if (Str(l.Type) == "A" && std::find(wellKnown.begin(), wellKnown.end(), name) != wellKnown.end()) {
        ++systemCount;
        // A lookup that succeeded with no addresses is not counted as resolved.
        if (l.Ok && !Present(l.Answers).empty()) ++resolved;
      }
      continue;
    }
    // Names containing ".dns." are left out of the direct-server tally, so a failure on one of
    // them cannot mark a server as silent.
    if (name.find(".dns.") != std::string_view::npos) continue;
    // try_emplace leaves an existing entry alone, so one success is kept: a server with results
    // fail, ok, fail still counts as answering.
    auto [it, inserted] = serverAnswered.try_emplace(std::string(server), false);
    if (inserted) servers.emplace_back(server);
    if (l.Ok) it->second = true;
  }

  std::string resolver;
  if (scan.DnsServerAddresses.empty()) {
    resolver = "no DNS servers configured";
  } else {
    std::vector<std::string> first;
    for (std::size_t i = 0; i < scan.DnsServerAddresses.size() && i < 2; ++i)
      first.push_back(Parsing::AddressText(scan.DnsServerAddresses[i]));
    resolver = "via " + Join(first, ", ");
  }

  // Also taken when no system lookup was recorded at all, since both counters are then zero.
  if (resolved == 0) return {"names are not resolving " + resolver, StepStatus::Fail};

  std::vector<std::string> silent;
  // Walks the vector rather than the map, so servers are listed in the order they were first seen
  // and not alphabetically.
  for (const auto& s : servers)
    if (!serverAnswered[s]) silent.push_back(s);
  if (!silent.empty())
    return {std::to_string(silent.size()) + " DNS server(s) not answering directly: " + Join(silent, ", "),
            StepStatus::Warn};

  std::string text = "resolving normally " + resolver;
  // Adds a remark only; the status does not depend on DNSSEC.
  if (outcome.Dnssec == false) text += "; resolver does not check DNSSEC";
  // For example, 5 of 6 well-known names resolved gives Warn, and 6 of 6 gives Ok.
  return {text, resolved < systemCount ? StepStatus::Warn : StepStatus::Ok};
}

// The text shows one reply time per kind of target, while the status is worked out from the full
// list, so a warning can concern a target whose time is not shown.
Verdict PingVerdict(const std::vector<PingResult>& pings) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {Collectors::TargetLabel::Gateway, "router"},
      {Collectors::TargetLabel::Server, "Zelvra"},
      {Collectors::TargetLabel::Public, "internet"}};
  std::vector<std::string> parts;
  for (const auto& [label, word] : labels) {
    const PingResult* pick = nullptr;
    // Prefers the first IPv4 result for the label; the second search accepts the first result of
    // whatever family, for networks with IPv6 only.
    for (const auto& p : pings)
      if (Str(p.Label) == label && p.IpVersion == 4) {
        pick = &p;
        break;
      }
    if (!pick)
      for (const auto& p : pings)
        if (Str(p.Label) == label) {
          pick = &p;
          break;
        }
    if (!pick) continue;
    // With no replies there is no average to show, so the time is printed only when something came
    // back.
    if (pick->Received == 0)
      parts.push_back(std::string(word) + " no reply");
    else
      parts.push_back(std::string(word) + " " + FormatNumber(pick->RttAvgMs, 0) + " ms");
  }
  std::string text = Join(parts, ", ");

  std::vector<std::string> lossy;
  // Loss here means partial loss: 4 replies to 5 pings counts, 0 to 5 does not. Many devices
  // ignore ping altogether, so full silence is handled separately.
  for (const auto& p : pings)
    if (p.Received >= 1 && p.Received < p.Sent) AddUnique(lossy, std::string(Str(p.Target)));
  if (!lossy.empty()) return {text + "; packet loss to " + Join(lossy, ", "), StepStatus::Warn};

  // One silent public IPv4 target is enough for a warning. A silent router or test server shows as
  // "no reply" in the text without changing the status.
  const bool publicV4Silent = std::any_of(pings.begin(), pings.end(), [](const PingResult& p) {
    return Str(p.Label) == Collectors::TargetLabel::Public && p.IpVersion == 4 && p.Received == 0;
  });
  return {text, publicV4Silent ? StepStatus::Warn : StepStatus::Ok};
}

// Takes the worst severity found across all families' result documents and names every family that
// has one. The map is ordered by version, so IPv4 is listed before IPv6.
Verdict PacketSizeTcpVerdict(const std::map<int, JsonValue>& mtuResults, const SessionFacts& facts) {
  // With a session the check could have run, so an empty map reads "no result"; without one it
  // never had a server to talk to.
  if (mtuResults.empty())
    return {facts.HasV4Session || facts.HasV6Session ? "no result" : "not run (test server unavailable)",
            StepStatus::Skipped};
  std::string worst = "ok";
  std::vector<std::string> families;
  for (const auto& [version, doc] : mtuResults) {
    families.push_back("IPv" + std::to_string(version));
    const JsonValue* findings = doc.Find("findings");
    // A document without findings counts as having nothing to report, yet its family is still
    // named in the text.
    if (!findings) continue;
    if (!findings->IsArray()) throw std::runtime_error("the packet-size result's findings are not a list");
    for (const JsonValue& f : findings->Items()) {
      if (!f.IsObject()) throw std::runtime_error("a packet-size finding is not an object");
      const auto severity = f.StringAt("severity");
      // The severity only ever rises: a later "warn" cannot replace "problem", and other
      // severities are ignored.
      if (severity == "problem")
        worst = "problem";
      else if (severity == "warn" && worst == "ok")
        worst = "warn";
    }
  }
  const std::string list = Join(families, " and ");
  if (worst == "problem") return {"possible packet-size problem (" + list + ")", StepStatus::Fail};
  if (worst == "warn") return {"worth a look (" + list + ")", StepStatus::Warn};
  return {"full-size packets arrive normally (" + list + ")", StepStatus::Ok};
}

// Groups the checks by host, since a site may be tried over more than one address family. A host
// fails only if none of its checks succeeded; one with both outcomes is counted as mixed.
Verdict WebsitesVerdict(const std::vector<SiteCheck>& sites) {
  std::vector<std::string> hosts;
  std::map<std::string, std::pair<int, int>> counts;  // host -> (ok, failed)
  for (const auto& s : sites) {
    std::string host(Str(s.Host));
    auto [it, inserted] = counts.try_emplace(host, 0, 0);
    if (inserted) hosts.push_back(host);
    (s.Ok ? it->second.first : it->second.second)++;
  }
  std::vector<std::string> failing;
  int mixed = 0;
  for (const auto& h : hosts) {
    const auto [ok, failed] = counts[h];
    if (ok == 0)
      failing.push_back(h);
    else if (failed > 0)
      ++mixed;
  }
  // Built before the list is shortened, so the count stays true: with 7 of 10 hosts failing the
  // text says "3 of 10 reachable" and then names five.
  std::string text =
      std::to_string(hosts.size() - failing.size()) + " of " + std::to_string(hosts.size()) + " reachable";
  if (!failing.empty()) {
    if (failing.size() > 5) failing.resize(5);
    return {text + "; failing: " + Join(failing, ", "), StepStatus::Fail};
  }
  if (mixed > 0) return {text + "; " + std::to_string(mixed) + " fail over one of IPv4/IPv6", StepStatus::Warn};
  return {text, StepStatus::Ok};
}

// Writes one entry per target and merges families with the same outcome: two 12-hop traces give
// "12 hops (v4/v6)", while a failed IPv6 trace gives "12 hops (v4) / not reached (v6)".
Verdict TracerouteVerdict(const std::vector<TracerouteResult>& traces) {
  if (traces.empty()) return {"nothing to trace", StepStatus::Skipped};
  auto hopText = [](const TracerouteResult& t) -> std::string {
    if (!t.Reached) return "not reached";
    const std::size_t n = Present(t.Hops).size();
    return n == 1 ? "1 hop" : std::to_string(n) + " hops";
  };
  std::vector<std::string> targets;
  for (const auto& t : traces) AddUnique(targets, std::string(Str(t.Target)));

  std::vector<std::string> parts;
  for (const auto& target : targets) {
    // Holds pointers into traces, which is not modified while they are in use.
    std::vector<const TracerouteResult*> mine;
    for (const auto& t : traces)
      if (Str(t.Target) == target) mine.push_back(&t);
    // Puts IPv4 before IPv6 whatever the input order; the stable sort keeps equal versions in the
    // order they came.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const TracerouteResult* a, const TracerouteResult* b) { return a->IpVersion < b->IpVersion; });
    std::vector<std::string> hopTexts;
    std::map<std::string, std::vector<std::string>> versions;
    for (const auto* t : mine) {
      std::string h = hopText(*t);
      AddUnique(hopTexts, h);
      versions[h].push_back("v" + std::to_string(t->IpVersion));
    }
    std::vector<std::string> groups;
    for (const auto& h : hopTexts) groups.push_back(h + " (" + Join(versions[h], "/") + ")");
    parts.push_back(target + " " + Join(groups, " / "));
  }
  // Only a missed test server affects the status, as websites often drop trace packets. The match
  // relies on StartPathPhase labelling that target with the same Util::ServerLabel().
  const bool serverMissed = std::any_of(traces.begin(), traces.end(), [](const TracerouteResult& t) {
    return Str(t.Target) == Util::ServerLabel() && !t.Reached;
  });
  return {Join(parts, ", "), serverMissed ? StepStatus::Warn : StepStatus::Ok};
}

// Lists every sweep, but only IPv4 can cause a warning.
Verdict PacketSizeIcmpVerdict(const std::vector<MtuSweepResult>& sweeps) {
  if (sweeps.empty()) return {"test server not resolvable", StepStatus::Skipped};
  std::vector<std::string> parts;
  bool smallV4 = false;
  for (const auto& s : sweeps) {
    const std::string prefix = "IPv" + std::to_string(s.IpVersion);
    if (Str(s.Status) == "ok")
      parts.push_back(prefix + " path MTU " + (s.PathMtu ? std::to_string(*s.PathMtu) : std::string()));
    else
      parts.push_back(prefix + " " + std::string(Str(s.Status)));
    // 1500 bytes is the standard Ethernet MTU. A path MTU of 1492, for instance, sets the flag and
    // 1500 does not. The size is checked whatever the sweep's status says.
    if (s.IpVersion == 4 && s.PathMtu && *s.PathMtu < 1500) smallV4 = true;
  }
  return {Join(parts, ", "), smallV4 ? StepStatus::Warn : StepStatus::Ok};
}

// The note and its status are used only when there is no result, letting the caller explain why
// the test did not run; with a result both are ignored.
Verdict SpeedVerdict(const std::optional<BufferbloatResult>& r, const std::optional<std::string>& note,
                     StepStatus noteStatus) {
  if (!r) return {note.value_or("not run"), noteStatus};
  const std::string grade(Str(r->Grade));
  std::string text = FormatNumber(r->DownloadMbps, 1) + " Mbps down, " + FormatNumber(r->UploadMbps, 1) +
                     " Mbps up; latency " + FormatNumber(r->IdleRttMs, 0) + " ms idle, " +
                     FormatNumber(r->DownloadRttMs, 0) + " / " + FormatNumber(r->UploadRttMs, 0) + " ms loaded (" +
                     grade + ")";
  // Only the two highest latency grades named here warn. Throughput never affects the status, so a
  // slow line with steady latency is still Ok.
  const bool high = grade == "High Increase" || grade == "Very High Increase";
  return {text, high ? StepStatus::Warn : StepStatus::Ok};
}

}  // namespace Halvorn::Client::Verdicts
