/*
 * Builds a CA certificate and a server certificate signed by it, in memory, and hands them back as
 * PEM text. The two keys come first, then the self-signed CA, then the server certificate, which
 * takes its issuer name, key identifier and signature from the CA. The OpenSSL objects are freed
 * on return, so only the strings outlive the call. The CA's private key is not among them, so
 * nothing more can be signed with it afterwards.
 */
#include "test_pki.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kivo::fake {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// The context must name both certificates: "hash" is computed from the subject's public key, and
// "keyid" is read from the issuer's extensions.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` means self-signed: the certificate then acts as its own signer, and `issuer_key`
// must be the private half of `key`.
Cert NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear the serial fits 16 bytes in DER; a set bit would need a leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kivo test services"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The subject has to be complete by now, because a self-signed certificate copies its own as
  // issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = ca ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                     AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                     AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!ca) ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, as the signature covers every field set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string ToPem(auto write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's memory, so it is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<TestPki> MakeTestPki() {
  Key ca_key = NewKey();
  Key key = NewKey();
  if (!ca_key || !key) return Fail("test PKI: could not make keys");
  Cert ca = NewCert(ca_key.get(), "Kivo test CA", nullptr, ca_key.get(), true);
  if (!ca) return Fail("test PKI: could not make the CA certificate");
  Cert cert = NewCert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  if (!cert) return Fail("test PKI: could not make the server certificate");
  TestPki pki;
  pki.ca_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  pki.cert_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  pki.key_pem =
      ToPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (pki.ca_pem.empty() || pki.cert_pem.empty() || pki.key_pem.empty()) return Fail("test PKI: could not write PEM");
  return pki;
}

}  // namespace kivo::fake
