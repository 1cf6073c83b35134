#include "lib/httpserver/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/mutex.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/httpserver/request_parser.h"
#include "lib/httpserver/testing/client.h"
#include "lib/logging/testing/capture.h"

namespace plo::httpserver {
namespace {

namespace client = ::plo::httpserver::testing;
using namespace std::chrono_literals;

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr auto kShortHeaderTimeout = 100ms;
constexpr auto kShortShutdownTimeout = 100ms;
constexpr size_t kSmallBodyLimit = 1024;
constexpr auto kShortIdleTimeout = 100ms;
constexpr auto kShortBodyTimeout = 100ms;
// Pieces of a slow body come a third of this apart, so the whole body takes longer than it.
constexpr auto kSlowBodyTimeout = 900ms;
// Long enough for a server that fails to wait to show it; never needed by one that works.
constexpr auto kNotAnsweredWithin = 200ms;
constexpr auto kSeveralRetries = 1s;

void Ok(Request&, ResponseWriter& w) { w.Write("ok"); }

std::unique_ptr<Server> StartLocal(WaitGroup& wg, Handler handler, ServerOptions options = {}) {
  auto server = Server::Start(wg, kLoopback, 0, std::move(handler), options);
  EXPECT_NE(server->Port(), 0);
  return server;
}

// A connection to the server on which the bytes were sent.
Result<client::Connection> DialAndSend(uint16_t port, std::string_view bytes) {
  auto conn = client::Connection::Dial(port);
  if (!conn) return conn;
  if (Error err = conn->Send(bytes)) return Fail(err);
  return conn;
}

// n connections to the server: kept-alive ones that made one request each (idle), or new ones
// that have sent nothing.
std::vector<client::Connection> Connect(uint16_t port, size_t n, bool idle) {
  std::vector<client::Connection> connections;
  for (size_t i = 0; i < n; ++i) {
    auto conn = client::Connection::Dial(port);
    EXPECT_OK(conn);
    if (!conn) break;
    if (idle) {
      EXPECT_OK(conn->Do("GET", "/"));
    }
    connections.push_back(std::move(*conn));
  }
  return connections;
}

// Polls the captured log until the message appears (the server logs from its own thread).
void AwaitLogged(const log::Capture& capture, std::string_view message) {
  while (capture.Count(message) == 0) std::this_thread::sleep_for(1ms);
}

TEST(Server, AnswersWithTheHandlersResponseOnAKeptAliveConnection) {
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request& r, ResponseWriter& w) {
    w.Header().Set("X-Method", r.Method);
    w.WriteHeader(201);
    w.Write(fmt::format("path={} query={} target={} body={} test={} remote={}", r.Path, r.Query,
                        r.Target, r.Body, r.Header.Get("x-test"),
                        r.RemoteAddr.starts_with("127.0.0.1:")));
  });
  auto conn = client::Connection::Dial(server->Port());
  ASSERT_OK(conn);

  Headers headers;
  headers.Add("X-Test", "yes");
  auto first = conn->Do("GET", "/a/b?x=1&y=2", "", headers);
  ASSERT_OK(first);
  EXPECT_EQ(first->Status, 201);
  EXPECT_EQ(first->Header.Get("X-Method"), "GET");
  EXPECT_EQ(first->Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(first->Header.Has("Date"));
  EXPECT_EQ(first->Body, "path=/a/b query=x=1&y=2 target=/a/b?x=1&y=2 body= test=yes remote=true");

  auto second = conn->Do("PUT", "/c", "payload");
  ASSERT_OK(second);
  EXPECT_EQ(second->Header.Get("X-Method"), "PUT");
  EXPECT_EQ(second->Body, "path=/c query= target=/c body=payload test= remote=true");
}

// Body storage is reused from one request to the next: each handler must see exactly its own
// body, whether it is shorter or longer than the ones before it, on one connection or several.
TEST(Server, EveryHandlerSeesExactlyItsOwnBody) {
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request& r, ResponseWriter& w) {
    const bool uniform =
        std::all_of(r.Body.begin(), r.Body.end(), [&](char c) { return c == r.Body.front(); });
    w.Write(fmt::format("{} {} {}", r.Body.size(), r.Body.empty() ? '-' : r.Body.front(), uniform));
  });
  auto kept = client::Connection::Dial(server->Port());
  ASSERT_OK(kept);
  const std::vector<std::pair<size_t, char>> bodies = {
      {40 << 10, 'a'},  {20 << 10, 'b'}, {100 << 10, 'c'}, {30 << 10, 'd'},
      {200 << 10, 'e'}, {17 << 10, 'f'}, {10, 'g'},        {0, '-'}};
  for (const auto& [size, fill] : bodies) {
    const std::string expected = fmt::format("{} {} true", size, fill);
    auto onKept = kept->Do("PUT", "/", std::string(size, fill));
    ASSERT_OK(onKept);
    EXPECT_EQ(onKept->Body, expected);
    auto onNew = client::Do(server->Port(), "PUT", "/", std::string(size, fill));
    ASSERT_OK(onNew);
    EXPECT_EQ(onNew->Body, expected);
  }
}

