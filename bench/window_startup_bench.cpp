// The real program with its own page on a private Xvfb display: the time from exec to
// the page's first bridge reply, to its first engine status pushed into it (qmOnState)
// and to the page saying it has started; and the main process's memory and CPU use when
// idle, with WebKit's own processes reported apart. Beside it, side by side in one run, the
// floor: the smallest WebKitGTK window posting one message from its page (bench_webkit_floor),
// which is what any window of this kind costs before a page of ours runs.
//
//   build/bench_window_startup_bench --benchmark_filter=FirstState
//   build/bench_window_startup_bench --benchmark_filter=AgainstFloor
//   VELORIN_BENCH_IDLE_S=60 VELORIN_BENCH_CPU_S=30 build/bench_window_startup_bench --benchmark_filter=Idle
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/desktop.h"
#include "support/temp_dir.h"
#include "velorin/base/paths.h"

using namespace velorin;
using namespace velorin::tests;
using Clock = std::chrono::steady_clock;

namespace {

// The program's own page (every panel in), with a small probe loaded before its script
// that tells the benchmark through the console, which debug mode copies to the program's
// output: when the first bridge reply and the first engine status reach the page.
const char* PROBE = R"(
(() => {
  // The bridge object is frozen; the probe's own first call stands for the page's.
  window.velorin.call("GET", "/api/status").then(() => console.log("velorin-bench ready"));
  // The page is started when it says so on its body.
  new MutationObserver((_, observer) => {
    if (document.body && document.body.dataset.ready === "true") {
      observer.disconnect();
      console.log("velorin-bench page-ready");
    }
  }).observe(document.documentElement, { attributes: true, subtree: true, attributeFilter: ["data-ready"] });
  let onState = null;
  let stated = false;
  // A status kept by the boot script reaches the page's modules without a second push:
  // it counts when the status card shows its position.
  new MutationObserver((_, observer) => {
    if (!stated && document.getElementById("status-position")?.dataset.lat) {
      stated = true;
      observer.disconnect();
      console.log("velorin-bench first-state");
    }
  }).observe(document.documentElement, { attributes: true, subtree: true, attributeFilter: ["data-lat"] });
  Object.defineProperty(window, "qmOnState", {
    configurable: true,
    get: () => onState,
    set: (f) => {
      onState = (status) => {
        // Pushes kept by the page's boot script for its modules count once the modules
        // have them.
        if (!stated && !("qmEarly" in window)) { stated = true; console.log("velorin-bench first-state"); }
        return f(status);
      };
    },
  });
})();
)";

