// The GTK window in this process, on a private Xvfb display: the page served from its
// static folder, the bridge, scripts and dialogs from other threads, and the closing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/desktop.h"
#include "support/temp_dir.h"
#include "velorin/api/bridge.h"
#include "velorin/platform/gtk/gtk_shell.h"
#include "velorin/platform/page_files.h"

using namespace velorin;
using namespace velorin::tests;
namespace fs = std::filesystem;

namespace {

// One display serves the whole suite: SetUpTestSuite creates it before the first test and
// TearDownTestSuite deletes it after the last. It is null outside that span.
Desktop* g_desktop = nullptr;

// Runs f on the GTK main thread and returns its result (from another thread only).
template <typename F>
auto on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  // The task lives on the heap because get() below can return as soon as the result is set, while
  // the idle callback is still finishing with the task. A task on this stack could be gone by
  // then. An exception thrown by f is stored in the future and thrown again in the caller.
  auto task = new std::packaged_task<R()>(std::move(f));
  auto result = task->get_future();
  // GLib takes a plain function and one pointer, so the lambda captures nothing and receives the
  // task as its data.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* t = static_cast<std::packaged_task<R()>*>(data);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      },
      task);
  // This blocks until the main loop reaches the idle callback. Called on the main thread it would
  // never return, since the loop could not turn; called before the loop starts, it waits for the
  // start.
  return result.get();
}

// Lists the visible windows only. The pointers are borrowed, so use them on the main thread and
// don't keep them past the window's life.
std::vector<GtkWindow*> toplevels() {
  std::vector<GtkWindow*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WINDOW(l->data));
  }
  // The list cells belong to the caller, the windows in them do not, so only the cells are freed.
  g_list_free(list);
  return out;
}

WebKitWebView* find_view() {
  for (GtkWindow* w : toplevels()) {
    // The web view is found only as the direct child of its window. Returns null when no visible
    // window has one, for example once the main window has closed.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && WEBKIT_IS_WEB_VIEW(child)) return WEBKIT_WEB_VIEW(child);
  }
  return nullptr;
}

// The page's title, read by a script of the test's own (the web view's title property
// follows the page only later).
std::string page_title() {
  // Two waits follow one another: on_main returns once the script has been started, and
  // answer.get() returns once its callback has run. The promise is shared because the callback
  // comes after the lambda that started it has ended.
  auto result = std::make_shared<std::promise<std::string>>();
  auto answer = result->get_future();
  on_main([result] {
    WebKitWebView* view = find_view();
    if (!view) {
      // The promise must be answered here as well; otherwise answer.get() would wait forever for a
      // script that was never started.
      result->set_value("");
      return 0;
    }
    webkit_web_view_evaluate_javascript(
        view, "document.title", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes over the heap copy of the shared pointer that was passed as callback data, so it
          // is freed however the callback ends.
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          // A script that failed gives a null value, which ends up as an empty title. g_free
          // accepts null but g_object_unref does not, hence the check before the latter.
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          char* text = value ? jsc_value_to_string(value) : nullptr;
          (*promise)->set_value(text ? text : "");
          g_free(text);
          if (value) g_object_unref(value);
        },
        new std::shared_ptr<std::promise<std::string>>(result));
    return 0;
  });
  return answer.get();
}

