/*
 * Checks the Authenticode signature of a program image held in memory and reads the organization
 * from its signer's certificate. Verify goes from the outside in: the PE layout, the PKCS#7 blob,
 * the digest stated in the signed content against one computed from the file, the signature over
 * that content, and last the signer's chain. The digest comparison alone proves nothing about who
 * signed; it counts only together with the later steps. On success the parsed PKCS7 moves into the
 * VerifiedSignature, from which SignerOrganization reads.
 */
#include "pkg/update/authenticode.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kivo::update {

// The deleter is a function pointer, so it has to be named in the initialiser; a null PKCS7 is
// never passed to it.
struct VerifiedSignature::Impl {
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7{nullptr, PKCS7_free};
};

VerifiedSignature::VerifiedSignature(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defaulted here, below Impl, because destroying a
// unique_ptr needs the complete type.
VerifiedSignature::VerifiedSignature(VerifiedSignature&&) noexcept = default;
VerifiedSignature& VerifiedSignature::operator=(VerifiedSignature&&) noexcept = default;
VerifiedSignature::~VerifiedSignature() = default;

namespace {

constexpr std::string_view kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

// The free function is part of the type, so these handles store only the pointer and need no
// deleter when they are made.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Algor = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Frees the elements as well as the stack; sk_ASN1_TYPE_free alone would leak them.
void FreeSequence(STACK_OF(ASN1_TYPE) * items) { sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free); }
using Sequence = std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeSequence>>;

// The reason OpenSSL gave last, and an empty queue afterwards.
std::string OpensslReason() {
  const unsigned long code = ERR_peek_last_error();
  // The reason string can be null even for a real code, which is why the result is tested again
  // below.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

// The elements of a DER SEQUENCE.
Sequence ParseSequence(const unsigned char* der, long size) {
  // d2i moves the pointer it is given past what it parsed; der is this function's own copy, so the
  // caller's pointer stays put. Unreadable input gives null.
  return Sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &der, size));
}

