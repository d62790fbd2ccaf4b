// The WebView2 window's glue with the webview library stood in by a plain window of the
// test's own (Wine's null display driver makes real windows): the page it navigates to and
// serves, the variables WebView2 reads, scripts held until the page has loaded, and the
// closing handler before the window goes.
#include "velorin/platform/windows/webview_window.h"

#include <asio.hpp>  // before windows.h: it brings Winsock 2 in first

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "velorin/platform/windows/wide_text.h"

namespace velorin::platform::windows {
namespace {

constexpr UINT RUN_TASK = WM_APP + 7;

// The library as the window uses it, over one plain top-level window.
struct FakeLibrary {
  // Held while `calls` and `evaluated` are added to. The first test reads both after run() has
  // returned and the page's thread is joined.
  std::mutex mutex;
  HWND window = nullptr;
  bool fail_create = false;
  std::vector<std::string> calls;
  std::vector<std::string> evaluated;
  std::string navigated;
  std::string scripts;
  WebviewBindFn bound = nullptr;
  void* bound_arg = nullptr;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Runs `task` on the loop's thread, as the library's own callbacks do.
  void post(std::function<void()> task) {
    ::PostMessageW(window, RUN_TASK, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
  }
};

FakeLibrary* fake = nullptr;

LRESULT CALLBACK fake_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    // Takes back ownership of the function that post() allocated, so it is freed once it has run,
    // or if it throws.
    case RUN_TASK: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      (*task)();
      return 0;
    }
    // Recorded before the window goes, which lets the test check that the closing handler came
    // first. DestroyWindow then sends WM_DESTROY, whose quit message ends the loop in api.run.
    case WM_CLOSE:
      fake->record("library closes the window");
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

std::shared_ptr<WebviewLibrary> fake_library() {
  auto library = std::make_shared<WebviewLibrary>();
  WebviewApi& api = library->api;
  api.create = [](int, void*) -> webview_t {
    // Fails before a window is made, so `window` stays null, as if the WebView2 runtime were
    // missing.
    if (fake->fail_create) return nullptr;
    WNDCLASSW type{};
    type.lpfnWndProc = fake_procedure;
    type.lpszClassName = L"velorin-test-webview";
    ::RegisterClassW(&type);
    fake->window = ::CreateWindowExW(0, L"velorin-test-webview", L"", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                                     nullptr, nullptr, nullptr);
    return fake;
  };
  api.destroy = [](webview_t) -> webview_error_t {
    // After WM_CLOSE the window is already gone, so it is destroyed here only if it is still
    // there; the call is recorded either way.
    if (::IsWindow(fake->window)) ::DestroyWindow(fake->window);
    fake->record("destroy");
    return 0;
  };
  // GetMessageW gives 0 for the quit message and -1 for an error, and both end the loop.
  api.run = [](webview_t) -> webview_error_t {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    return 0;
  };
  api.terminate = [](webview_t) -> webview_error_t { return 0; };
  api.dispatch = [](webview_t w, WebviewDispatchFn fn, void* arg) -> webview_error_t {
    // Posted, not called at once, so `fn` runs later on the loop's thread, even when dispatch is
    // called from that thread.
    fake->post([w, fn, arg] { fn(w, arg); });
    return 0;
  };
  api.get_window = [](webview_t) -> void* { return fake->window; };
  api.set_title = [](webview_t, const char* title) -> webview_error_t {
    ::SetWindowTextW(fake->window, to_wide(title).c_str());
    return 0;
  };
  api.set_size = [](webview_t, int width, int height, int hint) -> webview_error_t {
    // Recorded in full so the test can tell the calls apart: in the webview library hint 1 sets
    // the minimum size and 0 the window's size, as in "size 1100x680 hint 1".
    fake->record("size " + std::to_string(width) + "x" + std::to_string(height) + " hint " + std::to_string(hint));
    return 0;
  };
  api.navigate = [](webview_t, const char* url) -> webview_error_t {
    fake->navigated = url;
    return 0;
  };
  api.init = [](webview_t, const char* js) -> webview_error_t {
    fake->scripts += js;
    return 0;
  };
  api.eval = [](webview_t, const char* js) -> webview_error_t {
    std::lock_guard lock(fake->mutex);
    fake->evaluated.emplace_back(js);
    return 0;
  };
  api.bind = [](webview_t, const char*, WebviewBindFn fn, void* arg) -> webview_error_t {
    fake->bound = fn;
    fake->bound_arg = arg;
    return 0;
  };
  api.return_result = [](webview_t, const char*, int, const char*) -> webview_error_t { return 0; };
  return library;
}

// Returns the raw response, headers included, or a short text saying what went wrong; "no
// connection" is also what the test expects once the server is gone.
std::string http_get(const std::string& url) {
  std::smatch parts;
  std::regex address(R"(http://127\.0\.0\.1:(\d+)(/.*))");
  if (!std::regex_match(url, parts, address)) return "bad address " + url;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(parts[1]))}, ec);
  if (ec) return "no connection";
  std::string request = "GET " + parts[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1:" + parts[1].str() + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string response;
  // Reads until the server closes the connection. The end of the stream arrives as an error in
  // `ec`, which is not looked at, since the response holds what came before it.
  asio::read(socket, asio::dynamic_buffer(response), ec);
  return response;
}

