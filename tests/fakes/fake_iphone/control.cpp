/*
 * Turns text commands into changes on the fake device and one-line answers. Control::run() splits
 * a line, settles which device is meant, and calls the fake or its iOS 17 support. ControlServer
 * (one thread per client) and ControlReader (one thread for a descriptor) both pass raw bytes
 * through a LineAnswerer, which cuts them into lines for run(). Each has an eventfd that stop()
 * writes to end its polling thread, and descriptors are closed only after the threads using them
 * are joined. send_control_command() is the matching client.
 */
#include "fakes/fake_iphone/control.h"

#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/listen_socket.h"
#include "fakes/fake_iphone/thread_group.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fake_iphone {

// A new command needs an entry here, a branch in Control::run(), and its name in the short list
// that "help" answers with, since that answer has to fit on one line.
const char kControlCommands[] =
    R"(  devices                       every device: connection, trust, iOS version, developer image
  attach UDID [usb|network]     plugs a known device in again (by default as it was first attached)
  detach UDID [usb|network]     unplugs it (every connection, or the one named)
  lock UDID | unlock UDID       passcode-locks it (sessions fail "PasswordProtected") or unlocks it
  trust UDID | untrust UDID     the user taps Trust, or the device forgets this host for good
                                (resets trust): its pair record stays stale, and after
                                "trust" only a client's new Pair request pairs it again
  reboot UDID                   drops every connection, unmounts the developer image, changes the
                                personalization nonce; the device detaches and attaches again
  mount UDID | unmount UDID     mounts or unmounts the developer disk image, as a client would
  drop-tunnel UDID              iOS 17 and later: ends the device's open tunnels
  set-delay UDID MS             each location set or clear takes MS milliseconds on the device
  clear-delay UDID              sets and clears are applied at once again
  refuse UDID SERVICE [ERROR]   StartService of SERVICE answers ERROR (default InvalidService)
  allow UDID SERVICE            StartService of SERVICE works again
  help                          this list
  UDID may be left out when the fake has one device.
)";

namespace {

// Runs of white space separate words and there is no quoting, so an argument cannot contain a
// space. A blank line gives an empty vector.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

int whole_milliseconds(const std::string& text) {
  // Nine digits at most keeps the value at or below 999999999, which fits an int, so std::stoi()
  // cannot overflow. Allowing digits only also rules out signs and units such as "5ms".
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("a delay is a whole number of milliseconds, not \"" + text + "\"");
  }
  return std::stoi(text);
}

// Counts what is left after the command word, and after the UDID for commands that take one. The
// exception becomes an "error: usage: ..." answer in run().
void expect_count(const std::vector<std::string>& args, std::size_t min, std::size_t max, const char* usage) {
  if (args.size() < min || args.size() > max) throw std::invalid_argument(std::string("usage: ") + usage);
}

}  // namespace

Control::Control(FakeIphone& fake, ios17::Ios17Support* ios17) : fake_(fake), ios17_(ios17) {}

