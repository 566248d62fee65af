// fake-services: runs the loopback stand-ins for the five web services until
// SIGINT or SIGTERM, for the demo, manual runs and whole-system tests.
//
//   fake-services [--ca-out FILE] [--fixtures DIR] [--ports AUTH,USER,MEMBER,SIMDATA,UPDATES]
//                 [--requests DIR] [--services-file FILE] [--sign-ins DIR]
//
// The CA that signed this run's certificate is written to FILE, for the
// client that should trust it; by default to the file the build's shared HTTP
// clients trust. Member, sim-data and updates answers come from DIR (by
// default this tool's fixtures folder). Ports default to 47801..47805; a 0
// takes a free one. Once every service listens, --services-file gets their
// base URLs and the CA's path (pkg/domains/services_file.h), whole or not at
// all, for a development build's KIVO_SERVICES_FILE.
// With --requests every request the services receive is written to DIR, one
// JSON file each ("000001.json", …), whole or not at all.
// With --sign-ins the auth model keeps the sign-ins it gives in DIR (a folder
// of this user's alone), so the next run still accepts them.
//
// Commands on standard input, one a line, each answered with "ok <command>"
// (or "error <text>"); the end of input only ends the commands:
//   reply SERVICE PATH STATUS [NAME=VALUE …]   the next request for PATH (no
//       leading slash, no query) gets STATUS with these headers and no body;
//       several replies for one path go out in order.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "fake-services/fake_services.h"
#include "pkg/base/encoding.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/domains/services_file.h"

namespace {

using namespace std::chrono_literals;
using kivo::fake::FakeServices;
using kivo::fake::RecordedRequest;
using kivo::fake::Reply;
using kivo::fake::Service;

kivo::base::Mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ParsePorts(std::string_view text, std::array<std::uint16_t, 5>& ports) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    std::size_t comma = text.find(',');
    std::string part(text.substr(0, comma));
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 5) return false;
    unsigned long value = std::stoul(part);
    if (value > 65535) return false;
    ports[i] = static_cast<std::uint16_t>(value);
    if ((comma == std::string_view::npos) != (i + 1 == ports.size())) return false;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return true;
}

std::optional<Service> ServiceNamed(std::string_view name) {
  for (Service s : kivo::fake::kAllServices) {
    if (kivo::fake::ServiceName(s) == name) return s;
  }
  return std::nullopt;
}

std::string RequestJson(const RecordedRequest& r) {
  const auto seen_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.received.time_since_epoch()).count();
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return kivo::base::DumpJson(nlohmann::json{{"service", kivo::fake::ServiceName(r.service)},
                                             {"method", r.method},
                                             {"target", r.target},
                                             {"path", r.path},
                                             {"query", r.query},
                                             {"headers", std::move(headers)},
                                             {"body", kivo::base::Base64Encode(r.body)},
                                             {"seenMs", seen_ms}});
}

// Writes each newly recorded request to the folder, in the order received,
// with the wall time (ms) it was received; the last ones on Stop.
class RequestWriter {
 public:
  RequestWriter(const FakeServices& services, std::filesystem::path folder)
      : services_(services), folder_(std::move(folder)), thread_([this](const kivo::Context&) { Run(); }) {}
  ~RequestWriter() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.Stop();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const bool last = wake_.wait_for(lock, 10ms, [this]() KIVO_REQUIRES(mu_) { return stop_; });
      lock.unlock();
      WriteNew();
      lock.lock();
      if (last) return;
    }
  }

  void WriteNew() {
    const std::vector<RecordedRequest> all = services_.Requests();
    for (; written_ < all.size(); ++written_) {
      const std::string name = fmt::format("{:06}.json", written_ + 1);
      auto saved = kivo::base::WriteFileAtomic(folder_ / name, RequestJson(all[written_]), "." + name + ".tmp");
      if (!saved) Say("error writing " + name + ": " + saved.error().message());
    }
  }

  const FakeServices& services_;
  const std::filesystem::path folder_;
  std::size_t written_ = 0;  // the thread's own
  kivo::base::Mutex mu_;
  kivo::base::CondVar wake_;
  bool stop_ KIVO_GUARDED_BY(mu_) = false;
  kivo::base::Task thread_;
};

