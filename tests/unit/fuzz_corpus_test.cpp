// Every committed fuzz input, replayed through the decoders it was found with: none may
// crash or abort the process (a decoder refuses bad input with DeviceError, which the
// targets catch). Each target has inputs of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// FUZZ_TARGET(cdtunnel) declares fuzz_replay_cdtunnel with C linkage. A new target needs a line
// here and an entry in targets().
#define FUZZ_TARGET(name) extern "C" int fuzz_replay_##name(const std::uint8_t* data, std::size_t size);
FUZZ_TARGET(cdtunnel)
FUZZ_TARGET(dtx_stream)
FUZZ_TARGET(http2_frames)
FUZZ_TARGET(keyed_archive)
FUZZ_TARGET(tcp_packets)
FUZZ_TARGET(xpc_message)
#undef FUZZ_TARGET

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

const std::map<std::string, Target>& targets() {
  static const std::map<std::string, Target> all{
      {"cdtunnel", fuzz_replay_cdtunnel},         {"dtx_stream", fuzz_replay_dtx_stream},
      {"http2_frames", fuzz_replay_http2_frames}, {"keyed_archive", fuzz_replay_keyed_archive},
      {"tcp_packets", fuzz_replay_tcp_packets},   {"xpc_message", fuzz_replay_xpc_message},
  };
  return all;
}

std::vector<std::string> built_targets() {
  std::vector<std::string> names;
  std::stringstream list(VELORIN_FUZZ_TARGETS);
  // "a,b" gives the names a and b. Nothing is trimmed, so a space after a comma would become part
  // of the name and miss its entry in targets().
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

}  // namespace

TEST(FuzzCorpus, EveryTargetIsReplayedAndHasInputs) {
  for (const auto& name : built_targets()) {
    EXPECT_TRUE(targets().count(name)) << "tests/fuzz/" << name << ".cpp has no replay entry here";
    const auto dir = std::filesystem::path(VELORIN_FUZZ_CORPUS_DIR) / name;
    // is_directory comes first because is_empty throws when the path does not exist.
    EXPECT_TRUE(std::filesystem::is_directory(dir) && !std::filesystem::is_empty(dir)) << dir;
  }
}

TEST(FuzzCorpus, EveryInputRunsThroughItsDecodersWithoutCrashing) {
  int replayed = 0;
  for (const auto& [name, target] : targets()) {
    const auto dir = std::filesystem::path(VELORIN_FUZZ_CORPUS_DIR) / name;
    // A target without a directory is skipped here; the count after the loops still fails the test
    // when nothing at all was replayed.
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(file.path(), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration. An empty file
      // gives size 0, and data() may then be null, so a target must cope with both.
      std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(file.path().string());
      EXPECT_EQ(target(data.data(), data.size()), 0);
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}
