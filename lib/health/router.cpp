/*
 * Holds the routing table of the API port. A RouteGroup collects literal path-and-method routes
 * with middleware. RegisterGroup validates a group and wraps each handler, outermost first, in
 * NameMiddleware, then the group middleware, then the route middleware. It stores the result per
 * exact path together with a route name. ServeHTTP matches the path and then the method, records
 * the path in Request::Pattern and calls the stored handler. NewRouterWithConfig registers the
 * health routes behind ReadinessMiddleware, which attaches the router's condition dictionary that
 * the info and readiness handlers read.
 */
#include "lib/health/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <ranges>

#include "lib/base/strings.h"

namespace plo::health {

// Validate passes it as the wrapped error of Errorf and also uses its text as the message prefix.
const Error ErrRouteGroupValidation = Error::New("route group validation error");

namespace {

// The only method the health routes are registered for.
constexpr std::string_view kGet = "GET";
// The health routes of NewRouter, named as given here.
constexpr std::string_view kInfoPath = "infoz";
constexpr std::string_view kLivenessPath = "livez";
constexpr std::string_view kReadinessPath = "readyz";
// Both statuses are written by ServeHTTP itself, before any middleware runs.
constexpr int kStatusNotFound = 404;
constexpr int kStatusMethodNotAllowed = 405;
// The info body escapes <, > and & as well, as common JSON encoders do by default.
constexpr bool kHTMLSafe = true;

using InfoSections = std::vector<std::pair<std::string, std::function<std::string()>>>;

// The health routes' handlers.
class HealthHandler {
 public:
  // sections: the router's info sections, alive as long as the router.
  HealthHandler(std::string serviceName, const InfoSections& sections)
      : serviceName(std::move(serviceName)), sections(sections) {}

  // {"service_name":...,"readiness_conditions":{name:state,...}} with names ascending, then
  // each info section as "key":value.
  void Info(Request& request, ResponseWriter& writer) const {
    // The JSON is built by hand, and each section's text is appended verbatim, so a section must
    // return valid JSON itself. For example, service "svc" with ready condition "db" and no
    // sections gives {"service_name":"svc","readiness_conditions":{"db":true}}. Conditions come
    // from the request, so they are present only when ReadinessMiddleware ran.
    std::string body = "{\"service_name\":";
    AppendJSONString(serviceName, body, kHTMLSafe);
    body += ",\"readiness_conditions\":{";
    bool first = true;
    for (const auto& [name, condition] : GetReadinessConditionsFromCtx(request)) {
      if (!condition) continue;
      if (!first) body += ',';
      first = false;
      AppendJSONString(name, body, kHTMLSafe);
      body += condition->GetConditionState() ? ":true" : ":false";
    }
    body += '}';
    // sections refers to the router's own vector, so sections added after NewRouter still appear
    // in later responses.
    for (const auto& [key, section] : sections) {
      body += ',';
      AppendJSONString(key, body, kHTMLSafe);
      body += ':';
      body += section();
    }
    body += '}';
    writer.Header().Set("Content-Type", "application/json");
    writer.Write(body);
  }

  // Writes nothing; answering at all is the liveness signal.
  static void Liveness(Request&, ResponseWriter&) {}

  // Answers 500 when any present condition is not ready. Otherwise it writes nothing.
  static void Readiness(Request& request, ResponseWriter& writer) {
    if (!GetReadinessConditionsFromCtx(request).AllReady()) {
      writer.WriteHeader(httpserver::kStatusInternalServerError);
    }
  }

 private:
  const std::string serviceName;
  const InfoSections& sections;
};

// "livez" becomes "/livez"; "/x" is kept as it is, and an empty path becomes "/".
std::string PreparePath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return "/" + std::string(path);
}

// Wraps the handler so that the first middleware of the list runs first.
Handler Chain(const std::vector<Middleware>& middleware, Handler handler) {
  // With [A, B], B wraps the handler first and A wraps the result, so A runs first on each
  // request.
  for (const auto& m : std::views::reverse(middleware)) handler = m(std::move(handler));
  return handler;
}

}  // namespace