std::string Control::run(const std::string& line) {
  std::vector<std::string> args = split(line);
  // front() below needs at least one word.
  if (args.empty()) return "error: no command (\"help\" lists them)";
  std::string command = args.front();
  args.erase(args.begin());
  try {
    if (command == "help") {
      expect_count(args, 0, 0, "help");
      return "ok: devices, attach, detach, lock, unlock, trust, untrust, reboot, mount, unmount, drop-tunnel, "
             "set-delay, clear-delay, refuse, allow (velorin-fake-iphone --help explains them)";
    }
    // Read after "help" has been handled, so help needs no device.
    std::vector<std::string> known = fake_.udids();
    if (command == "devices") {
      expect_count(args, 0, 0, "devices");
      std::string answer;
      for (const auto& udid : known) {
        DeviceConfig config = fake_.config(udid);
        std::string connections;
        for (ConnectionType type : {ConnectionType::usb, ConnectionType::network}) {
          // A device can be attached both ways at once and then shows as "usb+network"; with no id
          // for either type it shows as "detached".
          if (!fake_.device_id(udid, type)) continue;
          connections += connections.empty() ? "" : "+";
          connections += connection_type_name(type);
        }
        // Devices are joined with "; " because the answer must stay on one line.
        answer += (answer.empty() ? "" : "; ") + udid + " " + (connections.empty() ? "detached" : connections) + " " +
                  trust_state_name(config.trust) + " iOS " + config.product_version + " image " +
                  (config.developer_image_mounted.value_or(false) ? "mounted" : "unmounted");
      }
      return "ok: " + (answer.empty() ? std::string("no devices") : answer);
    }

    // The device: named first, or the only one.
    std::string udid;
    // The first argument is taken as a UDID only if it matches a known one exactly. With a single
    // device "attach network" therefore works: "network" matches nothing, stays in args and is
    // read as the connection type. A mistyped UDID also stays there and fails the argument checks
    // of commands such as lock.
    if (!args.empty() && std::find(known.begin(), known.end(), args.front()) != known.end()) {
      udid = args.front();
      args.erase(args.begin());
    } else if (known.size() == 1) {
      udid = known.front();
    } else {
      throw std::invalid_argument(known.empty() ? "the fake has no devices"
                                                : "name the device: " + command + " UDID ...");
    }
    // No argument gives nullopt, which leaves the choice to the command; a word that is not a
    // connection type throws, so a typing mistake is not taken for "no preference".
    auto type_argument = [&]() -> std::optional<ConnectionType> {
      if (args.empty()) return std::nullopt;
      auto type = parse_connection_type(args.front());
      if (!type) throw std::invalid_argument("a connection is usb or network, not \"" + args.front() + "\"");
      return type;
    };

    if (command == "attach") {
      expect_count(args, 0, 1, "attach UDID [usb|network]");
      DeviceConfig config = fake_.config(udid);
      // Changes only the local copy of the configuration, which is then handed to attach().
      if (auto type = type_argument()) config.connection = *type;
      uint32_t id = fake_.attach(config);
      return "ok: " + udid + " attached over " + connection_type_name(config.connection) + " as device " +
             std::to_string(id);
    }
    if (command == "detach") {
      expect_count(args, 0, 1, "detach UDID [usb|network]");
      auto type = type_argument();
      // With a type only that connection goes; without one the overload for the whole device is
      // used.
      bool detached = type ? fake_.detach(udid, *type) : fake_.detach(udid);
      if (!detached)
        return "error: " + udid + " is not attached" +
               (type ? std::string(" over ") + connection_type_name(*type) : "");
      return "ok: " + udid + " detached";
    }
    if (command == "lock" || command == "unlock" || command == "trust" || command == "untrust") {
      expect_count(args, 0, 0, (command + " UDID").c_str());
      TrustState now = fake_.config(udid).trust;
      if (command == "lock") {
        // There is one trust state, not separate lock and trust flags. Locking an untrusted device
        // would lose the fact that it is untrusted, and a later unlock would make it trusted
        // without a tap on Trust.
        if (now == TrustState::untrusted) return "error: " + udid + " does not trust this host; trust it first";
        fake_.set_trust(udid, TrustState::locked);
        return "ok: " + udid + " locked";
      }
      if (command == "unlock") {
        // Leaves the state alone, so unlocking an untrusted device does not make it trusted.
        if (now != TrustState::locked) return "ok: " + udid + " was not locked";
        fake_.set_trust(udid, TrustState::trusted);
        return "ok: " + udid + " unlocked";
      }
      // Does not look at the present state, so "trust" on a locked device asks for trusted and
      // thereby takes the lock away.
      fake_.set_trust(udid, command == "trust" ? TrustState::trusted : TrustState::untrusted);
      return "ok: " + udid + (command == "trust" ? ": Trust tapped" : " no longer trusts this host");
    }
    if (command == "reboot") {
      expect_count(args, 0, 0, "reboot UDID");
      fake_.reboot(udid);
      return "ok: " + udid + " rebooted: connections dropped, developer image unmounted, new nonce";
    }
    if (command == "mount" || command == "unmount") {
      expect_count(args, 0, 0, (command + " UDID").c_str());
      bool changed = command == "mount" ? fake_.mount_developer_image(udid) : fake_.unmount_developer_image(udid);
      // Asking for the state the device is already in is answered "ok", so scripts can repeat the
      // command.
      if (!changed)
        return "ok: " + udid + "'s developer image was already " + (command == "mount" ? "mounted" : "unmounted");
      return "ok: " + udid + "'s developer image " + (command == "mount" ? "mounted" : "unmounted");
    }
    if (command == "drop-tunnel") {
      expect_count(args, 0, 0, "drop-tunnel UDID");
      if (!ios17_) return "error: this fake offers no iOS 17 tunnel";
      auto& proxy = ios17_->device(udid);
      // Read before the drop, so that the answer gives the number of tunnels that were open when
      // the command came.
      auto open = proxy.counters().tunnels_open;
      proxy.drop_tunnels();
      return "ok: dropped " + std::to_string(open) + " tunnel(s) of " + udid;
    }
    if (command == "set-delay" || command == "clear-delay") {
      bool set = command == "set-delay";
      expect_count(args, set ? 1 : 0, set ? 1 : 0, set ? "set-delay UDID MS" : "clear-delay UDID");
      // Parsed before configure() is called, so a bad number changes nothing. clear-delay is the
      // same change with a delay of 0.
      int delay = set ? whole_milliseconds(args.front()) : 0;
      fake_.configure(udid, [&](DeviceConfig& config) { config.faults.set_delay = std::chrono::milliseconds(delay); });
      return "ok: " + udid + " sets and clears take " + std::to_string(delay) + " ms";
    }
    if (command == "refuse") {
      expect_count(args, 1, 2, "refuse UDID SERVICE [ERROR]");
      std::string error = args.size() > 1 ? args[1] : "InvalidService";
      // Refusing the same service again replaces its earlier error.
      fake_.configure(udid, [&](DeviceConfig& config) { config.faults.refused_services[args[0]] = error; });
      return "ok: " + udid + " refuses " + args[0] + " with " + error;
    }
    if (command == "allow") {
      expect_count(args, 1, 1, "allow UDID SERVICE");
      bool was = false;
      // erase() returns how many entries it removed, which tells a lifted refusal from a service
      // that was not refused.
      fake_.configure(udid, [&](DeviceConfig& config) { was = config.faults.refused_services.erase(args[0]) > 0; });
      return "ok: " + udid + (was ? " allows " : " was not refusing ") + args[0];
    }
    return "error: unknown command \"" + command + "\" (\"help\" lists them)";
  } catch (const std::exception& error) {
    // Bad arguments and failures in the fake end as an answer line. Without this the exception
    // would leave the serving thread's function and terminate the process.
    return std::string("error: ") + error.what();
  }
}

