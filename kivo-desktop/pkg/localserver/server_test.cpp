// The server against raw loopback sockets: routing, access checks, limits,
// time limits on the fake clock, late answers and shutting down.
#include "pkg/localserver/server.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/loopback_client.h"
#include "pkg/localserver/testing/other_user.h"

namespace kivo::localserver {
namespace {

using namespace std::chrono_literals;

using base::testing::LoopbackClient;

// `extra` lands between the Host line and the blank line that ends the head, so it must be whole
// header lines, each with its own "\r\n". "Host: x" isn't the server's address, so this helper
// suits only routes that leave check_host off.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// Without a line end, find returns npos and substr gives the whole text, so an empty answer yields
// an empty status and the comparison fails plainly.
std::string Status(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

// The 4 skips the "\r\n\r\n" itself. An answer cut off before the blank line gives an empty body,
// so a test that expects "" should check the status as well.
std::string Body(std::string_view answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

// Uses EXPECT because the ASSERT macros return without a value and don't compile in a function
// that returns one. A failed start is therefore reported here and handed back as null, and callers
// must check for null before using the server.
std::unique_ptr<Server> MustStart(Router router, Options options = {}) {
  auto server = Server::Start(std::move(router), options);
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Answers with what it was sent.
Router EchoRouter() {
  Router router;
  router.Handle("POST", "/echo", [](Request request, Responder responder) {
    Response response = Response::Text(200, request.body);
    // The parsed query and header go back as response headers, so the client side can see what the
    // server made of the raw bytes. The lookup below uses a lower-case name while the test sends
    // "User-Agent", which exercises the comparison without case.
    response.headers.emplace_back("X-Query", request.QueryValue("q"));
    response.headers.emplace_back("X-Agent", request.Header("user-agent").value_or("none"));
    responder.Send(std::move(response));
  });
  return router;
}

TEST(ServerTest, RoutesByMethodAndExactPath) {
  Router router = EchoRouter();
  router.Handle("", "/any",
                [](Request request, Responder responder) { responder.Send(Response::Text(200, request.method)); });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Address(), "127.0.0.1:" + std::to_string(server->Port()));

  LoopbackClient client(server->Port());
  ASSERT_TRUE(client.connected());
  // Covers decoding and duplicates at once: `q` appears twice, the first value wins, and "a%20b"
  // comes back as "a b" in X-Query.
  client.Send("POST /echo?q=a%20b&q=second HTTP/1.1\r\nHost: x\r\nUser-Agent: raw\r\nContent-Length: 5\r\n\r\nhello");
  std::string echoed = client.ReadAnswer();
  EXPECT_EQ(Status(echoed), "HTTP/1.1 200 OK");
  EXPECT_NE(echoed.find("X-Query: a b\r\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("X-Agent: raw\r\n"), std::string::npos) << echoed;
  EXPECT_EQ(Body(echoed), "hello");

  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // One kept-alive connection carries them all, in order.
  for (const Case& c : {
           // A known path with the wrong method gives 405, while a trailing slash or a different
           // letter case makes it another path and gives 404. DELETE and HEAD both reach "/any"
           // because its route has an empty method.
           Case{"DELETE /any HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "DELETE"},
           Case{Get("/echo"), "HTTP/1.1 405 Method Not Allowed", "405 method not allowed\n"},
           Case{Get("/echo/"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
           Case{Get("/Any"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
           Case{"HEAD /any HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", ""},
       }) {
    client.Send(c.request);
    // A HEAD answer has no body even if its head announces a length, so the client must be told
    // not to wait for one.
    std::string answer = client.ReadAnswer(c.request.starts_with("HEAD"));
    EXPECT_EQ(Status(answer), c.status) << c.request;
    EXPECT_EQ(Body(answer), c.body) << c.request;
  }
  // The echo and the five cases make six requests, and a single accept proves they shared one
  // connection, the 404 and 405 answers included.
  EXPECT_EQ(server->Accepted(), 1u);

  // Asking for close must both show in the answer's headers and really end the connection;
  // ReadToEnd yields a value only if the server closed it.
  client.Send(Get("/any", "Connection: close\r\n"));
  auto last = client.ReadToEnd();
  ASSERT_TRUE(last) << "the server kept the connection open";
  EXPECT_NE(last->find("Connection: close\r\n"), std::string::npos) << *last;
  EXPECT_EQ(Body(*last), "GET");
}

TEST(ServerTest, OtherRequestsGoToTheFallback) {
  Router router;
  router.HandleOther([](Request request, Responder responder) { responder.Send(Response::Text(200, request.path)); });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);
  LoopbackClient client(server->Port());
  client.Send(Get("/some/where?x=1"));
  EXPECT_EQ(Body(client.ReadAnswer()), "/some/where");
}

TEST(ServerTest, MalformedAndOversizedRequestsAreRefused) {
  Options options;
  // The limits are kept small so that each oversized case breaks just one of them: 2000 characters
  // against 1024 for the head, 17 bytes against 16 for the body.
  options.max_header_bytes = 1024;
  options.max_body_bytes = 16;
  auto server = MustStart(EchoRouter(), options);
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  for (const Case& c : {
           // A long target gets the same 431 as a long header, since the request line and the
           // headers share one limit.
           Case{"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           Case{"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           Case{"long target", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"long header", Get("/echo", "X-Big: " + std::string(2000, 'b') + "\r\n"),
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"long body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'c'),
                "HTTP/1.1 413 Payload Too Large"},
       }) {
    // Each case needs a fresh connection, because the server closes the one it refused on.
    LoopbackClient client(server->Port());
    client.Send(c.request);
    auto answer = client.ReadToEnd();
    ASSERT_TRUE(answer) << c.name << ": the server kept the connection open";
    EXPECT_EQ(Status(*answer), c.status) << c.name;
    EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << c.name;
  }
  // The other side of the boundary: 16 bytes equal the limit and pass, where 17 were refused
  // above.
  LoopbackClient fits(server->Port());
  fits.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'd'));
  EXPECT_EQ(Body(fits.ReadAnswer()), std::string(16, 'd'));
}

TEST(ServerTest, AskedToContinueItContinues) {
  auto server = MustStart(EchoRouter());
  ASSERT_NE(server, nullptr);
  LoopbackClient client(server->Port());
  // The client holds back its three bytes until the interim answer arrives. A server that waited
  // for the body first would leave both sides waiting.
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string go_on = client.ReadAnswer();
  EXPECT_EQ(go_on, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("abc");
  EXPECT_EQ(Body(client.ReadAnswer()), "abc");
}

TEST(ServerTest, AccessChecksComeBeforeTheHandler) {
  const std::string token(48, 'f');
  base::Mutex mu;
  std::vector<Refused> refused;
  int handled = 0;
  Router router;
  Access access;
  access.token = token;
  access.check_host = true;
  access.origin = AllowOrigins({"kivo-widget://stage"});
  // Refusals and requests are recorded on the server's I/O thread and read on the test's thread,
  // hence the mutex. What the lambdas capture by reference is declared before the server, so it
  // outlives the server.
  access.on_refused = [&](const Refused& r) {
    std::lock_guard lock(mu);
    refused.push_back(r);
  };
  router.Handle(
      "GET", "/data",
      [&](Request, Responder responder) {
        {
          // The count goes up before the answer is sent, so a client that has read the answer can
          // rely on seeing it. The inner scope releases the lock before Send.
          std::lock_guard lock(mu);
          ++handled;
        }
        responder.Send(Response::Text(200, "ok"));
      },
      access);
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);
  // The port is chosen by the system, so the matching Host header can be built only after the
  // start.
  const std::string host = "Host: " + server->Address() + "\r\n";
  const std::string origin = "Origin: kivo-widget://stage\r\n";
  // The wrong token agrees on 47 of 48 characters, and the "longer token" case has the whole right
  // token as its start. Neither a comparison that stops early nor one by prefix would refuse both.
  std::string wrong_last = token;
  wrong_last.back() = 'e';

  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    std::optional<Refusal> refusal;
  };
  // Each refused case spoils exactly one of token, Host and Origin and keeps the other two right,
  // so the reported reason shows which check caught it.
  for (const Case& c : {
           Case{"allowed", "/data?token=" + token, host + origin, std::nullopt},
           Case{"no token", "/data", host + origin, Refusal::kToken},
           Case{"last character differs", "/data?token=" + wrong_last, host + origin, Refusal::kToken},
           Case{"longer token", "/data?token=" + token + "f", host + origin, Refusal::kToken},
           Case{"other host", "/data?token=" + token, "Host: evil.example:80\r\n" + origin, Refusal::kHost},
           Case{"localhost name", "/data?token=" + token,
                "Host: localhost:" + std::to_string(server->Port()) + "\r\n" + origin, Refusal::kHost},
           Case{"no origin", "/data?token=" + token, host, Refusal::kOrigin},
           Case{"dev origin", "/data?token=" + token, host + "Origin: http://localhost:5173\r\n", Refusal::kOrigin},
       }) {
    {
      // The lock must be released before the request goes out: the handler and on_refused take the
      // same mutex on the I/O thread, and holding it here would keep the answer from coming.
      std::lock_guard lock(mu);
      refused.clear();
      handled = 0;
    }
    LoopbackClient client(server->Port());
    client.Send("GET " + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n");
    std::string answer = client.ReadAnswer();
    std::lock_guard lock(mu);
    if (!c.refusal) {
      EXPECT_EQ(Body(answer), "ok") << c.name;
      EXPECT_EQ(handled, 1) << c.name;
      EXPECT_TRUE(refused.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(Status(answer), "HTTP/1.1 403 Forbidden") << c.name;
    EXPECT_EQ(Body(answer), "forbidden") << c.name;
    EXPECT_EQ(handled, 0) << c.name;
    // Fatal, because the lines below index the first element and an empty vector has none.
    ASSERT_EQ(refused.size(), 1u) << c.name;
    EXPECT_EQ(refused[0].reason, *c.refusal) << c.name;
    EXPECT_EQ(refused[0].path, "/data") << c.name;
  }
}

// Moves the clock a second at a time until the server closes `client`: the
// fake seconds that took, or -1. A limit armed while the clock moves ends
// later, never earlier.
int SecondsUntilClosed(base::FakeClock& clock, LoopbackClient& client) {
  // The 300 steps go well past the longest limit used here, 60 seconds, so a server that doesn't
  // close ends the loop with -1 instead of hanging the test.
  for (int seconds = 1; seconds <= 300; ++seconds) {
    clock.Advance(1s);
    // The server's thread needs a little real time to react to each fake second. If it takes
    // longer than 50 ms, the count runs past the true limit, which is why callers check a range
    // and not an exact number.
    if (client.ClosedWithin(50ms)) return seconds;
  }
  return -1;
}

TEST(ServerTest, TimeLimitsRunOnTheInjectedClock) {
  base::FakeClock clock;
  Options options;
  // Options takes a plain pointer to the clock, so the clock is declared first and outlives the
  // server.
  options.clock = &clock;
  options.header_timeout = 10s;
  options.idle_timeout = 60s;
  options.body_timeout = 30s;
  auto server = MustStart(EchoRouter(), options);
  ASSERT_NE(server, nullptr);

  // A head that never ends gets no further than the header limit.
  LoopbackClient slow_head(server->Port());
  // The blank line that would end the head is left out on purpose. A close after at least 10 but
  // under 60 seconds points to the header limit and not the idle one.
  slow_head.Send("POST /echo HTTP/1.1\r\nHost: x\r\n");
  int head = SecondsUntilClosed(clock, slow_head);
  EXPECT_GE(head, 10);
  EXPECT_LT(head, 60);

  // The body limit runs from the end of the head (the "100 Continue").
  LoopbackClient slow_body(server->Port());
  // Sends two of the ten announced bytes. Reading the "100 Continue" first makes sure the head has
  // been handled before the clock moves; a close from 30 up to 59 seconds then rules out both the
  // 10-second header limit and the 60-second idle limit.
  slow_body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\nab");
  EXPECT_EQ(slow_body.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  int body = SecondsUntilClosed(clock, slow_body);
  EXPECT_GE(body, 30);
  EXPECT_LT(body, 60);

  // A kept-alive connection may wait for its next request up to the idle limit.
  LoopbackClient idle(server->Port());
  // The full answer is read before the clock moves, so the connection is between requests and only
  // the idle limit applies to it.
  idle.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(Body(idle.ReadAnswer()), "x");
  int waited = SecondsUntilClosed(clock, idle);
  EXPECT_GE(waited, 60);
  EXPECT_LT(waited, 120);
}

TEST(ServerTest, AnswersMayComeLaterFromAnyThread) {
  std::promise<Responder> parked;
  std::promise<void> abandoned;
  Router router;
  router.Handle("GET", "/later", [&](Request, Responder responder) { parked.set_value(std::move(responder)); });
  // The only copy of the responder dies when this handler returns, which is what closes the
  // connection.
  router.Handle("GET", "/never", [](Request, Responder) {});
  std::optional<Responder> watched;
  router.Handle("GET", "/watch", [&](Request, Responder responder) {
    // The callback is registered before the responder is stored in `watched`. Keeping that copy
    // matters: if the last one went with the handler, the server itself would close the
    // connection, and the test would no longer show what happens when the peer leaves.
    responder.OnAbandon([&] { abandoned.set_value(); });
    watched = std::move(responder);
  });
  router.Handle("GET", "/stall", [](Request, Responder responder) {
    // Announces 10 bytes but sends the 4 of "part" and closes, so the client sees a truncated
    // answer whose Content-Length still says 10.
    responder.SendUnfinished(Response::Text(200, "part"), 10);
    responder.Close();
  });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);

  LoopbackClient later(server->Port());
  later.Send(Get("/later"));
  auto future = parked.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  Responder responder = future.get();
  // Both answers are sent from a foreign thread, and join makes sure both calls are over before
  // the client reads. Only "first" may arrive: the same connection is then read to its end after
  // "/never", where a stray "second" would show up.
  std::thread([responder]() mutable {
    responder.Send(Response::Text(200, "first"));
    responder.Send(Response::Text(500, "second"));
  }).join();
  EXPECT_EQ(Body(later.ReadAnswer()), "first");
  later.Send(Get("/never"));
  // ReadToEnd gives an optional, so this fails both when bytes arrive and when the connection
  // stays open.
  EXPECT_EQ(later.ReadToEnd(), "") << "a handler that drops its responder closes the connection";

  LoopbackClient watch(server->Port());
  watch.Send(Get("/watch"));
  watch.Shutdown();
  EXPECT_EQ(abandoned.get_future().wait_for(30s), std::future_status::ready);

  LoopbackClient stall(server->Port());
  stall.Send(Get("/stall"));
  auto cut = stall.ReadToEnd();
  ASSERT_TRUE(cut) << "the server kept the connection open";
  EXPECT_NE(cut->find("Content-Length: 10\r\n"), std::string::npos) << *cut;
  EXPECT_EQ(Body(*cut), "part");
}

TEST(ServerTest, StreamsRunUntilClosedAndTellWhenThePeerLeaves) {
  std::promise<Responder> parked;
  std::promise<void> abandoned;
  Router router;
  router.Handle("GET", "/events", [&](Request, Responder responder) {
    // The order matters: the abandon callback is in place before the stream begins, and the
    // responder is handed over only after "start;" has been sent, so every Append from the other
    // thread follows it.
    responder.OnAbandon([&] { abandoned.set_value(); });
    responder.SendStream(Response::Text(200, "start;"));
    parked.set_value(std::move(responder));
  });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);

  LoopbackClient client(server->Port());
  client.Send(Get("/events"));
  auto future = parked.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  Responder responder = future.get();
  std::thread([responder]() mutable {
    for (int i = 0; i < 100; ++i) responder.Append(std::to_string(i) + ";");
    // Close comes right after the last Append with no wait between them, so the comparison below
    // also proves that queued pieces are written before the connection ends.
    responder.Close();
  }).join();
  auto all = client.ReadToEnd();
  ASSERT_TRUE(all) << "the server kept the connection open";
  // A stream's length isn't known in advance, so the end of the connection marks the end of the
  // body, and the head must say "Connection: close" instead of giving a length.
  EXPECT_EQ(all->find("Content-Length"), std::string::npos) << *all;
  EXPECT_NE(all->find("Connection: close\r\n"), std::string::npos) << *all;
  std::string expected = "start;";
  for (int i = 0; i < 100; ++i) expected += std::to_string(i) + ";";
  EXPECT_EQ(Body(*all), expected) << "every piece arrives once and in order";
  // Once the peer has left and the server has stopped, an abandon would have run.
  client.Shutdown();
  // Stop joins the I/O thread, where such a callback would run. After it the outcome is settled,
  // and looking at the promise without waiting is enough.
  server->Stop();
  EXPECT_NE(abandoned.get_future().wait_for(0s), std::future_status::ready) << "closing a stream is no abandoning";

  std::promise<Responder> second;
  std::promise<void> gone;
  Router watched;
  watched.Handle("GET", "/events", [&](Request, Responder r) {
    // The reverse case, on a new server as the first one has stopped: the stream is still open
    // when the peer leaves, so here the callback must run.
    r.OnAbandon([&] { gone.set_value(); });
    r.SendStream(Response::Text(200, ""));
    second.set_value(std::move(r));
  });
  auto other = MustStart(std::move(watched));
  ASSERT_NE(other, nullptr);
  LoopbackClient leaving(other->Port());
  leaving.Send(Get("/events"));
  auto held = second.get_future();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  Responder kept = held.get();
  leaving.Shutdown();
  EXPECT_EQ(gone.get_future().wait_for(30s), std::future_status::ready) << "a stream's peer leaving is told";
  // A holder of the responder may learn late that the peer has gone, so appending at that point
  // must be allowed and has nobody to reach.
  kept.Append("after");
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinish) {
  std::promise<Responder> parked;
  Router router;
  router.Handle("GET", "/slow", [&](Request, Responder responder) { parked.set_value(std::move(responder)); });
  router.Handle("GET", "/quick", [](Request, Responder responder) { responder.Send(Response::Text(200, "quick")); });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);

  LoopbackClient idle(server->Port());
  // One finished request puts this connection between requests, the state that Shutdown closes at
  // once.
  idle.Send(Get("/quick"));
  EXPECT_EQ(Body(idle.ReadAnswer()), "quick");
  LoopbackClient running(server->Port());
  running.Send(Get("/slow"));
  auto future = parked.get_future();
  // Shutdown may start only once "/slow" is in its handler. Before that, its connection could
  // still count as waiting for a request and be closed with the idle one.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);

  auto [ctx, cancel] = WithCancel(Context());
  // Shutdown blocks while a request runs, so it gets a thread of its own. `ctx = ctx` copies the
  // context into the lambda, since a structured binding can't be captured by plain reference
  // before C++20.
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { server->Shutdown(ctx); });
  EXPECT_EQ(idle.ReadToEnd(), "") << "a connection between requests closes at once";
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  future.get().Send(Response::Text(200, "done"));
  // Not fatal: the shutdown still running is waited for on the way out.
  const std::string last = running.ReadToEnd().value_or("the server kept the connection open");
  EXPECT_EQ(Body(last), "done") << last;
  // The client didn't ask for a close; the header is there because the server is shutting down and
  // won't take another request on this connection.
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  running.Shutdown();
  EXPECT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  cancel();

  // Stop hasn't been called yet, so the failed connect shows that Shutdown alone ends the
  // listening.
  LoopbackClient late(server->Port());
  EXPECT_FALSE(late.connected());
  server->Stop();
}

TEST(ServerTest, ShutdownEndsWithItsContext) {
  Router router;
  std::vector<Responder> kept;
  base::Mutex mu;
  router.Handle("GET", "/hold", [&](Request, Responder responder) {
    std::lock_guard lock(mu);
    kept.push_back(std::move(responder));
  });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);
  LoopbackClient held(server->Port());
  held.Send(Get("/hold"));
  // Waits up to about 30 seconds for the request to reach its handler. The lock has a scope of its
  // own so that it isn't held during the sleep, when the handler needs it to store the responder.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!kept.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // This clock drives the context only; the server runs on real time. Shutdown therefore stays
  // blocked until the test moves the clock by the full 5 seconds, however slow the machine is.
  base::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, 5s);
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { server->Shutdown(ctx); });
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  clock.Advance(5s);
  EXPECT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.ReadToEnd(), "");
  std::lock_guard lock(mu);
  // The handler's responder outlives its connection, and an answer given now is dropped without
  // effect.
  kept.front().Send(Response::Text(200, "too late"));
  server->Stop();
  cancel();
}

// Connections still arriving when the server stops: every one of them is
// closed, the ones whose answer was still to come included.
TEST(ServerTest, StopClosesConnectionsThatArriveWhileItStops) {
  base::Mutex mu;
  std::vector<Responder> parked;
  std::atomic<int> handled{0};
  Router router;
  router.Handle("GET", "/hold", [&](Request, Responder responder) {
    std::lock_guard lock(mu);
    parked.push_back(std::move(responder));
    ++handled;
  });
  auto server = MustStart(std::move(router));
  ASSERT_NE(server, nullptr);

  std::atomic<bool> stopped{false};
  // One list per dialing thread, so the threads add clients without a lock; the lists are read
  // only after the threads have been joined.
  std::vector<std::vector<std::unique_ptr<LoopbackClient>>> clients(4);
  std::vector<std::thread> dialers;
  for (auto& mine : clients) {
    dialers.emplace_back([&, port = server->Port()] {
      while (!stopped && mine.size() < 100) {
        auto client = std::make_unique<LoopbackClient>(port);
        // A failed connect means the listener is gone, so this thread has no more connections to
        // make.
        if (!client->connected()) break;
        client->Send(Get("/hold"));
        mine.push_back(std::move(client));
      }
    });
  }
  // Stop should fall in the middle of the traffic, so it waits for 20 handled requests, but for no
  // more than 3000 short sleeps.
  for (int i = 0; i < 3000 && handled < 20; ++i) std::this_thread::sleep_for(1ms);
  server->Stop();
  // Set only after Stop returns, so the threads keep dialing while the server is stopping, which
  // is the overlap under test.
  stopped = true;
  for (auto& dialer : dialers) dialer.join();
  {
    std::lock_guard lock(mu);
    parked.clear();  // answers after the stop go nowhere
  }
  std::size_t open = 0, total = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto& mine : clients) {
    for (auto& client : mine) {
      ++total;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // All clients share one 10-second deadline, so many open connections can't add up to many
      // waits. Once it has passed, `left` is negative and is raised to zero, and the remaining
      // clients still get a check without waiting.
      open += client->ClosedWithin(std::max(left, 0ms)) ? 0 : 1;
    }
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(open, 0u) << "of " << total << " connections";
}

// Polls (real time, bounded) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the time, so one that already holds succeeds without a sleep. A
  // slow condition can run past the 10 seconds, since the time is looked at only between calls.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ServerTest, AtTheConnectionCapTheLongestIdleMakesRoom) {
  base::Mutex mu;
  std::vector<Responder> parked;
  Router router = EchoRouter();
  router.Handle("GET", "/hold", [&](Request, Responder responder) {
    std::lock_guard lock(mu);
    parked.push_back(std::move(responder));
  });
  Options options;
  options.max_connections = 3;
  auto server = MustStart(std::move(router), options);
  ASSERT_NE(server, nullptr);
  const std::string echo = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";

  // Three that never send a byte, one after another: the first is the oldest.
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (std::size_t i = 1; i <= 3; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(server->Port()));
    // Waiting for each accept fixes the order of the three, and the pause gives them clearly
    // different idle times, so "the longest idle" has one right answer.
    ASSERT_TRUE(Eventually([&] { return server->Accepted() == i; }));
    std::this_thread::sleep_for(20ms);
  }
  LoopbackClient fourth(server->Port());
  fourth.Send(echo);
  EXPECT_EQ(Body(fourth.ReadAnswer()), "hi");
  // With a cap of three, the fourth connection needs exactly one place: the oldest goes and the
  // next one stays.
  EXPECT_TRUE(idle[0]->ClosedWithin(10s));
  EXPECT_FALSE(idle[1]->ClosedWithin(100ms));
  // A kept-alive connection between requests is idle too, from its answer on.
  idle[1].reset();
  idle[2].reset();
  // The server notices the two closed clients in its own time, so probes repeat until one is
  // served.
  ASSERT_TRUE(Eventually([&] {
    LoopbackClient probe(server->Port());
    probe.Send(echo);
    return Body(probe.ReadAnswer()) == "hi";
  }));

  // Every connection busy: a new one is closed unanswered and the busy ones go on.
  LoopbackClient busy1(server->Port()), busy2(server->Port());
  busy1.Send(Get("/hold"));
  busy2.Send(Get("/hold"));
  // Both requests must be in their handler before the next connection comes. One whose request
  // hasn't arrived yet still counts as idle and could be closed in place of `fourth`.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return parked.size() == 2;
  }));
  LoopbackClient busy3(server->Port());
  busy3.Send(Get("/hold"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return parked.size() == 3;
  }));
  // `fourth` has been idle since its answer, and with two busy connections beside it the cap of
  // three is reached, so `busy3` takes its place.
  EXPECT_TRUE(fourth.ClosedWithin(10s));
  LoopbackClient refused(server->Port());
  EXPECT_EQ(refused.ReadToEnd(), "");
  {
    std::lock_guard lock(mu);
    for (Responder& responder : parked) responder.Send(Response::Text(200, "done"));
  }
  for (LoopbackClient* busy : {&busy1, &busy2, &busy3}) EXPECT_EQ(Body(busy->ReadAnswer()), "done");
}