void ReadinessCondition::SetConditionState(bool ready) {
  // The exclusive lock makes the state change visible to readers, who take only the shared lock.
  MutexLock lock(lock_);
  isReady_ = ready;
}

bool ReadinessCondition::GetConditionState() const {
  ReaderLock lock(lock_);
  return isReady_;
}

// Null entries count as ready, so an empty dictionary is ready.
bool ReadinessConditions::AllReady() const {
  return std::ranges::all_of(
      *this, [](const auto& entry) { return !entry.second || entry.second->GetConditionState(); });
}

ReadinessConditions GetReadinessConditionsFromCtx(const Request& request) {
  // The request holds a pointer to the router's dictionary; dereferencing it copies the map of
  // shared pointers for this request. Without the value, the result is an empty dictionary, which
  // counts as ready.
  if (auto conditions = request.Value<const ReadinessConditions*>(kReadinessConditionsKey)) {
    return **conditions;
  }
  return {};
}

RouteGroup NewRouteGroup() { return {}; }

RouteGroup& RouteGroup::WithMiddleware(Middleware m) {
  middleware.push_back(std::move(m));
  return *this;
}

RouteGroup& RouteGroup::WithHandlerFunc(std::string path, std::string method, std::string name,
                                        Handler handlerFunc,
                                        std::vector<Middleware> routeMiddleware) {
  HandlerRoute route{std::move(name), std::move(handlerFunc), std::move(routeMiddleware)};
  // A path seen for the first time is appended, so paths keep the order they were first added.
  auto byPath = std::ranges::find(handlerRoutes, path, &PathRoutes::path);
  if (byPath == handlerRoutes.end()) {
    handlerRoutes.push_back(PathRoutes{std::move(path), {}});
    byPath = std::prev(handlerRoutes.end());
  }
  auto byMethod =
      std::ranges::find(byPath->methods, method, &decltype(byPath->methods)::value_type::first);
  // A repeated method replaces the route but keeps its place in the list.
  if (byMethod != byPath->methods.end()) {
    byMethod->second = std::move(route);
  } else {
    byPath->methods.emplace_back(std::move(method), std::move(route));
  }
  return *this;
}

// Fails on an empty group or on the first route, in insertion order, that has no handler.
Error RouteGroup::Validate() const {
  if (handlerRoutes.empty()) {
    return Errorf(ErrRouteGroupValidation, "{}: no routes supplied", ErrRouteGroupValidation);
  }
  for (const auto& [path, methods] : handlerRoutes) {
    for (const auto& [method, route] : methods) {
      if (!route.handlerFunc) {
        return Errorf(ErrRouteGroupValidation, "{}: no handler or handlerFunc for route[{} - {}]",
                      ErrRouteGroupValidation, path, method);
      }
    }
  }
  return {};
}

Error Router::RegisterGroup(const RouteGroup& group) {
  // Validation runs before anything is touched, and nothing after it can fail, so a group is
  // registered either completely or not at all.
  if (Error err = group.Validate()) return err;
  // NameMiddleware is outermost, so the route name is already set when the group's own middleware
  // run.
  std::vector<Middleware> groupMiddleware{NameMiddleware()};
  groupMiddleware.insert(groupMiddleware.end(), group.middleware.begin(), group.middleware.end());
  for (const auto& [path, methods] : group.handlerRoutes) {
    // A path already registered by an earlier group keeps its other methods; only the same method
    // is replaced.
    auto& registered = routes_[path];
    for (const auto& [method, route] : methods) {
      Handler handler = Chain(groupMiddleware, Chain(route.middleware, route.handlerFunc));
      auto same = std::ranges::find(registered, method, &MethodHandler::method);
      if (same != registered.end()) {
        same->handler = std::move(handler);
      } else {
        registered.push_back(MethodHandler{method, std::move(handler)});
      }
      // The key is path and method, for example "/livez-GET". It is also the name when the route
      // has none.
      std::string key = path + "-" + method;
      routeNames[key] = route.name.empty() ? key : route.name;
    }
  }
  return {};
}

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(std::string name) {
  // An earlier condition under the same name is no longer consulted, although its holder may still
  // set it.
  auto condition = std::make_shared<ReadinessCondition>(name);
  readinessConditions.insert_or_assign(std::move(name), condition);
  return condition;
}

