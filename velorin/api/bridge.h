#pragma once
// The page's one entry into the program: Api::call(method, path, body) looks the command
// up in ROUTES, runs its handler on the calling thread and always answers with a reply
// envelope {"status": int, "data": ...}. Handlers are registered once, before the window
// opens; the table is only read afterwards, so call() takes no lock.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velorin/api/command_error.h"
#include "velorin/base/json.h"

namespace velorin::api {
class Context;
}

namespace velorin::api {

class Api;
using Handler = std::function<json(Api& api, const json& body)>;

struct RouteKey {
  std::string method;
  std::string path;
  friend bool operator<(const RouteKey& a, const RouteKey& b) {
    return std::tie(a.method, a.path) < std::tie(b.method, b.path);
  }
};

// The command table. Filled before the window opens; read-only afterwards.
std::map<RouteKey, Handler>& ROUTES();

// Registers (or replaces) the handler for (method, path), exactly as given.
void route(std::string method, std::string path, Handler handler);

class Api {
 public:
  explicit Api(Context* backend) : backend_(backend) {}

  // Never fails: every failure becomes an envelope.
  json call(std::string_view method, std::string_view path, const std::optional<json>& body = std::nullopt);

 private:
  friend Context& backend_of(Api& api);
  Context* backend_;
};

// What the handlers reach behind the Api.
Context& backend_of(Api& api);

// A reply envelope: {"status": status, "data": data}.
json envelope(int status, json data);

}  // namespace velorin::api