// Closes the main window as the user would, from any thread.
void close_window_soon() {
  // The close is only queued, so unlike on_main this may be called on the main thread too, as the
  // on_shown handlers do, and it returns before the window has closed.
  g_idle_add(
      [](gpointer) -> gboolean {
        for (GtkWindow* w : toplevels()) {
          // gtk_window_close asks for the close as the title bar's button does, so the window's
          // own close handling runs, which destroying the widget would not guarantee. Dialogs are
          // left to whoever answers them.
          if (!GTK_IS_DIALOG(w)) gtk_window_close(w);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

std::string thread_name() {
  // Linux thread names hold at most 15 characters and a terminator, so nothing is cut off. The
  // zeroed buffer gives an empty name if the lookup fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A test writes its page, opens the window and then calls run(), which holds the test's thread as
// the GTK main thread until the window closes. Whatever closes the window (a bridge route, an
// on_shown handler or a worker thread) must therefore be in place before run(), or the test never
// ends.
class GtkWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_desktop = new Desktop();
    // Must come before SetUp makes the first shell, because GTK chooses its display when it is
    // initialised.
    g_desktop->apply_to_this_process();
  }
  static void TearDownTestSuite() {
    // GTK is not used again in this process, so the display may go away under it.
    delete g_desktop;
    g_desktop = nullptr;
  }

  void SetUp() override {
    shell_ = platform::gtk::make_shell({"app.velorin.WindowTest", "Velorin", /*automation=*/true});
    ASSERT_TRUE(shell_->acquire_single_instance());
  }

  void write_page(const std::string& html) {
    fs::create_directories(dir_ / "static");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a window can load it.
    std::ofstream(dir_ / "static" / "index.html") << html;
  }

  platform::Window& open(platform::BridgeCall bridge = {}) {
    platform::WindowSpec spec;
    spec.title = "Velorin";
    spec.static_dir = dir_ / "static";
    spec.bridge = std::move(bridge);
    spec.width = 1200;
    spec.height = 800;
    return shell_->create_window(std::move(spec));
  }

  void run() {
    platform::LoopOptions loop;
    // Web view storage goes into the test's own temporary folder, so nothing stored by one test is
    // seen by the next.
    loop.storage_dir = dir_ / "webview";
    shell_->run(loop);
  }

  // Declared before the shell so that it is destroyed after it: the folder still exists while the
  // shell is taken down.
  TempDir dir_;
  std::unique_ptr<platform::WindowShell> shell_;
};

}  // namespace

TEST_F(GtkWindowTest, PageCallsRunOnBridgeThreadsSeveralAtOnceAndAnswerWithTheirEnvelopes) {
  // The page drives this test and hands its results to /w/report, which ends the run. Its catch
  // branch reports too, so a rejected call shows up as a difference in the report instead of
  // leaving the window open. The lower-case "get" must find the route registered as "GET".
  write_page(R"(<!doctype html><meta charset="utf-8"><title>bridge</title>
<script>
(async () => {
  try {
    const slow = await Promise.all([1, 2, 3].map(i => velorin.call("POST", "/w/slow", {i})));
    const echo = await velorin.call("get", "/w/echo", {text: "h\u00e9llo \u2713"});
    const missing = await velorin.call("GET", "/w/missing");
    const empty = await velorin.call("POST", "/w/echo");
    await velorin.call("POST", "/w/report", {slow, echo, missing, empty});
  } catch (e) {
    await velorin.call("POST", "/w/report", {error: String(e)});
  }
})();
</script>)");

  // Guards arrived and threads, which the three slow calls change from their own threads.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::vector<std::string> threads;
  json report;
  // Three calls that each wait for the other two: they all finish only when they run at
  // once, and only if the window goes on taking the page's messages meanwhile.
  api::route("POST", "/w/slow", [&](api::Api&, const json& body) {
    std::unique_lock lock(mutex);
    ++arrived;
    threads.push_back(thread_name());
    changed.notify_all();
    // Waiting releases the mutex, so the other calls can come in. The third finds arrived at 3 and
    // goes straight on, and its notify wakes the first two. Run one after another, the first two
    // would time out with arrived at 1 and 2 and report false, so the test fails rather than
    // hangs.
    bool together = changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; });
    return json{{"i", body["i"]}, {"together", together}};
  });
  api::route("GET", "/w/echo", [](api::Api&, const json& body) { return body; });
  api::route("POST", "/w/echo", [](api::Api&, const json& body) { return body; });
  api::route("POST", "/w/report", [&](api::Api&, const json& body) {
    // Stored before the close is queued, so the main thread finds it complete when run() returns.
    report = body;
    close_window_soon();
    return json();
  });
  api::Api api(nullptr);
  open([&api](const std::string& method, const std::string& path, const std::optional<json>& body) {
    return api.call(method, path, body);
  });
  bool closing_ran = false;
  shell_->on_closing([&] { closing_ran = true; });
  run();

  EXPECT_TRUE(closing_ran);
  // The order of "slow" is fixed although the calls may finish in any order, because Promise.all
  // keeps the order of its inputs.
  EXPECT_EQ(report, json::parse(R"({
    "slow": [{"status": 200, "data": {"i": 1, "together": true}},
             {"status": 200, "data": {"i": 2, "together": true}},
             {"status": 200, "data": {"i": 3, "together": true}}],
    "echo": {"status": 200, "data": {"text": "h\u00e9llo \u2713"}},
    "missing": {"status": 404, "data": {"detail": "No route GET /w/missing"}},
    "empty": {"status": 200, "data": {}}})"))
      << report.dump();
  // Only the slow route records its thread, so exactly three names are expected.
  EXPECT_EQ(threads, std::vector<std::string>(3, "velorin-bridge"));
}