TEST(Server, EmptyAnswerIsOKWithoutContentType) {
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request&, ResponseWriter&) {});
  auto response = client::Do(server->Port(), "GET", "/");
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_FALSE(response->Header.Has("Content-Type"));
  EXPECT_EQ(response->Header.Get("Content-Length"), "0");
  EXPECT_EQ(response->Body, "");
}

TEST(Server, HandlersSetContentTypeIsKept) {
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{}");
  });
  auto response = client::Do(server->Port(), "GET", "/");
  ASSERT_OK(response);
  EXPECT_EQ(response->Header.Get("Content-Type"), "application/json");
}

TEST(Server, StartServerLogsStartAndGracefulStop) {
  log::Capture capture;
  WaitGroup wg;
  auto stop = StartServer(wg, kLoopback, 0, Ok);
  EXPECT_EQ(wg.Count(), 1);
  stop();
  EXPECT_EQ(wg.Count(), 0);

  std::vector<std::string> messages;
  for (const auto& e : capture.Entries()) messages.push_back(e.Message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"HTTP interface starting on 127.0.0.1:0",
                                      "http server stopped", "http server shutdown complete"}));
  const auto entries = capture.Entries();
  EXPECT_EQ(entries[1].Level, log::Level::Info);
  EXPECT_EQ(entries[1].FieldText("error"), "http: Server closed");
}

TEST(Server, EmptyHostListensOnEveryInterface) {
  log::Capture capture;
  WaitGroup wg;
  auto server = Server::Start(wg, "", 0, Ok);
  ASSERT_NE(server->Port(), 0);
  auto response = client::Do(server->Port(), "GET", "/");
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(capture.Count("HTTP interface starting on :0"), 1u);
}

TEST(Server, PortInUseLogsLeavesTheWaitGroupAndStopStillWorks) {
  WaitGroup wg;
  auto first = StartLocal(wg, Ok);
  ASSERT_EQ(wg.Count(), 1);

  log::Capture capture;
  auto stop = StartServer(wg, kLoopback, first->Port(), Ok);
  EXPECT_EQ(wg.Count(), 1);
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Message, "http server stopped unexpectedly");
  EXPECT_EQ(entries[1].Level, log::Level::Error);
  EXPECT_NE(ToLowerASCII(entries[1].FieldText("error")).find("address already in use"),
            std::string::npos)
      << entries[1].FieldText("error");
  EXPECT_EQ(entries[2].Message, "http server stopped");
  EXPECT_EQ(entries[2].Level, log::Level::Info);
  EXPECT_EQ(entries[2].FieldText("error"), entries[1].FieldText("error"));

  stop();
  EXPECT_EQ(capture.Count("http server shutdown complete"), 1u);
  auto response = client::Do(first->Port(), "GET", "/");  // the first server is untouched
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
}

TEST(Server, ClientThatNeverFinishesItsHeadersIsCutOff) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok, ServerOptions{.ReadHeaderTimeout = kShortHeaderTimeout});
  auto partial = DialAndSend(server->Port(), "GET / HTTP/1.1\r\nHost: x\r\n");
  ASSERT_OK(partial);
  auto silent = client::Connection::Dial(server->Port());
  ASSERT_OK(silent);
  EXPECT_TRUE(partial->ClosedByPeer());
  EXPECT_TRUE(silent->ClosedByPeer());
}

TEST(Server, KeptAliveConnectionMayIdleLongerThanTheHeaderLimit) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok, ServerOptions{.ReadHeaderTimeout = kShortHeaderTimeout});
  auto conn = client::Connection::Dial(server->Port());
  ASSERT_OK(conn);
  ASSERT_TRUE(conn->Do("GET", "/"));
  std::this_thread::sleep_for(3 * kShortHeaderTimeout);
  auto again = conn->Do("GET", "/");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 200);
}

TEST(Server, KeptAliveConnectionIdleLongerThanTheIdleLimitIsClosed) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok, ServerOptions{.IdleTimeout = kShortIdleTimeout});
  auto idle = Connect(server->Port(), 1, true);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_TRUE(idle.front().ClosedByPeer());
}

