// The router of the service's API port: literal method-and-path routes registered in groups
// with middleware, the health routes (info, liveness, readiness) and the named readiness
// conditions that the readiness route answers from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/httpserver/http.h"

namespace plo::health {

using httpserver::Handler;
using httpserver::Middleware;
using httpserver::Request;
using httpserver::ResponseWriter;

// The request-scoped value keys this router attaches.
inline constexpr std::string_view kRouteNameKey = "routeName";  // std::string
// const ReadinessConditions*, the router's own dictionary (alive as long as the router).
inline constexpr std::string_view kReadinessConditionsKey = "readinessConditions";

// The base of every route-group validation error.
extern const Error ErrRouteGroupValidation;

// A named flag the service switches; created not ready. Safe for concurrent use.
class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void SetConditionState(bool ready);
  bool GetConditionState() const;

 private:
  const std::string name_;
  bool isReady_ PLO_GUARDED_BY(lock_) = false;
  mutable SharedMutex lock_;  // readers: every health request; writer: the entry
};

// Condition name to condition, in ascending name order.
class ReadinessConditions
    : public std::map<std::string, std::shared_ptr<ReadinessCondition>, std::less<>> {
 public:
  // True when no present condition is not ready (also when there are none).
  bool AllReady() const;
};

// The readiness dictionary attached to the request (a copy of it), or an empty one.
ReadinessConditions GetReadinessConditionsFromCtx(const Request& request);

// Routes with their group middleware, built up before registration:
//   NewRouteGroup().WithMiddleware(stats).WithHandlerFunc("/x", "PUT", "x", handleX);
class RouteGroup {
 public:
  // Appends a middleware that wraps every route of the group (first appended runs first).
  RouteGroup& WithMiddleware(Middleware middleware);
  // Adds a route; a second route with the same path and method replaces the first. The
  // route's own middleware run after the group's, in list order.
  RouteGroup& WithHandlerFunc(std::string path, std::string method, std::string name,
                              Handler handlerFunc, std::vector<Middleware> middleware = {});
  Error Validate() const;

 private:
  friend class Router;
  struct HandlerRoute {
    std::string name;  // may be empty
    Handler handlerFunc;
    std::vector<Middleware> middleware;
  };
  struct PathRoutes {
    std::string path;
    std::vector<std::pair<std::string, HandlerRoute>> methods;  // in the order added
  };

  std::vector<PathRoutes> handlerRoutes;  // in the order added
  std::vector<Middleware> middleware;
};

RouteGroup NewRouteGroup();

// Not copyable or movable: the middleware it installs refer to it. Routes and readiness
// conditions are added before the server starts; afterwards the router is only read, so
// ServeHTTP is safe for concurrent requests.
namespace detail {
struct RouterInternals;  // router_internal.h
}  // namespace detail

class Router {
 public:
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Validates the group and registers its routes; on a validation error nothing is registered.
  Error RegisterGroup(const RouteGroup& group);

  // A not-ready condition stored under the name (replacing any there).
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(std::string name);

  // Adds "key": the JSON value that section gives to the info route's body, after the readiness
  // conditions, in the order added. Added before the server starts; section is called on every
  // info request, from any thread, and must not block.
  void AddInfoSection(std::string key, std::function<std::string()> section);

  // Routes the request. An unknown path is answered 404 with a plain-text body; a path known
  // for other methods only is answered 405 with "Allow" naming them. Neither passes through
  // any group middleware.
  void ServeHTTP(Request& request, ResponseWriter& writer) const;

 private:
  friend Result<std::unique_ptr<Router>> NewRouterWithConfig(std::string_view, std::string_view,
                                                             std::string_view, std::string_view);
  friend struct detail::RouterInternals;
  Router() = default;

  Middleware NameMiddleware() const;
  Middleware ReadinessMiddleware() const;

  struct MethodHandler {
    std::string method;
    Handler handler;  // with every middleware applied
  };
  std::map<std::string, std::vector<MethodHandler>, std::less<>> routes_;  // by path
  std::map<std::string, std::string, std::less<>> routeNames;
  ReadinessConditions readinessConditions;
  std::vector<std::pair<std::string, std::function<std::string()>>> infoSections_;
};

// A router with the health routes "/infoz", "/livez" and "/readyz".
Result<std::unique_ptr<Router>> NewRouter(std::string_view serviceName);
// The paths of NewRouter's health routes. Their handlers never block.
std::vector<std::string> HealthPaths();

// A router with the health routes under the given paths ("/" is put in front of a path that
// lacks it; the route is named with the path as given). Fails when the health routes cannot be
// registered.
Result<std::unique_ptr<Router>> NewRouterWithConfig(std::string_view serviceName,
                                                    std::string_view infoPath,
                                                    std::string_view livenessPath,
                                                    std::string_view readinessPath);

}  // namespace plo::health
