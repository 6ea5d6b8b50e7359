/*
 * Reduces hosts-file text to the mappings that name something beyond a fixed list of standard
 * names. Each line loses its comment, is split into tokens and is rebuilt without those names. The
 * first token is passed on as the address without a check.
 */
#include "parsing/hosts_file_parser.h"

#include <array>

#include "util/text.h"

namespace Halvorn::Client::Parsing::HostsFileParser {

namespace {

constexpr std::array<std::string_view, 9> kStandardNames{"localhost",       "localhost.localdomain", "broadcasthost",
                                                         "ip6-localhost",   "ip6-loopback",          "ip6-localnet",
                                                         "ip6-mcastprefix", "ip6-allnodes",          "ip6-allrouters"};

bool IsStandardName(std::string_view name) {
  for (const auto s : kStandardNames)
    if (Util::EqualsIgnoreAsciiCase(name, s)) return true;
  return false;
}

}  // namespace

std::vector<std::string> ParseCustomEntries(std::string_view fileText, std::size_t maxEntries) {
  std::vector<std::string> entries;
  // The limit is tested only after an entry is stored, so zero has to be caught here.
  if (maxEntries == 0) return entries;
  for (auto line : Util::SplitLinesKeepCr(fileText)) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto tokens = Util::SplitBlanks(line);
    if (tokens.size() < 2) continue;
    std::string entry(tokens[0]);
    bool any = false;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      if (IsStandardName(tokens[i])) continue;
      entry += ' ';
      entry += tokens[i];
      any = true;
    }
    if (!any) continue;
    entries.push_back(std::move(entry));
    if (entries.size() >= maxEntries) break;
  }
  return entries;
}

}  // namespace Halvorn::Client::Parsing::HostsFileParser
