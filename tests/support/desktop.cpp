/*
 * Builds a private graphical session for window tests: a virtual X server and a session bus run as
 * child processes, and programs under test get an environment that points at them. Child processes
 * come from one fork-and-exec helper and belong to a move-only object that ends and reaps them.
 * Both servers report readiness through a pipe on descriptor 3, so the desktop's constructor goes
 * on only once it has the display number and the bus address. The rest lays out an installed copy
 * of the program and makes small test inputs.
 */
#include "support/desktop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "velorin/base/config.h"
#include "velorin/base/paths.h"

extern char** environ;

namespace velorin::tests {
namespace fs = std::filesystem;

namespace {

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged;
// exec finds the end of the list by the null.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts a program; it is killed when this process ends, so a test that is stopped half
// way leaves nothing running behind.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& output_file, int pass_fd = -1, int as_fd = -1) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // This PATH is for the started program's own use; execvpe looks up argv[0] with the PATH of the
  // calling process.
  if (auto it = env.find("PATH"); it == env.end()) vars.push_back("PATH=/usr/bin:/bin");
  auto c_args = c_strings(args);
  auto c_vars = c_strings(vars);
  // Everything the child needs is made before fork; after it only async-signal-safe calls.
  std::string output = output_file.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    if (!output.empty()) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // When open itself returned 1 or 2, closing it would close the output just set up.
        if (fd > 2) ::close(fd);
      }
    }
    // The copy made by dup2 loses close-on-exec, so it survives exec while the original pipe ends
    // close.
    if (pass_fd >= 0) ::dup2(pass_fd, as_fd);
    ::execvpe(c_args[0], c_args.data(), c_vars.data());
    ::_exit(127);
  }
  // A program that cannot be executed is no error here: the child exits with 127, which wait()
  // reports later.
  return pid;
}

