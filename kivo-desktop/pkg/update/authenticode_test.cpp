/*
 * Signs a fixture program with a test PKI, then checks that VerifyAuthenticode accepts it under
 * that PKI's CA and refuses it once its bytes, its signature or its trust root are wrong. The
 * damaged copies come from small helpers that find and overwrite header fields by themselves, so a
 * mistake in the PE reader can't cancel itself out here. Refusals in the damage cases are matched
 * by message, and the last test compares verdicts with a separate tool.
 */
#include "pkg/update/authenticode.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/update/pe.h"
#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

using testing::Fixture;
using testing::Pki;

Bytes AsBytes(const std::string& data) { return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}; }

// Goes through memcpy because a file offset need not be aligned for a 32-bit read. Bytes are taken
// in host order, which fits PE's little-endian fields on a little-endian host. The caller keeps
// offset + 4 within the data.
std::uint32_t U32At(const std::string& data, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, data.data() + offset, 4);
  return v;
}

void PutU32(std::string& data, std::size_t offset, std::uint32_t v) { std::memcpy(data.data() + offset, &v, 4); }

// Offsets read straight from the format, not through the reader under test.
std::size_t SectionTable(const std::string& data) {
  // The field at 0x3c gives the offset of the PE signature. Its 4 bytes and the 20-byte file
  // header put the optional header at pe + 24, and the 16-bit size at pe + 20 says where that
  // ends: with a size of 240 the sections start at pe + 264.
  const std::uint32_t pe = U32At(data, 0x3c);
  std::uint16_t optional_size = 0;
  std::memcpy(&optional_size, data.data() + pe + 20, 2);
  return pe + 24 + optional_size;
}

std::size_t CertDirEntry(const std::string& data) {
  const std::uint32_t pe = U32At(data, 0x3c);
  // The certificate table is directory 4 and an entry takes 8 bytes, so this is pe + 168: the
  // table's file offset in the first four bytes, its size in the next four.
  return pe + 24 + 112 + 4 * 8;  // PE32+: the directories start 112 bytes in
}

TrustStore Trusted() { return {Pki::Get().TrustedCaPem()}; }

// Bytes appended inside the certificate table, its size grown to match, so
// that nothing follows the table and only the blob's own length shows them.
void GrowCertificateTable(std::string& f) {
  constexpr std::size_t kExtra = 4149;
  const std::size_t dir = CertDirEntry(f);
  f.append(kExtra, '\x5a');
  PutU32(f, dir + 4, U32At(f, dir + 4) + kExtra);
}

TEST(Authenticode, AcceptsAFileSignedUnderTheTrustedCa) {
  const std::string file = Pki::Get().Signed(Fixture("0.1.1.23"), "Kivo Works");
  auto verified = VerifyAuthenticode(AsBytes(file), Trusted());
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  auto organization = SignerOrganization(*verified);
  ASSERT_TRUE(organization.has_value());
  EXPECT_EQ(*organization, "Kivo Works");
}

// Verification succeeds for any organisation under the trusted CA; comparing the name is a
// separate step for the caller.
TEST(Authenticode, ReadsAnotherSignersOrganization) {
  const std::string file = Pki::Get().Signed(Fixture("0.1.1.23"), "Other Works");
  auto verified = VerifyAuthenticode(AsBytes(file), Trusted());
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  // A failed read turns into "?", so it shows up as a plain mismatch.
  EXPECT_EQ(SignerOrganization(*verified).value_or("?"), "Other Works");
}

// An empty CaPem selects the system's store, so the same file that passes under Trusted() must
// fail on its chain.
TEST(Authenticode, TheSystemStoreDoesNotTrustTheTestCa) {
  const std::string file = Pki::Get().Signed(Fixture("0.1.1.23"), "Kivo Works");
  auto verified = VerifyAuthenticode(AsBytes(file), TrustStore{});
  ASSERT_FALSE(verified.has_value());
  EXPECT_NE(verified.error().message().find("isn't trusted"), std::string::npos) << verified.error().message();
}

struct Damage {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // Gets a correctly signed file and may edit it in place or replace it entirely.
  std::function<void(std::string&)> apply;
  // A part of the expected message, not the whole of it.
  std::string error;
};

class DamagedFile : public ::testing::TestWithParam<Damage> {};

// The undamaged file is accepted in the first test, so a refusal here comes from the damage.
// Matching the message shows that the intended check fired and not an earlier one.
TEST_P(DamagedFile, IsRefusedWithAClearError) {
  std::string file = Pki::Get().Signed(Fixture("0.1.1.23"), "Kivo Works");
  GetParam().apply(file);
  auto verified = VerifyAuthenticode(AsBytes(file), Trusted());
  // This has to stop the test, because error() is read next and exists only on failure.
  ASSERT_FALSE(verified.has_value());
  EXPECT_NE(verified.error().message().find(GetParam().error), std::string::npos) << verified.error().message();
}