// At the connection limit the server accepts nothing more while every connection is busy (here:
// new, with its first request still to come); a connection that closes makes room for the one
// waiting in the listen queue.
TEST(Server, ConnectionBeyondTheLimitWaitsUntilOneCloses) {
  constexpr size_t kLimit = 2;
  WaitGroup wg;
  auto server = StartLocal(wg, Ok, ServerOptions{.MaxConnections = kLimit});
  std::vector<client::Connection> held = Connect(server->Port(), kLimit, false);
  // Completed by the kernel.
  auto waiting = DialAndSend(server->Port(), "GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_OK(waiting);
  auto answer = std::async(std::launch::async, [&] { return waiting->Read(); });
  EXPECT_EQ(answer.wait_for(kNotAnsweredWithin), std::future_status::timeout);

  held.erase(held.begin());
  auto response = answer.get();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
}

// Idle kept-alive clients cannot keep others out: at the limit, the oldest idle one is closed.
TEST(Server, AtTheLimitTheOldestIdleConnectionMakesRoom) {
  constexpr size_t kLimit = 2;
  WaitGroup wg;
  auto server = StartLocal(wg, Ok, ServerOptions{.MaxConnections = kLimit});
  std::vector<client::Connection> idle = Connect(server->Port(), kLimit, true);
  auto response = client::Do(server->Port(), "GET", "/new");
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_TRUE(idle.front().ClosedByPeer());
  auto kept = idle.back().Do("GET", "/");
  ASSERT_OK(kept);
  EXPECT_EQ(kept->Status, 200);
}

// The address sanitizer's build (g++ defines the first, clang++ answers the second).
#if defined(__SANITIZE_ADDRESS__)
#define PLO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLO_ADDRESS_SANITIZER 1
#endif
#endif

// Out of descriptors, accepting pauses and backs off instead of failing (and logging) ten
// times a second, and resumes once descriptors are free again.
TEST(Server, AcceptPausesWhileTheProcessIsOutOfDescriptors) {
#ifdef PLO_ADDRESS_SANITIZER
  // The undefined-behaviour sanitizer built in with it probes memory through a pipe: out of
  // descriptors, it takes the objects it checks for bad ones. The other builds run this test.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime cannot do without";
#endif
  log::Capture capture;
  WaitGroup wg;
  auto server = StartLocal(wg, Ok);
  // The client's socket exists before the limit is lowered: connecting needs no descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::open("/dev/null", O_RDONLY);  // descriptors are given lowest first
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below is taken
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  AwaitLogged(capture, "http: Accept error; retrying in 100ms");
  std::this_thread::sleep_for(kSeveralRetries);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(capture.Count("http: Accept error; retrying in 100ms"), 1u);

  constexpr std::string_view kRequest = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::write(client, kRequest.data(), kRequest.size()),
            static_cast<ssize_t>(kRequest.size()));
  std::string answer;
  char chunk[256];
  for (ssize_t n; (n = ::read(client, chunk, sizeof(chunk))) > 0;) answer.append(chunk, n);
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
}

// What the server answers itself, as its observer is told.
struct OwnAnswers {
  Mutex mutex;
  std::vector<std::string> seen PLO_GUARDED_BY(mutex);  // "method target status"

  ServerOptions Options(ServerOptions options = {}) {
    options.OnOwnAnswer = [this](std::string_view method, std::string_view target, int status) {
      MutexLock lock(mutex);
      seen.push_back(fmt::format("{} {} {}", method, target, status));
    };
    return options;
  }
  std::vector<std::string> Seen() {
    MutexLock lock(mutex);
    return seen;
  }
};

struct BodyCase {
  std::string name;
  std::string raw;  // the request as sent
  int wantStatus;
};

class BodyLimit : public ::testing::TestWithParam<BodyCase> {};

