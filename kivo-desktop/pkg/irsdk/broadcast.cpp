/*
 * Packs commands into the message's two parameters and sends them as one datagram to an abstract
 * Unix socket. SendBroadcast first asks RegisterMessage for the name's id, which also proves that
 * the name fits a socket address, and then fills the fixed-size datagram. The message table is
 * shared by the whole process and guarded by its own mutex.
 */
#include "pkg/irsdk/broadcast.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/shm/names.h"

namespace kivo::irsdk {

BroadcastParams Pack3(BroadcastCommand cmd, int arg1, int arg2, int arg3) {
  auto lo16 = [](int v) { return static_cast<std::uint32_t>(v) & 0xFFFFu; };
  std::uint32_t w = lo16(static_cast<int>(cmd)) | (lo16(arg1) << 16);
  // Joined as unsigned, so a third argument of 0x8000 or more does not make lParam negative when
  // it is widened.
  std::uint32_t l = lo16(arg2) | (lo16(arg3) << 16);
  return {w, static_cast<std::int64_t>(l)};
}

BroadcastParams Pack2(BroadcastCommand cmd, int arg1, std::int32_t value) {
  auto p = Pack3(cmd, arg1, 0, 0);
  p.lParam = value;  // signed, extended to the parameter's width
  return p;
}

std::int32_t FFBValue(float value) {
  double scaled = static_cast<double>(value) * 65536.0;
  // NaN must go first: clamp would let it through, and converting it to an integer is undefined.
  // Clamping happens in double for the same reason.
  if (std::isnan(scaled)) return 0;
  scaled = std::clamp(scaled, -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(scaled);
}

Result<int> PadCarNum(std::string_view carNumber) {
  if (carNumber.empty() || carNumber.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Errorf("irsdk: invalid car number {}", base::Quote(carNumber)));
  }
  auto outOfRange = [&] {
    return Fail(Errorf("irsdk: invalid car number {}: {}", base::Quote(carNumber),
                       std::make_error_code(std::errc::result_out_of_range).message()));
  };
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(carNumber.data(), carNumber.data() + carNumber.size(), number);
  if (ec != std::errc{} || end != carNumber.data() + carNumber.size()) return outOfRange();
  std::size_t zeros = carNumber.find_first_not_of('0');
  if (zeros == std::string_view::npos) zeros = carNumber.size() - 1;  // all zeros: one fewer
  const std::int64_t digits = number >= 100 ? 3 : number < 10 ? 1 : 2;
  // In 64 bits, so long runs of zeros cannot wrap; the result must still fit an int.
  std::int64_t padded = number;
  // Each leading zero counts as a digit, and the total goes in the thousands. "07" has 1 zero and
  // 1 digit, giving 2 * 1000 + 7 = 2007; "0123" gives 4 * 1000 + 123 = 4123. A number without
  // leading zeros stays as it is.
  if (zeros > 0 && (__builtin_mul_overflow(static_cast<std::int64_t>(zeros) + digits, 1000, &padded) ||
                    __builtin_add_overflow(padded, number, &padded))) {
    return outOfRange();
  }
  if (padded > std::numeric_limits<int>::max()) return outOfRange();
  return static_cast<int>(padded);
}

std::string BroadcastSocketName(std::string_view messageName) {
  return "kivo-winmsg." + shm::SimNamespacePrefix() + std::string(messageName);
}

namespace {

// The process's registered-message table: like the system's, ids from 0xC000,
// one per name, and a failed registration stays failed.
Result<std::uint32_t> RegisterMessage(std::string_view name) {
  static base::Mutex mu;
  static std::map<std::string, Result<std::uint32_t>, std::less<>> table;
  static std::uint32_t next = 0xC000;
  std::lock_guard lock(mu);
  if (auto it = table.find(name); it != table.end()) return it->second;
  Result<std::uint32_t> id = next;
  // The extra byte is the NUL that leads an abstract address. This check is what lets
  // SendBroadcast copy the name into sun_path without one of its own.
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      BroadcastSocketName(name).size() + 1 > sizeof(sockaddr_un{}.sun_path)) {
    id = Fail(Wrap(shm::ErrnoError(EINVAL), "irsdk: RegisterWindowMessage"));
  } else {
    ++next;
  }
  // Failures are stored too, but they use up no id.
  table.emplace(std::string(name), id);
  return id;
}

}  // namespace

Result<void> SendBroadcast(std::string_view messageName, BroadcastParams params) {
  auto id = RegisterMessage(messageName);
  if (!id) return Fail(id.error());

  std::uint8_t datagram[kBroadcastDatagramSize] = {};
  std::memcpy(datagram, &*id, 4);
  std::memcpy(datagram + 8, &params.wParam, 8);
  std::memcpy(datagram + 16, &params.lParam, 8);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = BroadcastSocketName(messageName);
  std::memcpy(addr.sun_path + 1, sock.data(), sock.size());
  // An abstract name is delimited by the length, not by a NUL. Passing the size of the whole
  // struct would address another socket, one with trailing NULs in its name.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock.size());

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(shm::ErrnoError(errno), "irsdk: SendNotifyMessage"));
  ssize_t sent = sendto(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  // Nobody listening, or a listener too busy to take it: a broadcast does
  // not wait for its receivers either.
  if (sent < 0 && err != ECONNREFUSED && err != ENOENT && err != EAGAIN) {
    return Fail(Wrap(shm::ErrnoError(err), "irsdk: SendNotifyMessage"));
  }
  return {};
}

}  // namespace kivo::irsdk
