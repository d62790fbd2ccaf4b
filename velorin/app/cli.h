#pragma once
// The command line for scripts: `velorin call METHOD PATH [JSON]` runs one command of the
// bridge without a window and prints its reply envelope as one line of JSON;
// `velorin call -` reads one command per line from standard input, either
// [METHOD, PATH, BODY] or {"wait_s": N}, and prints one envelope line per command.
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velorin/base/json.h"

namespace velorin::cli {

struct Command {
  std::string method;
  std::string path;
  std::optional<json> body;
};
struct Wait {
  double seconds = 0;
};
using Step = std::variant<Command, Wait>;

// One line of `velorin call -`. Throws std::invalid_argument with the reason.
Step parse_step(const std::string& line);

// The arguments after "call": "-" or METHOD PATH [JSON]. Throws std::invalid_argument.
// An empty result means "read the steps from standard input".
std::optional<Command> parse_call_arguments(const std::vector<std::string>& args);

// Runs the call mode: the backend as with a window (engine thread, movement loop, device
// poller, devices through the multiplexer) but without the IP look-up, with dialogs that
// answer as cancelled and no page to push to. Envelopes go to `out`, one per line. Exit
// code: 0 when every command answered status 200, 1 otherwise, 2 for bad arguments.
int run_call(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace velorin::cli
