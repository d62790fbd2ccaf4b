// WebKitWebDriver drives the real program (`velorin --automation`) on a private display:
// a W3C session opens the window, reads what the page shows after its bridge call, takes
// a screenshot, and a second session finds what the page stored in the first.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/desktop.h"
#include "support/temp_dir.h"
#include "velorin/base/json.h"

using namespace velorin;
using namespace velorin::tests;
namespace fs = std::filesystem;

namespace {

// The window's content policy lets scripts come from the page's own files only.
const char* PAGE = R"(<!doctype html><meta charset="utf-8"><title>Velorin page</title>
<p id="stored">reading</p><p id="reply">waiting</p>
<script src="page.js"></script>)";
// The order matters to the test: #stored is filled before the bridge call is made, and #reply
// changes only when its answer comes. Once #reply no longer says "waiting", #stored is final too.
// The old value is read before "1" is written, so a first visit shows "none" and the next one "1".
const char* SCRIPT = R"(
document.getElementById("stored").textContent = localStorage.getItem("visits") || "none";
localStorage.setItem("visits", "1");
velorin.call("GET", "/api/status").then(r => {
  document.getElementById("reply").textContent = r.status + " " + r.data.mode;
});
)";

// A plain W3C WebDriver client over HTTP.
class WebDriver {
 public:
  explicit WebDriver(int port) : client_("127.0.0.1", port) {
    // In seconds. Reading gets the long limit because the answer to a new session comes only after
    // the program has been started.
    client_.set_read_timeout(60, 0);
    client_.set_connection_timeout(5, 0);
  }

  // A failed connection gives an empty result, not an exception, so this can be polled while the
  // driver is still starting.
  bool ready() {
    auto reply = client_.Get("/status");
    return reply && reply->status == 200;
  }

  // Returns what the driver put under "value", where WebDriver wraps each result. No answer or a
  // status other than 200 throws, with the driver's own text in the latter case. Parsing does not
  // throw, so an error body that is not JSON still reaches that message. The body argument is used
  // for POST only.
  json send(const std::string& method, const std::string& path, const json& body = json::object()) {
    httplib::Result reply = method == "GET"      ? client_.Get(path.c_str())
                            : method == "DELETE" ? client_.Delete(path.c_str())
                                                 : client_.Post(path.c_str(), body.dump(), "application/json");
    if (!reply) throw std::runtime_error(method + " " + path + ": no answer from the driver");
    json value = json::parse(reply->body, nullptr, false);
    if (reply->status != 200) throw std::runtime_error(method + " " + path + ": " + reply->body);
    return value.is_object() ? value["value"] : json();
  }

  std::string new_session(const fs::path& program) {
    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", {"--automation"}}}}}}}}};
    return send("POST", "/session", capabilities)["sessionId"].get<std::string>();
  }

  std::string element_text(const std::string& session, const std::string& css) {
    json found = send("POST", "/session/" + session + "/element", {{"using", "css selector"}, {"value", css}});
    // An element reference is an object with one member, whose key is a fixed identifier from the
    // standard. Taking the first value gets the id without spelling out that key.
    std::string id = found.begin().value().get<std::string>();
    return send("GET", "/session/" + session + "/element/" + id + "/text").get<std::string>();
  }

 private:
  httplib::Client client_;
};

}  // namespace

TEST(WebDriverSmoke, DrivesTheRealWindowAndThePageKeepsItsStorage) {
  Desktop desktop;
  InstalledVelorin install(VELORIN_PROGRAM);
  install.write_static("index.html", PAGE);
  install.write_static("page.js", SCRIPT);
  TempDir local;
  int port = free_local_port();
  DesktopProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, desktop.environment(local.path()),
                      local / "driver.txt");
  WebDriver webdriver(port);
  ASSERT_TRUE(eventually([&] { return webdriver.ready(); })) << file_text(local / "driver.txt");
  fs::path log = local / "Velorin" / "logs" / "velorin.log";

  std::string session = webdriver.new_session(install.program());
  std::string reply;
  EXPECT_TRUE(eventually([&] {
    reply = webdriver.element_text(session, "#reply");
    return reply != "waiting";
  }));
  EXPECT_EQ(reply, "200 idle");  // the engine's status through the bridge
  EXPECT_EQ(webdriver.element_text(session, "#stored"), "none");
  EXPECT_EQ(webdriver.send("GET", "/session/" + session + "/title"), "Velorin page");
  EXPECT_EQ(webdriver.send("GET", "/session/" + session + "/url"), "velorin://app/index.html");
  std::string screenshot = webdriver.send("GET", "/session/" + session + "/screenshot").get<std::string>();
  // The 8 signature bytes are 64 bits: ten base64 characters cover 60 of them, and the eleventh
  // holds the last 4 and two zero bits of the chunk length that follows.
  EXPECT_EQ(screenshot.substr(0, 11), "iVBORw0KGgo");  // a PNG, base64
  webdriver.send("DELETE", "/session/" + session);
  // The first run has to log its close before the next session starts, so that the two runs do not
  // overlap on the same local folder.
  EXPECT_TRUE(eventually([&] { return file_text(log).find("Velorin closed") != std::string::npos; }))
      << file_text(log);

  // A new start of the program finds what the page stored before.
  session = webdriver.new_session(install.program());
  EXPECT_TRUE(eventually([&] { return webdriver.element_text(session, "#reply") != "waiting"; }));
  EXPECT_EQ(webdriver.element_text(session, "#stored"), "1");
  webdriver.send("DELETE", "/session/" + session);
  EXPECT_TRUE(eventually([&] {
    std::string text = file_text(log);
    // The first and last match differ only when the line is there at least twice, once for each
    // run. This counts on the second run adding to the log of the first.
    return text.find("Velorin closed") != text.rfind("Velorin closed");
  })) << file_text(log);
}
