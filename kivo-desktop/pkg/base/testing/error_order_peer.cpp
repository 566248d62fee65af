/*
 * Wraps another file's sentinel during static initialisation and stores whether it was recognised,
 * for PeerSawThisFilesSentinel to return later.
 */
#include "pkg/base/testing/error_order_peer.h"

namespace kivo::peer {

constexpr Sentinel kPeerGeneral{"peer"};
constexpr Sentinel kPeerFailure{"peer failed", &kPeerGeneral};

namespace {
const bool kSawTestSentinel = Is(Wrap(kErrorTestSentinel, "peer"), kErrorTestSentinel);
}  // namespace

bool PeerSawThisFilesSentinel() { return kSawTestSentinel; }

}  // namespace kivo::peer
