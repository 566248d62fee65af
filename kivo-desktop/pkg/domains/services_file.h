// The services file: where this run's stand-in web services listen and the CA
// that signed their certificates, written by tools/fake-services once it
// listens. Development builds take it from KIVO_SERVICES_FILE, so that runs
// side by side each talk to their own stand-ins; release builds never read
// it. Everything here is safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/record_json.h"
#include "pkg/domains/manager.h"

namespace kivo::domains {

// The file's record: five base URLs and the CA's PEM file.
struct ServicesFile {
  std::string Auth;
  std::string User;
  std::string Member;
  std::string Simdata;
  std::string Updates;
  std::string Ca;
};

template <class R, class F>
requires base::FieldsOf<R, ServicesFile>
void VisitFields(R& r, F&& f) {
  f("auth", r.Auth);
  f("user", r.User);
  f("member", r.Member);
  f("simdata", r.Simdata);
  f("updates", r.Updates);
  f("ca", r.Ca);
}

// The services a run talks to; `ca_file` is empty when only the system's
// CAs are trusted.
struct Services {
  BaseUrls urls;
  std::string ca_file;
};

// Reads and checks a services file. It and the CA it names must be regular
// files (no link followed) owned by this user and writable by nobody else, for
// another local user must not point this program at services of their own.
// The file holds at most 64 KiB; every field must be there.
Result<Services> ReadServicesFile(const std::filesystem::path& path);

// The services of this run, decided once: in development builds those of the
// file KIVO_SERVICES_FILE names, when set; otherwise the build's own
// (BuiltInUrls, no CA of its own). A file that cannot be read or trusted ends
// the program with status 2 after saying why on standard error.
const Services& RunServices();

}  // namespace kivo::domains
