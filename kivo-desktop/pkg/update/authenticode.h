// Authenticode verification of a PE file with OpenSSL: the PKCS#7 SignedData
// in the file's certificate table, the image digest it signs (computed over
// the file by our own walk of its headers), the signature over that, and the
// signer's certificate chain to a trust store. No revocation check.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/update/pe.h"

namespace kivo::update {

// The certificates a signer must chain to.
struct TrustStore {
  // PEM certificates trusted instead of the system's store; empty: the
  // system's store (what a release build uses).
  std::string CaPem;
};

// A signature that verified, kept for reading its signer.
class VerifiedSignature {
 public:
  struct Impl;
  explicit VerifiedSignature(std::unique_ptr<Impl> impl);
  VerifiedSignature(VerifiedSignature&&) noexcept;
  VerifiedSignature& operator=(VerifiedSignature&&) noexcept;
  ~VerifiedSignature();

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Verifies `file`'s signature; the error says why it does not hold.
Result<VerifiedSignature> VerifyAuthenticode(Bytes file, const TrustStore& trust);

// The organisation (O) of the first signer's certificate subject; empty when
// the subject names none.
Result<std::string> SignerOrganization(const VerifiedSignature& signature);

}  // namespace kivo::update
