#include "app/cli_options.h"

#include <gtest/gtest.h>

#include <map>

namespace Halvorn::Client {
namespace {

using Env = std::map<std::string, std::string>;

// The environment is a map, so the variables of the machine running the tests can't change a
// result. An absent name gives no value, while a name mapped to "" gives an empty one, and the
// parser is tested with both.
CliOptions ParseWith(const std::vector<std::string>& args, const Env& env = {}) {
  return CliOptions::Parse(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CliOptionsTest, DefaultsWithoutArgumentsOrEnvironment) {
  CliOptions o = ParseWith({});
  EXPECT_FALSE(o.Error);
  EXPECT_TRUE(o.Interactive());
  EXPECT_TRUE(o.Sites.empty());
  EXPECT_FALSE(o.SitesGiven);
  EXPECT_FALSE(o.Out);
  EXPECT_FALSE(o.Monitor);
  EXPECT_FALSE(o.Origin);
  EXPECT_EQ(o.Server.Scheme, "https");
  EXPECT_EQ(o.Server.Port, 8445);
  EXPECT_EQ(o.Server4.Port, 8445);
  EXPECT_EQ(o.Server6.Port, 8445);
  // Compared with the parsed default and not with the constant itself, because parsing may change
  // the spelling, for example by adding the final slash.
  EXPECT_EQ(o.Server.ToString(), Util::ParseOptionUrl(Build::DefaultServer)->ToString());
  EXPECT_EQ(o.DnsZone, Build::DefaultDnsZone);
}

// One row: arguments and environment in, the fields that matter out.
struct Row {
  std::string Label;
  std::vector<std::string> Args;
  Env Environment;
  // Compared in full, in every row. No value means that parsing must succeed, so an unexpected
  // error can't go unnoticed.
  std::optional<std::string> Error;
  // May be empty for rows in which the error text says enough; the test looks before it calls.
  std::function<void(const CliOptions&)> Check;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"help", {"--help"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"help short", {"-h"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"help question", {"-?"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"help slash", {"/?"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"help capitals", {"--HELP"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"version", {"-v"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Version); }},
      {"help then unknown",
       {"--help", "--bogus"},
       {},
       "Unknown option '--bogus'. Try --help.",
       [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"unknown then help",
       {"--bogus", "--help"},
       {},
       "Unknown option '--bogus'. Try --help.",
       [](auto& o) { EXPECT_FALSE(o.Help); }},
      {"unknown keeps its value part", {"--colour=never"}, {}, "Unknown option '--colour=never'. Try --help.", nullptr},
      {"plain word", {"report.json"}, {}, "Unknown option 'report.json'. Try --help.", nullptr},
      {"flags",
       {"--yes", "--json", "--quick", "--no-speed", "--no-upload"},
       {},
       std::nullopt,
       [](auto& o) {
         EXPECT_TRUE(o.Yes && o.Json && o.Quick && o.NoSpeed && o.NoUpload);
         EXPECT_FALSE(o.Interactive());
       }},
      {"yes short", {"-Y"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Yes); }},
      {"flag ignores inline value", {"--json=no"}, {}, std::nullopt, [](auto& o) { EXPECT_TRUE(o.Json); }},
      {"out inline empty", {"--out="}, {}, std::nullopt, [](auto& o) { EXPECT_EQ(o.Out, ""); }},
      {"out keeps case",
       {"--OUT", "My Report.JSON"},
       {},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.Out, "My Report.JSON"); }},
      {"out last", {"--out"}, {}, "--out needs a value.", nullptr},
      {"out takes --json as its file",
       {"--out", "--json"},
       {},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.Out, "--json");
         EXPECT_FALSE(o.Json);
       }},
      {"needs value as typed", {"--Monitor"}, {}, "--Monitor needs a value.", nullptr},
      {"psn ignored", {"-psn_0_12345"}, {}, std::nullopt, nullptr},
      {"psn capitals unknown", {"-PSN_0_12345"}, {}, "Unknown option '-PSN_0_12345'. Try --help.", nullptr},
      {"psn too short", {"-psn"}, {}, "Unknown option '-psn'. Try --help.", nullptr},
      {"sites capitals",
       {"--SITES", "Example.COM"},
       {},
       std::nullopt,
       [](auto& o) {
         EXPECT_TRUE(o.SitesGiven);
         EXPECT_EQ(o.Sites, std::vector<std::string>{"example.com"});
       }},
      {"sites only literals",
       {"--sites", "192.0.2.1,[2001:db8::1],localhost"},
       {},
       std::nullopt,
       [](auto& o) {
         EXPECT_TRUE(o.SitesGiven);
         EXPECT_TRUE(o.Sites.empty());
       }},
      {"sites repeated append without cap",
       {"--sites=a.com,b.com", "--sites", "a.com"},
       {},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.Sites, (std::vector<std::string>{"a.com", "b.com", "a.com"}));
       }},
      {"server ftp",
       {"--server", "ftp://files.example.net"},
       {},
       "--server: 'ftp://files.example.net' is not a valid URL.",
       nullptr},
      {"server relative", {"--server=/v1"}, {}, "--server: '/v1' is not a valid URL.", nullptr},
      {"server other port",
       {"--server", "https://localhost:9443"},
       {},
       std::nullopt,
       [](auto& o) {
         for (const Util::Url* u : {&o.Server, &o.Server4, &o.Server6}) {
           EXPECT_EQ(u->Host, "localhost");
           EXPECT_EQ(u->EffectivePort(), 9443);
           EXPECT_EQ(u->ToString(), "https://localhost:9443/");
         }
       }},
      // A URL with user information cannot be used by any call: refused at parsing, and the
      // servers stay the defaults, so the password goes nowhere, not even into the message.
      {"server with user and password",
       {"--server", "https://u:s3cret@host:8445"},
       {},
       "--server: 'https://host:8445' is not a valid URL.",
       [](auto& o) { EXPECT_EQ(o.Server.ToString(), Util::ParseOptionUrl(Build::DefaultServer)->ToString()); }},
      {"server with user only",
       {"--server=http://admin@127.0.0.1:8080/"},
       {},
       "--server: 'http://127.0.0.1:8080/' is not a valid URL.",
       nullptr},
      {"server with empty user information",
       {"--server", "https://@host:8445"},
       {},
       "--server: 'https://host:8445' is not a valid URL.",
       nullptr},
      {"server no URL with a password",
       {"--server", "https://u:pa ss@wo@host:8445/a@b?x"},
       {},
       "--server: 'https://host:8445/a@b?x' is not a valid URL.",
       nullptr},
      {"server other scheme with a password",
       {"--server", "ftp://u:s3cret@files.example.net"},
       {},
       "--server: 'ftp://files.example.net' is not a valid URL.",
       nullptr},
      {"server without scheme with a password",
       {"--server", "u:s3cret@host:8445"},
       {},
       "--server: 'host:8445' is not a valid URL.",
       nullptr},
      {"misspelt server option with a password",
       {"--sever=https://u:s3cret@host:8445"},
       {},
       "Unknown option '--sever=https://host:8445'. Try --help.",
       nullptr},
      {"stray server URL with a password",
       {"https://u:s3cret@host:8445"},
       {},
       "Unknown option 'https://host:8445'. Try --help.",
       nullptr},
      {"server with an at sign in the path only",
       {"--server", "https://host:8445/a@b"},
       {},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.Server.Host, "host");
         EXPECT_FALSE(o.Server.UserInfo);
       }},
      {"server IPv6 literal",
       {"--server", "https://[::1]:8445"},
       {},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.Server6.HostText(), "[::1]"); }},
      {"env server with user information",
       {},
       {{"ZELVRACHECK_SERVER", "https://u:p@host:8445"}},
       "ZELVRACHECK_SERVER is not a valid URL.",
       nullptr},
      {"dns zone dots",
       {"--dns-zone", "..zone.example."},
       {},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.DnsZone, "zone.example"); }},
      {"dns zone empty after dots", {"--dns-zone=..."}, {}, std::nullopt, [](auto& o) { EXPECT_EQ(o.DnsZone, ""); }},
      {"monitor 10s",
       {"--monitor", "10s"},
       {},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.Monitor, std::chrono::seconds(10)); }},
      {"monitor 24h",
       {"--monitor=24h"},
       {},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.Monitor, std::chrono::seconds(86400)); }},
      {"monitor minutes",
       {"--monitor", "1440"},
       {},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.Monitor, std::chrono::seconds(86400)); }},
      {"monitor 9s",
       {"--monitor", "9s"},
       {},
       "--monitor: '9s' is not a duration between 10s and 24h (e.g. 30m, 2h).",
       nullptr},
      {"monitor 86401s",
       {"--monitor", "86401s"},
       {},
       "--monitor: '86401s' is not a duration between 10s and 24h (e.g. 30m, 2h).",
       nullptr},
      {"monitor hours overflow",
       {"--monitor", "99999999999h"},
       {},
       "--monitor: '99999999999h' is not a duration between 10s and 24h (e.g. 30m, 2h).",
       nullptr},
      {"monitor arabic-indic digits",
       {"--monitor", "\xD9\xA3\xD9\xA0m"},
       {},
       "--monitor: '\xD9\xA3\xD9\xA0m' is not a duration between 10s and 24h (e.g. 30m, 2h).",
       nullptr},
      {"monitor value taken even if dashed",
       {"--monitor", "--json"},
       {},
       "--monitor: '--json' is not a duration between 10s and 24h (e.g. 30m, 2h).",
       [](auto& o) { EXPECT_FALSE(o.Json); }},
      {"stops after first error",
       {"--server", "nope", "--monitor", "1s"},
       {},
       "--server: 'nope' is not a valid URL.",
       nullptr},
      // Environment.
      {"env server bad with help",
       {"--help"},
       {{"ZELVRACHECK_SERVER", "not a url"}},
       "ZELVRACHECK_SERVER is not a valid URL.",
       [](auto& o) { EXPECT_TRUE(o.Help); }},
      {"env server bad with quick",
       {"--quick", "--json"},
       {{"ZELVRACHECK_SERVER", "not a url"}},
       "ZELVRACHECK_SERVER is not a valid URL.",
       [](auto& o) {
         EXPECT_TRUE(o.Quick);
         EXPECT_FALSE(o.Json);
       }},
      {"env error replaced by first argument's",
       {"--bogus"},
       {{"ZELVRACHECK_SERVER", "x"}},
       "Unknown option '--bogus'. Try --help.",
       nullptr},
      {"env server only spaces is present",
       {},
       {{"ZELVRACHECK_SERVER", "   "}},
       "ZELVRACHECK_SERVER is not a valid URL.",
       nullptr},
      {"env empty values ignored",
       {},
       {{"ZELVRACHECK_SERVER", ""}, {"ZELVRACHECK_DNS_ZONE", ""}, {"ZELVRACHECK_ORIGIN", ""}},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.DnsZone, Build::DefaultDnsZone);
         EXPECT_FALSE(o.Origin);
       }},
      {"env per-family override main, argument overrides all",
       {},
       {{"ZELVRACHECK_SERVER", "http://main.test:8080"},
        {"ZELVRACHECK_SERVER4", "ws://four.test"},
        {"ZELVRACHECK_SERVER6", "not a url"}},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.Server.Host, "main.test");
         EXPECT_EQ(o.Server4.Scheme, "ws");
         EXPECT_EQ(o.Server4.Host, "four.test");
         EXPECT_EQ(o.Server6.Host, "main.test");
       }},
      {"argument server beats environment",
       {"--server", "https://arg.test"},
       {{"ZELVRACHECK_SERVER", "http://main.test"}, {"ZELVRACHECK_SERVER4", "https://four.test"}},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.Server4.Host, "arg.test");
         EXPECT_EQ(o.Server6.Host, "arg.test");
       }},
      {"env zone and origin",
       {},
       {{"ZELVRACHECK_DNS_ZONE", ".z.test.."}, {"ZELVRACHECK_ORIGIN", " https://Portal.test "}},
       std::nullopt,
       [](auto& o) {
         EXPECT_EQ(o.DnsZone, "z.test");
         EXPECT_EQ(o.Origin, " https://Portal.test ");
       }},
      {"dns zone argument beats environment",
       {"--dns-zone", "arg.test"},
       {{"ZELVRACHECK_DNS_ZONE", "env.test"}},
       std::nullopt,
       [](auto& o) { EXPECT_EQ(o.DnsZone, "arg.test"); }},
  };
  return rows;
}

