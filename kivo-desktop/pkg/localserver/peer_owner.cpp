/*
 * Finds the uid behind the far end of a TCP connection by asking Linux's socket diagnostics over
 * netlink. PeerOwner reads the connection's two addresses and builds a query with them swapped, so
 * that it names the peer's socket and not its own. Ask sends that query on a netlink socket opened
 * for the one call and picks out the matching answer. A lookup that fails comes back as an error,
 * not as a uid.
 */
#include "pkg/localserver/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::localserver {

namespace {

// Goes out as raw bytes in one datagram, so the request has to follow the header directly, without
// padding.
struct DiagQuery {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SystemError(std::string_view doing, int err) { return Errorf("{}: {}", doing, std::strerror(err)); }

// Puts the address and port of `from` into one end of a diagnostics id.
bool Place(const sockaddr_storage& from, __be32 (&address)[4], __be16& port) {
  if (from.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &from, sizeof in);
    // An IPv4 address fills only the first of the four words; the others keep the zeros the query
    // was initialised with. Address and port stay in network byte order, as the diagnostics id
    // wants them.
    std::memcpy(address, &in.sin_addr, sizeof in.sin_addr);
    port = in.sin_port;
    return true;
  }
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &from, sizeof in6);
    std::memcpy(address, &in6.sin6_addr, sizeof in6.sin6_addr);
    port = in6.sin6_port;
    return true;
  }
  return false;
}

// The kernel's description of the one socket `query` names.
Result<inet_diag_msg> Ask(const DiagQuery& query) {
  OwnedFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (link.get() < 0) return Fail(SystemError("opening socket diagnostics", errno));
  // The kernel answers while the request is sent; this only bounds a surprise.
  timeval limit{1, 0};
  ::setsockopt(link.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The port id left at zero addresses the message to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return Fail(SystemError("asking socket diagnostics", errno));
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got = ::recv(link.get(), buffer, sizeof buffer, 0);
  if (got < 0) return Fail(SystemError("reading socket diagnostics", errno));
  int left = static_cast<int>(got);
  for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr refused{};
      std::memcpy(&refused, NLMSG_DATA(message), sizeof refused);
      // Netlink carries errno values negated, so -ENOENT becomes ENOENT again for strerror.
      return Fail(SystemError("finding the peer socket", -refused.error));
    }
    if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg described{};
      std::memcpy(&described, NLMSG_DATA(message), sizeof described);
      return described;
    }
  }
  return Fail(Error("socket diagnostics gave no answer"));
}

}  // namespace

Result<uid_t> PeerOwner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  // An unconnected socket ends here because getpeername fails, a bad descriptor because
  // getsockname does.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return Fail(SystemError("finding the connection's addresses", errno));
  }
  DiagQuery query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  // No cookie is known for the peer's socket, so this asks for a match without one.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The peer's socket: its source is our peer, its destination is us.
  if (local.ss_family != peer.ss_family || !Place(peer, query.request.id.idiag_src, query.request.id.idiag_sport) ||
      !Place(local, query.request.id.idiag_dst, query.request.id.idiag_dport)) {
    return Fail(Error("not an IPv4 or IPv6 connection"));
  }
  auto described = Ask(query);
  if (!described) return Fail(std::move(described.error()));
  // A peer socket its owner has closed has no file behind it, and what
  // lingers of it (TIME_WAIT, or FIN_WAIT2 after a close) names uid 0.
  if (described->idiag_inode == 0) return Fail(Error("the peer has closed its socket"));
  return static_cast<uid_t>(described->idiag_uid);
}

}  // namespace kivo::localserver
