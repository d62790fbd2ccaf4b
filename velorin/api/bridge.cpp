/*
 * Maps a method and path to a handler and turns its result, or whatever it throws, into a status
 * and data envelope. Registration fills one shared table through route(), and Api::call() searches
 * it without a lock, so registration must be finished before calls begin. The type of the
 * exception picks the status.
 */
#include "velorin/api/bridge.h"

#include <cmath>
#include <exception>

#include "velorin/api/context.h"

#include "velorin/base/file_io.h"
#include "velorin/base/file_lock.h"
#include "velorin/base/json_values.h"
#include "velorin/base/logging.h"
#include "velorin/base/utf8.h"

namespace velorin {

// Rounding affects the sentence only: 2.5 reads as "3 s", while timeout_s() keeps 2.5 for the log.
EngineTimeout::EngineTimeout(double timeout_s)
    : std::runtime_error("Velorin got no answer within " + std::to_string(std::lround(timeout_s)) +
                         " s. If your iPhone is connected, unplug it, plug it back in and unlock it, then try again."),
      timeout_s_(timeout_s) {}

}  // namespace velorin

namespace velorin::api {
namespace {

const log::Logger logger("velorin.api");

// Extra fields are copied last, so one named "detail" replaces the text; an extra that is not an
// object is ignored.
json error_data(const CommandError& e) {
  json data = json::object();
  data["detail"] = e.detail;
  if (e.extra.is_object()) {
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it) data[it.key()] = it.value();
  }
  return data;
}

}  // namespace

json envelope(int status, json data) {
  json reply = json::object();
  reply["status"] = status;
  reply["data"] = std::move(data);
  return reply;
}

// Built on first use, so it exists whenever route() first runs.
std::map<RouteKey, Handler>& ROUTES() {
  static std::map<RouteKey, Handler> table;
  return table;
}

void route(std::string method, std::string path, Handler handler) {
  ROUTES()[RouteKey{std::move(method), std::move(path)}] = std::move(handler);
}

Context& backend_of(Api& api) {
  if (!api.backend_) throw std::logic_error("the command bridge has no backend");
  return *api.backend_;
}

json Api::call(std::string_view method, std::string_view path, const std::optional<json>& body) {
  auto& table = ROUTES();
  // Only the method's case is folded: "get" finds "GET", but the path must match exactly.
  auto found = table.find(RouteKey{utf8::ascii_upper(method), std::string(path)});
  if (found == table.end()) {
    return envelope(404, json{{"detail", "No route " + std::string(method) + " " + std::string(path)}});
  }
  const json empty = json::object();
  // A missing body, or one truthy() rejects, reaches the handler as {}.
  const json& request = (!body || !truthy(*body)) ? empty : *body;
  try {
    // CommandError and EngineTimeout derive from std::runtime_error, so their catches must precede
    // std::exception or they would answer 500.
    return envelope(200, found->second(*this, request));
  } catch (const CommandError& e) {
    return envelope(e.status, error_data(e));
  } catch (const EngineTimeout& e) {
    logger.warning("Route {} {}: no answer within {} s", method, path, e.timeout_s());
    return envelope(503, json{{"detail", e.what()}});
  } catch (const FileBusyError& e) {
    // Another writer held the file for the whole wait: nothing changed, and trying again helps.
    logger.warning("Route {} {}: {}", method, path, e.what());
    return envelope(503, json{{"detail", e.what()}});
  } catch (const FileWriteError& e) {
    // A full or read-only disk is the user's to mend: say which file and why.
    logger.warning("Route {} {}: {}", method, path, e.what());
    return envelope(500, json{{"detail", e.what()}});
  } catch (const std::exception& e) {
    logger.exception(std::current_exception(), "Route {} {} failed", method, path);
    return envelope(500, json{{"detail", std::string("Internal error: ") + e.what()}});
  } catch (...) {
    logger.exception(std::current_exception(), "Route {} {} failed", method, path);
    return envelope(500, json{{"detail", "Internal error: "}});
  }
}

}  // namespace velorin::api