struct SignedDigest {
  const EVP_MD* md = nullptr;
  std::vector<unsigned char> value;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
Result<SignedDigest> ReadIndirectData(const ASN1_STRING& content) {
  // For a SEQUENCE the ASN1_STRING holds the complete DER with tag and length, so it can be parsed
  // again as it is; the same holds for the nested ones below.
  Sequence outer = ParseSequence(content.data, content.length);
  if (!outer || sk_ASN1_TYPE_num(outer.get()) < 2) return Fail("its signed content can't be read");
  const ASN1_TYPE* digest_info = sk_ASN1_TYPE_value(outer.get(), 1);
  // The type has to be tested before value.sequence is read, since value is a union.
  if (digest_info->type != V_ASN1_SEQUENCE) return Fail("its signed content can't be read");
  Sequence info = ParseSequence(digest_info->value.sequence->data, digest_info->value.sequence->length);
  if (!info || sk_ASN1_TYPE_num(info.get()) != 2) return Fail("its signed digest can't be read");
  const ASN1_TYPE* algorithm = sk_ASN1_TYPE_value(info.get(), 0);
  const ASN1_TYPE* digest = sk_ASN1_TYPE_value(info.get(), 1);
  if (algorithm->type != V_ASN1_SEQUENCE || digest->type != V_ASN1_OCTET_STRING) {
    return Fail("its signed digest can't be read");
  }
  const unsigned char* p = algorithm->value.sequence->data;
  Algor algor(d2i_X509_ALGOR(nullptr, &p, algorithm->value.sequence->length));
  if (!algor) return Fail("its signed digest can't be read");
  SignedDigest out;
  out.md = EVP_get_digestbyobj(algor->algorithm);
  if (out.md == nullptr) return Fail("its digest algorithm is unknown");
  const ASN1_OCTET_STRING* bytes = digest->value.octet_string;
  // The bytes are copied because info, which owns them, is freed on return; md points to a digest
  // that OpenSSL keeps and needs no freeing.
  out.value.assign(bytes->data, bytes->data + bytes->length);
  return out;
}

Result<std::vector<unsigned char>> ImageDigest(Bytes file, const std::vector<ByteRange>& ranges, const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail("its digest can't be computed");
  // The ranges are hashed in their given order as one message, so both their order and the gaps
  // between them affect the result. They must lie inside file, as they are used without another
  // check.
  for (const ByteRange& range : ranges) {
    if (EVP_DigestUpdate(ctx.get(), file.data() + range.Offset, range.Size) != 1) {
      return Fail("its digest can't be computed");
    }
  }
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return Fail("its digest can't be computed");
  // Cut to the real length, 32 bytes for SHA-256, because the comparison in Verify also compares
  // sizes.
  digest.resize(size);
  return digest;
}

Result<Store> MakeStore(const TrustStore& trust) {
  Store store(X509_STORE_new());
  if (!store) return Fail("no trust store");
  // An empty CaPem selects the system's default locations; otherwise the store holds just the
  // certificates from CaPem and the system's are not added.
  if (trust.CaPem.empty()) {
    if (X509_STORE_set_default_paths(store.get()) != 1) return Fail("the system's trust store can't be read");
    return store;
  }
  Bio in(BIO_new_mem_buf(trust.CaPem.data(), static_cast<int>(trust.CaPem.size())));
  int added = 0;
  // The store takes its own reference to each certificate, so cert may free its one at the end of
  // each turn.
  while (Cert cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return Fail("a trusted certificate can't be added");
    ++added;
  }
  // The loop ends when no further certificate can be read, which leaves an error in OpenSSL's
  // queue even after a normal end of input.
  ERR_clear_error();
  if (added == 0) return Fail("the trusted certificates can't be read");
  return store;
}

// The signer's chain to the store, for code signing.
Result<void> CheckChain(PKCS7* p7, const TrustStore& trust) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) == 0) {
    sk_X509_free(signers);
    return Fail("its signer's certificate isn't in it");
  }
  X509* signer = sk_X509_value(signers, 0);
  // Only the stack belongs to the caller; the certificates in it belong to p7, so signer stays
  // valid as long as p7 does.
  sk_X509_free(signers);
  auto store = MakeStore(trust);
  if (!store) return Fail(std::move(store.error()));
  StoreCtx ctx(X509_STORE_CTX_new());
  // The certificates inside the signature only help to build the chain; it still has to end at one
  // from the store.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store->get(), signer, p7->d.sign->cert) != 1) {
    return Fail("its certificate chain can't be checked");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(Errorf("its certificate isn't trusted: {}", X509_verify_cert_error_string(code)));
  }
  // A signer without the extended key usage extension passes, while one that has it must list code
  // signing; a certificate limited to server authentication is refused.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
    return Fail("its certificate isn't for code signing");
  }
  return {};
}

// The content the signature covers: the SpcIndirectDataContent's DER
// without its own tag and length.
Result<Bio> SignedContent(const ASN1_STRING& content) {
  const unsigned char* p = content.data;
  long length = 0;
  int tag = 0;
  int cls = 0;
  const int ret = ASN1_get_object(&p, &length, &tag, &cls, content.length);
  // The bit 0x80 marks a header that can't be parsed. Otherwise p now stands after the header: for
  // 30 03 02 01 05 it points to 02 and length is 3.
  if ((ret & 0x80) || tag != V_ASN1_SEQUENCE || p + length > content.data + content.length) {
    return Fail("its signed content can't be read");
  }
  // The BIO reads the bytes in place without a copy, so the PKCS7 that owns content must outlive
  // it.
  Bio bio(BIO_new_mem_buf(p, static_cast<int>(length)));
  if (!bio) return Fail("its signed content can't be read");
  return bio;
}

