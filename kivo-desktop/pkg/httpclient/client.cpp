/*
 * Runs requests on a Transport, either streaming the answer into the caller's sink or gathering it
 * into a Response through BufferSink, which ends the reading at a size limit. The program's shared
 * transport is made from BuildOptions on first use, and two lasting clients run on it that differ
 * only in their overall time limit.
 */
#include "pkg/httpclient/client.h"

#include <filesystem>

#include "pkg/domains/services_file.h"

namespace kivo::httpclient {
namespace {

class BufferSink final : public BodySink {
 public:
  BufferSink(Response& out, std::size_t limit) : out_(out), limit_(limit) {}

  Result<void> OnHead(const ResponseHead& head) override {
    out_.status = head.status;
    out_.headers = head.headers;
    out_.url = head.url;
    return {};
  }

  Result<bool> OnData(std::string_view chunk) override {
    // Cannot wrap around, as the body never grows past the limit. With a limit of 10 and 8 bytes
    // held, a chunk of 5 adds 2, and the false returned below ends the reading.
    std::size_t room = limit_ - out_.body.size();
    out_.body.append(chunk.substr(0, room));
    return out_.body.size() < limit_;
  }

 private:
  Response& out_;
  std::size_t limit_;
};

}  // namespace

Client::Client(std::shared_ptr<Transport> transport, std::optional<std::chrono::nanoseconds> overall)
    : transport_(std::move(transport)), overall_(overall) {}

Result<ResponseHead> Client::Do(const Request& request, BodySink& sink) const {
  return transport_->Perform(request, sink, overall_);
}

Result<Response> Client::Do(const Request& request, std::size_t body_limit) const {
  Response response;
  BufferSink sink(response, body_limit);
  auto head = Do(request, sink);
  // A failure part way discards the body read so far. On success the head needs no copying here,
  // since OnHead has already stored it in the response.
  if (!head) return Fail(head.error());
  return response;
}

Options BuildOptions() {
  Options options;
  // A development run given its own stand-ins trusts the CA they name.
  options.ca_file = domains::RunServices().ca_file;
#ifdef KIVO_EXTRA_CA_FILE
  // Builds that talk to the loopback stand-in services also trust its CA.
  if (std::error_code ec; options.ca_file.empty() && std::filesystem::exists(KIVO_EXTRA_CA_FILE, ec)) {
    options.ca_file = KIVO_EXTRA_CA_FILE;
  }
#endif
#ifdef KIVO_LOOPBACK_SERVICES
  options.loopback_http_redirects = true;
#endif
  return options;
}

std::shared_ptr<Transport> SharedTransport() {
  // Never destroyed: requests may still be running while the program exits.
  static auto* shared = new std::shared_ptr<Transport>(std::make_shared<Transport>(BuildOptions()));
  return *shared;
}

const Client& ShortClient() {
  static const Client client(SharedTransport(), kShortLimit);
  return client;
}

const Client& TransferClient() {
  static const Client client(SharedTransport(), std::nullopt);
  return client;
}

}  // namespace kivo::httpclient
