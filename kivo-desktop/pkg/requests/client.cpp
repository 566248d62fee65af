/*
 * Sends requests with the user's token and sorts the answers. Each send passes through Authorize
 * first, so without a token nothing is transferred. DoAuthenticated puts StatusCheck in front of
 * the caller's sink, which stops a refused answer at its head, and then has it explain the failure
 * as a StatusError. SendAuthenticated leaves that step out. The GET and POST calls check the URL,
 * build a request and hand it to DoAuthenticated, whose buffered form gathers the answer through
 * Collect.
 */
#include "pkg/requests/client.h"

namespace kivo::requests {
namespace {

// Stops a transfer whose status is outside 200-299 before its body is read,
// remembering the answer's head; passes everything else on.
class StatusCheck final : public httpclient::BodySink {
 public:
  explicit StatusCheck(httpclient::BodySink& next) : next_(next) {}

  Result<void> OnHead(const httpclient::ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      // Do returns just an error after a refusal, so the status and headers that Explain needs are
      // kept here.
      refused_ = head;
      return Fail(kRefused);
    }
    return next_.OnHead(head);
  }

  Result<bool> OnData(std::string_view chunk) override { return next_.OnData(chunk); }

  // The StatusError for a refused answer, or `err` itself.
  Error Explain(Error err, const std::string& url, base::WallTime now) const {
    // Both tests matter: a transport failure, or an error from the caller's own sink, must pass
    // through unchanged.
    if (!refused_ || !Is(err, kRefused)) return err;
    return MakeStatusError(url, refused_->status, ParseRetryAfter(refused_->headers.Get("Retry-After"), now));
  }

 private:
  // Internal mark that tells this class's own refusal from other errors. Explain replaces it
  // before the caller sees it.
  static constexpr Sentinel kRefused{"status outside 200-299"};
  httpclient::BodySink& next_;
  std::optional<httpclient::ResponseHead> refused_;
};

class Collect final : public httpclient::BodySink {
 public:
  // Writes straight into `out`, which must outlive this sink.
  explicit Collect(httpclient::Response& out) : out_(out) {}
  Result<void> OnHead(const httpclient::ResponseHead& head) override {
    out_.status = head.status;
    out_.headers = head.headers;
    out_.url = head.url;
    return {};
  }
  Result<bool> OnData(std::string_view chunk) override {
    out_.body.append(chunk);
    return true;
  }

 private:
  httpclient::Response& out_;
};

}  // namespace

// The transfer client and the clock are held by reference, so those passed in must outlive this
// Client. The user details are shared.
Client::Client(std::shared_ptr<login::UserDetails> user_details, const httpclient::Client* transfer, base::Clock* clock)
    : user_details_(std::move(user_details)),
      transfer_(transfer != nullptr ? *transfer : httpclient::TransferClient()),
      clock_(clock != nullptr ? *clock : base::RealClock()) {}

Result<void> Client::Authorize(httpclient::Request& request) const {
  if (!user_details_) return Fail(kNotSignedIn);
  auto token = user_details_->Token(request.ctx);
  // The token's error is passed on as it is, so callers can still recognise an ended sign-in.
  if (!token) return Fail(token.error());
  request.headers.Set("Authorization", std::move(*token));
  return {};
}

Result<httpclient::Response> Client::GetAuthenticated(std::string url, std::string body, const Context& ctx) const {
  // A URL that makes no request fails before any token is asked for.
  if (auto ok = httpclient::CheckRequestUrl(url); !ok) return Fail(Wrap(ok.error(), "GET"));
  httpclient::Request request;
  request.url = std::move(url);
  request.body = std::move(body);
  request.ctx = ctx;
  return DoAuthenticated(std::move(request));
}

Result<httpclient::Response> Client::PostAuthenticated(std::string url, std::string content_type, std::string body,
                                                       const Context& ctx) const {
  // Checked ahead of the token, as for GET, and the prefix names the method that failed.
  if (auto ok = httpclient::CheckRequestUrl(url); !ok) return Fail(Wrap(ok.error(), "POST"));
  httpclient::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.Set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  request.ctx = ctx;
  return DoAuthenticated(std::move(request));
}

Result<httpclient::Response> Client::DoAuthenticated(httpclient::Request request) const {
  httpclient::Response response;
  Collect sink(response);
  auto head = DoAuthenticated(std::move(request), sink);
  // The head is used only for its error, since Collect has already copied status, headers and URL
  // into the response.
  if (!head) return Fail(head.error());
  return response;
}

Result<httpclient::ResponseHead> Client::DoAuthenticated(httpclient::Request request,
                                                         httpclient::BodySink& sink) const {
  if (auto ok = Authorize(request); !ok) return Fail(ok.error());
  StatusCheck check(sink);
  // The request is not moved here because its URL is needed for the error below.
  auto head = transfer_.Do(request, check);
  // The clock is read after the transfer failed, so a Retry-After date is measured from that
  // moment and not from the sending.
  if (!head) return Fail(check.Explain(head.error(), request.url, clock_.WallNow()));
  return head;
}

Result<httpclient::Response> Client::SendAuthenticated(const httpclient::Client& client,
                                                       httpclient::Request request) const {
  if (auto ok = Authorize(request); !ok) return Fail(ok.error());
  // No StatusCheck stands in between, so a 404 comes back as a successful result with its body.
  return client.Do(request);
}

Result<httpclient::ResponseHead> Client::SendAuthenticated(const httpclient::Client& client,
                                                           httpclient::Request request,
                                                           httpclient::BodySink& sink) const {
  if (auto ok = Authorize(request); !ok) return Fail(ok.error());
  return client.Do(request, sink);
}

}  // namespace kivo::requests
