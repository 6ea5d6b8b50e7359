// Every reader of tool output takes whatever bytes a tool prints: invalid
// UTF-8, NUL bytes, lone carriage returns, very long lines. None may throw or
// crash; they only find less.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "parsing/hosts_file_parser.h"
#include "parsing/mac_listing_parsers.h"
#include "parsing/mac_tool_parsers.h"
#include "parsing/neighbour_parsers.h"
#include "parsing/patterns.h"
#include "parsing/ping_parsers.h"
#include "parsing/proxy_parsers.h"
#include "parsing/traceroute_parser.h"

namespace {

using namespace Halvorn::Client::Parsing;

void RunAll(const std::string& text) {
  EXPECT_NO_THROW({
    (void)PingParsers::ParseSummary(text);
    (void)PingParsers::ParseReplyTimes(text);
    (void)PingParsers::ParseReplyLine(text);
    (void)TracerouteParser::Parse(text);
    (void)NeighbourParsers::ParseMacArp(text);
    (void)NeighbourParsers::ParseNdp(text);
    (void)NeighbourParsers::ParseWindowsArp(text);
    (void)NeighbourParsers::ParseNetsh(text);
    (void)NeighbourParsers::NormalizeMac(text);
    (void)ProxyParsers::ParseScutil(text);
    (void)ProxyParsers::ParseProxyServer(text);
    (void)HostsFileParser::ParseCustomEntries(text, 100);
    (void)MacToolParsers::ParseWifiDevices(text);
    (void)MacToolParsers::ParseDhcpServer(text);
    (void)MacToolParsers::ParseOsVersion(text);
    (void)MacListingParsers::ParseCounters(text);
    (void)MacListingParsers::ParseRootHashes(text);
    for (std::size_t i = 0; i < Patterns::PatternCount; ++i) {
      const auto id = static_cast<Patterns::PatternId>(i);
      (void)Patterns::MatchAll(id, text);
      (void)Patterns::FullMatch(id, text);
    }
  }) << "input of "
     << text.size() << " bytes";
}

TEST(ParserRobustness, OddInputs) {
  const std::string nul("64 bytes from \0 icmp_seq=1 time=1 ms\n? (10.0.0.1) at \0 on en0", 60);
  const std::vector<std::string> inputs{
      "",
      "\n\n\r\r\n",
      nul,
      "\xff\xfe\xfd 64 bytes from x: icmp_seq=\xc3 time=1\xe2\x82 ms",
      "\xed\xa0\x80 10 packets transmitted, 9 received",  // an encoded surrogate
      std::string(200000, '1') + " packets transmitted, 1 received",
      " 1 " + std::string(100000, '*'),
      "? (" + std::string(50000, ':') + ") at 1:2:3:4:5:6 on en0",
      "bytes from " + std::string(100000, ' ') + "time=",
      std::string(300000, 'a'),
  };
  for (const auto& text : inputs) RunAll(text);
}

TEST(ParserRobustness, RandomBytesFromListingAlphabet) {
  // Random texts built from the characters the listings are made of, so the
  // readers get deep into their rules rather than failing on the first byte.
  const std::string alphabet = "0123456789abcdefABCDEF:.-%() *#\t\r\n=<>Link#msbytes from icmp_seq=time<\xc3\xa9\xff";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 400);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += alphabet[pick(rng)];
    RunAll(text);
  }
}

}  // namespace
