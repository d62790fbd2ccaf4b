/*
 * Stores signing tickets as small property-list files and gives one back when the device, image
 * digest and nonce all match. file_of derives the path for both find and keep, so they agree on
 * the name; the file itself holds the full digest and nonce, which find compares. Problems with a
 * file count as having no ticket.
 */
#include "velorin/ios/personalization_tickets.h"

#include <fmt/format.h>

#include "velorin/base/file_io.h"
#include "velorin/ios/plist_node.h"
#include "velorin/ios/udid.h"

namespace velorin::ios {
namespace {

namespace fs = std::filesystem;

// Enough of the image's digest to tell images apart in a file name.
constexpr std::size_t kDigestBytesInName = 12;

}  // namespace

std::optional<fs::path> PersonalizationTickets::file_of(const std::string& udid, const std::string& image_digest) const {
  // The UDID becomes part of a path, so one that is unfit for a file name gives no path at all.
  if (!is_file_safe_udid(udid) || image_digest.empty()) return std::nullopt;
  std::string name = udid + "-";
  // Two hex digits per byte: a 48-byte digest contributes its first 12 bytes, 24 digits. A shorter
  // digest is used whole.
  for (std::size_t i = 0; i < image_digest.size() && i < kDigestBytesInName; ++i)
    name += fmt::format("{:02x}", static_cast<unsigned char>(image_digest[i]));
  return folder_ / (name + ".plist");
}

std::optional<std::string> PersonalizationTickets::find(const std::string& udid, const std::string& image_digest,
                                                        const std::string& nonce) const {
  const auto file = file_of(udid, image_digest);
  if (!file) return std::nullopt;
  const auto bytes = read_file(*file);
  PlistNode kept = bytes ? parse_plist(*bytes) : PlistNode();
  if (!kept || plist_get_node_type(kept.get()) != PLIST_DICT) return std::nullopt;
  // The name holds just the start of the digest, so the full one is compared here. A missing entry
  // is nullopt, which differs from any string and so is a miss as well.
  if (plist_bytes(plist_dict_get_item(kept.get(), "ImageDigest")) != image_digest ||
      plist_bytes(plist_dict_get_item(kept.get(), "ApNonce")) != nonce)
    return std::nullopt;
  auto ticket = plist_bytes(plist_dict_get_item(kept.get(), "ApImg4Ticket"));
  if (!ticket || ticket->empty()) return std::nullopt;
  return ticket;
}

void PersonalizationTickets::keep(const std::string& udid, const std::string& image_digest, const std::string& nonce,
                                  const std::string& ticket) const {
  const auto file = file_of(udid, image_digest);
  if (!file) return;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // This also narrows a folder that already existed. Errors from both folder calls are ignored; if
  // the folder is unusable, the write below fails and is caught.
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
  PlistNode kept(plist_new_dict());
  plist_dict_set_item(kept.get(), "ImageDigest", plist_new_data(image_digest.data(), image_digest.size()));
  plist_dict_set_item(kept.get(), "ApNonce", plist_new_data(nonce.data(), nonce.size()));
  plist_dict_set_item(kept.get(), "ApImg4Ticket", plist_new_data(ticket.data(), ticket.size()));
  try {
    write_file_atomically(*file, plist_to_xml_text(kept.get()), WriteOptions{.owner_only = true});
  } catch (const FileWriteError&) {
    // A ticket not kept is only asked for again.
  }
}

}  // namespace velorin::ios
