/*
 * Plays the user's part in window calls: a dialog logs its arguments, then takes the oldest queued
 * answer. One mutex guards the logs, the queues and the screen list, so the code under test may
 * call from another thread while the test reads.
 */
#include "support/test_window.h"

namespace velorin::tests {

void TestWindow::evaluate_script(const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

std::vector<std::string> TestWindow::open_file_dialog(const std::vector<platform::FileFilter>& filters,
                                                      bool allow_multiple) {
  std::lock_guard lock(mutex_);
  // Logged before the queue is looked at, so a cancelled dialog counts as a call too.
  open_calls_.push_back({filters, allow_multiple});
  if (open_answers_.empty()) return {};
  auto answer = open_answers_.front();
  open_answers_.pop_front();
  return answer;
}

std::optional<std::string> TestWindow::save_file_dialog(const std::string& suggested_name,
                                                        const std::vector<platform::FileFilter>& filters) {
  std::lock_guard lock(mutex_);
  save_calls_.push_back({suggested_name, filters});
  // An empty queue and a queued nullopt both read as a cancel, but the queued one uses up a turn:
  // "a", nullopt, "b" answers a, cancel, b, and then cancels from there on.
  if (save_answers_.empty()) return std::nullopt;
  auto answer = save_answers_.front();
  save_answers_.pop_front();
  return answer;
}

std::optional<std::string> TestWindow::choose_folder_dialog(const std::string& title) {
  std::lock_guard lock(mutex_);
  folder_calls_.push_back(title);
  // Each kind of dialog has its own queue, so a save answer is never used up here.
  if (folder_answers_.empty()) return std::nullopt;
  auto answer = folder_answers_.front();
  folder_answers_.pop_front();
  return answer;
}

std::vector<platform::ScreenSize> TestWindow::screens() {
  std::lock_guard lock(mutex_);
  return screens_;
}

void TestWindow::queue_open_answer(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(paths));
}

void TestWindow::queue_save_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}

void TestWindow::queue_folder_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(path));
}

void TestWindow::set_screens(std::vector<platform::ScreenSize> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}

// Returns a copy, as the other getters do, so the test can walk it while new scripts arrive.
std::vector<std::string> TestWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<TestWindow::OpenDialogCall> TestWindow::open_calls() const {
  std::lock_guard lock(mutex_);
  return open_calls_;
}

std::vector<TestWindow::SaveDialogCall> TestWindow::save_calls() const {
  std::lock_guard lock(mutex_);
  return save_calls_;
}

std::vector<std::string> TestWindow::folder_calls() const {
  std::lock_guard lock(mutex_);
  return folder_calls_;
}

// Drops the scripts only; dialog calls and queued answers stay.
void TestWindow::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

}  // namespace velorin::tests
