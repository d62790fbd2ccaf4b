// The real program, installed with a small page beside it, on a private Xvfb display
// with a session bus of its own: closing, the second instance, the sockets it holds, and
// a start without a display.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/desktop.h"
#include "support/temp_dir.h"
#include "velorin/base/json.h"
#include "window/support/x_look.h"

using namespace velorin;
using namespace velorin::tests;
namespace fs = std::filesystem;

namespace {

// The script tag comes after the paragraph, so the reply element already exists when page.js looks
// it up.
const char* PAGE = R"(<!doctype html><meta charset="utf-8"><title>Velorin</title>
<p id="reply">waiting</p>
<script src="page.js"></script>)";
const char* SCRIPT =
    R"(velorin.call("GET", "/api/process-test").then(r => { document.getElementById("reply").textContent = r.data.detail; });)";

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  // Errors are taken as codes because a descriptor can close between being listed and being read.
  // Its target is then empty and matches nothing; a process that can't be listed gives an empty
  // set.
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    std::string target = fs::read_symlink(it->path(), e2).string();
    // The link reads like "socket:[12345]". Skipping the 8 characters of the prefix and taking 14
    // - 9 = 5 leaves "12345", without the closing bracket.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The process's sockets that accept connections or datagrams: TCP in LISTEN, any bound
// UDP socket, and UNIX sockets flagged as listening.
std::vector<std::string> listening_sockets(pid_t pid) {
  std::set<std::string> ours = socket_inodes(pid);
  std::vector<std::string> found;
  // These tables cover the whole network namespace of the process, not just its own sockets, so
  // each row has to be matched by inode.
  std::string net = "/proc/" + std::to_string(pid) + "/net/";
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(net + table);
    std::string line;
    // The first line holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The kernel joins both queue sizes with a colon, and likewise the timer and its expiry, so
      // each pair reads as one field and the inode is the tenth.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      bool tcp = std::string(table).rfind("tcp", 0) == 0;
      // 0A is the kernel's hexadecimal code for LISTEN. UDP has no such state, so there a row of
      // ours is enough.
      if (ours.count(inode) && (!tcp || state == "0A")) found.push_back(std::string(table) + " " + local);
    }
  }
  std::ifstream unix_table(net + "unix");
  std::string line;
  std::getline(unix_table, line);
  while (std::getline(unix_table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;
    // The rest of the line is the path with its leading space, or nothing for an unnamed socket.
    std::getline(fields, path);
    // The flags are hexadecimal, and bit 0x10000 is the one the kernel sets on a socket that is
    // listening.
    if (ours.count(inode) && (std::stoul(flags, nullptr, 16) & 0x10000)) found.push_back("unix" + path);
  }
  return found;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every test gets a display, an installation and a data folder of its own. The processes are
// locals of the test bodies, so they are destroyed before the fixture members they run on.
class VelorinProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.write_static("index.html", PAGE);
    install_.write_static("page.js", SCRIPT);
  }

  DesktopProcess start(std::map<std::string, std::string> env = {}) {
    auto full = desktop_.environment(local_.path());
    for (auto& [k, v] : env) {
      // An empty value removes the variable instead of setting it to an empty string, which is how
      // a test starts the program without DISPLAY.
      if (v.empty()) full.erase(k);
      else full[k] = v;
    }
    return DesktopProcess({install_.program().string()}, full, local_ / "output.txt");
  }

  fs::path data_dir() const { return local_.path() / "Velorin"; }
  std::string log_text() const { return file_text(data_dir() / "logs" / "velorin.log"); }
  std::string output() const { return file_text(local_ / "output.txt"); }

  Desktop desktop_;
  InstalledVelorin install_{VELORIN_PROGRAM};
  TempDir local_;  // LOCALAPPDATA
};

}  // namespace