std::string Chunked(size_t size) {
  return fmt::format(
      "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      size, std::string(size, 'c'));
}

std::string WithLength(size_t size) {
  return fmt::format("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", size,
                     std::string(size, 'b'));
}

TEST_P(BodyLimit, OversizedBodiesAreAnswered413AndTheConnectionEnds) {
  const BodyCase& tc = GetParam();
  WaitGroup wg;
  OwnAnswers own;
  auto server = StartLocal(
      wg, [](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.Body.size())); },
      own.Options(ServerOptions{.MaxBodyBytes = kSmallBodyLimit}));
  auto conn = DialAndSend(server->Port(), tc.raw);
  ASSERT_OK(conn);
  auto response = conn->Read();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, tc.wantStatus);
  if (tc.wantStatus == 413) {
    EXPECT_EQ(response->Header.Get("Connection"), "close");
    EXPECT_TRUE(conn->ClosedByPeer());
    EXPECT_EQ(own.Seen(), std::vector<std::string>{"PUT /x 413"});
  } else {
    EXPECT_EQ(response->Body, std::to_string(kSmallBodyLimit));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, BodyLimit,
    ::testing::Values(
        BodyCase{"LengthAtTheLimit", WithLength(kSmallBodyLimit), 200},
        BodyCase{"LengthOverTheLimit", WithLength(2 * kSmallBodyLimit), 413},
        // Refused from the headers alone: the body is never sent, and no 100 Continue precedes.
        BodyCase{"DeclaredHugeBodyNotSent",
                 "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10485760\r\n"
                 "Expect: 100-continue\r\n\r\n",
                 413},
        BodyCase{"ChunkedAtTheLimit", Chunked(kSmallBodyLimit), 200},
        BodyCase{"ChunkedOverTheLimit", Chunked(2 * kSmallBodyLimit), 413}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

std::string Head(size_t contentLength) {
  return fmt::format("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", contentLength);
}

// Bodies held at once by all connections are bounded: a request that would go over the budget
// is answered 503 at once (a declared length counts from the head on, a chunked body as it
// grows), and what a request held is given back once it is answered.
TEST(Server, BodiesHeldAtOnceStayWithinTheBudget) {
  constexpr size_t kBudget = 4096;
  constexpr size_t kStalledLength = 3000;
  WaitGroup wg;
  auto server = StartLocal(
      wg, [](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.Body.size())); },
      ServerOptions{.MaxBodyBytesHeld = kBudget});
  auto stalled = DialAndSend(server->Port(), Head(kStalledLength) + "begun");
  ASSERT_OK(stalled);

  const std::vector<std::pair<std::string, int>> cases = {
      {Head(kBudget - kStalledLength + 1), 503},
      {Chunked(kBudget), 503},
      {WithLength((kBudget - kStalledLength) / 2), 200},
  };
  for (const auto& [raw, wantStatus] : cases) {
    auto conn = DialAndSend(server->Port(), raw);
    ASSERT_OK(conn);
    auto response = conn->Read();
    ASSERT_OK(response);
    EXPECT_EQ(response->Status, wantStatus) << raw.substr(0, 60);
    if (wantStatus == 503) {
      EXPECT_TRUE(conn->ClosedByPeer());
    }
  }

  ASSERT_OK(stalled->Send(std::string(kStalledLength - 5, 'b')));
  auto finished = stalled->Read();
  ASSERT_OK(finished);
  EXPECT_EQ(finished->Body, std::to_string(kStalledLength));
  auto afterwards = client::Connection::Dial(server->Port());
  ASSERT_OK(afterwards);
  // More than was left while the stalled body was held.
  auto response = afterwards->Do("PUT", "/x", std::string(kBudget / 2, 'a'));
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
}

TEST(Server, BodyThatStopsComingIsCutOff) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok, ServerOptions{.BodyProgressTimeout = kShortBodyTimeout});
  auto conn = DialAndSend(server->Port(), Head(10) + "begun");
  ASSERT_OK(conn);
  EXPECT_TRUE(conn->ClosedByPeer());  // and not answered
}

// Only a pause as long as the limit cuts a body, not a body that takes longer than the limit
// in all.
TEST(Server, SlowBodyThatKeepsComingIsRead) {
  constexpr size_t kPieces = 4;
  WaitGroup wg;
  auto server = StartLocal(
      wg, [](Request& r, ResponseWriter& w) { w.Write(r.Body); },
      ServerOptions{.BodyProgressTimeout = kSlowBodyTimeout});
  auto conn = DialAndSend(server->Port(), Head(kPieces));
  ASSERT_OK(conn);
  for (size_t i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(kSlowBodyTimeout / 3);
    ASSERT_OK(conn->Send("p"));
  }
  auto response = conn->Read();
  ASSERT_OK(response);
  EXPECT_EQ(response->Body, "pppp");
}

TEST(Server, ExpectContinueGetsContinueBeforeTheBodyIsSent) {
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request& r, ResponseWriter& w) { w.Write(r.Body); });
  auto conn = DialAndSend(
      server->Port(),
      "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_OK(conn);
  auto interim = conn->Read();
  ASSERT_OK(interim);
  EXPECT_EQ(interim->Status, 100);
  ASSERT_OK(conn->Send("hello"));
  auto response = conn->Read();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Body, "hello");
}

// Runs one request in a thread of its own.
std::future<Result<client::Response>> DoAsync(uint16_t port, std::string target) {
  return std::async(std::launch::async, [port, target] { return client::Do(port, "GET", target); });
}

