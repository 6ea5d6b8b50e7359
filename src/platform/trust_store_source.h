#pragma once
// The system's trusted root certificates, as SHA-256 fingerprints.
#include "parsing/fingerprint_set.h"
#include "util/awaitable.h"
#include "util/cancel.h"

struct x509_st;

namespace Halvorn::Client::Platform {

class TrustStoreSource {
 public:
  virtual ~TrustStoreSource() = default;
  // The fingerprints (upper-case hexadecimal) of the system's root set; empty when none
  // could be read.
  virtual asio::awaitable<Parsing::FingerprintSet> LoadAsync(Util::CancelToken cancel) const = 0;
};

// The SHA-256 fingerprint of a certificate's DER encoding, upper-case hexadecimal.
std::string CertificateSha256(const x509_st* certificate);
// Whether subject and issuer name are the same encoded bytes.
bool IsSelfIssued(const x509_st* certificate);
// The fingerprint of the first certificate of PEM text; none when there is none.
std::optional<std::string> PemCertificateSha256(std::string_view pem);

}  // namespace Halvorn::Client::Platform
