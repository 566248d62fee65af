/*
 * Adapts the localserver WebSocket client to the relay connection interface. The dialer returned
 * here dials a URL and wraps the resulting client in an object that forwards reads, writes and
 * closing to it.
 */
#include "pkg/livetimingclient/relay_dialer.h"

namespace kivo::livetimingclient {

namespace {

class WebSocketConnection final : public RelayConnection {
 public:
  explicit WebSocketConnection(std::unique_ptr<localserver::WebSocketClient> client) : client_(std::move(client)) {}
  Result<std::string> Read() override { return client_->Read(); }
  Result<void> Write(std::string_view text) override { return client_->Write(text); }
  void Close() override { client_->Close(); }

 private:
  const std::unique_ptr<localserver::WebSocketClient> client_;
};

}  // namespace

Dialer WebSocketDialer(localserver::WebSocketClientOptions options) {
  return [options = std::move(options)](const Context& ctx,
                                        const std::string& url) -> Result<std::shared_ptr<RelayConnection>> {
    // The captured options are passed on without being moved from, so one dialer can serve
    // repeated dials.
    auto client = localserver::WebSocketClient::Dial(ctx, url, options);
    if (!client) return Fail(std::move(client.error()));
    return std::make_shared<WebSocketConnection>(std::move(*client));
  };
}

}  // namespace kivo::livetimingclient