struct UnreadableBodyCase {
  std::string name;
  std::string raw;  // the request as sent
  bool cutAfterSending;
  std::string wantBody;  // what the handler was given of it
};

class UnreadableBody : public ::testing::TestWithParam<UnreadableBodyCase> {};

// The handler, not the server, answers a request whose body cannot be read whole; it is told
// why, and the connection ends after its answer.
TEST_P(UnreadableBody, ReachesTheHandlerAsAReadError) {
  const UnreadableBodyCase& tc = GetParam();
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request& r, ResponseWriter& w) {
    w.Header().Set("X-Body", r.Body);
    w.WriteHeader(r.BodyError ? 499 : 200);
    w.Write(r.BodyError.Message());
  });
  auto conn = client::Connection::Dial(server->Port());
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Send(tc.raw));
  if (tc.cutAfterSending) {
    ASSERT_FALSE(conn->CloseWrite());
  }
  auto response = conn->Read();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 499);
  EXPECT_TRUE(response->Body.starts_with("reading the request body: ")) << response->Body;
  EXPECT_EQ(response->Header.Get("X-Body"), tc.wantBody);
  EXPECT_EQ(response->Header.Get("Connection"), "close");
  EXPECT_TRUE(conn->ClosedByPeer());
}

INSTANTIATE_TEST_SUITE_P(
    Server, UnreadableBody,
    ::testing::Values(
        UnreadableBodyCase{"ChunkSizeNotHex",
                           "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\nhello\r\n0\r\n\r\n",
                           false, ""},
        UnreadableBodyCase{"ChunkLongerThanItsSize",
                           "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nhello\r\n0\r\n\r\n",
                           false, "hel"},
        UnreadableBodyCase{"FewerBytesThanDeclared",
                           "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello", true,
                           "hello"},
        UnreadableBodyCase{"ChunkedCutMidBody",
                           "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n",
                           true, "hello"}),
    [](const ::testing::TestParamInfo<UnreadableBodyCase>& info) { return info.param.name; });

TEST(Server, AbsoluteFormTargetsAreRoutedByTheirPath) {
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request& r, ResponseWriter& w) {
    w.Write(fmt::format("{}|{}|{}", r.Path, r.Query, r.Target));
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/cc/v2/plo/measurements",
       "/cc/v2/plo/measurements||http://127.0.0.1:8080/cc/v2/plo/measurements"},
      {"HTTP://host/a/b?x=1", "/a/b|x=1|HTTP://host/a/b?x=1"},
      {"http://host", "/||http://host"},
      {"http://host?x=1", "/|x=1|http://host?x=1"},
      {"/plain?y=2", "/plain|y=2|/plain?y=2"},
  };
  for (const auto& [target, want] : cases) {
    auto response = client::Do(server->Port(), "PUT", target, "{}");
    ASSERT_OK(response) << target;
    EXPECT_EQ(response->Body, want) << target;
  }
}

TEST(Server, APortOutsideTheTCPRangeIsNotWrapped) {
  for (const int64_t port : {int64_t{4295021813}, int64_t{65536}, int64_t{-1}}) {
    log::Capture capture;
    WaitGroup wg;
    auto stop = StartServer(wg, "", port, Ok);
    EXPECT_EQ(wg.Count(), 0) << port;
    const auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 3u) << port;
    EXPECT_EQ(entries[1].Message, "http server stopped unexpectedly");
    EXPECT_EQ(entries[1].FieldText("error"), fmt::format("listen tcp :{}: invalid port", port));
    stop();
  }
}

// Requests to "/block" wait in the handler until Release; every other request is answered with
// its path at once. Blocked requests run in threads of their own.
class BlockingRequests {
 public:
  Handler Handle() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.Path == "/block") {
        ++entered_;
        released_.wait();
      }
      w.Write(r.Path);
    };
  }
  // Sends n requests to "/block" and waits until the handler holds `held` of them.
  void Block(uint16_t port, size_t n, size_t held) {
    for (size_t i = 0; i < n; ++i) blocked_.push_back(DoAsync(port, "/block"));
    while (entered_.load() < held) std::this_thread::sleep_for(1ms);
  }
  size_t Entered() const { return entered_.load(); }
  // Lets every blocked request finish and checks its answer.
  void Release() {
    release_.set_value();
    for (auto& f : blocked_) {
      auto response = f.get();
      ASSERT_OK(response);
      EXPECT_EQ(response->Body, "/block");
    }
  }
  void Unblock() { release_.set_value(); }

 private:
  std::atomic<size_t> entered_{0};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::vector<std::future<Result<client::Response>>> blocked_;
};

