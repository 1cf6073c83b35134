// What a router registered, read back for the router's own tests: the route names are otherwise
// seen only by the middleware that attaches them to a request.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "lib/health/router.h"

namespace plo::health::detail {

struct RouterInternals {
  // Route name by path, "-" and method (for example /readyz-GET).
  static const std::map<std::string, std::string, std::less<>>& RouteNames(const Router& router) {
    return router.routeNames;
  }
};

}  // namespace plo::health::detail