// "reply SERVICE PATH STATUS [NAME=VALUE …]".
std::optional<std::string> Command(FakeServices& services, const std::string& line) {
  std::istringstream words(line);
  std::string verb, service_name, path, status_text;
  words >> verb >> service_name >> path >> status_text;
  if (verb != "reply") return "unknown command " + line;
  const std::optional<Service> service = ServiceNamed(service_name);
  if (!service || path.empty() || status_text.size() != 3 ||
      status_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::string("usage: reply SERVICE PATH STATUS [NAME=VALUE ...]");
  }
  kivo::fake::Fields headers;
  for (std::string header; words >> header;) {
    const std::size_t eq = header.find('=');
    if (eq == 0 || eq == std::string::npos) return "a header is NAME=VALUE: " + header;
    headers.emplace_back(header.substr(0, eq), header.substr(eq + 1));
  }
  services.Script(*service, path, Reply::Status(std::stoi(status_text), {}, std::move(headers)));
  return std::nullopt;
}

// Reads commands until the end of input or Stop.
class CommandReader {
 public:
  explicit CommandReader(FakeServices& services) : services_(services) {
    if (::pipe(stop_) == 0)
      (void)thread_.Start([this](const kivo::Context&) { Run(); });  // a new task: nothing to refuse
  }
  ~CommandReader() {
    if (stop_[0] >= 0) {
      (void)!::write(stop_[1], "x", 1);  // a full pipe already wakes the reader
      thread_.Stop();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
  }

 private:
  void Run() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (line.empty()) continue;
        const std::optional<std::string> failed = Command(services_, line);
        Say(failed ? "error " + *failed : "ok " + line);
      }
    }
  }

  FakeServices& services_;
  int stop_[2] = {-1, -1};
  kivo::base::Task thread_;
};

// Written whole, so a reader never sees half a file.
bool WriteWhole(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto saved = kivo::base::WriteFileAtomic(path, data, "." + path.filename().string() + ".tmp");
  if (!saved) std::fprintf(stderr, "fake-services: could not write %s\n", saved.error().message().c_str());
  return saved.has_value();
}

std::string ServicesJson(const FakeServices& services, const std::filesystem::path& ca) {
  kivo::domains::ServicesFile file{services.Url(Service::kAuth),    services.Url(Service::kUser),
                                   services.Url(Service::kMember),  services.Url(Service::kSimdata),
                                   services.Url(Service::kUpdates), std::filesystem::absolute(ca).string()};
  return kivo::base::EncodeJson(file);
}

}  // namespace

int main(int argc, char** argv) {
  kivo::fake::Options options;
  options.ports = {47801, 47802, 47803, 47804, 47805};
  std::string ca_out = KIVO_DEFAULT_CA_OUT;
  std::string requests_dir;
  std::string services_file;
  options.fixtures_dir = KIVO_DEFAULT_FIXTURES;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else if (arg == "--fixtures" && has_value) {
      options.fixtures_dir = argv[++i];
    } else if (arg == "--requests" && has_value) {
      requests_dir = argv[++i];
    } else if (arg == "--services-file" && has_value) {
      services_file = argv[++i];
    } else if (arg == "--sign-ins" && has_value) {
      options.sign_ins_dir = argv[++i];
    } else if (arg == "--ports" && has_value && ParsePorts(argv[i + 1], options.ports)) {
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: fake-services [--ca-out FILE] [--fixtures DIR] [--ports A,U,M,S,U] [--requests DIR]"
                   " [--services-file FILE] [--sign-ins DIR]\n");
      return 2;
    }
  }

  if (!services_file.empty() && ca_out.empty()) {
    std::fprintf(stderr, "fake-services: --services-file names the CA, so it needs --ca-out\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (!requests_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(requests_dir, ec);
    if (ec) {
      std::fprintf(stderr, "fake-services: could not make %s: %s\n", requests_dir.c_str(), ec.message().c_str());
      return 1;
    }
  }
  auto services = kivo::fake::FakeServices::Start(options);
  if (!services) {
    std::fprintf(stderr, "%s\n", services.error().message().c_str());
    return 1;
  }
  if (!ca_out.empty() && !WriteWhole(ca_out, (*services)->CaPem())) return 1;
  if (!services_file.empty() && !WriteWhole(services_file, ServicesJson(**services, ca_out))) return 1;
  std::optional<RequestWriter> writer;
  if (!requests_dir.empty()) writer.emplace(**services, requests_dir);
  for (Service s : kivo::fake::kAllServices) {
    Say(fmt::format("fake-services: {} on {}", kivo::fake::ServiceName(s), (*services)->Url(s)));
  }
  std::optional<CommandReader> commands(std::in_place, **services);
  int signal = 0;
  sigwait(&signals, &signal);
  commands.reset();
  (*services)->Stop();
  if (writer) writer->Stop();
  return 0;
}