namespace {

// Splits what arrives into lines and answers each.
class LineAnswerer {
 public:
  explicit LineAnswerer(Control& control) : control_(control) {}

  // Adds bytes; returns the answers (each with its newline) of the lines completed.
  std::string feed(const char* data, std::size_t size, bool* too_long) {
    // Input may be cut anywhere: "lock A\nunl" answers the first command and keeps "unl" until
    // later bytes finish it. Only this unfinished rest is measured for too_long, after the
    // complete lines have been taken out.
    pending_.append(data, size);
    std::string answers;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Accepts lines that end in CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines get no answer at all, so a client must not wait for one.
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      answers += control_.run(line) + "\n";
    }
    *too_long = pending_.size() > 4096;
    return answers;
  }

 private:
  Control& control_;
  std::string pending_;
};

}  // namespace

struct ControlServer::State {
  Control& control;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread accept_thread;
  ThreadGroup threads;
  // Guards stopped and connections, which the accept thread, the client threads and stop() share.
  std::mutex mutex;
  bool stopped = false;
  std::set<std::shared_ptr<Connection>> connections;

  explicit State(Control& c) : control(c) {}

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // stop() has written to the eventfd.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The Connection owns fd from here on. Its ten seconds serve as the send limit, since
      // serve() gives read_some() a timeout of its own.
      auto connection = std::make_shared<Connection>(fd, std::chrono::seconds(10));
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        // Registered before its thread starts, so stop() can find it and the erase at the end of
        // the thread cannot come before the insert.
        connections.insert(connection);
      }
      // The thread's own shared_ptr keeps the connection alive until serve() has returned, even
      // once the set has let go of it. The plain this pointer relies on stop() joining these
      // threads.
      threads.spawn([this, connection] {
        serve(*connection);
        std::lock_guard lock(mutex);
        connections.erase(connection);
      });
    }
  }

  void serve(Connection& connection) {
    PlainStream stream(connection);
    LineAnswerer answerer(control);
    char buffer[1024];
    for (;;) {
      auto got = stream.read_some(buffer, sizeof buffer, std::chrono::seconds(1));
      if (!got) continue;  // an idle client may stay
      // End of stream, a read error, or stop() having shut the connection down.
      if (*got == 0) return;
      bool too_long = false;
      std::string answers = answerer.feed(buffer, *got, &too_long);
      if (!answers.empty() && !stream.write_all(answers.data(), answers.size())) return;
      // Comes after the write, so commands completed before the overlong line still get their
      // answers.
      if (too_long) return;
    }
  }
};