// Health requests must not wait behind handlers that block (a forwarding handler waits for the
// broker): with every handler thread held, /livez is still answered.
TEST(Server, InlinePathsAreAnsweredWhileEveryHandlerThreadIsBusy) {
  constexpr size_t kThreads = 4;
  BlockingRequests requests;
  WaitGroup wg;
  auto server = StartLocal(wg, requests.Handle(),
                           ServerOptions{.MaxHandlerThreads = kThreads, .InlinePaths = {"/livez"}});
  requests.Block(server->Port(), kThreads + 2, kThreads);

  auto conn = client::Connection::Dial(server->Port());
  ASSERT_OK(conn);
  // Answered at all: every handler thread stays held until Release below.
  auto livez = conn->Do("GET", "/livez");
  ASSERT_OK(livez);
  EXPECT_EQ(livez->Body, "/livez");
  EXPECT_EQ(requests.Entered(), kThreads);  // every handler thread was still held
  requests.Release();
}

TEST(Server, MalformedRequestIsAnswered400) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok);
  auto conn = DialAndSend(server->Port(), "GET / HTTP/9\r\n\r\n");
  ASSERT_OK(conn);
  auto response = conn->Read();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 400);
  EXPECT_TRUE(conn->ClosedByPeer());
}

struct HeadCase {
  std::string name;
  std::string raw;  // the request as sent, maybe followed by a request smuggled in its body
  int wantStatus;
};

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

std::string WithField(std::string_view name, std::string_view value) {
  return fmt::format("GET /x HTTP/1.1\r\nHost: a\r\n{}: {}\r\n\r\n", name, value);
}

std::string WithTransferEncoding(std::string_view fields, std::string_view body) {
  return fmt::format("PUT /x HTTP/1.1\r\nHost: a\r\n{}\r\n{}", fields, body);
}

constexpr std::string_view kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

