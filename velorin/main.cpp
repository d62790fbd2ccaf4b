// Process entry. Until the window lands, Velorin runs its engine without a window and
// stops on Ctrl+C.
#include <csignal>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "velorin/config.h"
#include "velorin/core/cooldown_tracker.h"
#include "velorin/core/location_engine.h"
#include "velorin/logging.h"
#include "velorin/paths.h"
#include "velorin/version.h"

int main() {
  using namespace velorin;
  log::setup_logging(paths::log_dir(), !paths::is_packaged());
  const log::Logger logger("velorin");
  logger.info("Velorin for PC {} starting", VERSION);
  config::CONFIG();

  asio::io_context io;
  CooldownTracker cooldown;
  // Declared after io and cooldown, so it is destroyed before both of them.
  LocationEngine engine(io, cooldown);
  // Only queues the start; the engine's loop begins inside io.run() below.
  asio::post(io, [&] { engine.start_loop(); });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Armed once: the first SIGINT or SIGTERM stops the engine and then the context, so that run()
  // returns and main can log the close.
  signals.async_wait([&](const asio::error_code&, int) {
    engine.stop_loop();
    io.stop();
  });
  io.run();
  logger.info("Velorin closed");
  return 0;
}