TEST_F(VelorinProcess, ClosingTheWindowShutsDownAndEndsWithZeroHavingListenedOnNothing) {
  install_.write_icon();
  // WebKit's remote inspector would listen here if the program let it.
  DesktopProcess app = start({{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(free_local_port())}});
  XLook x(desktop_.display());
  unsigned long window = x.wait_for_window("Velorin");
  ASSERT_NE(window, 0u) << output();
  EXPECT_EQ(x.size(window), std::make_pair(1500, 940));  // a 1920 x 1080 screen
  EXPECT_TRUE(eventually([&] { return x.has_icon(window); }));

  // The page has answered through the bridge by the time its web storage exists; the
  // process has no listening socket of any kind then.
  EXPECT_TRUE(eventually([&] { return fs::exists(data_dir() / "webview"); }));
  // Has to come before the close request: once the process is gone its tables can't be read, and
  // the list would be empty whatever it had held.
  EXPECT_EQ(listening_sockets(app.pid()), std::vector<std::string>{});

  x.request_close(window);
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << output();
  // Read only after the process has ended, so that the closing line can be in it.
  std::string log = log_text();
  EXPECT_EQ(count(log, "[INFO] velorin: Velorin for PC 2.0.0 starting"), 1u) << log;
  EXPECT_EQ(count(log, "[INFO] velorin: Velorin closed"), 1u) << log;
  // With exceptions turned off, broken JSON gives a discarded value. That is no object, so the
  // check below fails and shows the file's text.
  auto state = json::parse(file_text(data_dir() / "state.json"), nullptr, false);
  EXPECT_TRUE(state.is_object() && state.contains("last_position")) << file_text(data_dir() / "state.json");
}

TEST_F(VelorinProcess, ASecondStartBringsTheFirstWindowForwardAndEndsWithZero) {
  DesktopProcess first = start();
  XLook x(desktop_.display());
  unsigned long window = x.wait_for_window("Velorin");
  ASSERT_NE(window, 0u) << output();
  // Takes the focus away first, so that finding it on the window later is the work of the second
  // start.
  x.focus_root();
  ASSERT_FALSE(x.has_focus(window));

  DesktopProcess second = start();
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0) << output();
  EXPECT_TRUE(eventually([&] { return x.has_focus(window); }));
  EXPECT_TRUE(first.running());
  // Both processes write to this log: two starting lines, and no closing line, since the second
  // one ends without writing it and the first still runs.
  std::string log = log_text();
  EXPECT_EQ(count(log, "Velorin for PC 2.0.0 starting"), 2u) << log;
  EXPECT_EQ(count(log, "Velorin closed"), 0u) << log;

  x.request_close(window);
  EXPECT_EQ(first.wait(std::chrono::seconds(30)), 0) << output();
  EXPECT_EQ(count(log_text(), "Velorin closed"), 1u);
}

TEST_F(VelorinProcess, ATerminationSignalClosesTheWindowLikeTheUser) {
  DesktopProcess app = start();
  XLook x(desktop_.display());
  // The signal is sent only once the window is there, so this covers a running program and not one
  // still starting.
  ASSERT_NE(x.wait_for_window("Velorin"), 0u) << output();
  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << output();
  // This line and the state file show an orderly close; the default action of SIGTERM would end
  // the process without writing either.
  EXPECT_EQ(count(log_text(), "Velorin closed"), 1u) << log_text();
  EXPECT_TRUE(fs::exists(data_dir() / "state.json"));
}

TEST_F(VelorinProcess, WithoutADisplayTheWindowFailsWithOne) {
  DesktopProcess app = start({{"DISPLAY", ""}});
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 1) << output();
  std::string out = output();
  EXPECT_NE(out.find("Velorin needs the WebKitGTK web view (WebKitGTK 4.1) and a graphical desktop.\n\n"
                     "Install it from https://webkitgtk.org and start Velorin again.\n\n"
                     "Details: no display to open"),
            std::string::npos)
      << out;
  std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] velorin: Window failed\n"), std::string::npos) << log;
  // The closing line belongs to a window that was open, so a failed start must not write it.
  EXPECT_EQ(count(log, "Velorin closed"), 0u) << log;
}
