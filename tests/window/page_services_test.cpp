// The window's services to the commands, in this process on a private Xvfb display with
// the real backend behind the page's bridge: the desktop clipboard read by the
// clipboard scan, and exports written through the real GTK save dialog, which the test
// answers as a user would.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/desktop.h"
#include "support/test_backend.h"
#include "velorin/base/file_io.h"
#include "velorin/platform/gtk/gtk_shell.h"

using namespace velorin;
using namespace velorin::tests;
namespace fs = std::filesystem;

namespace {

Desktop* g_desktop = nullptr;

// Runs f on the GTK main thread and waits for it (from another thread only).
void on_main(std::function<void()> f) {
  auto task = std::make_unique<std::packaged_task<void()>>(std::move(f));
  auto done = task->get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::packaged_task<void()>> t(static_cast<std::packaged_task<void()>*>(data));
        (*t)();
        return G_SOURCE_REMOVE;
      },
      task.release());
  done.get();
}

void close_window_soon() {
  g_idle_add(
      [](gpointer) -> gboolean {
        GList* list = gtk_window_list_toplevels();
        for (GList* l = list; l; l = l->next) {
          if (!GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
        }
        g_list_free(list);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Plays the user at each save dialog in turn: notes its suggested name, then saves under
// the next of `answers` (a path) or cancels when the answer is empty.
struct SaveDialogUser {
  std::vector<fs::path> answers;
  std::vector<std::string> suggested;

  static gboolean look(gpointer data) {
    auto* user = static_cast<SaveDialogUser*>(data);
    GtkFileChooser* chooser = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
          !g_object_get_data(G_OBJECT(l->data), "answered"))
        chooser = GTK_FILE_CHOOSER(l->data);
    }
    g_list_free(list);
    if (!chooser) return G_SOURCE_CONTINUE;
    size_t index = user->suggested.size();
    if (!g_object_get_data(G_OBJECT(chooser), "seen")) {
      g_object_set_data(G_OBJECT(chooser), "seen", chooser);
      char* name = gtk_file_chooser_get_current_name(chooser);
      user->suggested.push_back(name ? name : "");
      g_free(name);
      index = user->suggested.size();
      if (index <= user->answers.size() && !user->answers[index - 1].empty()) {
        // As a user would: go to the folder, then type the name over the suggested one.
        const fs::path& answer = user->answers[index - 1];
        gtk_file_chooser_set_current_folder(chooser, answer.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, answer.filename().c_str());
      }
    }
    fs::path answer = index <= user->answers.size() ? user->answers[index - 1] : fs::path();
    int response = GTK_RESPONSE_CANCEL;
    if (!answer.empty()) {
      // The chooser fills in the name asynchronously; answer once it holds it.
      char* chosen = gtk_file_chooser_get_filename(chooser);
      bool ready = chosen && answer == chosen;
      g_free(chosen);
      if (!ready) return G_SOURCE_CONTINUE;
      response = GTK_RESPONSE_ACCEPT;
    }
    g_object_set_data(G_OBJECT(chooser), "answered", chooser);
    gtk_dialog_response(GTK_DIALOG(chooser), response);
    return G_SOURCE_CONTINUE;
  }
};

class PageServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_desktop = new Desktop();
    g_desktop->apply_to_this_process();
  }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }

  void SetUp() override {
    shell_ = platform::gtk::make_shell({"app.velorin.PageServicesTest", "Velorin", /*automation=*/true});
    ASSERT_TRUE(shell_->acquire_single_instance());
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "index.html") << "<!doctype html><title>page</title>";
    platform::WindowSpec spec;
    spec.title = "Velorin";
    spec.static_dir = dir_ / "static";
    spec.bridge = [this](const std::string& method, const std::string& path, const std::optional<json>& body) {
      return t_.api.call(method, path, body);
    };
    window_ = &shell_->create_window(std::move(spec));
    t_.backend->set_window(window_);
  }

  void TearDown() override { t_.backend->set_window(&t_.window); }

  void run() {
    platform::LoopOptions loop;
    loop.storage_dir = dir_ / "webview";
    shell_->run(loop);
  }

  TempDir dir_;
  TestBackend t_{{}, false};
  std::unique_ptr<platform::WindowShell> shell_;
  platform::Window* window_ = nullptr;
};

}  // namespace

TEST_F(PageServicesTest, TheClipboardScanFindsWhatWasCopiedOnTheDesktop) {
  json copied, cleared, after_close;
  std::thread worker([&] {
    window_->evaluate_script("1");  // the window is up
    on_main([] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "Meet at 48.85840, 2.29450 tonight", -1);
    });
    copied = t_.call("POST", "/api/clipboard/scan");
    on_main([] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "  \n ", -1); });
    cleared = t_.call("POST", "/api/clipboard/scan");
    close_window_soon();
  });
  run();
  worker.join();
  after_close = t_.call("POST", "/api/clipboard/scan");

  EXPECT_EQ(copied, json::parse(R"({"status": 200, "data": {"has_text": true, "points": [{"lat": 48.8584, "lon": 2.2945}]}})"));
  EXPECT_EQ(cleared, json::parse(R"({"status": 200, "data": {"has_text": false, "points": []}})"));
  // Without the window the clipboard reads as empty.
  EXPECT_EQ(after_close["data"]["has_text"], false);
}

TEST_F(PageServicesTest, ExportsAreWrittenWhereTheSaveDialogSays) {
  fs::path out = dir_ / "exports";
  fs::create_directories(out);
  SaveDialogUser user{{out / "places.csv", out / "walk.gpx", fs::path()}, {}};
  json favourites, gpx, cancelled;
  std::thread worker([&] {
    window_->evaluate_script("1");
    t_.call("POST", "/api/favourites/add", {{"name", "Tower"}, {"lat", 48.8584}, {"lon", 2.2945}, {"note", "top, at dusk"}});
    favourites = t_.call("POST", "/api/favourites/export", {{"format", "csv"}});
    // A path from the page is no way around the dialog.
    gpx = t_.call("POST", "/api/gpx/export",
                  {{"waypoints", json::array({{{"lat", 48.8584}, {"lon", 2.2945}}, {{"lat", 48.8606}, {"lon", 2.3376}}})},
                   {"path", (out / "elsewhere.gpx").string()}});
    cancelled = t_.call("POST", "/api/favourites/export", {{"format", "json"}});
    close_window_soon();
  });
  guint timer = g_timeout_add(20, SaveDialogUser::look, &user);
  run();
  g_source_remove(timer);
  worker.join();

  EXPECT_EQ(user.suggested,
            (std::vector<std::string>{"Velorin Favourites.csv", "Velorin Route.gpx", "Velorin Favourites.json"}));
  EXPECT_EQ(favourites, (json{{"status", 200}, {"data", {{"saved_to", (out / "places.csv").string()}}}}));
  EXPECT_EQ(read_file(out / "places.csv"), "name,lat,lon,group,note\r\nTower,48.8584,2.2945,,\"top, at dusk\"\r\n");
  EXPECT_EQ(gpx, (json{{"status", 200}, {"data", {{"saved_to", (out / "walk.gpx").string()}}}}));
  EXPECT_FALSE(fs::exists(out / "elsewhere.gpx"));
  std::string track = read_file(out / "walk.gpx").value_or("");
  EXPECT_NE(track.find(R"(<trkpt lat="48.860600" lon="2.337600"><ele>0.0</ele></trkpt>)"), std::string::npos) << track;
  EXPECT_EQ(cancelled, (json{{"status", 200}, {"data", {{"cancelled", true}}}}));
}
