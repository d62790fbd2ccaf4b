/*
 * Checks the text of a log line, which records reach the file, and when the file is rotated. The
 * tests write to a temporary directory and read the files back, so they see what is on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/temp_dir.h"
#include "velorin/base/file_io.h"
#include "velorin/base/logging.h"

using namespace velorin;

TEST(Logging, LineCarriesTimeLevelLoggerAndMessage) {
  // The time differs on every run, so a pattern checks its shape, with milliseconds after a comma,
  // and the rest of the line literally.
  std::string line = log::format_line({log::Level::Warning, "velorin.routing", "no route"});
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] velorin\.routing: no route)")))
      << line;
  for (auto [level, name] : {std::pair{log::Level::Debug, "DEBUG"}, {log::Level::Info, "INFO"}, {log::Level::Error, "ERROR"}})
    EXPECT_STREQ(log::level_name(level), name);
}

TEST(Logging, RecordsBelowInfoAreDroppedAndFailuresFollowTheirRecord) {
  tests::TempDir dir;
  log::setup_logging(dir.path(), false);
  log::Logger logger("velorin.api");
  logger.debug("hidden");
  logger.info("shown {}", 1);
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // The failure goes on a line of its own directly below the record, with the type of the
    // exception and its text.
    logger.exception(std::current_exception(), "Route {} {} failed", "GET", "/x");
  }
  // If the file is missing, the empty text makes the searches below fail instead of dereferencing
  // an empty optional.
  std::string text = read_file(dir / "velorin.log").value_or("");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[INFO] velorin.api: shown 1\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] velorin.api: Route GET /x failed\nFailure: std::runtime_error: boom\n"), std::string::npos) << text;
}

TEST(Logging, RotatesBeforeAFullFileAndKeepsThreeOldCopies) {
  tests::TempDir dir;
  auto file = dir / "velorin.log";
  auto sink = log::make_rotating_file_sink(file, 200, 3);
  std::string message(100, 'x');  // each line is ~150 bytes: every record starts a new file
  // Two lines of about 150 bytes do not fit in 200, so each record pushes the older files up by
  // one. Record 5 ends in the current file, 4 in .1 and 2 in .3, while 0 and 1 are dropped.
  for (int i = 0; i < 6; ++i) sink->write({log::Level::Info, "velorin", message + std::to_string(i)});
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(read_file(file)->find(message + "5"), std::string::npos);
  EXPECT_NE(read_file(dir / "velorin.log.1")->find(message + "4"), std::string::npos);
  EXPECT_NE(read_file(dir / "velorin.log.3")->find(message + "2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "velorin.log.4"));
}

// The limit itself is already too much: a record that would bring the file to exactly 1000 bytes
// starts a new one, and 999 bytes still fit.
TEST(Logging, ARecordThatWouldReachTheLimitStartsANewFile) {
  for (int shorter : {0, 1}) {
    tests::TempDir dir;
    auto file = dir / "velorin.log";
    auto sink = log::make_rotating_file_sink(file, 1000, 3);
    sink->write({log::Level::Info, "v", "a"});
    auto first = std::filesystem::file_size(file);
    auto prefix = first - 2;  // the line without "a\n"
    // Both lines have the same prefix, and the 1 is the line break of the second. If the first
    // line is 36 bytes, the prefix is 34 and the fill 929, since 36 + 34 + 929 + 1 = 1000.
    // Measuring the first line keeps the test independent of the line format.
    std::string fill(1000 - first - prefix - 1 - shorter, 'b');
    sink->write({log::Level::Info, "v", fill});
    EXPECT_EQ(std::filesystem::exists(dir / "velorin.log.1"), shorter == 0) << shorter;
  }
}
