/*
 * Runs ReadServicesFile on real files in a scratch folder, since its rules concern ownership, mode
 * bits and links. The fixture writes a well-formed CA and services file, and each refusal case
 * spoils one thing and expects the message of the check that catches it. The accepted file is also
 * passed to Manager::Parse, which checks the URLs themselves.
 */
#include "pkg/domains/services_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"

namespace kivo::domains {
namespace {

namespace fs = std::filesystem;

class ServicesFileTest : public ::testing::Test {
 protected:
  // The mode is set explicitly, because a umask such as 0002 would leave the file group-writable
  // and have it refused. The path is returned so that a case can change the mode in the same
  // expression.
  fs::path Write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // `ca` goes in as it is, without JSON escaping, so it must hold no quotes or backslashes.
  std::string Json(const std::string& ca) {
    return R"({"auth":"https://127.0.0.1:40001","user":"https://127.0.0.1:40002",)"
           R"("member":"https://127.0.0.1:40003","simdata":"https://127.0.0.1:40004",)"
           R"("updates":"https://127.0.0.1:40005","ca":")" +
           ca + R"("})";
  }

  base::testing::ScratchDir dir_{"kivo-services-file"};
  // Uses dir_, so it must be declared after it. file_ is only a name until a test creates it.
  fs::path ca_ = Write(dir_.path() / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
  fs::path file_ = dir_.path() / "services.json";
};

TEST_F(ServicesFileTest, ReadsTheUrlsAndTheCa) {
  Write(file_, Json(ca_.string()));
  auto services = ReadServicesFile(file_);
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(services->urls.auth, "https://127.0.0.1:40001");
  EXPECT_EQ(services->urls.membership, "https://127.0.0.1:40003");
  EXPECT_EQ(services->urls.updates, "https://127.0.0.1:40005");
  EXPECT_EQ(services->ca_file, ca_.string());
  EXPECT_TRUE(Manager::Parse(services->urls));
}

// Another local user must not be able to point the program elsewhere, and a
// file that is not whole is refused rather than half used.
TEST_F(ServicesFileTest, RefusesFilesItCannotTrust) {
  struct Case {
    std::string_view name;
    std::function<void()> make;
    std::string_view error;
  };
  // A valid file, so the link pointing to it can be refused only for being a link.
  const fs::path elsewhere = Write(dir_.path() / "elsewhere.json", Json(ca_.string()));
  for (const Case& c : {
           Case{"writable by the group", [&] { ::chmod(Write(file_, Json(ca_.string())).c_str(), 0664); },
                "writable by others"},
           Case{"writable by anyone", [&] { ::chmod(Write(file_, Json(ca_.string())).c_str(), 0646); },
                "writable by others"},
           Case{"owned by another user",
                [&] {
                  Write(file_, Json(ca_.string()));
                  // Giving a file away needs root, so other users skip this case in the loop
                  // below; root hands it to uid 65534, which differs from its own.
                  ASSERT_EQ(::chown(file_.c_str(), ::geteuid() == 0 ? 65534 : 0, -1), 0);
                },
                "owned by another user"},
           Case{"a link", [&] { fs::create_symlink(elsewhere, file_); }, "Too many levels of symbolic links"},
           Case{"a folder", [&] { fs::create_directory(file_); }, "not a regular file"},
           Case{"missing", [] {}, "No such file"},
           Case{"a field missing", [&] { Write(file_, R"({"auth":"https://127.0.0.1:1","ca":"/x"})"); },
                "missing or empty"},
           Case{"not JSON", [&] { Write(file_, "{\"auth\":"); }, ""},
           Case{"too large", [&] { Write(file_, std::string(65 * 1024, ' ')); }, "larger than"},
           Case{"a relative CA path", [&] { Write(file_, Json("ca.pem")); }, "not absolute"},
           Case{"a CA others may change",
                [&] {
                  // The services file itself is in order; the refusal comes from the check of the
                  // CA it names.
                  Write(file_, Json(ca_.string()));
                  ::chmod(ca_.c_str(), 0666);
                },
                "writable by others"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, be it a file, a folder or a link; for a link only the link
    // goes, not its target. The CA's mode is reset as well, so the cases do not depend on their
    // order.
    fs::remove_all(file_);
    ::chmod(ca_.c_str(), 0644);
    if (::geteuid() != 0 && c.name == "owned by another user") continue;
    c.make();
    auto services = ReadServicesFile(file_);
    ASSERT_FALSE(services);
    EXPECT_NE(services.error().message().find(c.error), std::string::npos) << services.error().message();
  }
}

}  // namespace
}  // namespace kivo::domains
