#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "collectors/fake_platform.h"
#include "collectors/local_settings.h"
#include "contract/report.h"
#include "platform/file_reader.h"
#include "platform/os_description.h"
#include "platform/trust_store_source.h"
#include "platform/wifi_source.h"
#include "support/fixture.h"
#include "util/text.h"

namespace {

using namespace ZcFake;
using namespace Halvorn::Client::Collectors;
using Halvorn::Contracts::ProxyInfo;
using ZcTest::Fixture;
namespace fs = std::filesystem;

std::string Show(const std::optional<ProxyInfo>& p) {
  if (!p) return "<none>";
  return "System=" + p->System.value_or("<absent>") + " PacUrl=" + p->PacUrl.value_or("<absent>") +
         " User=" + p->User.value_or("<absent>") +
         " AutoDetect=" + (p->AutoDetect ? (*p->AutoDetect ? "true" : "false") : "<absent>");
}

// A folder of the test's own, removed at the end.
struct TempDir {
  fs::path Path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zc-local-XXXXXX").string();
    Path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Write(const std::string& name, const std::string& bytes) const {
    fs::path p = Path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// ---------------------------------------------------------------- proxy

TEST(ProxyCollector, EnvironmentTable) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string system;
  };
  const std::vector<Row> rows{
      {"Nothing", {}, "direct"},
      {"HttpsWithCredentials",
       {{"https_proxy", "http://alice:s3cret@proxy.corp.example:3128/"}},
       "proxy.corp.example:3128"},
      {"HttpsBeforeHttp", {{"http_proxy", "http://web.lan:80"}, {"https_proxy", "tls.lan:443"}}, "tls.lan:443"},
      {"UpperCase", {{"HTTP_PROXY", "http://bob:pw@web.lan:8080"}}, "web.lan:8080"},
      {"LowerCaseWins", {{"HTTP_PROXY", "upper.lan"}, {"http_proxy", "lower.lan"}}, "lower.lan"},
      {"AllProxySocks", {{"all_proxy", "socks5h://u:p@10.0.0.2:1080"}}, "socks=10.0.0.2:1080"},
      {"AllProxyHttp", {{"ALL_PROXY", "http://gw.lan:3128"}}, "gw.lan:3128"},
      {"PasswordWithAtAndSlash", {{"https_proxy", "http://u:p@ss/w@host.lan:8080/path"}}, "host.lan:8080"},
      {"NoProxyEverything", {{"https_proxy", "proxy.lan:3128"}, {"no_proxy", "*"}}, "direct"},
      {"NoProxyList", {{"https_proxy", "proxy.lan:3128"}, {"NO_PROXY", "localhost,.lan"}}, "proxy.lan:3128"},
      {"UnusableValueSkipped", {{"https_proxy", "http://bad host\x1b[2J"}, {"http_proxy", "ok.lan"}}, "ok.lan"},
      {"BlankValue", {{"https_proxy", "   "}}, "direct"},
      {"Ipv6Literal", {{"http_proxy", "http://[2001:db8::8]:3128"}}, "[2001:db8::8]:3128"},
  };
  for (const auto& r : rows) {
    auto env = std::make_shared<Environment>();
    env->Vars = r.vars;
    auto system = LinuxSystem();
    system->Proxy = env;
    auto got = Await(ProxyCollector::CollectAsync(system, {}));
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->System, r.system) << r.name << ": " << Show(got);
    EXPECT_EQ(got->AutoDetect, false) << r.name;
    EXPECT_FALSE(got->PacUrl) << r.name;
    EXPECT_FALSE(got->User) << r.name;
  }
}

TEST(ProxyCollector, MacListingAndCredentials) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("/usr/sbin/scutil", {"--proxy"}, Fixture("macos/scutil_proxy_http_port.txt"));
  EXPECT_EQ(Show(Await(ProxyCollector::CollectAsync(MacSystem(runner), {}))),
            "System=proxy.lan:3128 PacUrl=<absent> User=<absent> AutoDetect=false");

  auto withSecrets = std::make_shared<U::Testing::FakeProcessRunner>();
  withSecrets->AddOutput(
      "/usr/sbin/scutil", {"--proxy"},
      "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSProxy : carol:hunter2@proxy.lan\n  HTTPSPort : 8443\n"
      "  ProxyAutoConfigEnable : 1\n"
      "  ProxyAutoConfigURLString : http://carol:hunter2@wpad.lan/proxy.pac\n}\n");
  auto got = Await(ProxyCollector::CollectAsync(MacSystem(withSecrets), {}));
  EXPECT_EQ(Show(got), "System=proxy.lan:8443 PacUrl=http://wpad.lan/proxy.pac User=<absent> AutoDetect=false");

  auto failing = std::make_shared<U::Testing::FakeProcessRunner>();
  failing->AddOutput("/usr/sbin/scutil", {"--proxy"}, "", 1);
  EXPECT_FALSE(Await(ProxyCollector::CollectAsync(MacSystem(failing), {})));
}

