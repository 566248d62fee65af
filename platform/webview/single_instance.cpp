/*
 * Lets one process per id run and passes a later launch's data to it. ClaimSingleInstance picks
 * the folder and calls Acquire, whose flock decides which role this process plays. The holder
 * binds the socket and starts a listener thread, where Listen accepts a connection and Receive
 * opens, decodes and answers it. A process that finds the lock held goes through HandOverTo
 * instead, prints the outcome and exits. Messages carry no length: the sender ends one by closing
 * its writing side, and ReadToEnd relies on that in both directions.
 */
#include "webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "pkg/base/folder.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"

namespace kivo::webview {

namespace {

// Seal and Open never set a nonce length, so this must stay the 12 bytes that GCM takes by
// default.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// A hand-over is a folder and a few arguments; anything longer is not one.
constexpr std::size_t kMaxMessage = 64 * 1024;
// An answer is a word.
constexpr std::size_t kMaxAnswer = 256;
// How long a launch waits for the running instance's answer: longer than
// the instance's own wait for its UI thread.
constexpr timeval kAnswerWithin{5, 0};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The context is null when OpenSSL cannot allocate one; callers test it before use.
CipherContext NewCipher() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Reads the thread's current errno, so call it straight after the call that failed.
Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Owns one descriptor and closes it once. -1 means empty: a move or Release leaves the source at
// -1, so its destructor does nothing.
struct Fd {
  int fd = -1;
  explicit Fd(int owned) : fd(owned) {}
  Fd(Fd&& other) noexcept : fd(other.Release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> SocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so the longest path accepted is 107. The zeroed struct then
  // supplies the terminating null.
  if (path.native().size() >= sizeof address.sun_path) return Fail(Errorf("socket path too long: {}", path.native()));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// The hand-over is for this user's own instance: a socket another user made
// (in a folder others can write) is not told anything.
Result<void> CheckListenerIsThisUser(int fd, const std::filesystem::path& path) {
  // On the connecting side, SO_PEERCRED gives the credentials the peer had when it called listen,
  // so this can be asked before a byte is sent.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return Fail(Errno("who listens at " + path.native()));
  if (peer.uid != ::geteuid()) {
    return Fail(Errorf("{} is another user's (uid {}): nothing was handed over", path.native(), peer.uid));
  }
  return {};
}

// The answer is sealed apart from the hand-over, so that neither passes for the other.
std::string AnswerAad(std::string_view unique_id) { return std::string(unique_id) + " answer"; }

// The words of the answers on the socket.
constexpr std::pair<HandOver, std::string_view> kAnswers[] = {{HandOver::kBroughtToFront, "front"},
                                                              {HandOver::kStaysInTray, "tray"},
                                                              {HandOver::kStarting, "starting"},
                                                              {HandOver::kQuitting, "quitting"}};

// Gives an empty word for a value outside the table, such as kUnanswered; Receive then closes the
// connection without answering.
std::string_view AnswerWord(HandOver answer) {
  for (const auto& [value, word] : kAnswers) {
    if (value == answer) return word;
  }
  return {};
}

// The reverse of AnswerWord: "tray" gives kStaysInTray. A word not in the table counts as no
// answer rather than as an error.
HandOver AnswerOf(std::string_view word) {
  for (const auto& [value, known] : kAnswers) {
    if (known == word) return value;
  }
  return HandOver::kUnanswered;
}

Result<void> SendAll(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error here, where SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Fail(Errno("send to the running instance"));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads what `fd` sends until its end, for at most `within` between reads;
// nothing when it sends more than `limit` bytes or stops sending.
std::optional<std::string> ReadToEnd(int fd, std::size_t limit, timeval within) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
  std::string message;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A read that times out lands here too, and what had arrived so far is dropped with it.
    if (n < 0) return std::nullopt;
    // Zero means the peer has shut down its writing side, which is the only mark of a complete
    // message.
    if (n == 0) return message;
    message.append(chunk, static_cast<std::size_t>(n));
    // Checked after appending, so the buffer can pass the limit by at most one chunk: with a limit
    // of 65536 it holds no more than 69632 bytes. A message of exactly the limit is accepted.
    if (message.size() > limit) return std::nullopt;
  }
}

// Connects to the instance listening at `path`, trying for a while in case
// it is still starting.
Result<Fd> Connect(const std::filesystem::path& path) {
  auto address = SocketAddress(path);
  if (!address) return Fail(address.error());
  Error last("not tried");
  // The running instance takes its lock before its socket listens, so a launch in between finds no
  // one to connect to. Fifty tries with 100 ms pauses cover about five seconds, and the last error
  // is the one reported.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return Fail(Errno("socket"));
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // A foreign listener ends the attempt at once; trying again would not change whose socket it
      // is.
      if (auto ours = CheckListenerIsThisUser(sock.fd, path); !ours) return Fail(std::move(ours.error()));
      return sock;
    }
    last = Errno("connect to the running instance");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(std::move(last));
}

// $XDG_CACHE_HOME, else ~/.cache; relative values are ignored, as XDG says.
Result<std::filesystem::path> CacheHome() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Fail("neither $XDG_RUNTIME_DIR nor $HOME is set");
  return std::filesystem::path(home) / ".cache";
}

}  // namespace