// Only PATH is carried over, so the display, bus and home of the session running the tests do not
// leak into the programs.
std::map<std::string, std::string> base_environment() {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

struct StartedServer {
  DesktopProcess process;
  std::string first_line;
};

// Starts a server that writes one line to descriptor 3 when it is ready.
StartedServer start_server(const std::vector<std::string>& argv, const fs::path& output_file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  StartedServer server;
  try {
    // The parent has to close its write end too: while that is open, a server that dies without a
    // word would not show up as end of file below.
    server.process = DesktopProcess::adopt(spawn(argv, base_environment(), output_file, fds[1], 3));
    ::close(fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  std::string line;
  // One deadline covers the whole line, however many pieces it arrives in.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout, a poll error and the end of the pipe all leave the line without its newline; that
    // becomes the exception below, and unwinding `server` ends the process.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("no start-up line from " + argv[0]);
  server.first_line = line.substr(0, line.find('\n'));
  return server;
}

}  // namespace

// ---- DesktopProcess ----

DesktopProcess::DesktopProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const fs::path& output_file)
    : pid_(spawn(argv, env, output_file)) {}

// The pid must be a child of this process, or waitpid refuses it; from here on the object ends and
// reaps it.
DesktopProcess DesktopProcess::adopt(pid_t pid) {
  DesktopProcess child;
  child.pid_ = pid;
  return child;
}

DesktopProcess::~DesktopProcess() { end(); }

// Does nothing for an empty, moved-from or already reaped object. Otherwise it can block for up to
// 10 seconds after each of the two signals.
void DesktopProcess::end() {
  if (pid_ <= 0 || status_) return;
  kill(SIGTERM);
  if (!wait(std::chrono::seconds(10))) {
    kill(SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

DesktopProcess::DesktopProcess(DesktopProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // Without this the source's destructor would end the process that now belongs to the new object.
  other.pid_ = -1;
}

DesktopProcess& DesktopProcess::operator=(DesktopProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; overwriting its pid would leave it running with no
    // owner.
    end();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool DesktopProcess::running() {
  if (pid_ <= 0 || status_) return false;
  // A zero limit makes one waitpid attempt, which also reaps the process and stores its status if
  // it has ended.
  return !wait(std::chrono::milliseconds(0));
}

std::optional<int> DesktopProcess::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void DesktopProcess::kill(int signal) {
  // Once reaped, the pid may be reused by an unrelated process, so a stored status blocks further
  // signals.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// ---- Desktop ----

Desktop::Desktop() {
  // With -displayfd Xvfb picks a free display number and writes it to the descriptor; -noreset
  // keeps it from resetting when its last client leaves.
  auto xvfb = start_server({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                           dir_ / "xvfb.log");
  xvfb_ = std::move(xvfb.process);
  // Xvfb writes only the number: "99\n" is read as "99" and becomes ":99".
  display_ = ":" + xvfb.first_line;

  fs::path config = dir_ / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (dir_ / "bus").string()
                        << "</listen>\n  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                           "  </policy>\n</busconfig>\n";
  // --nofork keeps the daemon in the process whose pid we hold; if it went to the background, bus_
  // could not end it.
  auto bus = start_server({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                           "--print-address=3"},
                          dir_ / "bus.log");
  bus_ = std::move(bus.process);
  bus_address_ = bus.first_line;
  for (const char* sub : {"home", "cache", "config", "data", "runtime"}) fs::create_directories(dir_ / sub);
  // The XDG specification wants the runtime folder open to its owner alone (0700).
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

// Members go in reverse order of declaration: the bus ends first, then Xvfb, and dir_ with their
// files last.
Desktop::~Desktop() = default;

std::map<std::string, std::string> Desktop::environment(const fs::path& local_app_data) const {
  auto env = base_environment();
  env["DISPLAY"] = display_;
  env["GDK_BACKEND"] = "x11";
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  // GTK then starts no accessibility bridge, and GSettings keeps its values in memory instead of
  // the user's settings store.
  env["NO_AT_BRIDGE"] = "1";
  env["GSETTINGS_BACKEND"] = "memory";
  env["HOME"] = (dir_ / "home").string();
  env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
  env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  env["XDG_DATA_HOME"] = (dir_ / "data").string();
  env["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
  if (!local_app_data.empty()) env["LOCALAPPDATA"] = local_app_data.string();
  return env;
}

// The environment is shared by all threads, so call this before starting threads that may read it.
void Desktop::apply_to_this_process(const fs::path& local_app_data) const {
  for (const auto& [k, v] : environment(local_app_data)) {
    if (k != "PATH") ::setenv(k.c_str(), v.c_str(), 1);
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

// ---- Helpers ----

int free_local_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is released on
  // return, so another process may take it before the caller binds it.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(address.sin_port);
}

InstalledVelorin::InstalledVelorin(const fs::path& program) {
  std::error_code ec;
  // The program and the window program it hands the window over to, side by side.
  for (const char* name : {"velorin", "velorin-window"}) {
    // The given program may have any file name and is installed as "velorin"; the window program
    // is looked up by its fixed name in the same folder.
    const fs::path from = program.parent_path() / (name == std::string("velorin") ? program.filename() : fs::path(name));
    // A missing file is skipped without an error, so a build without the window program still
    // gives a layout.
    if (!fs::exists(from, ec)) continue;
    fs::create_hard_link(from, dir() / name, ec);
    if (ec) fs::copy_file(from, dir() / name, fs::copy_options::overwrite_existing);
  }
  fs::create_directories(dir() / "static");
  // Every outside service at a closed local port: the program never reaches the internet.
  json services = json::object();
  // The names come from the program's own defaults, so a service added there is closed off here as
  // well.
  for (const auto& [name, url] : config::defaults()["services"].items()) services[name] = "http://127.0.0.1:1";
  write_config(json{{"services", services}});
}

// Replaces the whole file, including the services the constructor wrote; a test that still wants
// them closed must include them in its own config.
void InstalledVelorin::write_config(const json& config) const {
  std::ofstream(dir() / "config.json", std::ios::binary) << config.dump(2);
}

void InstalledVelorin::write_static(const std::string& relative, const std::string& text) const {
  // `relative` may name subfolders, which are created, but must not start with a slash: joining an
  // absolute path drops the folder on the left.
  fs::path file = dir() / "static" / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void InstalledVelorin::write_icon() const {
  // The icon the build rendered (this test runs from the build folder).
  fs::copy_file(paths::icon_file(), dir() / paths::ICON_FILE, fs::copy_options::overwrite_existing);
}

std::string make_ico() {
  std::string out;
  // Numbers in an .ico file are little-endian: 1128 (0x0468) is written as 68 04.
  auto u16 = [&out](unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](unsigned v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  // The mask has one bit per pixel, each row padded to 4 bytes. That gives pixels 1024, mask 64
  // and image 40 + 1024 + 64 = 1128, starting after the 6-byte header and 16-byte entry, at 22.
  const unsigned side = 16, pixels = side * side * 4, mask = side * 4, image = 40 + pixels + mask;
  u16(0), u16(1), u16(1);                                   // icon file, one image
  out.push_back(static_cast<char>(side)), out.push_back(static_cast<char>(side)), out.push_back(0), out.push_back(0);
  u16(1), u16(32), u32(image), u32(22);                      // planes, bits, size, offset
  // The height is doubled to 32 because it counts the colour rows and the mask rows together.
  u32(40), u32(side), u32(side * 2), u16(1), u16(32), u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
  for (unsigned i = 0; i < side * side; ++i) out += std::string("\x40\x80\xf0\xff", 4);  // orange, opaque (BGRA)
  out += std::string(mask, '\0');
  return out;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  // For a missing file nothing is inserted and the text stays empty, so the caller cannot tell it
  // from an empty file.
  text << in.rdbuf();
  return text.str();
}

}  // namespace velorin::tests
