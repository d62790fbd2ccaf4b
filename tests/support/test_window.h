#pragma once
// A window for tests: records every script evaluated in the page and answers dialogs
// with what the test queued (cancel when nothing is queued).
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velorin/platform/window.h"

namespace velorin::tests {

class TestWindow : public platform::Window {
 public:
  struct OpenDialogCall {
    std::vector<platform::FileFilter> filters;
    bool allow_multiple;
  };
  struct SaveDialogCall {
    std::string suggested_name;
    std::vector<platform::FileFilter> filters;
  };

  void evaluate_script(const std::string& script) override;
  std::vector<std::string> open_file_dialog(const std::vector<platform::FileFilter>& filters,
                                            bool allow_multiple) override;
  std::optional<std::string> save_file_dialog(const std::string& suggested_name,
                                              const std::vector<platform::FileFilter>& filters) override;
  std::optional<std::string> choose_folder_dialog(const std::string& title) override;
  std::vector<platform::ScreenSize> screens() override;

  // What the next dialogs answer, in order; an empty list / nullopt is a cancel.
  void queue_open_answer(std::vector<std::string> paths);
  void queue_save_answer(std::optional<std::string> path);
  void queue_folder_answer(std::optional<std::string> path);
  void set_screens(std::vector<platform::ScreenSize> screens);

  std::vector<std::string> scripts() const;
  std::vector<OpenDialogCall> open_calls() const;
  std::vector<SaveDialogCall> save_calls() const;
  std::vector<std::string> folder_calls() const;  // the titles, in order
  void clear_scripts();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
  std::deque<std::vector<std::string>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::vector<std::string> folder_calls_;
  std::vector<OpenDialogCall> open_calls_;
  std::vector<SaveDialogCall> save_calls_;
  std::vector<platform::ScreenSize> screens_{{1920, 1080}};
};

}  // namespace velorin::tests
