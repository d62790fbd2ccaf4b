#include "velorin/app/cli.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "velorin/app/backend.h"
#include "velorin/api/bridge.h"
#include "velorin/api/commands.h"
#include "velorin/base/config.h"
#include "velorin/ios/device_services.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/version.h"

namespace velorin::cli {
namespace {

const log::Logger logger("velorin");

// How long the first device listing may take before the first command runs, so that a
// script's first teleport already reaches a connected device.
constexpr double FIRST_POLL_WAIT_S = 15.0;

// Commands that need only the active device's id, not the listing's records (names,
// versions, trust): they may start while the first listing's device-info reads run.
bool needs_only_the_active_device(const Command& command) {
  // A mount reads the phone's version in its own session.
  return command.method == "POST" &&
         (command.path == "/api/teleport" || command.path == "/api/stop" || command.path == "/api/images/mount");
}

json parse_json(const std::string& text, const char* what) {
  JsonTextFault fault = JsonTextFault::none;
  json value = parse_json_text(text, &fault);
  if (fault == JsonTextFault::too_deep) throw std::invalid_argument(std::string(what) + " is nested too deeply");
  if (value.is_discarded()) throw std::invalid_argument(std::string(what) + " is not valid JSON");
  return value;
}

// False only for a reply that says its position, or its restore, did not reach the device.
bool delivered(const json& envelope) {
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) return true;
  for (const char* key : {"device_delivered", "device_cleared"}) {
    auto flag = data->find(key);
    if (flag != data->end() && flag->is_boolean() && !flag->get<bool>()) return false;
  }
  return true;
}

}  // namespace

Step parse_step(const std::string& line) {
  json value = parse_json(line, "the line");
  if (value.is_object()) {
    auto it = value.find("wait_s");
    if (value.size() != 1 || it == value.end() || !it->is_number() || !std::isfinite(it->get<double>()) ||
        it->get<double>() < 0) {
      throw std::invalid_argument("an object line must be {\"wait_s\": N} with N a number of seconds, 0 or more");
    }
    return Wait{it->get<double>()};
  }
  if (value.is_array() && (value.size() == 2 || value.size() == 3) && value[0].is_string() && value[1].is_string()) {
    Command command{value[0].get<std::string>(), value[1].get<std::string>(), std::nullopt};
    if (value.size() == 3 && !value[2].is_null()) command.body = value[2];
    return command;
  }
  throw std::invalid_argument("a line must be [METHOD, PATH, BODY] or {\"wait_s\": N}");
}

std::optional<Command> parse_call_arguments(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-") return std::nullopt;
  if (args.size() != 2 && args.size() != 3) throw std::invalid_argument("call needs METHOD PATH [JSON], or -");
  Command command{args[0], args[1], std::nullopt};
  if (args.size() == 3) command.body = parse_json(args[2], "the request body");
  return command;
}

int run_call(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<Command> single;
  try {
    single = parse_call_arguments(args);
  } catch (const std::invalid_argument& e) {
    err << "velorin: " << e.what() << "\n";
    return 2;
  }

  paths::prepare_data_dir();
  log::setup_logging(paths::log_dir(), true);
  logger.info("Velorin for PC {} running commands", VERSION);
  api::register_all_commands();
  config::CONFIG();

  Backend::Options options;
  options.devices = ios::make_device_services();
  // A session with the phone that no command asked for would hold up the exit.
  options.read_companion_expiry = false;
  options.prepare_chosen_phones = false;
  options.exports_take_a_path = true;
  Backend backend{std::move(options)};
  api::Api api(&backend);
  backend.start();
  backend.wait_for_phones_named(FIRST_POLL_WAIT_S);

  bool all_ok = true;
  bool listing_done = false;
  auto run = [&](const Command& command) {
    if (!listing_done && !needs_only_the_active_device(command)) {
      backend.wait_for_first_device_poll(FIRST_POLL_WAIT_S);
      listing_done = true;
    }
    json envelope = api.call(command.method, command.path, command.body);
    out << to_json_text(envelope) << "\n";
    out.flush();
    if (envelope.value("status", 0) != 200) {
      all_ok = false;
    } else if (!delivered(envelope)) {
      // The command answered, but the position never reached the phone: a script must
      // not carry on as if it had. The reason is in the reply's "device_error".
      all_ok = false;
      const json& data = envelope["data"];
      if (data.contains("device_error")) {
        err << "velorin: " << command.method << " " << command.path
            << ": the position did not reach the device: " << to_json_text(data["device_error"]) << "\n";
      } else {
        err << "velorin: " << command.method << " " << command.path << ": " << data.value("message", "") << "\n";
      }
    }
  };

  if (single) {
    run(*single);
  } else {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      Step step;
      try {
        step = parse_step(line);
      } catch (const std::invalid_argument& e) {
        err << "velorin: line " << number << ": " << e.what() << "\n";
        std::string detail = "Line " + std::to_string(number) + ": " + e.what();
        out << to_json_text(api::envelope(400, json{{"detail", detail}})) << "\n";
        out.flush();
        all_ok = false;
        continue;
      }
      if (const Wait* wait = std::get_if<Wait>(&step)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait->seconds));
      } else {
        run(std::get<Command>(step));
      }
    }
  }

  // The simulated location stays on the device when a script ends: a script that
  // teleports expects the phone to stay there. Restoring is a command of its own.
  backend.shutdown(false);
  logger.info("Velorin commands done");
  return all_ok ? 0 : 1;
}

}  // namespace velorin::cli