std::string Seal(const std::array<std::uint8_t, 32>& key, std::string_view aad, std::string_view plain) {
  // The layout is nonce, ciphertext, tag, and GCM keeps the text's length: "hello" gives 12 + 5 +
  // 16 = 33 bytes. Open cuts by the same offsets.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // GCM must not meet the same nonce twice under one key, so each message draws a new one. Without
  // random bytes nothing is sealed and the result is empty.
  if (!base::SecureRandom(std::span<std::uint8_t>(bytes, kNonceBytes))) return {};
  CipherContext ctx = NewCipher();
  int n = 0;
  // The update with no output buffer feeds in the aad, which is authenticated but not sent, so
  // Open must be given the same one. The tag can be read only after the final step. The chain
  // stops at the first call that fails.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + kNonceBytes, &n, Bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceBytes + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kNonceBytes + plain.size()) == 1;
  return ok ? out : std::string();
}

Result<std::string> Open(const std::array<std::uint8_t, 32>& key, std::string_view aad, std::string_view sealed) {
  // 28 bytes is a sealed empty text; anything shorter would make the subtraction below wrap
  // around.
  if (sealed.size() < kNonceBytes + kTagBytes) return Fail("sealed message too short");
  std::size_t length = sealed.size() - kNonceBytes - kTagBytes;
  std::string plain(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(kNonceBytes + length));
  CipherContext ctx = NewCipher();
  int n = 0;
  // The tag is compared in the final step, so the bytes in `plain` mean nothing until that
  // succeeds. A wrong key, another aad and a changed byte all end in the same error.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n, Bytes(sealed) + kNonceBytes, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
  if (!ok) return Fail("sealed message does not open");
  return plain;
}

std::string EncodeSecondInstance(const SecondInstanceData& data) {
  nlohmann::ordered_json json = {{"args", data.args}, {"workingDir", data.working_dir}};
  return base::DumpJson(json);
}

// Fails only on text that does not parse or is not an object. A field that is absent or of another
// type is left empty.
Result<SecondInstanceData> DecodeSecondInstance(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& json = *parsed;
  SecondInstanceData data;
  if (!json.is_object()) return Fail("hand-over is not an object");
  if (auto args = json.find("args"); args != json.end() && args->is_array()) {
    for (const auto& arg : *args) {
      // Elements that are not strings are skipped: ["--a", 1] gives the single argument "--a".
      if (arg.is_string()) data.args.push_back(arg.get<std::string>());
    }
  }
  if (auto dir = json.find("workingDir"); dir != json.end() && dir->is_string())
    data.working_dir = dir->get<std::string>();
  return data;
}