TEST(ProxyCollector, OtherSystemListingWithoutRegistry) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("C:\\Windows\\System32\\netsh.exe", {"winhttp", "show", "proxy"},
                    Fixture("windows/proxy_winhttp_set.txt"));
  // The registry cannot be opened here: only the listing's proxy is filled.
  EXPECT_EQ(Show(Await(ProxyCollector::CollectAsync(WindowsSystem(runner), {}))),
            "System=proxy.corp.example:8080 PacUrl=<absent> User=<absent> AutoDetect=<absent>");
  auto direct = std::make_shared<U::Testing::FakeProcessRunner>();
  direct->AddOutput("C:\\Windows\\System32\\netsh.exe", {"winhttp", "show", "proxy"},
                    Fixture("windows/proxy_winhttp_direct.txt"));
  EXPECT_EQ(Await(ProxyCollector::CollectAsync(WindowsSystem(direct), {}))->System, "direct");
}

// ---------------------------------------------------------------- Wi-Fi

TEST(WifiCollector, OtherSystemListing) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("C:\\Windows\\System32\\netsh.exe", {"wlan", "show", "interfaces"},
                    Fixture("windows/netsh_wlan_show_interfaces_connected.txt"));
  auto got = Await(WifiCollector::CollectAsync(WindowsSystem(runner), {}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Connected);
  auto off = std::make_shared<U::Testing::FakeProcessRunner>();
  off->AddOutput("C:\\Windows\\System32\\netsh.exe", {"wlan", "show", "interfaces"},
                 Fixture("windows/netsh_wlan_show_interfaces_disconnected.txt"));
  EXPECT_FALSE(Await(WifiCollector::CollectAsync(WindowsSystem(off), {})));
}

TEST(WifiCollector, MacReportAndFailures) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("/usr/sbin/system_profiler", {"SPAirPortDataType", "-json"},
                    Fixture("macos/system_profiler_airport_connected.json"));
  auto got = Await(WifiCollector::CollectAsync(MacSystem(runner), {}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Connected);
  auto failing = std::make_shared<U::Testing::FakeProcessRunner>();
  EXPECT_FALSE(Await(WifiCollector::CollectAsync(MacSystem(failing), {})));
  EXPECT_EQ(failing->Calls().at(0).Limit, std::chrono::milliseconds(20000));
}

