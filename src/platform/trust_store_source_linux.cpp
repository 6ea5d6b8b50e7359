// The trust store on Linux: the Mozilla roots as Debian packages them. A root the
// administrator added (/usr/local/share/ca-certificates) is not among them, so it counts as
// private, as a root outside the system keychain does on macOS.
#include <system_error>

#include "platform/bounded_file.h"
#include "platform/linux_sources.h"
#include "platform/trust_store_source.h"

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxRootFiles = 4096;
constexpr std::size_t MaxRootFileBytes = 256u << 10;

class MozillaTrustStoreSource final : public TrustStoreSource {
 public:
  explicit MozillaTrustStoreSource(fs::path root) : root_(std::move(root)) {}

  asio::awaitable<Parsing::FingerprintSet> LoadAsync(Util::CancelToken cancel) const override {
    Parsing::FingerprintSet set;
    std::error_code ec;
    fs::directory_iterator it(UnderRoot(root_, "/usr/share/ca-certificates/mozilla"), ec), end;
    for (std::size_t seen = 0; !ec && it != end && seen < MaxRootFiles; it.increment(ec), ++seen) {
      cancel.ThrowIfCancellationRequested();
      if (it->path().extension() != ".crt") continue;
      auto text = ReadBoundedFile(it->path(), MaxRootFileBytes);
      if (!text || text->Truncated) continue;
      if (auto hex = PemCertificateSha256(text->Bytes)) set.insert(std::move(*hex));
    }
    co_return set;
  }

 private:
  fs::path root_;
};

}  // namespace

std::shared_ptr<TrustStoreSource> MakeMozillaTrustStoreSource(fs::path root) {
  return std::make_shared<MozillaTrustStoreSource>(std::move(root));
}

}  // namespace Halvorn::Client::Platform