TEST_F(GtkWindowTest, ScriptsFromAnotherThreadWaitForThePageAndHaveRunWhenTheyReturn) {
  write_page("<!doctype html><title>page</title><p>page</p>");
  platform::Window& window = open();
  std::vector<std::string> titles;
  // Started before the loop runs: the first script waits until the page has loaded.
  std::thread worker([&] {
    window.evaluate_script("document.title = 'first'");
    titles.push_back(page_title());
    // This call must return normally too, and the title "second" then shows that a failing script
    // does not stop later ones.
    window.evaluate_script("throw new Error('a failing script is only logged')");
    window.evaluate_script("document.title = 'second'");
    titles.push_back(page_title());
    close_window_soon();
  });
  // The loop must run before the join: the worker's scripts need the main thread, so joining first
  // would leave each waiting for the other.
  run();
  worker.join();
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));
}

TEST_F(GtkWindowTest, WaitsOnTheWindowEndOnceItClosesAndLaterCallsReturnAtOnce) {
  write_page("<!doctype html><title>page</title>");
  platform::Window& window = open();
  std::promise<void> closing_calls;
  auto closing_done = closing_calls.get_future();
  bool closing_calls_returned = false;
  // The closing handler holds the main thread and waits for another thread that uses the
  // window (as the backend's shutdown may): that thread must not wait for the main thread.
  shell_->on_closing([&] {
    // The thread is detached because joining it would block this handler for good if one of the
    // calls never returned. The promise moves into the thread, and the handler waits on its future
    // for 20 seconds at most.
    std::thread([&window, done = std::move(closing_calls)]() mutable {
      window.evaluate_script("document.title = 'late'");
      window.save_file_dialog("late.gpx", {});
      done.set_value();
    }).detach();
    closing_calls_returned = closing_done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  std::thread worker([&] {
    // Waits for the page to load before closing, so the calls made during closing meet a window
    // that was fully up rather than one still loading.
    window.evaluate_script("document.title = 'loaded'");
    close_window_soon();
  });
  run();
  worker.join();
  EXPECT_TRUE(closing_calls_returned);

  // run() has returned and no loop is turning, so these calls can only finish if they do not wait
  // for the main thread. A closed window answers with no files, no save path and no screens.
  auto after = std::async(std::launch::async, [&] {
    window.evaluate_script("document.title = 'after'");
    auto opened = window.open_file_dialog({{"GPX files", {"*.gpx"}}}, false);
    auto saved = window.save_file_dialog("x.gpx", {});
    return opened.empty() && !saved.has_value() && window.screens().empty();
  });
  ASSERT_EQ(after.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(after.get());
}

TEST_F(GtkWindowTest, FileDialogsShowTheFiltersAndNameAndGiveTheChosenPaths) {
  write_page("<!doctype html><title>page</title>");
  platform::Window& window = open();
  fs::path files = dir_ / "files";
  fs::create_directories(files);
  // The two tracks differ in the case of their extension and the text file matches neither, so the
  // open dialog must offer exactly two of the three files.
  std::ofstream(files / "a.gpx") << "<gpx/>";
  std::ofstream(files / "B.GPX") << "<gpx/>";
  std::ofstream(files / "notes.txt") << "not a track";

  struct SeenDialog {
    std::string title, name, selected_filter;
    std::vector<std::string> filters;
    // Both start at the opposite of what the test expects, so a dialog with no selected filter
    // fails the checks instead of passing unnoticed.
    bool matches_upper_case = false, matches_other = true;
  };
  std::vector<SeenDialog> seen;
  std::optional<std::string> saved, cancelled;
  std::vector<std::string> opened;

  std::thread worker([&] {
    // A trivial script that returns only once the page has loaded. Each dialog call after it
    // blocks until it is answered, so the dialogs come one at a time and seen[0] to seen[2] follow
    // the order of the calls.
    window.evaluate_script("1");
    saved = window.save_file_dialog("route.gpx", {{"GPX files", {"*.gpx"}}, {"All files", {"*"}}});
    opened = window.open_file_dialog({{"GPX files", {"*.gpx"}}}, true);
    cancelled = window.save_file_dialog("places.csv", {{"CSV files", {"*.csv"}}});
    close_window_soon();
  });

  // Plays the user: looks at each dialog as it appears, then answers it.
  struct Driver {
    std::vector<SeenDialog>* seen;
    fs::path files;
  } driver{&seen, files};
  // The timer looks every 20 ms on the main loop. Each path returns G_SOURCE_CONTINUE, so the
  // source still exists when it is removed after run().
  guint timer = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Driver*>(data);
        // A dialog stays a moment after its answer; marks on the dialog tell them apart.
        GtkFileChooser* chooser = nullptr;
        for (GtkWindow* w : toplevels()) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(w) && !g_object_get_data(G_OBJECT(w), "answered")) chooser = GTK_FILE_CHOOSER(w);
        }
        if (!chooser) return G_SOURCE_CONTINUE;
        // A dialog can be visited on many ticks but is recorded on the first only. The size of
        // seen is therefore the number of the dialog being handled, which the steps below rely on.
        if (!g_object_get_data(G_OBJECT(chooser), "seen")) {
          g_object_set_data(G_OBJECT(chooser), "seen", chooser);
          SeenDialog s;
          s.title = gtk_window_get_title(GTK_WINDOW(chooser));
          // GTK offers the typed name for save dialogs only.
          if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
            char* name = gtk_file_chooser_get_current_name(chooser);
            s.name = name ? name : "";
            g_free(name);
          }
          GSList* filters = gtk_file_chooser_list_filters(chooser);
          for (GSList* f = filters; f; f = f->next) s.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
          g_slist_free(filters);
          if (GtkFileFilter* selected = gtk_file_chooser_get_filter(chooser)) {
            s.selected_filter = gtk_file_filter_get_name(selected);
            // The filter is asked directly, with a made-up display name and no real file; contains
            // tells GTK which fields are filled in.
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = "ROUTE.GPX";
            s.matches_upper_case = gtk_file_filter_filter(selected, &info);
            info.display_name = "notes.txt";
            s.matches_other = gtk_file_filter_filter(selected, &info);
          }
          d->seen->push_back(s);
          // route.gpx does not exist yet, but a save dialog accepts a new name in an existing
          // folder. The open dialog gets only its folder here, and its files are selected on later
          // ticks.
          if (d->seen->size() == 1) gtk_file_chooser_set_filename(chooser, (d->files / "route.gpx").c_str());
          if (d->seen->size() == 2) gtk_file_chooser_set_current_folder(chooser, d->files.c_str());
        }
        // Answers once the dialog holds the choice (the chooser fills in asynchronously).
        int response = GTK_RESPONSE_CANCEL;
        // Dialog 1 is accepted once it reports the path, dialog 2 once both tracks are selected,
        // and dialog 3 falls through to the cancel response at once.
        if (d->seen->size() == 1) {
          char* name = gtk_file_chooser_get_filename(chooser);
          bool ready = name && d->files / "route.gpx" == name;
          g_free(name);
          if (!ready) return G_SOURCE_CONTINUE;
          response = GTK_RESPONSE_ACCEPT;
        } else if (d->seen->size() == 2) {
          GSList* names = gtk_file_chooser_get_filenames(chooser);
          // While the folder is loading the count is below 2, so the selection is made again and
          // checked on the next tick. If the filter let notes.txt through, the count would be 3
          // and the dialog would not be accepted.
          bool ready = g_slist_length(names) == 2;
          // These names are the caller's, so the strings are freed with the list, unlike the
          // filters above, which belong to the chooser.
          g_slist_free_full(names, g_free);
          if (!ready) {
            // Everything the filter shows, once the folder has loaded.
            gtk_file_chooser_select_all(chooser);
            return G_SOURCE_CONTINUE;
          }
          response = GTK_RESPONSE_ACCEPT;
        }
        g_object_set_data(G_OBJECT(chooser), "answered", chooser);
        gtk_dialog_response(GTK_DIALOG(chooser), response);
        return G_SOURCE_CONTINUE;
      },
      &driver);
  run();
  // The timer points at driver on this stack, so it must be gone before the test returns.
  g_source_remove(timer);
  worker.join();

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].title, "Save");
  EXPECT_EQ(seen[0].name, "route.gpx");
  EXPECT_EQ(seen[0].filters, (std::vector<std::string>{"GPX files (*.gpx)", "All files (*)"}));
  EXPECT_EQ(seen[0].selected_filter, "GPX files (*.gpx)");
  EXPECT_TRUE(seen[0].matches_upper_case);
  EXPECT_FALSE(seen[0].matches_other);
  EXPECT_EQ(seen[1].title, "Open");
  EXPECT_EQ(seen[1].filters, (std::vector<std::string>{"GPX files (*.gpx)"}));
  EXPECT_EQ(seen[2].name, "places.csv");

  EXPECT_EQ(saved, (files / "route.gpx").string());
  // The chooser's order is not relied on. Sorting is by byte value, which puts the capital B.GPX
  // before a.gpx.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{(files / "B.GPX").string(), (files / "a.gpx").string()}));
  EXPECT_EQ(cancelled, std::nullopt);
}

