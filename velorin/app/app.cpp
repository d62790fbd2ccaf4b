/*
 * Starts the program: reads the command line, answers the modes that need no window, and otherwise
 * builds the window around the backend and runs its loop until it ends. The order of the steps
 * matters, since the single-instance check comes before the costly parts, the command table before
 * the bridge that uses it, and the window before the backend starts. The shell, backend and Api
 * are locals of main that the callbacks hold by reference, so no callback may run after main
 * returns. The exit code is 2 for bad arguments and 1 when the window cannot be loaded or fails.
 */
#include "velorin/app/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "velorin/app/backend.h"
#include "velorin/api/bridge.h"
#include "velorin/api/commands.h"
#include "velorin/base/json_values.h"
#include "velorin/app/cli.h"
#include "velorin/base/config.h"
#include "velorin/platform/page_files.h"
#include "velorin/base/app_settings.h"
#include "velorin/core/places/geocoder.h"
#include "velorin/base/point.h"
#include "velorin/ios/device_services.h"
#include "velorin/base/logging.h"
#include "velorin/base/paths.h"
#include "velorin/base/version.h"

namespace velorin::app {
namespace {

const log::Logger logger("velorin");

// The window icon (paths::icon_file); nothing happens when the file is missing or cannot
// be loaded.
void _apply_window_icon(platform::WindowShell& shell) {
  // With the error_code a failed lookup counts as no file instead of throwing out of the shown
  // callback.
  std::error_code ec;
  auto icon = paths::icon_file();
  if (!std::filesystem::is_regular_file(icon, ec)) return;
  shell.set_icon(icon);
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace

// Sizes the window by the first screen in the list. The screens come through a function so that an
// exception from the query is caught here too; a failed, empty or senseless answer gives the
// default size, maximized.
WindowSize _initial_window_size(const std::function<std::vector<platform::ScreenSize>()>& screens) {
  const WindowSize fallback{DEFAULT_WIDTH, DEFAULT_HEIGHT, true};
  platform::ScreenSize first;
  try {
    auto list = screens();
    if (list.empty()) return fallback;
    first = list.front();
  } catch (...) {
    return fallback;
  }
  // Without this a height of 0 would go on to the branch below and come out as -40.
  if (first.width <= 0 || first.height <= 0) return fallback;
  // One short side is enough to count as small. A 1366 x 768 screen gives at most 1366 x 728,
  // maximized; 1920 x 1080 gives the default size, not maximized.
  if (first.width < 1700 || first.height < 1000) {
    return {std::min(DEFAULT_WIDTH, first.width), std::min(DEFAULT_HEIGHT, first.height - 40), true};
  }
  return {DEFAULT_WIDTH, DEFAULT_HEIGHT, false};
}

bool debug_mode() {
  // Either variable will do, but only with the exact value "1"; "true" or "yes" leaves debugging
  // off.
  for (const char* name : {"VELORIN_DEBUG", "QUILLMAR_DEBUG"}) {
    const char* value = std::getenv(name);
    if (value && std::string(value) == "1") return true;
  }
  return false;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // "call" counts only as the first argument, and what follows is handed on unread: in "call GET
  // /x --help" the last word belongs to the call and shows no help.
  if (!args.empty() && args[0] == "call") {
    line.mode = CommandLine::Mode::Call;
    line.call_args.assign(args.begin() + 1, args.end());
    return line;
  }
  for (const auto& arg : args) {
    CommandLine::Mode mode;
    if (arg == "--automation") mode = CommandLine::Mode::Automation;
    else if (arg == "--help" || arg == "-h") mode = CommandLine::Mode::Help;
    else if (arg == "--version") mode = CommandLine::Mode::Version;
    else return {CommandLine::Mode::Invalid, "unknown argument '" + arg + "'"};
    // Window doubles as "no option seen yet". Repeating an option is therefore accepted, while
    // "--help --version" is refused with the second one named.
    if (line.mode != CommandLine::Mode::Window && line.mode != mode) {
      return {CommandLine::Mode::Invalid, "'" + arg + "' cannot be combined with the other arguments"};
    }
    line.mode = mode;
  }
  return line;
}

std::string usage() {
  return "Usage: velorin [OPTION]\n"
         "       velorin call METHOD PATH [JSON]\n"
         "       velorin call -\n"
         "Simulates the GPS location of a connected iPhone or iPad.\n"
         "\n"
         "Without an option, opens the Velorin window (or brings the running one to the front).\n"
         "\n"
         "  --automation  open the window for WebKitWebDriver (tests)\n"
         "  call METHOD PATH [JSON]\n"
         "                run one command without a window and print its reply as one JSON line\n"
         "  call -        run commands read from standard input, one per line: [METHOD, PATH, BODY]\n"
         "                or {\"wait_s\": N}\n"
         "  --help        show this help and exit\n"
         "  --version     show the version and exit\n";
}

std::string window_failure_text(const std::string& details) {
  // What this system's window needs, and where to get it (the configuration may name another address).
#ifdef _WIN32
  const char* needs = "the Microsoft Edge WebView2 Runtime";
  const char* service = "webview_runtime";
  const char* fallback = "https://developer.microsoft.com/microsoft-edge/webview2/";
#else
  const char* needs = "the WebKitGTK web view (WebKitGTK 4.1) and a graphical desktop";
  const char* service = "webkitgtk";
  const char* fallback = "https://webkitgtk.org";
#endif
  std::string address = config::service_url(service);
  // The built-in address steps in when the configuration gives none, so the message does not end
  // up with a gap.
  if (address.empty()) address = fallback;
  return std::string("Velorin needs ") + needs + ".\n\n" + "Install it from " + address +
         " and start Velorin again.\n\n" + "Details: " + details;
}

// Offers no download address, unlike the text above: the missing part belongs to Velorin itself,
// so a reinstall brings it back.
std::string component_missing_text(const std::string& details) {
  return "Velorin cannot start because its window component is missing or damaged.\n\n"
         "Please reinstall Velorin.\n\n"
         "Details: " + details;
}

int main(int argc, char** argv, const Platform& platform) {
  CommandLine command = parse_command_line(arguments(argc, argv));
  // Modes without a window return here, before main prepares the data folder, the log or a shell.
  // Wrong arguments are reported on stderr, which leaves stdout empty for scripts.
  switch (command.mode) {
    case CommandLine::Mode::Help:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case CommandLine::Mode::Version:
      std::printf("velorin %s\n", VERSION);
      return 0;
    case CommandLine::Mode::Invalid:
      std::fprintf(stderr, "velorin: %s\n\n%s", command.error.c_str(), usage().c_str());
      return 2;
    case CommandLine::Mode::Call:
      return cli::run_call(command.call_args, std::cin, std::cout, std::cerr);
    case CommandLine::Mode::Window:
    case CommandLine::Mode::Automation:
      break;
  }
  const bool automation = command.mode == CommandLine::Mode::Automation;

  paths::prepare_data_dir();
  log::setup_logging(paths::log_dir(), !paths::is_packaged());
  logger.info("Velorin for PC {} starting", VERSION);
  logger.info("Resources in {}", paths::resource_dir().string());

  std::unique_ptr<platform::WindowShell> shell = platform.make_shell(automation);
  // A second start ends here with 0, as it is no error. No backend exists yet, so nothing has to
  // be shut down.
  if (!shell->acquire_single_instance()) return 0;
  // Holds a problem text on failure and is empty on success. Testing it now gives the user a clear
  // message before the backend and window are built.
  if (auto problem = shell->load_component()) {
    logger.error("The window component cannot be loaded: {}", *problem);
    shell->show_message(APP_TITLE, component_missing_text(*problem));
    return 1;
  }

  // The command table, which also builds the configuration.
  api::register_all_commands();
  config::CONFIG();
  Backend::Options backend_options;
  backend_options.devices = ios::make_device_services();
  // Passed as a function, so the lookup runs only when it is called and does not hold up the start
  // here.
  backend_options.locate = []() -> std::optional<Point> {
    geocoder::IpLocation here = geocoder::locate_by_ip();
    return Point{here.lat, here.lon};
  };
  // Locals are destroyed in reverse order: the Api goes first, then the backend it points to, then
  // the shell.
  Backend backend{std::move(backend_options)};
  api::Api api(&backend);

  WindowSize size = _initial_window_size([&] { return shell->screens(); });

  platform::WindowSpec spec;
  spec.title = APP_TITLE;
  spec.static_dir = paths::static_dir();
  spec.page = "index.html";
  spec.bridge = [&api](const std::string& method, const std::string& path, const std::optional<json>& body) {
    return api.call(method, path, body);
  };
  spec.width = size.width;
  spec.height = size.height;
  spec.maximized = size.maximized;
  spec.min_width = MIN_WIDTH;
  spec.min_height = MIN_HEIGHT;
  spec.background = BACKGROUND;
  spec.text_select = false;
  // The map's tiles come from the configured host; the page may load images from there.
  spec.content_policy = platform::page_content_policy(config::service_url("map_tiles"));
  // The spec is moved away here and must not be read afterwards. main keeps only a reference to
  // the window, not ownership.
  platform::Window& window = shell->create_window(std::move(spec));

  // Commands such as opening a track reach the file dialog through this pointer. Both ways out of
  // the loop below set it back to nullptr.
  backend.set_window(&window);
  shell->on_closing([&backend] { backend.shutdown(true); });
  shell->on_shown([&shell] { _apply_window_icon(*shell); });

  // Comes after the window pointer and the closing hook are set, so the backend's work starts with
  // both in place.
  backend.start();

  platform::LoopOptions loop;
  // A missing setting counts as on, because the default passed to value() is true.
  loop.hardware_acceleration = truthy(app_settings::load().value("hardware_acceleration", json(true)));
  loop.debug = debug_mode();
  loop.private_mode = false;
  loop.storage_dir = paths::data_dir() / WEBVIEW_FOLDER;

  try {
    shell->run(loop);
  } catch (const std::exception& e) {
    // Cleared before the message is shown, so that commands no longer get the failed window while
    // the user reads it.
    backend.set_window(nullptr);
    logger.exception(std::current_exception(), "Window failed");
    shell->show_message(APP_TITLE, window_failure_text(e.what()));
    return 1;
  }
  backend.set_window(nullptr);
  logger.info("Velorin closed");
  return 0;
}

}  // namespace velorin::app
