// Fuzz target for the command line, the environment and the site list. The input is split
// at NUL bytes into fields; with bit 0 of the first byte set the first five fields are the
// values of the environment variables the options read, the rest are the arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_options.h"
#include "fuzz_support.h"

namespace {

using Halvorn::Client::CliOptions;

constexpr std::array<std::string_view, 5> EnvNames = {
    "ZELVRACHECK_SERVER", "ZELVRACHECK_SERVER4", "ZELVRACHECK_SERVER6", "ZELVRACHECK_DNS_ZONE", "ZELVRACHECK_ORIGIN"};

void CheckNames(const std::vector<std::string>& sites) {
  for (const auto& site : sites) {
    if (site.empty()) ZcFuzz::Broken("an empty site name");
    for (char c : site)
      if (c >= 'A' && c <= 'Z') ZcFuzz::Broken("a site name with an upper-case letter");
  }
}

// One value gives at most ten names, each once (repeated options append without either bound).
void CheckOneValue(const std::vector<std::string>& sites) {
  CheckNames(sites);
  if (sites.size() > 10) ZcFuzz::Broken("more than ten sites");
  for (std::size_t i = 0; i < sites.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (sites[i] == sites[j]) ZcFuzz::Broken("a site named twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = ZcFuzz::Select(data, size);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::array<std::optional<std::string>, EnvNames.size()> env;
  std::size_t first = 0;
  if (selector & 1) {
    for (; first < env.size() && first < fields.size(); ++first) env[first] = fields[first];
  }
  const std::vector<std::string> args(fields.begin() + static_cast<std::ptrdiff_t>(first), fields.end());
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < EnvNames.size(); ++i)
      if (EnvNames[i] == name) return env[i];
    return std::nullopt;
  };
  const CliOptions options = CliOptions::Parse(args, lookup);
  CheckNames(options.Sites);
  for (const auto& field : fields) {
    CheckOneValue(CliOptions::ParseSites(field));
    CliOptions scratch;
    (void)scratch.TrySetServer(field);
  }
  return 0;
}