void Router::AddInfoSection(std::string key, std::function<std::string()> section) {
  infoSections_.emplace_back(std::move(key), std::move(section));
}

void Router::ServeHTTP(Request& request, ResponseWriter& writer) const {
  // Paths match exactly; there are no patterns or prefixes.
  const auto byPath = routes_.find(request.Path);
  if (byPath == routes_.end()) {
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.Header().Set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(kStatusNotFound);
    writer.Write("404 page not found\n");
    return;
  }
  const auto& methods = byPath->second;
  const auto match = std::ranges::find(methods, request.Method, &MethodHandler::method);
  if (match == methods.end()) {
    // Lists the path's methods in registration order, for example "GET, PUT".
    std::string allow;
    for (const auto& m : methods) {
      if (!allow.empty()) allow += ", ";
      allow += m.method;
    }
    writer.Header().Set("Allow", std::move(allow));
    writer.WriteHeader(kStatusMethodNotAllowed);
    return;
  }
  // NameMiddleware builds its lookup key from Pattern, so Pattern must be set before the handler
  // runs.
  request.Pattern = byPath->first;
  match->handler(request, writer);
}

Middleware Router::NameMiddleware() const {
  // Captures this, so the wrapped handlers stay tied to this router's address and lifetime.
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& request, ResponseWriter& writer) {
      // Registered routes always have an entry in routeNames; the bare key is only a fallback.
      std::string key = request.Pattern + "-" + request.Method;
      const auto name = routeNames.find(key);
      request.SetValue(kRouteNameKey, name != routeNames.end() ? name->second : std::move(key));
      next(request, writer);
    };
  };
}

Middleware Router::ReadinessMiddleware() const {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& request, ResponseWriter& writer) {
      // Attaches the router's own dictionary, not a copy, so later state changes are seen by every
      // request.
      request.SetValue(kReadinessConditionsKey, &readinessConditions);
      next(request, writer);
    };
  };
}

Result<std::unique_ptr<Router>> NewRouter(std::string_view serviceName) {
  return NewRouterWithConfig(serviceName, kInfoPath, kLivenessPath, kReadinessPath);
}

// "/infoz", "/livez" and "/readyz", the same paths NewRouter registers.
std::vector<std::string> HealthPaths() {
  return {PreparePath(kInfoPath), PreparePath(kLivenessPath), PreparePath(kReadinessPath)};
}

Result<std::unique_ptr<Router>> NewRouterWithConfig(std::string_view serviceName,
                                                    std::string_view infoPath,
                                                    std::string_view livenessPath,
                                                    std::string_view readinessPath) {
  // The constructor is private to this friend. Keeping the router on the heap gives it a stable
  // address for the middleware that capture this.
  std::unique_ptr<Router> router(new Router());
  // The shared handler reads infoSections_ through a reference and lives inside the router's
  // routes, so it never outlives that vector.
  auto handler =
      std::make_shared<const HealthHandler>(std::string(serviceName), router->infoSections_);
  RouteGroup group = NewRouteGroup();
  group.WithMiddleware(router->ReadinessMiddleware());
  group.WithHandlerFunc(PreparePath(infoPath), std::string(kGet), std::string(infoPath),
                        [handler](Request& r, ResponseWriter& w) { handler->Info(r, w); });
  group.WithHandlerFunc(PreparePath(livenessPath), std::string(kGet), std::string(livenessPath),
                        &HealthHandler::Liveness);
  group.WithHandlerFunc(PreparePath(readinessPath), std::string(kGet), std::string(readinessPath),
                        &HealthHandler::Readiness);
  // Only validation can fail here, for example when a handler is missing.
  if (Error err = router->RegisterGroup(group)) {
    return Fail(Errorf(err, "failed to setup health routes: {}", err));
  }
  return router;
}

}  // namespace plo::health