TEST_F(GtkWindowTest, TheIconComesFromAnIcoFileAndAnUnreadableOneIsRefused) {
  write_page("<!doctype html><title>page</title>");
  open();
  std::ofstream(dir_ / "Velorin.ico", std::ios::binary) << make_ico();
  std::ofstream(dir_ / "broken.ico", std::ios::binary) << "not an icon";
  // Both start at the failing value, so the test cannot pass if the handler never runs.
  bool good = false, broken = true;
  int icons = 0;
  shell_->on_shown([&] {
    good = shell_->set_icon(dir_ / "Velorin.ico");
    // The refused file comes second and the icons are counted after it, so the count also shows
    // that the refusal leaves the earlier icons in place.
    broken = shell_->set_icon(dir_ / "broken.ico");
    for (GtkWindow* w : toplevels()) {
      GList* list = gtk_window_get_icon_list(w);
      icons = static_cast<int>(g_list_length(list));
      g_list_free(list);
    }
    close_window_soon();
  });
  run();
  EXPECT_TRUE(good);
  EXPECT_FALSE(broken);
  EXPECT_EQ(icons, 2);  // 32 and 16 pixels
}

TEST_F(GtkWindowTest, LoopOptionsReachTheWebView) {
  write_page("<!doctype html><title>page</title>");
  platform::Window& window = open();
  // The options are built here and passed to the shell directly, because the fixture's run() sets
  // only the storage folder.
  platform::LoopOptions loop;
  loop.debug = true;
  loop.hardware_acceleration = false;
  loop.storage_dir = dir_ / "storage";
  bool inspector = false, never_gpu = false, persistent = false;
  std::string data_dir, cache_dir, selection;
  shell_->on_shown([&] {
    WebKitWebView* view = find_view();
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    inspector = webkit_settings_get_enable_developer_extras(settings);
    never_gpu = webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
    persistent = !webkit_website_data_manager_is_ephemeral(data);
    // WebKit keeps ownership of these two strings, so they are copied into std::string while the
    // view still exists.
    data_dir = webkit_website_data_manager_get_base_data_directory(data);
    cache_dir = webkit_website_data_manager_get_base_cache_directory(data);
  });
  std::thread worker([&] {
    // Text selection is off in the page (its style), but not in text fields.
    window.evaluate_script(
        "try { const field = document.body.appendChild(document.createElement('input'));"
        " document.title = getComputedStyle(document.body).getPropertyValue('-webkit-user-select') + ' ' +"
        " getComputedStyle(field).getPropertyValue('-webkit-user-select'); } catch (e) { document.title = 'error ' + e; }");
    // The script leaves its answer in the page title, from where page_title() reads it: the body's
    // value first, then the field's, giving "none text". An exception in the script would show up
    // here as "error ...".
    selection = page_title();
    close_window_soon();
  });
  shell_->run(loop);
  worker.join();
  EXPECT_TRUE(inspector);
  EXPECT_TRUE(never_gpu);
  EXPECT_TRUE(persistent);
  EXPECT_EQ(data_dir, (dir_ / "storage").string());
  EXPECT_EQ(cache_dir, (dir_ / "storage" / "cache").string());
  EXPECT_EQ(selection, "none text");
}