TEST(WifiCollector, LinuxAsksThePlatform) {
  struct Radio final : P::WifiSource {
    asio::awaitable<std::optional<Halvorn::Contracts::WifiInfo>> ReadAsync(U::CancelToken) const override {
      Halvorn::Contracts::WifiInfo w;
      w.Connected = true;
      w.Channel = 36;
      co_return w;
    }
  };
  auto system = LinuxSystem();
  EXPECT_FALSE(Await(WifiCollector::CollectAsync(system, {})));  // no radio facility: none
  system->Wifi = std::make_shared<Radio>();
  auto got = Await(WifiCollector::CollectAsync(system, {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Channel, 36);
}

// ---------------------------------------------------------------- hosts file

asio::awaitable<std::vector<std::string>> ReadHosts(std::string path, U::CancelToken cancel) {
  return HostsFileCollector::CollectFromAsync(Halvorn::Client::Platform::MakeSystemFileReader(), std::move(path),
                                              std::move(cancel));
}

// The hosts file comes from the bundle's file reader, never from the disk behind its back.
TEST(HostsFileCollector, ReadsEtcHostsThroughTheBundlesFileReader) {
  struct OneFile final : Halvorn::Client::Platform::FileReader {
    mutable std::vector<std::string> asked;
    std::optional<std::string> Read(const std::string& path, std::size_t) const override {
      asked.push_back(path);
      return std::string("127.0.0.1 localhost\n10.9.9.9 printer.lan\n");
    }
  };
  auto files = std::make_shared<OneFile>();
  auto system = std::make_shared<Halvorn::Client::Platform::System>();
  EXPECT_TRUE(Await(HostsFileCollector::CollectAsync(system, {})).empty());  // no reader: no entries
  system->Files = files;
  EXPECT_EQ(Await(HostsFileCollector::CollectAsync(system, {})), std::vector<std::string>{"10.9.9.9 printer.lan"});
  EXPECT_EQ(files->asked, std::vector<std::string>{"/etc/hosts"});
}

TEST(HostsFileCollector, KeepsTheFirstHundredAndSurvivesBadFiles) {
  TempDir dir;
  std::string many = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  for (int i = 0; i < 150; ++i)
    many += "10.0." + std::to_string(i / 200) + "." + std::to_string(i) + " host" + std::to_string(i) + ".lan\n";
  auto entries = Await(ReadHosts(dir.Write("hosts", many).string(), {}));
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "10.0.0.0 host0.lan");
  EXPECT_EQ(entries.back(), "10.0.0.99 host99.lan");

  EXPECT_TRUE(Await(ReadHosts((dir.Path / "missing").string(), {})).empty());
  EXPECT_TRUE(Await(ReadHosts(dir.Path.string(), {})).empty());  // a folder

  // Binary and not UTF-8: valid UTF-8 out, never a crash.
  std::string binary = "10.1.1.1 caf\xe9.lan\n";
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i % 256));
  binary += "\n10.2.2.2 after.lan\n";
  auto odd = Await(ReadHosts(dir.Write("binary", binary).string(), {}));
  ASSERT_FALSE(odd.empty());
  EXPECT_EQ(odd.front(), "10.1.1.1 caf\xEF\xBF\xBD.lan");
  for (const auto& e : odd) EXPECT_TRUE(Halvorn::Client::Util::IsValidUtf8(e)) << e;

  // Huge: only the first mebibyte's complete lines are read.
  std::string huge;
  huge.reserve(3u << 20);
  while (huge.size() < (3u << 20)) huge += "# padding padding padding padding padding padding padding\n";
  huge += "10.3.3.3 late.lan\n";
  EXPECT_TRUE(Await(ReadHosts(dir.Write("huge", huge).string(), {})).empty());

  U::CancelSource cancel;
  cancel.Cancel();
  EXPECT_THROW(Await(ReadHosts(dir.Write("h2", many).string(), cancel.Token())), U::OperationCancelled);
}

// ---------------------------------------------------------------- operating system

struct FakeDescription final : P::OsDescription {
  std::optional<std::string> Product;
  std::string Text =
      "Darwin 23.5.0 Darwin Kernel Version 23.5.0: Wed May  1 20:12:58 PDT 2024; "
      "root:xnu-10063.121.3~5/RELEASE_ARM64_T6000";
  std::string Arch = "Arm64";
  std::optional<std::string> ProductName() const override { return Product; }
  std::string PlatformText() const override { return Text; }
  std::string Architecture() const override { return Arch; }
};

TEST(DeviceCollector, DescriptionTable) {
  struct Row {
    std::string name;
    bool mac;
    std::optional<std::string> swVers;  // none: the tool is missing
    std::optional<std::string> product;
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"Sonoma", true, Fixture("macos/sw_vers_sonoma.txt"), std::nullopt, "x", "macOS 14.5 (23F79, arm64)"},
      {"VersionOnly", true, "ProductVersion: 14.5\n", std::nullopt, "x", "macOS 14.5 (arm64)"},
      {"SwVersMissing", true, std::nullopt, std::nullopt, "Darwin 23.5.0 (xnu)", "Darwin 23.5.0 (xnu, arm64)"},
      {"SwVersMissingPlain", true, std::nullopt, std::nullopt, "Darwin 23.5.0", "Darwin 23.5.0 (arm64)"},
      {"LinuxOsRelease", false, std::nullopt, "Debian GNU/Linux 12 (bookworm)", "x",
       "Debian GNU/Linux 12 (bookworm, arm64)"},
      {"LinuxFallback", false, std::nullopt, std::nullopt, "Linux 6.1.0-18-amd64", "Linux 6.1.0-18-amd64 (arm64)"},
  };
  for (const auto& r : rows) {
    auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
    if (r.swVers) runner->AddOutput("/usr/bin/sw_vers", {}, *r.swVers);
    auto system = r.mac ? MacSystem(runner) : LinuxSystem();
    auto description = std::make_shared<FakeDescription>();
    description->Product = r.product;
    description->Text = r.text;
    system->Description = description;
    EXPECT_EQ(Await(DeviceCollector::DescribeOsAsync(system, {})), r.expected) << r.name;
  }
  EXPECT_FALSE(Await(DeviceCollector::DescribeOsAsync(LinuxSystem(), {})).empty());  // uname alone
  EXPECT_EQ(DeviceCollector::OsName(Halvorn::Client::Platform::MakeSystem()), "linux");
}