// A refused head never reaches the handler, and the connection ends after the answer, so that
// nothing the client sent after the head is taken as a request. The refusal is told to the
// server's observer, with the method and target when the head could be read.
TEST_P(RequestHead, IsAnsweredAsItsFramingAllows) {
  const HeadCase& tc = GetParam();
  std::atomic<int> handled{0};
  WaitGroup wg;
  OwnAnswers own;
  auto server = StartLocal(
      wg,
      [&](Request& r, ResponseWriter& w) {
        ++handled;
        w.Write(r.Path + " " + r.Body);
      },
      own.Options());
  auto conn = DialAndSend(server->Port(), tc.raw);
  ASSERT_OK(conn);
  auto response = conn->Read();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, tc.wantStatus);
  if (tc.wantStatus == 200) {
    EXPECT_EQ(handled.load(), 1);
    EXPECT_TRUE(own.Seen().empty());
    return;
  }
  EXPECT_EQ(response->Header.Get("Connection"), "close");
  EXPECT_TRUE(conn->ClosedByPeer());
  EXPECT_EQ(handled.load(), 0);
  // As far as the head was read: a head too large to read may leave method and target unknown.
  const auto seen = own.Seen();
  ASSERT_EQ(seen.size(), 1u);
  if (tc.wantStatus == 431) {
    EXPECT_TRUE(seen[0].ends_with(" 431")) << seen[0];
  } else {
    EXPECT_EQ(seen[0],
              fmt::format("{} {}", tc.raw.substr(0, tc.raw.find(" /x") + 3), tc.wantStatus));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, RequestHead,
    ::testing::Values(
        HeadCase{"ValueOf64KiB", WithField("X-Big", std::string(64 << 10, 'v')), 431},
        HeadCase{"ValueOneOverTheFieldLimit",
                 WithField("X-Big", std::string(detail::kMaxFieldBytes + 1, 'v')), 431},
        HeadCase{"ValueAtTheFieldLimit",
                 WithField("X-Big", std::string(detail::kMaxFieldBytes, 'v')), 200},
        HeadCase{"NameOf64KiB", WithField(std::string(64 << 10, 'n'), "v"), 431},
        HeadCase{"GzipBodyWithARequestInIt",
                 WithTransferEncoding("Transfer-Encoding: gzip\r\n", kSmuggled), 501},
        HeadCase{"ChunkedThenIdentity",
                 WithTransferEncoding("Transfer-Encoding: chunked, identity\r\n", kSmuggled), 501},
        HeadCase{
            "GzipThenChunked",
            WithTransferEncoding("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            501},
        HeadCase{"TwoTransferEncodingFields",
                 WithTransferEncoding("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                                      "5\r\nhello\r\n0\r\n\r\n"),
                 501},
        HeadCase{"ChunkedInCapitals",
                 WithTransferEncoding("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
                 200},
        HeadCase{"Http11WithoutHost", "GET /x HTTP/1.1\r\n\r\n", 400},
        HeadCase{"Http10WithoutHost", "GET /x HTTP/1.0\r\n\r\n", 200}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

TEST(Server, HandlerThatThrowsIsAnswered500) {
  log::Capture capture;
  WaitGroup wg;
  auto server = StartLocal(wg, [](Request&, ResponseWriter& w) {
    w.Write("partial");
    throw std::runtime_error("boom");
  });
  auto response = client::Do(server->Port(), "GET", "/explode");
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 500);
  EXPECT_EQ(response->Body, "");
  EXPECT_EQ(capture.Count("http: panic serving GET /explode: boom"), 1u);
}

// However a handler ends, the client gets one answer and the finish hooks see that answer: the
// handler's when it returns, a deferred one when it is finished (on the I/O thread or on the worker
// pool, by a timer or by a blocking job), a 500 when the handler throws or drops its deferred
// answer unfinished.
TEST(Server, FinishHooksSeeTheAnswerTheClientGets) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/returns", 201, "returned"},
      {"/throws", 500, ""},
      {"/deferred-by-timer", 202, "deferred"},
      {"/deferred-blocking", 202, "deferred"},
      {"/inline/deferred-by-timer", 202, "deferred"},
      {"/deferred-and-dropped", 500, ""},
      {"/inline/deferred-and-dropped", 500, ""},
  };
  Mutex mutex;
  std::vector<int> seen;
  WaitGroup wg;
  auto server = StartLocal(
      wg,
      [&](Request& r, ResponseWriter& w) {
        w.OnFinish([&](const ResponseWriter& answer) {
          MutexLock lock(mutex);
          seen.push_back(answer.Status());
        });
        const std::string_view path = std::string_view(r.Path).substr(
            r.Path.starts_with("/inline") ? std::string_view("/inline").size() : 0);
        if (path == "/returns") {
          w.WriteHeader(201);
          w.Write("returned");
          return;
        }
        if (path == "/throws") {
          w.Write("partial");
          throw std::runtime_error("boom");
        }
        DeferredAnswer answer = w.Defer();
        auto finish = [answer]() mutable {
          answer.Writer().WriteHeader(202);
          answer.Writer().Write("deferred");
          answer.Finish();
        };
        if (path == "/deferred-by-timer") {
          answer.Runner().At(Context::Clock::now() + 20ms, finish);
        } else if (path == "/deferred-blocking") {
          answer.Runner().Block([finish]() mutable {
            std::this_thread::sleep_for(20ms);
            finish();
          });
        }
      },
      ServerOptions{.InlinePaths = {"/inline/deferred-by-timer", "/inline/deferred-and-dropped"}});
  auto conn = client::Connection::Dial(server->Port());
  ASSERT_OK(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = conn->Do("GET", c.path);
    if (c.status == 500) {  // the connection ends after it
      conn = client::Connection::Dial(server->Port());
      ASSERT_OK(conn);
    }
    ASSERT_OK(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Body, c.body);
    MutexLock lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), c.status);
    seen.clear();
  }
}

// Stop waits for a deferred answer while the work that finishes it still runs: here a timer of
// the I/O thread that fires after the shutdown grace.
TEST(Server, StopWaitsForDeferredAnswersAndRunsTheirWork) {
  std::promise<void> deferred;
  std::atomic<bool> finished{false};
  WaitGroup wg;
  auto server = StartLocal(
      wg,
      [&](Request&, ResponseWriter& w) {
        DeferredAnswer answer = w.Defer();
        answer.Runner().At(Context::Clock::now() + 4 * kShortShutdownTimeout,
                           [answer, &finished]() mutable {
                             finished = true;
                             answer.Finish();
                           });
        deferred.set_value();
      },
      ServerOptions{.ShutdownTimeout = kShortShutdownTimeout});
  auto inFlight = DoAsync(server->Port(), "/later");
  deferred.get_future().wait();
  server->Stop();
  EXPECT_TRUE(finished.load());
  auto response = inFlight.get();  // refused when the grace ended
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 503);
}

TEST(Server, HeadAnswerCarriesALengthButNoBody) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok);
  auto conn = client::Connection::Dial(server->Port());
  ASSERT_OK(conn);
  auto head = conn->Do("HEAD", "/");
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header.Get("Content-Length"), "2");
  EXPECT_EQ(head->Body, "");
  auto get = conn->Do("GET", "/");  // the connection's framing is intact
  ASSERT_OK(get);
  EXPECT_EQ(get->Body, "ok");
}