TEST_F(GtkWindowTest, ThePagesContentPolicyAllowsImagesFromTheTileHostAlone) {
  // A 1 x 1 PNG, served to anyone on 127.0.0.1.
  static const unsigned char kPixel[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  httplib::Server tiles;
  // Each path gives the same image, so the two requests in the page differ only in their host
  // name.
  tiles.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel), "image/png");
  });
  // Binding comes before listening because the port is needed for both the page's script and the
  // policy. listen_after_bind blocks until the server is stopped, so it gets a thread of its own.
  int port = tiles.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tiles.listen_after_bind(); });

  // Inline scripts are refused by the policy too, so the page's script is a file of its own.
  write_page(R"(<!doctype html><meta charset="utf-8"><title>policy</title><script src="check.js"></script>)");
  // An image's onerror fires for a network failure as well as for a policy refusal. The script
  // therefore also collects the violated directives, and the single "img-src" expected shows which
  // of the two it was.
  std::ofstream(dir_ / "static" / "check.js") << R"(
const refused = [];
document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
const load = (src) => new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve("loaded");
  image.onerror = () => resolve("refused");
  image.src = src;
});
const port = ")" << port << R"(";
Promise.all([load("http://127.0.0.1:" + port + "/1/2/3.png"), load("http://localhost:" + port + "/1/2/3.png")])
  .then(([tile, other]) => velorin.call("POST", "/w/report", {tile, other, refused}));
)";
  json report;
  api::route("POST", "/w/report", [&](api::Api&, const json& body) {
    report = body;
    close_window_soon();
    return json();
  });
  api::Api api(nullptr);
  // The spec is filled in by hand because open() sets no content policy.
  platform::WindowSpec spec;
  spec.title = "Velorin";
  spec.static_dir = dir_ / "static";
  spec.bridge = [&api](const std::string& method, const std::string& path, const std::optional<json>& body) {
    return api.call(method, path, body);
  };
  spec.content_policy = platform::page_content_policy("http://127.0.0.1:" + std::to_string(port) + "/{z}/{x}/{y}.png");
  shell_->create_window(std::move(spec));
  run();
  // Stopping makes listen_after_bind return; joining before that would wait forever.
  tiles.stop();
  serving.join();
  // Refused by the policy, not by the network.
  EXPECT_EQ(report, (json{{"tile", "loaded"}, {"other", "refused"}, {"refused", {"img-src"}}}));
}