TEST(CliOptionsTest, ArgumentAndEnvironmentTable) {
  for (const Row& row : Rows()) {
    // All rows share the same expectations, so without the label a failure would not say which row
    // it came from.
    SCOPED_TRACE(row.Label);
    CliOptions o = ParseWith(row.Args, row.Environment);
    EXPECT_EQ(o.Error, row.Error);
    // The fields are checked even when an error was expected, because some rows fix what was
    // already set when parsing stopped.
    if (row.Check) row.Check(o);
  }
}

struct SitesRow {
  // Raw text as a user might type it, with quotes, whole URLs or mixed separators.
  std::string Input;
  // The hosts to keep, compared in order: that of their first appearance in the input.
  std::vector<std::string> Hosts;
};

// The parser splits the text and reduces each piece to its host in lower case, dropping what it
// can't use without an error. In "exa mple.com" the space separates two pieces: "exa" has no dot
// and goes, "mple.com" stays. Names outside ASCII are kept in their xn-- form, and a port above
// 65535 discards the whole entry. At most ten different hosts remain, so 11.com is cut off.
TEST(CliOptionsTest, ParseSitesTable) {
  const std::vector<SitesRow> rows = {
      {"", {}},
      {"example.com,example.com;example.com", {"example.com"}},
      {" 'Example.COM.' ", {"example.com"}},
      {"\"shop.example\"", {"shop.example"}},
      {"https://user@Mail.Example.org:8443/inbox?x=1", {"mail.example.org"}},
      {"ftp://files.example.net", {"files.example.net"}},
      {"a.com\tb.com  c.com", {"a.com", "b.com", "c.com"}},
      {"192.0.2.1,[2001:db8::1],http://[::1]/,intranet", {}},
      {"b\xC3\xBC"
       "cher.example",
       {"xn--bcher-kva.example"}},
      {"B\xC3\x9C"
       "CHER.example",
       {"xn--bcher-kva.example"}},
      {"., .., ...", {}},
      {"exa mple.com", {"mple.com"}},
      {"bad<host>.com", {}},
      {"\xFF\xFE.example,caf\xC3.example,ok.example", {"ok.example"}},  // invalid UTF-8 never kept
      {"my_site.example", {"my_site.example"}},
      {"host.example:99999", {}},
      {"1.com,2.com,3.com,4.com,5.com,6.com,7.com,8.com,9.com,10.com,11.com",
       {"1.com", "2.com", "3.com", "4.com", "5.com", "6.com", "7.com", "8.com", "9.com", "10.com"}},
      // Duplicates do not count towards the ten.
      {"a.com,a.com,a.com,a.com,a.com,a.com,a.com,a.com,a.com,a.com,b.com", {"a.com", "b.com"}},
  };
  for (const SitesRow& row : rows) {
    SCOPED_TRACE(row.Input);
    EXPECT_EQ(CliOptions::ParseSites(row.Input), row.Hosts);
  }
}