TEST(Server, BlockedHandlersDoNotHoldBackOtherRequests) {
  constexpr size_t kBlocked = 3;
  BlockingRequests requests;
  WaitGroup wg;
  auto server = StartLocal(wg, requests.Handle());
  requests.Block(server->Port(), kBlocked, kBlocked);

  auto fast = client::Do(server->Port(), "GET", "/fast");
  ASSERT_OK(fast);
  EXPECT_EQ(fast->Body, "/fast");
  requests.Release();
}

TEST(Server, StopWaitsForTheRequestInFlight) {
  log::Capture capture;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopReturnedBeforeHandlerEnded{false};
  WaitGroup wg;
  auto server = StartLocal(wg, [&](Request& r, ResponseWriter& w) {
    if (r.Path == "/slow") {
      entered.set_value();
      released.wait();
      stopReturnedBeforeHandlerEnded = stopReturned.load();
    }
    w.Write("finished");
  });
  const uint16_t port = server->Port();
  auto idle = client::Connection::Dial(port);
  ASSERT_OK(idle);
  ASSERT_TRUE(idle->Do("GET", "/warmup"));
  auto inFlight = DoAsync(port, "/slow");
  entered.get_future().wait();

  std::jthread stopper([&] {
    server->Stop();
    stopReturned = true;
  });
  AwaitLogged(capture, "http server stopped");
  EXPECT_FALSE(client::Connection::Dial(port).has_value());  // no new connections
  release.set_value();

  auto response = inFlight.get();
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Body, "finished");
  EXPECT_EQ(response->Header.Get("Connection"), "close");
  stopper.join();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(idle->ClosedByPeer());
  EXPECT_FALSE(stopReturnedBeforeHandlerEnded.load());
  EXPECT_EQ(capture.Count("http server shutdown complete"), 1u);
  for (const auto& e : capture.Entries()) {
    EXPECT_FALSE(e.Message.starts_with("http server shutdown error")) << e.Message;
  }
}

TEST(Server, IdleConnectionIsClosedAtStop) {
  WaitGroup wg;
  auto server = StartLocal(wg, Ok);
  auto idle = client::Connection::Dial(server->Port());
  ASSERT_OK(idle);
  ASSERT_TRUE(idle->Do("GET", "/"));
  server->Stop();
  EXPECT_TRUE(idle->ClosedByPeer());
}

TEST(Server, StopGivesUpOnARequestThatOutlastsTheShutdownTimeout) {
  log::Capture capture;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WaitGroup wg;
  auto server = StartLocal(
      wg,
      [&](Request&, ResponseWriter& w) {
        entered.set_value();
        released.wait();
        w.Write("late");
      },
      ServerOptions{.ShutdownTimeout = kShortShutdownTimeout});
  auto inFlight = DoAsync(server->Port(), "/stuck");
  entered.get_future().wait();

  server->Stop();  // returns although the handler is still blocked
  EXPECT_EQ(capture.Count("http server shutdown error: context deadline exceeded"), 1u);
  EXPECT_EQ(capture.Count("http server shutdown complete"), 1u);
  auto refused = inFlight.get();  // refused, not left without an answer
  ASSERT_OK(refused);
  EXPECT_EQ(refused->Status, 503);
  release.set_value();
  server.reset();  // waits for the handler
}

// Requests read before shutdown but still unanswered when the grace ends are refused with 503,
// and those still waiting for a handler thread never reach a handler: none is dropped without
// an answer.
TEST(Server, RequestsUnansweredWhenTheGraceEndsAreRefused) {
  constexpr size_t kRequests = 4;
  BlockingRequests requests;
  WaitGroup wg;
  auto server = StartLocal(wg, requests.Handle(),
                           ServerOptions{.ShutdownTimeout = kShortShutdownTimeout,
                                         .MaxHandlerThreads = 1,
                                         .InlinePaths = {"/livez"}});
  std::vector<client::Connection> sent;
  for (size_t i = 0; i < kRequests; ++i) {
    auto conn = DialAndSend(server->Port(), "GET /block HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_OK(conn);
    sent.push_back(std::move(*conn));
  }
  // Connections are accepted in order: once this one is answered, the others are the server's.
  ASSERT_OK(client::Do(server->Port(), "GET", "/livez"));
  while (requests.Entered() == 0) std::this_thread::sleep_for(1ms);

  server->Stop();
  for (auto& conn : sent) {
    auto response = conn.Read();
    ASSERT_OK(response);
    EXPECT_EQ(response->Status, 503);
  }
  requests.Unblock();
  server.reset();  // waits for the running handler
  EXPECT_EQ(requests.Entered(), 1u);
}

}  // namespace
}  // namespace plo::httpserver