Result<std::filesystem::path> RuntimeFolder() {
  // A session folder that someone else can write is no better than /tmp:
  // they could make the lock and the socket first.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/' && base::CheckPrivateFolder(runtime)) {
    return std::filesystem::path(runtime);
  }
  // Under the user's own folders, never at a fixed name in /tmp: anyone can
  // make that first and so keep the program from starting.
  auto cache = CacheHome();
  if (!cache) return Fail(std::move(cache.error()));
  std::error_code ec;
  std::filesystem::create_directories(*cache, ec);
  if (ec) return Fail(Errorf("make {}: {}", cache->native(), ec.message()));
  std::filesystem::path folder = *cache / "kivo-runtime";
  // mkdir is called directly so that the folder is private from the moment it exists. One already
  // there is fine here, as the checks below judge it either way.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("make " + folder.native()));
  // lstat does not follow a symbolic link, so a link at this name fails the directory test. Any
  // group or other permission bit refuses the folder: 0755 & 077 is 055, while 0700 gives 0.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return Fail(Errno("look at " + folder.native()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return Fail(Errorf("{} is not a private folder of this user", folder.native()));
  }
  return folder;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(Options options) {
  std::filesystem::path lock_path = options.folder / (options.unique_id + ".lock");
  std::filesystem::path socket_path = options.folder / (options.unique_id + ".sock");
  // The lock file is never removed: a process could then lock a new file of the same name while
  // the old one is still held. O_CLOEXEC keeps programs started from here from inheriting the
  // descriptor and with it the lock.
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (lock.fd < 0) return Fail(Errno("open " + lock_path.native()));
  // The kernel drops the lock when its holder ends, even by a crash, so a leftover file blocks no
  // one.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(Errno("lock " + lock_path.native()));
    return Fail(Error(kAnotherInstance));
  }
  // Holding the lock means that a socket file found here is left over from an instance that has
  // ended. It has to go first, because bind fails on a path that exists. From here on, an early
  // return closes `lock` and so frees it.
  auto address = SocketAddress(socket_path);
  if (!address) return Fail(address.error());
  ::unlink(socket_path.c_str());
  Fd listen{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listen.fd < 0) return Fail(Errno("socket"));
  if (::bind(listen.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return Fail(Errno("bind " + socket_path.native()));
  }
  ::chmod(socket_path.c_str(), 0600);
  // Connections are served one at a time; the backlog lets others queue meanwhile.
  if (::listen(listen.fd, 8) != 0) return Fail(Errno("listen"));
  Fd wake{::eventfd(0, EFD_CLOEXEC)};
  if (wake.fd < 0) return Fail(Errno("eventfd"));
  // Release passes the three descriptors to the instance, whose destructor closes them. The
  // listener keeps a raw pointer, which stays good when the unique_ptr is moved, as the object
  // itself does not move.
  auto instance = std::unique_ptr<SingleInstance>(
      new SingleInstance(std::move(options), lock.Release(), listen.Release(), wake.Release()));
  instance->socket_path_ = socket_path;
  (void)instance->listener_.Start(
      [self = instance.get()](const Context&) { self->Listen(); });  // a new task: nothing to refuse
  return instance;
}

SingleInstance::SingleInstance(Options options, int lock_fd, int listen_fd, int wake_fd)
    : options_(std::move(options)), lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(wake_fd) {}

// The order matters: wake the listener, stop it, then take away what it uses. The socket file goes
// while the lock is still held; after that, the unlink could remove the socket of the next
// instance.
SingleInstance::~SingleInstance() {
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);  // a full counter already wakes the listener
  listener_.Stop();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(lock_fd_);
}

