/*
 * Tests the health router end to end by serving it on a loopback server and sending real requests
 * through the test client. Served ties a running server to a test's scope, and MustRouter builds a
 * router, recording a failure instead of stopping the test. The cases cover readiness over named
 * conditions, the /infoz JSON with its escaping and info sections, route names read back through
 * RouterInternals, 404 and 405 answers, middleware order and route group validation. In every test
 * the router's routes and conditions are set up before Served is built, and then requests are
 * sent.
 */
#include "lib/health/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/health/router_internal.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/testing/client.h"
#include "lib/logging/testing/capture.h"

namespace plo::health {
namespace {

namespace client = ::plo::httpserver::testing;

// A router served on 127.0.0.1 for the duration of a test.
class Served {
 public:
  // Port 0 lets the system pick a free port, which Do reads back. The handler captures the router
  // by reference, so the router must outlive this object. server_ is destroyed first, and its
  // destructor stops the server while the router is still alive.
  explicit Served(const Router& router)
      : server_(httpserver::Server::Start(
            wg_, "127.0.0.1", 0,
            [&router](Request& r, ResponseWriter& w) { router.ServeHTTP(r, w); })) {}

  client::Response Do(std::string_view method, std::string_view target) {
    // A GET is sent without a body; any other method carries "{}" as its body.
    auto response = client::Do(server_->Port(), method, target, method == "GET" ? "" : "{}");
    EXPECT_OK(response);
    // EXPECT_OK only records the failure, so an empty response is returned and the test's own
    // expectations fail on it instead of the test crashing.
    return response.value_or(client::Response{});
  }

