#pragma once
// Tickets for the personalized developer image, kept per device and image until the
// device's nonce changes (a restart), so that mounting again on the same nonce asks no
// signing server. One owner-only file per device and image in a folder of their own.
// Reads and writes the file system only; any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace velorin::ios {

class PersonalizationTickets {
 public:
  explicit PersonalizationTickets(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The ticket kept for the device and the image with this digest, when it was issued for
  // this nonce; nullopt otherwise.
  std::optional<std::string> find(const std::string& udid, const std::string& image_digest,
                                  const std::string& nonce) const;

  // Keeps the ticket in place of the one before. A device whose UDID cannot name a file,
  // or a folder that cannot be written, keeps none.
  void keep(const std::string& udid, const std::string& image_digest, const std::string& nonce,
            const std::string& ticket) const;

 private:
  std::optional<std::filesystem::path> file_of(const std::string& udid, const std::string& image_digest) const;

  std::filesystem::path folder_;
};

}  // namespace velorin::ios
