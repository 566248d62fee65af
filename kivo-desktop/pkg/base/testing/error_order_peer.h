// Sentinels defined in a file of their own, linked after the error test, so
// that each file's static initialisers use the other file's sentinels.
#pragma once

#include "pkg/base/error.h"

namespace kivo {

extern const Sentinel kErrorTestSentinel;  // defined by the error test

namespace peer {

extern const Sentinel kPeerGeneral;  // "peer"
extern const Sentinel kPeerFailure;  // "peer failed", a kPeerGeneral

// Whether an error made from kErrorTestSentinel during this file's static
// initialisation was recognised as one.
bool PeerSawThisFilesSentinel();

}  // namespace peer
}  // namespace kivo