Result<VerifiedSignature> Verify(Bytes file, const TrustStore& trust) {
  auto layout = ParsePe(file);
  if (!layout) return Fail(std::move(layout.error()));
  auto ranges = DigestRanges(file, *layout);
  if (!ranges) return Fail(std::move(ranges.error()));
  auto blob = SignatureBlob(file, *layout);
  if (!blob) return Fail(std::move(blob.error()));

  auto impl = std::make_unique<VerifiedSignature::Impl>();
  // d2i_PKCS7 advances der to the end of the structure it parsed, which can lie before the end of
  // the blob; the length check below relies on this.
  const unsigned char* der = blob->data();
  impl->p7.reset(d2i_PKCS7(nullptr, &der, static_cast<long>(blob->size())));
  PKCS7* p7 = impl->p7.get();
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign->contents == nullptr) {
    return Fail("its signature isn't PKCS#7 signed data");
  }
  // The certificate's own length is outside the digest too: past the parsed
  // signature only the padding to eight bytes may follow.
  const auto signed_end = static_cast<std::uint64_t>(der - blob->data()) + 8;
  if (layout->CertTableSize > (signed_end + 7) / 8 * 8) {
    return Fail("its certificate table holds bytes after its signature");
  }
  const PKCS7* inner = p7->d.sign->contents;
  Object indirect(OBJ_txt2obj(std::string(kSpcIndirectDataOid).c_str(), 1));
  // OpenSSL keeps content of a type it has no structure for in d.other; it must be a SEQUENCE
  // before value.sequence is read below.
  if (inner->type == nullptr || OBJ_cmp(inner->type, indirect.get()) != 0 || inner->d.other == nullptr ||
      inner->d.other->type != V_ASN1_SEQUENCE) {
    return Fail("its signature doesn't sign a program image");
  }
  // CheckChain and SignerOrganization both take the signer at index 0, so a single signer ensures
  // that the one checked is the one named.
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)) != 1) return Fail("its signature has no single signer");
  const ASN1_STRING& content = *inner->d.other->value.sequence;

  auto signed_digest = ReadIndirectData(content);
  if (!signed_digest) return Fail(std::move(signed_digest.error()));
  auto digest = ImageDigest(file, *ranges, signed_digest->md);
  if (!digest) return Fail(std::move(digest.error()));
  if (*digest != signed_digest->value) return Fail("its content was changed after it was signed");

  auto bio = SignedContent(content);
  if (!bio) return Fail(std::move(bio.error()));
  // PKCS7_NOVERIFY leaves out only the chain check, which CheckChain does next; the signature over
  // the content is still verified, with the signer's certificate taken from p7.
  if (PKCS7_verify(p7, nullptr, nullptr, bio->get(), nullptr, PKCS7_NOVERIFY) != 1) {
    return Fail(Errorf("its signature doesn't verify: {}", OpensslReason()));
  }
  if (auto chain = CheckChain(p7, trust); !chain) return Fail(std::move(chain.error()));
  return VerifiedSignature(std::move(impl));
}

}  // namespace

Result<VerifiedSignature> VerifyAuthenticode(Bytes file, const TrustStore& trust) {
  // The error queue belongs to the thread, so clearing it first keeps older errors out of the
  // reported reason, and clearing it afterwards leaves none of these to the caller.
  ERR_clear_error();
  auto verified = Verify(file, trust);
  ERR_clear_error();
  return verified;
}

Result<std::string> SignerOrganization(const VerifiedSignature& signature) {
  PKCS7* p7 = signature.impl().p7.get();
  if (p7 == nullptr || !PKCS7_type_is_signed(p7)) return Fail("its signature can't be read");
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (sk_PKCS7_SIGNER_INFO_num(infos) < 1) return Fail("its signature has no signer");
  const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(infos, 0)->issuer_and_serial;
  // The signer info names its certificate by issuer and serial number; the certificate found still
  // belongs to p7 and must not be freed here.
  X509* cert = id != nullptr ? X509_find_by_issuer_and_serial(p7->d.sign->cert, id->issuer, id->serial) : nullptr;
  if (cert == nullptr) return Fail("its signature has no certificate");
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, so with several organization names the first is
  // returned. None at all is an empty string, not an error, and so is one that can't be converted.
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
  if (index < 0) return std::string();
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (size < 0) {
    ERR_clear_error();
    return std::string();
  }
  // The length is passed along, so a NUL inside the name is kept and doesn't cut it short; the
  // buffer is OpenSSL's and is released with OPENSSL_free.
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace kivo::update