ControlServer::ControlServer(Control& control, std::string path)
    : state_(std::make_shared<State>(control)), path_(std::move(path)) {
  // The listening socket and the eventfd must exist before the thread starts, because
  // accept_loop() reads both without a lock. If listening fails, the exception leaves no thread
  // behind.
  state_->listen_fd = listen_unix(path_);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  // Makes a second call do nothing, as when the destructor follows an explicit stop().
  if (!state_->accept_thread.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake_fd, &one, sizeof one);
  // Joined first, so no new connection can be added while the existing ones are shut down below.
  state_->accept_thread.join();
  {
    // The lock must be released before join_all(): each client thread takes it to remove its
    // connection, and would otherwise wait for stop() while stop() waits for it.
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (const auto& connection : state_->connections) connection->shut_down();
  }
  state_->threads.join_all();
  ::close(state_->listen_fd);
  ::close(state_->wake_fd);
  ::unlink(path_.c_str());
}

struct ControlReader::State {
  Control& control;
  // Borrowed: neither run() nor stop() closes it.
  int fd;
  int wake_fd = -1;
  std::function<void(const std::string&)> answer;
  std::thread thread;

  State(Control& c, int f, std::function<void(const std::string&)> a) : control(c), fd(f), answer(std::move(a)) {}

  void run() {
    LineAnswerer answerer(control);
    char buffer[1024];
    for (;;) {
      // Waiting in poll() rather than in read() lets stop() end the thread while the input is
      // silent.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // the input has ended: no more commands
      bool too_long = false;
      std::string answers = answerer.feed(buffer, static_cast<std::size_t>(got), &too_long);
      // Runs on the reader thread and may carry several answers, each with its newline, when one
      // read completed several lines.
      if (!answers.empty()) answer(answers);
      if (too_long) return;
    }
  }
};

ControlReader::ControlReader(Control& control, int fd, std::function<void(const std::string&)> answer)
    : state_(std::make_shared<State>(control, fd, std::move(answer))) {
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ControlReader::~ControlReader() { stop(); }

// Must not be called from the answer callback, because the reader thread would then be joining
// itself.
void ControlReader::stop() {
  if (!state_->thread.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
  ::close(state_->wake_fd);
}

std::optional<std::string> send_control_command(const std::string& path, const std::string& command,
                                                std::chrono::milliseconds timeout, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the copy below includes. On Linux
  // sun_path has 108 bytes, so 107 characters is the longest path accepted.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "bad control socket path " + path;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  // The newline completes the command for the server. A blank command gets no answer there, so
  // this call would run until its timeout.
  std::string line = command + "\n";
  bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (sent && answer.find('\n') == std::string::npos) {
    // Measured against one fixed deadline, so an answer arriving in small pieces cannot stretch
    // the timeout. Less than a whole millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto end = answer.find('\n');
  // An answer cut off before its newline is treated as no answer.
  if (end == std::string::npos) {
    *error = "no answer from " + path;
    return std::nullopt;
  }
  return answer.substr(0, end);
}

}  // namespace fake_iphone