void SingleInstance::Listen() {
  for (;;) {
    // Waits without a timeout, so the eventfd is what gets the thread out of poll when the
    // instance is destroyed.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so that stopping comes ahead of launches still queued. The counter
    // is never read and so stays signalled.
    if (fds[1].revents != 0) return;
    Fd peer{::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (peer.fd >= 0) Receive(peer.fd);
  }
}

// Handles one connection on the listener's thread. Whatever fails on the way ends it without a
// reply, and the launch then sees an empty answer and reports kUnanswered.
void SingleInstance::Receive(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
  auto message = ReadToEnd(fd, kMaxMessage, {5, 0});
  if (!message) return;
  auto plain = Open(options_.key, options_.unique_id, *message);
  if (!plain) return;
  auto data = DecodeSecondInstance(*plain);
  if (!data || !options_.on_message) return;
  // The callback runs on this thread, so the next launch is not served until it returns.
  const std::string_view word = AnswerWord(options_.on_message(std::move(*data)));
  if (word.empty()) return;
  // Keeps a launch that does not read its answer from holding up the listener.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)SendAll(fd, Seal(options_.key, AnswerAad(options_.unique_id), word));  // a launch that left hears nothing
}

Result<HandOver> HandOverTo(const std::filesystem::path& folder, const std::string& unique_id,
                            const std::array<std::uint8_t, 32>& key, const SecondInstanceData& data) {
  auto sock = Connect(folder / (unique_id + ".sock"));
  if (!sock) return Fail(std::move(sock.error()));
  if (auto sent = SendAll(sock->fd, Seal(key, unique_id, EncodeSecondInstance(data))); !sent) {
    return Fail(std::move(sent.error()));
  }
  // The end of the hand-over; the answer comes back on the same socket.
  ::shutdown(sock->fd, SHUT_WR);
  // From here on the data has been sent, so a missing, late or unreadable answer is reported as
  // kUnanswered and not as an error.
  auto answer = ReadToEnd(sock->fd, kMaxAnswer, kAnswerWithin);
  if (!answer || answer->empty()) return HandOver::kUnanswered;
  auto word = Open(key, AnswerAad(unique_id), *answer);
  return word ? AnswerOf(*word) : HandOver::kUnanswered;
}

std::string HandOverLine(std::string_view name, const Result<HandOver>& handed) {
  if (!handed) return "Could not hand over to the running instance: " + handed.error().message();
  const std::string who(name);
  // There is no default case, so a compiler can warn when a new HandOver value has no sentence
  // here.
  switch (*handed) {
    case HandOver::kBroughtToFront:
      return who + " is already running: its window was brought to the front";
    case HandOver::kStaysInTray:
      return who + " is already running in the tray: its window stays hidden until you choose Open in the tray's menu";
    case HandOver::kStarting:
      return who + " is already running and still starting: this launch changed nothing";
    case HandOver::kQuitting:
      return who + " is quitting: start it again once it has ended";
    case HandOver::kUnanswered:
      break;
  }
  return who + " is already running: this launch was handed over to it";
}

Result<std::unique_ptr<SingleInstance>> ClaimSingleInstance(const SingleInstanceOptions& options,
                                                            std::function<HandOver(SecondInstanceData)> on_message) {
  auto folder = RuntimeFolder();
  if (!folder) return Fail(Wrap(std::move(folder.error()), "single instance"));
  auto instance = SingleInstance::Acquire({options.unique_id, options.key, *folder, std::move(on_message)});
  if (instance) return instance;
  // Only a held lock leads to the hand-over and the exit below; any other failure goes back to the
  // caller.
  if (!Is(instance.error(), kAnotherInstance)) return Fail(Wrap(std::move(instance.error()), "single instance"));
  std::error_code ec;
  // With the error code overload, a working directory that cannot be read gives an empty path
  // instead of an exception.
  const SecondInstanceData data{{}, std::filesystem::current_path(ec).string()};
  const std::string line = HandOverLine(options.name, HandOverTo(*folder, options.unique_id, options.key, data));
  std::fprintf(stderr, "%s\n", line.c_str());
  // _exit runs no exit handlers or static destructors and flushes no stdio buffers, so both
  // streams are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(options.second_exit_code);
}

}  // namespace kivo::webview