// In a section header, offset 20 holds the file offset of the section's data. CodeChanged follows
// it and flips a byte 16 into the first section, leaving all headers intact so that only the
// digest differs; SectionOutsideTheFile overwrites the offset itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        Damage{"CodeChanged", [](std::string& f) { f[U32At(f, SectionTable(f) + 20) + 16] ^= 0x5a; },
               "its content was changed after it was signed"},
        Damage{"SignatureValueChanged",
               [](std::string& f) {
                 // The signer's RSA-2048 signature is the last 256-byte OCTET STRING.
                 const std::size_t at = f.rfind(std::string("\x04\x82\x01\x00", 4));
                 // A failure here leaves only the lambda; the file then stays intact, verifies,
                 // and fails the test body too.
                 ASSERT_NE(at, std::string::npos);
                 // Skips the 4-byte tag and length, then flips one bit of byte 100 of the 256, so
                 // the DER structure still parses.
                 f[at + 4 + 100] ^= 0x01;
               },
               "its signature doesn't verify"},
        Damage{"SignedByAnUntrustedCa",
               [](std::string& f) { f = Pki::Get().Signed(Fixture("0.1.1.23"), "Kivo Works", false); },
               "its certificate isn't trusted"},
        Damage{"TruncatedInsideTheSignature",
               [](std::string& f) {
                 // The entry is read before the cut and still states the full size. Half the table
                 // is kept, so its stated end lies past the end of the file.
                 const std::size_t dir = CertDirEntry(f);
                 f.resize(U32At(f, dir) + U32At(f, dir + 4) / 2);
               },
               "its certificate table lies outside the file"},
        Damage{"BytesAppended", [](std::string& f) { f += "appended after signing"; }, "data follows its signature"},
        Damage{"BytesInsideAGrownCertificateTable", GrowCertificateTable,
               "its certificate table holds bytes after its signature"},
        Damage{"PeHeaderOutsideTheFile",
               [](std::string& f) { PutU32(f, 0x3c, static_cast<std::uint32_t>(f.size() + 64)); },
               "its PE header lies outside the file"},
        Damage{"SectionOutsideTheFile", [](std::string& f) { PutU32(f, SectionTable(f) + 20, 0xfffff000u); },
               "its section 1 lies outside the file"},
        Damage{"CertificateTableOutsideTheFile",
               [](std::string& f) { PutU32(f, CertDirEntry(f), static_cast<std::uint32_t>(f.size() + 8)); },
               "its certificate table lies outside the file"},
        Damage{"Unsigned", [](std::string& f) { f = testing::ReadAll(Fixture("0.1.1.23")); }, "it has no signature"},
        Damage{"NotAProgram", [](std::string& f) { f = "just some text, not a program"; },
               "it isn't a Windows program"}),
    [](const auto& info) { return info.param.name; });

// osslsigncode, an independent verifier, agrees on the good file, on the
// two changes that only the digest and the signature value show, and on
// unsigned bytes inside a grown certificate table.
TEST(Authenticode, AgreesWithOsslsigncode) {
  base::testing::ScratchDir dir("kivo-verify");
  const auto ca = dir.path() / "ca.pem";
  testing::WriteAll(ca, Pki::Get().TrustedCaPem());
  const std::string good = Pki::Get().Signed(Fixture("0.1.1.23"), "Kivo Works");
  std::string code_changed = good;
  // The offsets come from the good file, which is identical up to this change.
  code_changed[U32At(good, SectionTable(good) + 20) + 16] ^= 0x5a;
  std::string value_changed = good;
  // 104 is the 4-byte header plus 100, the same byte as in SignatureValueChanged.
  value_changed[value_changed.rfind(std::string("\x04\x82\x01\x00", 4)) + 104] ^= 0x01;
  std::string grown = good;
  GrowCertificateTable(grown);
  for (const auto& [name, file, ok] : {std::tuple{"good", good, true}, std::tuple{"code", code_changed, false},
                                       std::tuple{"value", value_changed, false}, std::tuple{"grown", grown, false}}) {
    const auto path = dir.path() / (std::string(name) + ".exe");
    testing::WriteAll(path, file);
    // Both verifiers get the same CA, so a differing verdict can't come from the trust root.
    const int status = testing::Run({KIVO_OSSLSIGNCODE, "verify", "-CAfile", ca.string(), "-in", path.string()},
                                    dir.path() / "verify.log");
    EXPECT_EQ(status == 0, ok) << name << ": " << testing::ReadAll(dir.path() / "verify.log");
    // Each verifier is held to the expected verdict, not just to the other's, so two equal
    // mistakes would still fail.
    EXPECT_EQ(VerifyAuthenticode(AsBytes(file), Trusted()).has_value(), ok) << name;
  }
}

}  // namespace
}  // namespace kivo::update