TEST(ServerTest, WebSocketsPastTheirCapAreRefused) {
  Router router;
  // Keeps the socket, and with it the only place, until Read fails because the peer has gone;
  // returning from the handler is what ends the connection.
  router.HandleWebSocket("/ws", [](const std::shared_ptr<WebSocket>& socket) {
    while (socket->Read()) {
    }
  });
  Options options;
  options.max_websockets = 1;
  auto server = MustStart(std::move(router), options);
  ASSERT_NE(server, nullptr);
  const std::string upgrade = Get("/ws",
                                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  auto first = std::make_unique<LoopbackClient>(server->Port());
  first->Send(upgrade);
  EXPECT_EQ(Status(first->ReadAnswer(true)), "HTTP/1.1 101 Switching Protocols");
  LoopbackClient second(server->Port());
  second.Send(upgrade);
  const std::string refused = second.ReadAnswer();
  EXPECT_EQ(Status(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(Body(refused), "too many connections\n");
  // A closed one gives its place back.
  first.reset();
  // The place is freed only after the first socket's handler has seen the close and returned, so
  // early attempts may still get 503 and are repeated.
  EXPECT_TRUE(Eventually([&] {
    LoopbackClient next(server->Port());
    next.Send(upgrade);
    return Status(next.ReadAnswer(true)) == "HTTP/1.1 101 Switching Protocols";
  }));
}

// Requests that never get an answer: each one keeps its connection busy.
struct Parking {
  base::Mutex mu;
  std::vector<Responder> parked;

  // The handler captures `this`, so a Parking must be declared before the server that uses it.
  HttpHandler Handler() {
    return [this](Request, Responder responder) {
      std::lock_guard lock(mu);
      parked.push_back(std::move(responder));
    };
  }
  // Counts every request ever parked: a responder stays in the list after its connection has
  // closed, so the number only grows. Tests rely on this to wait for the n-th request.
  std::size_t Count() {
    std::lock_guard lock(mu);
    return parked.size();
  }
};

// Another user holding more connections than the cap, each busy with a
// request it never reads the answer of: they are closed as they come, unserved,
// and this user's calls go on.
TEST(ServerTest, AnotherUsersConnectionsAreClosedAtOnce) {
  ASSERT_EQ(::geteuid(), 0U) << "this test connects as another user, which needs root";
  Parking parking;
  Router router = EchoRouter();
  router.Handle("GET", "/hold", parking.Handler());
  auto logger = std::make_shared<base::CapturingLogger>();
  Options options;
  options.logger = logger;
  auto server = MustStart(std::move(router), options);
  ASSERT_NE(server, nullptr);

  // The 160 connections exceed the default cap of 128, so if they were counted like this user's
  // own, they would fill the server and get in the way of the calls below.
  testing::OtherUserConnections other(AF_INET, server->Port(), 160, Get("/hold"));
  ASSERT_EQ(other.Opened(), 160) << "the child could not connect as uid " << testing::kOtherUid;
  for (int call = 0; call < 20; ++call) {
    LoopbackClient ours(server->Port());
    ours.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(Body(ours.ReadAnswer()), "hi") << "call " << call;
  }
  EXPECT_EQ(other.ClosedByServer(), 160);
  EXPECT_EQ(parking.Count(), 0U);
  // One log line for 160 refusals, so another user can't flood the log by connecting again and
  // again.
  auto refused = logger->Find("Refused a connection of another user");
  EXPECT_EQ(refused.size(), 1U) << logger->AllText();
}

// Connections of this user that never show the token: at most a few at a
// time (a new one closes the oldest), each for a limited time, and never in
// the way of those that show it, through a route's check or their handler's.
TEST(ServerTest, ConnectionsWithoutTheTokenNeitherStayNorCrowdOut) {
  base::FakeClock clock;
  Parking parking;
  Router router;
  router.Handle("GET", "/hold", parking.Handler());
  Access access;
  access.token = "secret";
  router.Handle(
      "GET", "/call", [](Request, Responder responder) { responder.Send(Response::Text(200, "ok")); }, access);
  router.HandleOther([&parking](Request request, Responder responder) {
    // Called before the path is looked at, so a parked request with the right header also counts
    // as having shown its token.
    if (request.Header("x-token") == "secret") responder.Authenticated();
    // Parks the request unanswered, which keeps an authenticated connection busy for the last part
    // of the test.
    if (request.path == "/park") return parking.Handler()(std::move(request), std::move(responder));
    responder.Send(Response::Text(200, "other"));
  });
  Options options;
  options.clock = &clock;
  options.max_connections = 8;
  options.max_unauthenticated = 4;
  options.authenticate_within = 10s;
  auto server = MustStart(std::move(router), options);
  ASSERT_NE(server, nullptr);

  // Eight busy strays, one after another: the last four push out the first four.
  std::vector<std::unique_ptr<LoopbackClient>> strays;
  for (std::size_t i = 1; i <= 8; ++i) {
    strays.push_back(std::make_unique<LoopbackClient>(server->Port()));
    strays.back()->Send(Get("/hold"));
    // Each stray must be in its handler before the next one connects, which makes their order
    // certain. The count reaches 8 although four connections are closed along the way, because
    // their responders stay parked.
    ASSERT_TRUE(Eventually([&] { return parking.Count() == i; })) << "stray " << i;
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(strays[i]->ClosedWithin(10s)) << "stray " << i + 1;
  for (std::size_t i = 4; i < 8; ++i) EXPECT_FALSE(strays[i]->ClosedWithin(50ms)) << "stray " << i + 1;

  // A new connection is one yet to show its token, until it does: this one
  // pushes out stray 5.
  LoopbackClient by_route(server->Port());
  by_route.Send(Get("/call?token=secret"));
  EXPECT_EQ(Body(by_route.ReadAnswer()), "ok");
  LoopbackClient by_handler(server->Port());
  by_handler.Send(Get("/other", "X-Token: secret\r\n"));
  EXPECT_EQ(Body(by_handler.ReadAnswer()), "other");
  // Strays 6 to 8 are still unauthenticated, so this connection makes four, just the cap, and
  // pushes nobody out. Its 403 leaves the connection open, but still without a token shown.
  LoopbackClient wrong_token(server->Port());
  wrong_token.Send(Get("/call?token=secreT"));
  EXPECT_EQ(Status(wrong_token.ReadAnswer()), "HTTP/1.1 403 Forbidden");

  EXPECT_TRUE(strays[4]->ClosedWithin(10s));

  // Past their time the strays and the wrong token go; those that showed the
  // token stay.
  clock.Advance(9s);
  for (std::size_t i = 5; i < 8; ++i) EXPECT_FALSE(strays[i]->ClosedWithin(50ms)) << "stray " << i + 1;
  EXPECT_FALSE(wrong_token.ClosedWithin(50ms));
  clock.Advance(1s);
  for (std::size_t i = 5; i < 8; ++i) EXPECT_TRUE(strays[i]->ClosedWithin(10s)) << "stray " << i + 1;
  EXPECT_TRUE(wrong_token.ClosedWithin(10s));
  EXPECT_FALSE(by_route.ClosedWithin(50ms));
  by_route.Send(Get("/call?token=secret"));
  EXPECT_EQ(Body(by_route.ReadAnswer()), "ok");
  // Sent without the token this time: the proof belongs to the connection, so one request that
  // showed it is enough.
  by_handler.Send(Get("/other"));
  EXPECT_EQ(Body(by_handler.ReadAnswer()), "other");

  // At the cap of all, a stray goes before any connection that showed the
  // token, even one idle longest.
  std::vector<std::unique_ptr<LoopbackClient>> held;
  // These five with `by_route` and `by_handler` make seven connections, and the stray below fills
  // the cap of eight. Eight requests were parked before, hence the count of 8 + i here and of 14
  // with the stray.
  for (std::size_t i = 1; i <= 5; ++i) {
    held.push_back(std::make_unique<LoopbackClient>(server->Port()));
    held.back()->Send(Get("/park", "X-Token: secret\r\n"));
    ASSERT_TRUE(Eventually([&] { return parking.Count() == 8 + i; })) << "held " << i;
  }
  LoopbackClient stray(server->Port());
  stray.Send(Get("/hold"));
  ASSERT_TRUE(Eventually([&] { return parking.Count() == 14; }));
  // The ninth connection needs a place. `by_route` has been idle longest, but it has shown its
  // token, so the busy stray is closed instead.
  LoopbackClient late(server->Port());
  late.Send(Get("/call?token=secret"));
  EXPECT_EQ(Body(late.ReadAnswer()), "ok");
  EXPECT_FALSE(by_route.ClosedWithin(50ms));
  EXPECT_TRUE(stray.ClosedWithin(10s));
}

TEST(ServerTest, AnOccupiedPortFailsTheStart) {
  auto first = MustStart(Router());
  ASSERT_NE(first, nullptr);
  Options options;
  options.port = first->Port();
  auto second = Server::Start(Router(), options);
  ASSERT_FALSE(second.has_value());
  // The message must name the address and port, so that whoever reads it can tell which port was
  // taken.
  EXPECT_NE(second.error().message().find("listening on 127.0.0.1:" + std::to_string(first->Port())), std::string::npos)
      << second.error().message();
}

TEST(QueryTest, DecodesFormText) {
  // The odd inputs in one string: "&&" adds no pair, "c" without '=' gets an empty value, and the
  // broken escapes "%zz" and "%4" stay as they were sent instead of failing the parse.
  EXPECT_EQ(ParseQuery("a=1&b=x%20y+z&&c&d=%zz&e=%4"),
            (Fields{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz"}, {"e", "%4"}}));
  Request request;
  // The first `code` wins even though it is empty, so "second" isn't used. QueryValue gives "" for
  // an empty value and for a missing key alike, so callers can't tell the two apart.
  request.query = "code=&code=second&state=%41";
  EXPECT_EQ(request.QueryValue("code"), "");
  EXPECT_EQ(request.QueryValue("state"), "A");
  EXPECT_EQ(request.QueryValue("missing"), "");
}

}  // namespace
}  // namespace kivo::localserver
