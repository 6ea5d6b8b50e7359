/*
 * Computes SHA-256 fingerprints of X.509 certificates with OpenSSL and tells whether a certificate
 * names itself as issuer. PemCertificateSha256 decodes PEM text and passes the certificate to
 * CertificateSha256, turning its empty failure result into none.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/trust_store_source.h"

namespace Halvorn::Client::Platform {

std::string CertificateSha256(const x509_st* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A null certificate or a failed digest gives an empty string, which no real fingerprint equals.
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x0A becomes "0A", so 32 bytes give 64 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

bool IsSelfIssued(const x509_st* certificate) {
  if (certificate == nullptr) return false;
  const unsigned char *subject = nullptr, *issuer = nullptr;
  size_t subjectLength = 0, issuerLength = 0;
  if (X509_NAME_get0_der(X509_get_subject_name(certificate), &subject, &subjectLength) != 1 ||
      X509_NAME_get0_der(X509_get_issuer_name(certificate), &issuer, &issuerLength) != 1)
    return false;
  // Compares the encoded names byte for byte, lengths first so memcmp stays within both. The
  // signature is not checked.
  return subjectLength == issuerLength && std::memcmp(subject, issuer, subjectLength) == 0;
}

std::optional<std::string> PemCertificateSha256(std::string_view pem) {
  // OpenSSL takes the length as an int, and a negative one would make it look for a terminating
  // zero instead.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::nullopt;
  std::string hex = CertificateSha256(cert.get());
  if (hex.empty()) return std::nullopt;
  return hex;
}

}  // namespace Halvorn::Client::Platform