// The page's files from the source tree (with the vendored Leaflet the build copies in),
// or from VELORIN_BENCH_PAGE_DIR when set (to compare with another version of the page).
void install_page(const InstalledVelorin& install) {
  const char* other = std::getenv("VELORIN_BENCH_PAGE_DIR");
  std::filesystem::path source =
      other && *other ? std::filesystem::path(other) : std::filesystem::path(VELORIN_TEST_SOURCE_DIR) / ".." / "static";
  std::filesystem::copy(source, install.dir() / "static",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::string page = file_text(install.dir() / "static" / "index.html");
  const std::string first_script = "<script";
  auto at = page.find(first_script);
  if (at == std::string::npos) throw std::runtime_error("index.html has no module script");
  page.insert(at, "<script src=\"bench_probe.js\"></script>\n  ");
  install.write_static("index.html", page);
  install.write_static("bench_probe.js", PROBE);
}

struct Setup {
  Desktop desktop;
  InstalledVelorin install{paths::executable_dir() / "velorin"};
  TempDir data;  // kept across runs, as a user's data folder is
  Setup() { install_page(install); }
};

Setup& setup() {
  static Setup s;
  return s;
}

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// Starts `program` (Velorin when empty) and waits for `marker` in its output; the seconds
// it took, or a negative number when it never came.
double start_until(DesktopProcess& app, const std::filesystem::path& output, const std::string& marker,
                   double limit_s = 30, const std::filesystem::path& program = {}) {
  auto env = setup().desktop.environment(setup().data.path());
  env["VELORIN_DEBUG"] = "1";
  std::filesystem::remove(output);
  const std::string exe = program.empty() ? setup().install.program().string() : program.string();
  auto start = Clock::now();
  app = DesktopProcess({exe}, env, output);
  for (;;) {
    if (file_text(output).find(marker) != std::string::npos) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit_s || !app.running()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A "Name:   123 kB" field of a /proc file.
long proc_kb(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

long rss_kb(pid_t pid) { return proc_kb(pid, "status", "VmRSS"); }

// utime + stime in clock ticks, and the parent's pid.
std::pair<long long, pid_t> cpu_ticks_and_parent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long long ppid = 0, skip = 0, utime = 0, stime = 0;
  fields >> state >> ppid;
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> utime >> stime;
  return {utime + stime, static_cast<pid_t>(ppid)};
}

long children_rss_kb(pid_t parent) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::atoi(name.c_str());
    if (cpu_ticks_and_parent(pid).second == parent) total += rss_kb(pid);
  }
  return total;
}

void BM_ExecToFirstBridgeReply(benchmark::State& state) {
  std::filesystem::path output = setup().data / "bench-output.txt";
  for (auto _ : state) {
    DesktopProcess app;
    double seconds = start_until(app, output, "velorin-bench ready");
    if (seconds < 0) {
      state.SkipWithError(("the page never answered: " + file_text(output)).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    app.kill(SIGTERM);
    app.wait(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_ExecToFirstBridgeReply)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// From exec to the page's first engine status pushed through qmOnState.
void BM_ExecToFirstState(benchmark::State& state) {
  std::filesystem::path output = setup().data / "bench-output.txt";
  for (auto _ : state) {
    DesktopProcess app;
    double seconds = start_until(app, output, "velorin-bench first-state");
    if (seconds < 0) {
      state.SkipWithError(("no status reached the page: " + file_text(output)).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    app.kill(SIGTERM);
    app.wait(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_ExecToFirstState)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// From exec to the page saying it has started (every panel wired, the map shown).
void BM_ExecToPageReady(benchmark::State& state) {
  std::filesystem::path output = setup().data / "bench-output.txt";
  for (auto _ : state) {
    DesktopProcess app;
    double seconds = start_until(app, output, "velorin-bench page-ready");
    if (seconds < 0) {
      state.SkipWithError(("the page never started: " + file_text(output)).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    app.kill(SIGTERM);
    app.wait(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_ExecToPageReady)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Side by side, in turns within one run so that both meet the same load: the floor's
// first message and Velorin's first engine status in its page. The iteration time is
// Velorin's; the counters give both and their ratio (the aggregates' median is the figure).
void BM_FirstStateAgainstFloor(benchmark::State& state) {
  std::filesystem::path output = setup().data / "bench-output.txt";
  const std::filesystem::path floor = paths::executable_dir() / "bench_webkit_floor";
  for (auto _ : state) {
    DesktopProcess base;
    double floor_s = start_until(base, output, "webkit-floor first-message", 30, floor);
    base.kill(SIGTERM);
    base.wait(std::chrono::seconds(30));
    if (floor_s < 0) {
      state.SkipWithError(("the floor window never posted its message: " + file_text(output)).c_str());
      break;
    }
    DesktopProcess app;
    double velorin_s = start_until(app, output, "velorin-bench first-state");
    app.kill(SIGTERM);
    app.wait(std::chrono::seconds(30));
    if (velorin_s < 0) {
      state.SkipWithError(("no status reached the page: " + file_text(output)).c_str());
      break;
    }
    state.SetIterationTime(velorin_s);
    state.counters["floor_ms"] = floor_s * 1000;
    state.counters["velorin_ms"] = velorin_s * 1000;
    state.counters["ratio"] = velorin_s / floor_s;
  }
}
BENCHMARK(BM_FirstStateAgainstFloor)->UseManualTime()->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_IdleWindow(benchmark::State& state) {
  std::filesystem::path output = setup().data / "bench-output.txt";
  const double idle_s = env_seconds("VELORIN_BENCH_IDLE_S", 60);
  const double cpu_s = env_seconds("VELORIN_BENCH_CPU_S", 30);
  for (auto _ : state) {
    DesktopProcess app;
    if (start_until(app, output, "velorin-bench ready") < 0) {
      state.SkipWithError("the page never answered");
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
    // Resident memory counts the pages of the shared WebKit and GTK libraries too; the
    // anonymous part is the process's own, the proportional one shares libraries out.
    state.counters["main_rss_MB"] = rss_kb(app.pid()) / 1024.0;
    state.counters["main_anon_MB"] = proc_kb(app.pid(), "status", "RssAnon") / 1024.0;
    state.counters["main_pss_MB"] = proc_kb(app.pid(), "smaps_rollup", "Pss") / 1024.0;
    state.counters["webkit_rss_MB"] = children_rss_kb(app.pid()) / 1024.0;
    long long before = cpu_ticks_and_parent(app.pid()).first;
    std::this_thread::sleep_for(std::chrono::duration<double>(cpu_s));
    long long after = cpu_ticks_and_parent(app.pid()).first;
    state.counters["main_cpu_pct"] = 100.0 * static_cast<double>(after - before) / (sysconf(_SC_CLK_TCK) * cpu_s);
    state.counters["first_state_seen"] = file_text(output).find("velorin-bench first-state") != std::string::npos;
    app.kill(SIGTERM);
    app.wait(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