class WebviewWindowTest : public ::testing::Test {
 protected:
  // The environment belongs to the process and outlasts a test, so the browser arguments are
  // cleared here; otherwise the GPU flags from one test could show up in the next.
  void SetUp() override {
    fake = &library_;
    std::filesystem::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "index.html") << "<!doctype html><title>Velorin</title>";
    ::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);
  }
  void TearDown() override { fake = nullptr; }

  WindowSpec spec() {
    WindowSpec s;
    s.title = "Velorin";
    s.static_dir = dir_ / "static";
    s.content_policy = "default-src 'self'";
    s.width = 1500;
    s.height = 940;
    s.min_width = 1100;
    s.min_height = 680;
    s.bridge = [](const std::string&, const std::string&, const std::optional<json>&) { return json::object(); };
    return s;
  }

  FakeLibrary library_;
  tests::TempDir dir_;
};

std::string variable(const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = ::GetEnvironmentVariableW(name, value, 1024);
  // On success the size leaves out the terminating null. Zero means unset or empty, and 1024 or
  // more that the buffer was too small; both come back as an empty string.
  return size == 0 || size >= 1024 ? std::string() : to_utf8(std::wstring_view(value, size));
}

TEST_F(WebviewWindowTest, ServesThePageHoldsScriptsUntilItLoadsAndClosesThroughTheHandler) {
  WebviewWindow window(spec(), fake_library());
  LoopOptions options;
  options.hardware_acceleration = false;
  options.storage_dir = dir_ / "data" / "webview";

  std::string page_response;
  std::string page_after_close;
  bool window_there_when_closing = false;
  std::thread page;
  WebviewWindow::Handlers handlers;
  handlers.closing = [&] {
    // Asked inside the handler, because by the time run() returns the window is gone.
    window_there_when_closing = ::IsWindow(library_.window) != 0;
    library_.record("closing handler");
    // The backend's last pushes while closing are not waited on.
    window.evaluate_script("after close");
  };
  handlers.shown = [&] {
    library_.record("shown");
    // The page's part runs on a thread of its own, because the loop must stay free to run the
    // posted "ready" call and to take the close message.
    page = std::thread([&] {
      page_response = http_get(library_.navigated);
      // Given before the page reports ready, so it has to be held, and still has to come out ahead
      // of "late".
      window.evaluate_script("early");
      // The page has loaded: the shim says so through the bound function, with its token.
      std::smatch token;
      // The test never sets the token, so it takes it out of the injected script: 32 hex digits
      // between quotes.
      std::regex_search(library_.scripts, token, std::regex("const token = \"([0-9a-f]{32})\""));
      std::string ready = json::array({token[1].str(), "ready", ""}).dump();
      // `ready` is copied into the task, as the page's thread may have finished by the time the
      // loop runs it.
      library_.post([&, ready] { library_.bound("1", ready.c_str(), library_.bound_arg); });
      window.evaluate_script("late");
      ::PostMessageW(library_.window, WM_CLOSE, 0, 0);
    });
  };
  window.run(options, std::move(handlers));
  // Joined before page_response is read, since the thread writes it.
  page.join();
  page_after_close = http_get(library_.navigated);

  EXPECT_EQ(library_.calls, (std::vector<std::string>{"size 1100x680 hint 1", "size 1500x940 hint 0", "shown",
                                                      "closing handler", "library closes the window", "destroy"}));
  EXPECT_TRUE(window_there_when_closing);
  EXPECT_EQ(library_.evaluated, (std::vector<std::string>{"early", "late"}));
  // The page from the loopback server, under this run's secret path, with its policy.
  EXPECT_TRUE(std::regex_match(library_.navigated, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/index\.html)")))
      << library_.navigated;
  // rfind() with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(page_response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page_response;
  EXPECT_NE(page_response.find("Content-Security-Policy: default-src 'self'\r\n"), std::string::npos);
  EXPECT_EQ(page_after_close, "no connection");
  // What WebView2 reads as it starts: the GPU off, and the page's storage in the data folder.
  EXPECT_EQ(variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu --disable-gpu-compositing");
  EXPECT_EQ(variable(L"WEBVIEW2_USER_DATA_FOLDER"), path_to_utf8(dir_ / "data" / "webview"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "webview" / "page-port"));
}

TEST_F(WebviewWindowTest, WithoutTheRuntimeTheLoopFailsAndTheGpuStaysOn) {
  library_.fail_create = true;
  WebviewWindow window(spec(), fake_library());
  LoopOptions options;
  options.storage_dir = dir_ / "webview";
  try {
    window.run(options, {});
    FAIL() << "no failure";
  } catch (const WindowFailure& e) {
    EXPECT_NE(std::string(e.what()).find("WebView2"), std::string::npos) << e.what();
  }
  // SetUp() cleared the variable and hardware_acceleration was left at its default, so nothing may
  // have been written to it by now.
  EXPECT_EQ(variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "");
  // The window that never was takes nothing and waits for nothing.
  window.evaluate_script("nothing");
  EXPECT_TRUE(window.open_file_dialog({}, false).empty());
  EXPECT_TRUE(library_.evaluated.empty());
}

}  // namespace
}  // namespace velorin::platform::windows
