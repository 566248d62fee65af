// The relay connection over a real WebSocket.
#pragma once

#include "pkg/livetimingclient/client.h"
#include "pkg/localserver/websocket_client.h"

namespace kivo::livetimingclient {

Dialer WebSocketDialer(localserver::WebSocketClientOptions options = {});

}  // namespace kivo::livetimingclient
