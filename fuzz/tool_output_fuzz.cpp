// Fuzz target for the readers of tool output and of small peer texts: the first byte chooses
// the reader, the rest is the listing it is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collectors/sip_collector.h"
#include "parsing/adapter_classifier.h"
#include "contract/json.h"
#include "fuzz_support.h"
#include "parsing/hosts_file_parser.h"
#include "parsing/ip_literal.h"
#include "parsing/mac_listing_parsers.h"
#include "parsing/mac_tool_parsers.h"
#include "parsing/neighbour_parsers.h"
#include "parsing/number_text.h"
#include "parsing/ping_parsers.h"
#include "parsing/proxy_parsers.h"
#include "util/text.h"
#include "parsing/traceroute_parser.h"
#include "parsing/wifi_parsers.h"

namespace {

using namespace Halvorn::Client;
using namespace Halvorn::Client::Parsing;

void Ping(std::string_view text) {
  (void)PingParsers::ParseSummary(text);
  (void)PingParsers::ParseReplyTimes(text);
  // Each line is also read on its own. SplitLinesKeepCr leaves a carriage return in place, so the
  // line reader meets endings from both kinds of system.
  for (std::string_view line : Util::SplitLinesKeepCr(text)) (void)PingParsers::ParseReplyLine(line);
}

// `which` comes from the selector cases 2 to 5, which pass 0 to 3. Entries from one listing format
// then feed the gateway lookups below, so parser and lookup are exercised together.
void Neighbours(std::string_view text, int which) {
  std::vector<NeighbourEntry> entries;
  switch (which) {
    case 0: entries = NeighbourParsers::ParseMacArp(text); break;
    case 1: entries = NeighbourParsers::ParseNdp(text); break;
    case 2: entries = NeighbourParsers::ParseWindowsArp(text); break;
    default: entries = NeighbourParsers::ParseNetsh(text); break;
  }
  for (const auto& entry : entries) (void)entry.ToString();
  // Just the first 256 bytes are split into words, because each word that reads as an address
  // searches the whole entry list twice. A shorter text is taken whole: substr clamps the count.
  for (std::string_view word : Util::SplitBlanks(text.substr(0, 256))) {
    (void)NeighbourParsers::NormalizeMac(word);
    // The lookup runs once without an interface and once with a fixed name, so both ways of
    // matching see the same entries.
    if (const auto ip = NeighbourParsers::TryParseIp(word)) {
      (void)NeighbourParsers::NormalizeAddress(*ip);
      (void)NeighbourParsers::FindGatewayMac(entries, *ip, std::nullopt);
      (void)NeighbourParsers::FindGatewayMac(entries, *ip, std::string("en0"));
    }
  }
}

void Hosts(std::string_view text) {
  // The limit of 20 passed here and the one checked below must stay equal, or the check proves
  // nothing.
  const auto entries = HostsFileParser::ParseCustomEntries(text, 20);
  if (entries.size() > 20) ZcFuzz::Broken("more hosts entries than asked for");
}

void Numbers(std::string_view text) {
  (void)ReadInvariantDouble(text);
  (void)ReadInvariantInt32(text);
  (void)ReadDigitsInt64(text);
  (void)ParseIpLiteral(text);
  (void)TracerouteParser::LooksLikeIp(text);
  (void)ProxyParsers::IsHostLike(text);
  (void)WifiParsers::ParseInt(text);
  (void)WifiParsers::ParseDouble(text);
  (void)WifiParsers::SecurityText(text);
  (void)WifiParsers::NormalizeBand(text);
  const auto tokens = Util::SplitBlanks(text);
  // The index runs one past the token count to cover requests beyond the list: three tokens give k
  // from 0 to 4. The cap of 12 keeps long lines cheap.
  for (std::size_t k = 0; k <= tokens.size() + 1 && k < 12; ++k) (void)MacListingParsers::CountFromEnd(k, tokens);
}

void Sip(std::string_view text) {
  // The branch is the part after the first line break (the probe's own is hex, but a reply
  // may name anything).
  const std::size_t cut = text.find('\n');
  // Without a line break `cut` is npos, so the reply is the whole text and the branch is empty. A
  // break as the last byte also gives an empty branch, since substr accepts a start equal to the
  // size.
  const std::string_view reply = text.substr(0, cut);
  const std::string_view branch = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  (void)Collectors::SipCollector::AcceptsReply(reply, branch);
  (void)Collectors::SipCollector::AcceptsReply(text, "z9hG4bK0123456789abcdef");
  // The cut is checked on valid input alone, since a prefix of broken UTF-8 may well be broken
  // too. A limit of 0 must give an empty text.
  if (ZcFuzz::IsValidUtf8(text)) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{200}}) {
      const std::string cutText(Util::FirstCodePoints(text, limit));
      // substr clamps here, so a result longer than the input compares unequal and is caught as
      // well.
      if (text.substr(0, cutText.size()) != cutText) ZcFuzz::Broken("cut text is not a prefix");
      if (!ZcFuzz::IsValidUtf8(cutText)) ZcFuzz::Broken("cut text is not valid UTF-8");
    }
  }
}

// Interface type, name and description as the system lists them, one per line.
void Adapter(std::string_view text, std::uint8_t selector) {
  const auto lines = Util::SplitLinesKeepCr(text);
  // Lines that are not there read as empty, so even an empty input reaches the classifier with
  // three texts.
  auto line = [&lines](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view{}; };
  (void)AdapterClassifier::Classify(line(0), line(1), line(2), (selector & 0x20) != 0, (selector & 0x40) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = ZcFuzz::Select(data, size);
  // Remainders 17 and 19 have no case of their own and go to Numbers. Apart from case 14,
  // exceptions are not caught here, so one that escapes a reader ends the run as a finding.
  switch (selector % 20) {
    case 0: Ping(text); break;
    case 1: (void)TracerouteParser::Parse(text); break;
    case 2: Neighbours(text, 0); break;
    case 3: Neighbours(text, 1); break;
    case 4: Neighbours(text, 2); break;
    case 5: Neighbours(text, 3); break;
    case 6: (void)ProxyParsers::ParseScutil(text); break;
    case 7: (void)ProxyParsers::ParseProxyServer(text); break;
    case 8: Hosts(text); break;
    case 9: (void)MacToolParsers::ParseWifiDevices(text); break;
    case 10: (void)MacToolParsers::ParseDhcpServer(text); break;
    case 11: (void)MacToolParsers::ParseOsVersion(text); break;
    case 12: (void)MacListingParsers::ParseCounters(text); break;
    case 13: (void)MacListingParsers::ParseRootHashes(text); break;
    case 14: {
      // A member of an unexpected kind is a JsonError by design; the caller reports it.
      try {
        (void)WifiParsers::ParseSystemProfiler(text);
      } catch (const Halvorn::Contracts::JsonError&) {
      }
      break;
    }
    case 15: {
      (void)WifiParsers::ParseNetsh(text);
      // The listing is read as a whole and then block by block, which puts the block reader to
      // work even where the whole reading gives nothing.
      for (const auto& block : WifiParsers::SplitInterfaces(text)) (void)WifiParsers::ParseNetshBlock(block);
      break;
    }
    case 16: Sip(text); break;
    // The selector also carries the two flags in bits 5 and 6: 18 sets neither, 38 (0x26) the
    // first, 78 (0x4e) the second and 98 (0x62) both.
    case 18: Adapter(text, selector); break;
    default: Numbers(text); break;
  }
  return 0;
}