// ---------------------------------------------------------------- trust store

std::unique_ptr<X509, decltype(&X509_free)> Certificate(const std::string& fixture) {
  const std::string pem = Fixture(fixture);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

struct FakeRoots final : P::TrustStoreSource {
  Halvorn::Client::Parsing::FingerprintSet Set;
  asio::awaitable<Halvorn::Client::Parsing::FingerprintSet> LoadAsync(U::CancelToken) const override { co_return Set; }
};

// One test, since the root set is process-wide and never cleared.
TEST(TrustStore, LoadsReplacesAndJudges) {
  auto packaged = Certificate("linux/test_root_packaged.crt");
  auto local = Certificate("linux/test_root_local.crt");
  auto leaf = Certificate("linux/test_leaf.crt");
  ASSERT_TRUE(packaged && local && leaf);

  // The macOS listing: fingerprints in either case.
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("/usr/bin/security",
                    {"find-certificate", "-a", "-Z", "/System/Library/Keychains/SystemRootCertificates.keychain"},
                    Fixture("macos/security_root_certificates.txt"));
  Await(TrustStore::LoadAsync(MacSystem(runner), {}));
  EXPECT_EQ(
      TrustStore::IsPrivateRoot("96BCEC06264976F37460779ACF28C5A7CFE8A3C0AAE11A8FFCEE05C0BDDF08C6", true),
      false);
  EXPECT_EQ(
      TrustStore::IsPrivateRoot("8ecde6884f3d87b1125ba31ac3fcb13d7016de7f57cc904fe1cb97c6ae98196e", true),
      false);
  EXPECT_EQ(TrustStore::IsPrivateRoot(packaged.get()), true);
  // A chain that ends in an intermediate has no verdict, whatever its fingerprint.
  EXPECT_EQ(TrustStore::IsPrivateRoot("96BCEC06264976F37460779ACF28C5A7CFE8A3C0AAE11A8FFCEE05C0BDDF08C6", false),
            std::nullopt);
  EXPECT_EQ(TrustStore::IsPrivateRoot("0000000000000000000000000000000000000000000000000000000000000000", false),
            std::nullopt);

  // A listing without fingerprints, a failing tool and a failing source leave the set.
  auto empty = std::make_shared<U::Testing::FakeProcessRunner>();
  empty->SetFallback(Halvorn::Client::Util::Proc::Result{0, "keychain: nothing\n", "", false});
  Await(TrustStore::LoadAsync(MacSystem(empty), {}));
  Await(TrustStore::LoadAsync(MacSystem(std::make_shared<U::Testing::FakeProcessRunner>()), {}));
  auto linux = LinuxSystem();
  linux->Roots = std::make_shared<FakeRoots>();
  Await(TrustStore::LoadAsync(linux, {}));
  EXPECT_EQ(
      TrustStore::IsPrivateRoot("96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6", true),
      false);

  // The Linux source replaces the set whole.
  auto roots = std::make_shared<FakeRoots>();
  roots->Set.insert(P::CertificateSha256(packaged.get()));
  linux->Roots = roots;
  Await(TrustStore::LoadAsync(linux, {}));
  EXPECT_EQ(TrustStore::IsPrivateRoot(packaged.get()), false);
  EXPECT_EQ(TrustStore::IsPrivateRoot(local.get()), true);
  EXPECT_EQ(TrustStore::IsPrivateRoot(leaf.get()), std::nullopt);  // not self-issued
  EXPECT_EQ(TrustStore::IsPrivateRoot(static_cast<const x509_st*>(nullptr)), std::nullopt);
  EXPECT_EQ(
      TrustStore::IsPrivateRoot("96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6", true),
      true);

  U::CancelSource cancel;
  cancel.Cancel();
  EXPECT_THROW(Await(TrustStore::LoadAsync(linux, cancel.Token())), U::OperationCancelled);
}

}  // namespace
