// Test helpers for signed updater files: a CA made for the test run with the
// openssl program, code-signing certificates for chosen organisations, and
// signing with osslsigncode. Header-only: tests include it, the programs never do.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::update::testing {

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteAll(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// An updater stand-in built from testdata: "0.1.1.22", "0.1.1.23" or "unversioned".
inline std::filesystem::path Fixture(std::string_view name) {
  return std::filesystem::path(KIVO_UPDATE_FIXTURES) / ("updater-" + std::string(name) + ".exe");
}

// Runs `argv` with its output added to `log`; the exit status, or -1 when it
// had to be killed after `limit`.
inline int Run(std::vector<std::string> argv, const std::filesystem::path& log,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  base::testing::ChildProcess child(std::move(argv), {}, {.stderr_to_stdout = true});
  child.CloseStdin();
  auto output = child.ReadAll(limit);
  std::ofstream(log, std::ios::binary | std::ios::app) << output.value_or("(no end to its output)\n");
  auto status = output ? child.Wait(limit) : std::nullopt;
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Two CAs (one trusted, one not) and signers under them, made once per test program.
class Pki {
 public:
  static Pki& Get() {
    static Pki pki;
    return pki;
  }

  // The PEM of the CA the tests trust.
  const std::string& TrustedCaPem() const { return trusted_pem_; }

  // Signs `in` into `out` with a code-signing certificate whose subject has
  // organisation `organization`, from the trusted CA or from the other one.
  void Sign(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& organization,
            bool trusted = true) {
    const std::string& base = Signer(organization, trusted);
    ASSERT_EQ(Run({KIVO_OSSLSIGNCODE, "sign", "-certs", base + ".pem", "-key", base + ".key", "-h", "sha256", "-in",
                   in.string(), "-out", out.string()},
                  log_),
              0)
        << ReadAll(log_);
  }

  // `fixture` signed as above, as bytes.
  std::string Signed(const std::filesystem::path& fixture, const std::string& organization, bool trusted = true) {
    const auto out = dir_.path() / ("signed-" + std::to_string(count_++) + ".exe");
    Sign(fixture, out, organization, trusted);
    return ReadAll(out);
  }

 private:
  Pki() : log_(dir_.path() / "tools.log") {
    MakeCa("trusted");
    MakeCa("untrusted");
    trusted_pem_ = ReadAll(dir_.path() / "trusted.pem");
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  void MakeCa(const std::string& name) {
    ASSERT_EQ(Run({KIVO_OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path(name + ".key"),
                   "-out", Path(name + ".pem"), "-days", "3", "-subj", "/CN=Test CA " + name, "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                  log_),
              0)
        << ReadAll(log_);
  }

  const std::string& Signer(const std::string& organization, bool trusted) {
    const std::string key = (trusted ? "t:" : "u:") + organization;
    if (auto it = signers_.find(key); it != signers_.end()) return it->second;
    const std::string ca = trusted ? "trusted" : "untrusted";
    const std::string base = Path("signer-" + std::to_string(signers_.size()));
    WriteAll(base + ".ext",
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    EXPECT_EQ(Run({KIVO_OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
                   base + ".csr", "-subj", "/CN=Updater signing/O=" + organization},
                  log_),
              0)
        << ReadAll(log_);
    EXPECT_EQ(
        Run({KIVO_OPENSSL, "x509", "-req", "-in", base + ".csr", "-CA", Path(ca + ".pem"), "-CAkey", Path(ca + ".key"),
             "-CAcreateserial", "-out", base + ".pem", "-days", "3", "-extfile", base + ".ext"},
            log_),
        0)
        << ReadAll(log_);
    return signers_.emplace(key, base).first->second;
  }

  base::testing::ScratchDir dir_{"kivo-pki"};
  std::filesystem::path log_;
  std::string trusted_pem_;
  std::map<std::string, std::string> signers_;
  int count_ = 0;
};

}  // namespace kivo::update::testing
