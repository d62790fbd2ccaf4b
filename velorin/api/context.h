#pragma once
// What the command handlers reach: the engine and the managers, the engine thread, the
// window, the clipboard and the system. The application's Backend provides it; handlers see nothing else of it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "velorin/base/json.h"
#include "velorin/core/companion/sideload_manager.h"
#include "velorin/core/companion/system_probe.h"
#include "velorin/core/desktop/clipboard.h"
#include "velorin/core/desktop/window.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/core/devices/device_manager.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/places/track_shelf.h"

namespace velorin {

// A wait on the engine thread that ran out of time, nearly always a phone that stopped
// answering. Its message is the sentence for the user; the bridge answers it with 503.
class EngineTimeout : public std::runtime_error {
 public:
  explicit EngineTimeout(double timeout_s);
  double timeout_s() const { return timeout_s_; }

 private:
  double timeout_s_;
};

namespace api {

class Context {
 public:
  virtual ~Context() = default;

  virtual LocationEngine& engine() = 0;
  virtual DeviceManager& devices() = 0;
  virtual SideloadManager& sideload() = 0;
  virtual DeveloperImages& developer_images() = 0;
  // The tracks opened in this session, by id.
  virtual TrackShelf& tracks() = 0;
  virtual desktop::Window* window() const = 0;
  // The clipboard's text (empty without a window), what the system has installed, and
  // the system's way to open an address in the browser.
  virtual std::string clipboard_text() const = 0;
  virtual std::shared_ptr<const SystemProbe> system_probe() const = 0;
  virtual std::shared_ptr<UrlOpener> url_opener() const = 0;
  // Exports write to the `path` their request names, as on the command line, where no
  // save dialog can ask. The window's exports go where the user picks in its dialog and
  // never to a path the page names.
  virtual bool exports_take_a_path() const = 0;
  // How long a teleport or a stop waits for the chosen phones to answer: well inside the
  // command's own limit, and longer than any one call to a phone may take.
  virtual double phone_wait_s() const = 0;

  // The active device's record from the last listing, or nullopt.
  virtual std::optional<json> active_device() const = 0;
  // The engine's status with every phone's choice, readiness and delivery (status_json).
  virtual json status_record() const = 0;
  // Pushes the named event into the page (no window: nothing happens).
  virtual void push_event(const std::string& name, const json& payload) = 0;
  // Writes the engine's position into state.json as "last_position". Never throws: gives
  // the sentence for the user when the position could not be saved, nullopt when it was.
  virtual std::optional<std::string> save_last_position() = 0;

  // Runs a plain operation on the engine thread without waiting; operations run in
  // posting order.
  virtual void post(std::function<void()> operation) = 0;

  // Hands a task to the engine thread and waits at most timeout_s for its result (or its
  // failure). On time-out throws EngineTimeout; the task goes on running. Never call it
  // on the engine thread.
  template <typename T>
  T run(asio::awaitable<T> task, double timeout_s = 30.0) {
    if (on_engine_thread()) throw std::logic_error("a wait on the engine thread from the engine thread itself");
    auto future = asio::co_spawn(engine_loop(), std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::duration<double>(timeout_s)) != std::future_status::ready)
      throw EngineTimeout(timeout_s);
    return future.get();
  }

  virtual bool on_engine_thread() const = 0;

 protected:
  virtual asio::io_context& engine_loop() = 0;
};

}  // namespace api
}  // namespace velorin