 private:
  // This is declared first so it is destroyed last, and it still captures the lines logged while
  // server_ stops.
  log::Capture quiet_{log::Level::Error};  // the server's start and stop lines are not tested here
  // This must be declared before server_: members are built in declaration order, and Start calls
  // Add on it.
  WaitGroup wg_;
  std::unique_ptr<httpserver::Server> server_;
};

// The default service name is the service_name that the /infoz bodies below expect. On failure the
// error is recorded and null is returned.
std::unique_ptr<Router> MustRouter(std::string_view service = "plo_dorn") {
  auto router = NewRouter(service);
  EXPECT_OK(router);
  return router ? std::move(*router) : nullptr;
}

void Noop(Request&, ResponseWriter&) {}

// /readyz answers 500 with an empty body until every condition is true, /livez answers 200
// throughout, and /infoz reports each condition by name.
TEST(Health, ReadinessFollowsTheConditions) {
  auto router = MustRouter();
  auto service = router->NewReadinessCondition("service");
  auto vq = router->NewReadinessCondition("vq");
  Served served(*router);

  auto ready = served.Do("GET", "/readyz");
  EXPECT_EQ(ready.Status, 500);
  EXPECT_EQ(ready.Body, "");
  auto info = served.Do("GET", "/infoz");
  EXPECT_EQ(info.Status, 200);
  EXPECT_EQ(info.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(info.Body,
            R"({"service_name":"plo_dorn","readiness_conditions":{"service":false,"vq":false}})");
  EXPECT_EQ(served.Do("GET", "/livez").Status, 200);

  service->SetConditionState(true);
  // One of two conditions true is not enough.
  EXPECT_EQ(served.Do("GET", "/readyz").Status, 500);  // vq still not ready
  vq->SetConditionState(true);
  ready = served.Do("GET", "/readyz");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "");
  EXPECT_EQ(served.Do("GET", "/infoz").Body,
            R"({"service_name":"plo_dorn","readiness_conditions":{"service":true,"vq":true}})");

  // A condition going back to false makes /readyz fail again while /livez stays 200.
  service->SetConditionState(false);  // shutdown begins
  EXPECT_EQ(served.Do("GET", "/readyz").Status, 500);
  auto live = served.Do("GET", "/livez");
  EXPECT_EQ(live.Status, 200);
  EXPECT_EQ(live.Body, "");
}

TEST(Health, NoConditionsMeansReady) {
  auto router = MustRouter("svc \"q\" <x>");
  Served served(*router);
  EXPECT_EQ(served.Do("GET", "/readyz").Status, 200);
  EXPECT_EQ(served.Do("GET", "/infoz").Body,
            R"({"service_name":"svc \"q\" \u003cx\u003e","readiness_conditions":{}})");
}

// Info sections follow the readiness conditions in the order added, each read at every request.
TEST(Health, InfoSectionsFollowTheConditions) {
  auto router = MustRouter();
  router->NewReadinessCondition("service");
  int reads = 0;
  // Each read increments the counter, so the second request shows 2: the function runs per
  // request, not once at registration. The returned text is placed unquoted, as raw JSON.
  router->AddInfoSection("outbox", [&reads] { return fmt::format(R"({{"reads":{}}})", ++reads); });
  // The section name is escaped like the service name, and its value "true" appears as a JSON
  // literal.
  router->AddInfoSection("<b>", [] { return std::string("true"); });
  Served served(*router);
  EXPECT_EQ(served.Do("GET", "/infoz").Body,
            R"({"service_name":"plo_dorn","readiness_conditions":{"service":false},)"
            R"("outbox":{"reads":1},"\u003cb\u003e":true})");
  EXPECT_EQ(served.Do("GET", "/infoz").Body,
            R"({"service_name":"plo_dorn","readiness_conditions":{"service":false},)"
            R"("outbox":{"reads":2},"\u003cb\u003e":true})");
}

TEST(Health, ConditionStateIsSafeAcrossThreads) {
  auto router = MustRouter();
  auto condition = router->NewReadinessCondition("service");
  Served served(*router);
  // The jthread's destructor requests stop and joins. It is declared after served, so it is
  // destroyed first and the flipping ends before the server stops.
  std::jthread flipper([&](std::stop_token stop) {
    for (bool state = true; !stop.stop_requested(); state = !state) {
      condition->SetConditionState(state);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const int status = served.Do("GET", "/readyz").Status;
    // Either answer is valid; the check is that concurrent writes and reads of the state always
    // yield one of the two.
    EXPECT_TRUE(status == 200 || status == 500) << status;
  }
}

TEST(Health, ANewConditionReplacesOneOfTheSameName) {
  auto router = MustRouter();
  auto first = router->NewReadinessCondition("service");
  first->SetConditionState(true);
  auto second = router->NewReadinessCondition("service");
  // The replacement starts false even though the condition it replaced was true, and /readyz
  // follows the new one.
  EXPECT_FALSE(second->GetConditionState());
  Served served(*router);
  EXPECT_EQ(served.Do("GET", "/readyz").Status, 500);
}

// AllReady is true for an empty set, skips entries that are null, and is false once any present
// condition is false.
TEST(ReadinessConditions, AllReadyIgnoresAbsentConditions) {
  ReadinessConditions conditions;
  EXPECT_TRUE(conditions.AllReady());
  conditions["absent"] = nullptr;
  EXPECT_TRUE(conditions.AllReady());
  conditions["service"] = std::make_shared<ReadinessCondition>("service");
  EXPECT_FALSE(conditions.AllReady());
  conditions["service"]->SetConditionState(true);
  EXPECT_TRUE(conditions.AllReady());
}

// given is the info path passed to the router, wantPath is where it is served, and wantRouteName
// is the name recorded for it.
struct PathCase {
  std::string name;
  std::string given;
  std::string wantPath;
  std::string wantRouteName;
};

class HealthPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(HealthPaths, SlashIsAddedToThePathButNotToTheName) {
  const PathCase& tc = GetParam();
  // Only the info path varies across the cases; the service name and the other two paths are
  // fixed.
  auto router = NewRouterWithConfig("svc", tc.given, "live", "ready");
  ASSERT_OK(router);
  const auto& names = detail::RouterInternals::RouteNames(**router);
  // RouteNames keys are the path, "-" and the method.
  const auto found = names.find(tc.wantPath + "-GET");
  ASSERT_NE(found, names.end());
  EXPECT_EQ(found->second, tc.wantRouteName);
  Served served(**router);
  // Only the info answer has a JSON body, so this Content-Type shows the info handler answering at
  // wantPath.
  EXPECT_EQ(served.Do("GET", tc.wantPath).Header.Get("Content-Type"), "application/json");
}

// "/info" is kept as is; "info" is served at "/info" but named "info"; "" is served at "/" and
// named by its key, "/-GET".
INSTANTIATE_TEST_SUITE_P(Router, HealthPaths,
                         ::testing::Values(PathCase{"WithSlash", "/info", "/info", "/info"},
                                           PathCase{"WithoutSlash", "info", "/info", "info"},
                                           // An empty name falls back to the key.
                                           PathCase{"Empty", "", "/", "/-GET"}),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           // The case name becomes the last part of the test name, for example
                           // .../WithSlash.
                           return info.param.name;
                         });

TEST(Router, DefaultHealthRoutesAreNamedWithoutTheSlash) {
  auto router = MustRouter();
  // The whole map is compared, so a default router registers exactly these three routes.
  EXPECT_EQ(detail::RouterInternals::RouteNames(*router),
            (std::map<std::string, std::string, std::less<>>{
                {"/infoz-GET", "infoz"}, {"/livez-GET", "livez"}, {"/readyz-GET", "readyz"}}));
}

TEST(Router, UnknownPathIs404AndKnownPathWithOtherMethodIs405) {
  auto router = MustRouter();
  std::vector<std::string> trace;
  auto group = NewRouteGroup()
                   .WithMiddleware([&](Handler next) -> Handler {
                     return [&, next](Request& r, ResponseWriter& w) {
                       trace.push_back("group");
                       next(r, w);
                     };
                   })
                   .WithHandlerFunc("/cc/v1/plo/measurements", "PUT", "m", Noop)
                   .WithHandlerFunc("/cc/v1/plo/measurements", "POST", "m", Noop);
  ASSERT_OK(router->RegisterGroup(group));
  Served served(*router);

  auto wrongMethod = served.Do("GET", "/cc/v1/plo/measurements");
  EXPECT_EQ(wrongMethod.Status, 405);
  // Allow lists the path's methods in registration order.
  EXPECT_EQ(wrongMethod.Header.Get("Allow"), "PUT, POST");
  EXPECT_EQ(wrongMethod.Body, "");
  // The health routes answer only GET.
  EXPECT_EQ(served.Do("PUT", "/readyz").Header.Get("Allow"), "GET");

  // Matching is exact: a trailing slash, even on a known path, is a 404.
  for (const char* target : {"/nothing", "/cc/v1/plo/measurements/", "/infoz/"}) {
    auto missing = served.Do("GET", target);
    EXPECT_EQ(missing.Status, 404) << target;
    EXPECT_EQ(missing.Body, "404 page not found\n");
    EXPECT_EQ(missing.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(served.Do("PUT", "/cc/v1/plo/measurements").Status, 200);
  // The query is not part of the match.
  EXPECT_EQ(served.Do("POST", "/cc/v1/plo/measurements?x=1").Status, 200);
  EXPECT_EQ(trace.size(), 2u);
}

// A middleware that records its name before and after the handler.
Middleware Tracing(std::vector<std::string>& trace, std::string name) {
  // trace is captured by reference, so it must outlive every request. name is captured by value.
  return [&trace, name](Handler next) -> Handler {
    return [&trace, name, next](Request& r, ResponseWriter& w) {
      trace.push_back(name);
      next(r, w);
      // This runs after the inner handlers return, so it sees the final status, or 200 when none
      // was set.
      trace.push_back(name + " saw " + std::to_string(w.Status()));
    };
  };
}

TEST(Router, MiddlewareRunsNameThenGroupThenRouteInListOrder) {
  auto router = MustRouter();
  std::vector<std::string> trace;
  std::string routeName;
  // This starts true, so the false checked at the end can only come from the handler.
  bool sawConditions = true;
  auto group = NewRouteGroup()
                   .WithMiddleware(Tracing(trace, "g1"))
                   .WithMiddleware(Tracing(trace, "g2"))
                   .WithHandlerFunc("/x", "PUT", "dorn_x",
                                    [&](Request& r, ResponseWriter& w) {
                                      trace.push_back("handler");
                                      // The route name comes from the route's third argument.
                                      routeName = *r.Value<std::string>(kRouteNameKey);
                                      sawConditions = r.Value<const ReadinessConditions*>(
                                                          kReadinessConditionsKey) != nullptr;
                                      // The 422 set here is what every "saw" entry records on the
                                      // way out.
                                      w.WriteHeader(422);
                                    },
                                    {Tracing(trace, "r1"), Tracing(trace, "r2")});
  ASSERT_OK(router->RegisterGroup(group));
  // This condition exists while the request runs, yet the group's requests still do not carry the
  // readiness conditions.
  router->NewReadinessCondition("service");
  Served served(*router);

  EXPECT_EQ(served.Do("PUT", "/x").Status, 422);
  // Group middleware wraps route middleware, each in list order, and they unwind in reverse around
  // the handler.
  EXPECT_EQ(trace, (std::vector<std::string>{"g1", "g2", "r1", "r2", "handler", "r2 saw 422",
                                             "r1 saw 422", "g2 saw 422", "g1 saw 422"}));
  EXPECT_EQ(routeName, "dorn_x");
  EXPECT_FALSE(sawConditions);  // only the health group carries the readiness conditions
}

TEST(Router, UnnamedRouteIsNamedByItsKeyAndLaterRouteReplacesEarlier) {
  auto router = MustRouter();
  std::string routeName;
  auto group = NewRouteGroup()
                   .WithHandlerFunc("/y", "POST", "first",
                                    [](Request&, ResponseWriter& w) { w.WriteHeader(500); })
                   .WithHandlerFunc("/y", "POST", "", [&](Request& r, ResponseWriter&) {
                     routeName = *r.Value<std::string>(kRouteNameKey);
                   });
  ASSERT_OK(router->RegisterGroup(group));
  Served served(*router);
  // The 200 rules out the first handler, which answers 500. The second handler writes nothing, so
  // the status is the default 200.
  EXPECT_EQ(served.Do("POST", "/y").Status, 200);
  // With an empty name, the route is named by its key.
  EXPECT_EQ(routeName, "/y-POST");
}

TEST(RouteGroup, EmptyGroupIsRejected) {
  auto router = MustRouter();
  std::vector<std::string> trace;
  // A group with middleware but no routes is still rejected.
  Error err = router->RegisterGroup(NewRouteGroup().WithMiddleware(Tracing(trace, "unused")));
  EXPECT_EQ(err.Message(), "route group validation error: no routes supplied");
  EXPECT_THAT(err, IsError(ErrRouteGroupValidation));
}

TEST(RouteGroup, RouteWithoutHandlerRejectsTheWholeGroup) {
  auto router = MustRouter();
  auto group = NewRouteGroup()
                   .WithHandlerFunc("/ok", "GET", "ok", Noop)
                   .WithHandlerFunc("/bad", "PUT", "bad", nullptr);
  // The error names the route as "[path - method]".
  Error err = group.Validate();
  EXPECT_EQ(err.Message(),
            "route group validation error: no handler or handlerFunc for route[/bad - PUT]");
  EXPECT_THAT(err, IsError(ErrRouteGroupValidation));
  EXPECT_EQ(router->RegisterGroup(group).Message(), err.Message());
  Served served(*router);
  // Registration is all or nothing: the valid /ok route was not added either.
  EXPECT_EQ(served.Do("GET", "/ok").Status, 404);  // nothing of the group was registered
}

}  // namespace
}  // namespace plo::health