// The setter has to be all or nothing: a refused URL must leave the earlier server in place, since
// the caller goes on with the same object.
TEST(CliOptionsTest, TrySetServerChangesNothingOnFailure) {
  CliOptions o;
  const std::string before = o.Server.ToString();
  // "localhost:8445" fails because the part before the colon reads as a scheme, not as a host. The
  // others have an unsuitable scheme, no host, a port above 65535 or a character that is not
  // allowed in that place.
  for (std::string_view bad : {"", "localhost:8445", "ftp://x.test", "https://", "https://host:70000",
                               "https://bad host", "mailto:a@b.test", "-https://x.test"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(o.TrySetServer(bad));
    // Checked after each bad value, so a partial change shows up at the input that caused it.
    EXPECT_EQ(o.Server.ToString(), before);
  }
  // Scheme and host are put in lower case, while the port and the path may differ from the
  // defaults.
  EXPECT_TRUE(o.TrySetServer("HTTP://LocalHost:8080/base"));
  EXPECT_EQ(o.Server.Scheme, "http");
  EXPECT_EQ(o.Server.Host, "localhost");
  // Compares the whole URL, so the port and the "/base" path must have been carried over as well.
  EXPECT_EQ(o.Server4, o.Server);
  EXPECT_EQ(o.Server6, o.Server);
}

}  // namespace
}  // namespace Halvorn::Client
