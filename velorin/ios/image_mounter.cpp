/*
 * Talks to the device's image mounter in property list messages and builds the two complete mount
 * sequences on top of that. Most commands go through one send-and-receive helper that turns an
 * "Error" reply into a DeviceError. A mount first looks for an image of its type, then uploads,
 * mounts and hangs up; the personalized path also obtains a ticket, which takes the place of the
 * signature. The client's methods share one channel on which each reply belongs to the last
 * message sent, so calls must not overlap. That channel may be replaced while a ticket is looked
 * up.
 */
#include "velorin/ios/image_mounter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "velorin/base/file_io.h"
#include "velorin/ios/image_signing_request.h"
#include "velorin/ios/personalization_tickets.h"

namespace velorin::ios {
namespace {

constexpr unsigned int kReplyTimeoutMs = 20000;
// Mounting verifies the whole image on the device: allow it time.
constexpr unsigned int kMountTimeoutMs = 60000;
// Used both for hashing and for sending, so an image of hundreds of MiB takes one 1 MiB buffer
// rather than being held in memory whole.
constexpr std::size_t kUploadChunk = 1024 * 1024;
// The kind of image personalization is asked about.
constexpr const char* kPersonalizedImageKind = "DeveloperDiskImage";

// The returned node owns the dictionary, and plist_dict_set_item takes over the string node, so
// the string must not be freed separately.
PlistNode command(const char* name) {
  PlistNode message(plist_new_dict());
  plist_dict_set_item(message.get(), "Command", plist_new_string(name));
  return message;
}

// A value without scalar text reads as an empty string, so callers test for emptiness and cannot
// tell a missing text from a blank one.
std::string text_item(plist_t dict, const char* key) {
  return plist_scalar_text(plist_dict_get_item(dict, key)).value_or("");
}

// Only `text` is lowered, so `part` must be given in lower case or it will not match. The unsigned
// char parameter matters because std::tolower is undefined for negative char values.
bool contains(const std::string& text, const char* part) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(part) != std::string::npos;
}

// A refusal in the device's words, as a code the caller can act on.
[[noreturn]] void throw_refusal(const char* what, const std::string& error, const std::string& detail) {
  const std::string both = error + " " + detail;
  DeviceErrorCode code = DeviceErrorCode::other;
  // The first match decides, so the order is a priority: a text that mentions both a locked device
  // and a signature is reported as locked. The phrases are sought in error and detail together,
  // while "DeviceLocked" and "UnknownCommand" must equal the error exactly. UnknownCommand comes
  // last, so a telling detail wins over it.
  if (error == "DeviceLocked" || contains(both, "device is locked")) code = DeviceErrorCode::locked;
  else if (contains(both, "developer mode is not enabled")) code = DeviceErrorCode::developer_mode_off;
  else if (contains(both, "already mounted")) code = DeviceErrorCode::image_already_mounted;
  else if (contains(both, "signature") || contains(both, "nonce") || contains(both, "not issued for this device") ||
           contains(both, "trust cache"))
    code = DeviceErrorCode::image_refused;
  else if (error == "UnknownCommand") code = DeviceErrorCode::service_refused;
  throw DeviceError(code, detail.empty() ? fmt::format("the image mounter refused {}: {}", what, error)
                                         : fmt::format("the image mounter refused {}: {}: {}", what, error, detail));
}

// Throws for a missing or non-integer value instead of returning 0, because 0 is itself a value
// the device may report.
std::uint64_t uint_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT)
    throw ProtocolError(fmt::format("the image mounter's personalization identifiers have no {}", key));
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

// The SHA-384 digest of the image file, by which the device knows its ticket.
std::string image_digest(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!in || !hash || EVP_DigestInit_ex(hash.get(), EVP_sha384(), nullptr) != 1)
    throw DeviceError(DeviceErrorCode::no_image_fits, fmt::format("cannot read the image {}", image.string()));
  std::string chunk(kUploadChunk, '\0');
  // The last read usually comes up short and sets the fail state, yet gcount still tells how much
  // arrived. A 2.5 MiB file is hashed as 1, 1 and 0.5 MiB, and then the loop ends.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(hash.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop also ends on a read error. Without this check the digest of a truncated read would
  // pass for the image's own.
  if (!in.eof()) throw DeviceError(DeviceErrorCode::no_image_fits, fmt::format("cannot read the image {}", image.string()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &size);
  // These are the 48 raw bytes of the digest, not hex text, and may include zero bytes, hence the
  // explicit length.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// A small file of the image, read whole once its size shows it can be one.
std::string read_whole(const std::filesystem::path& path, const char* what, std::uint64_t max_bytes) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  // A file of exactly max_bytes is accepted: with a limit of 4096, 4096 bytes pass and 4097 do
  // not. If the size cannot be determined, the decision is left to read_file below.
  if (!ec && size > max_bytes)
    throw DeviceError(DeviceErrorCode::no_image_fits,
                      fmt::format("the {} {} has {} bytes, more than such a file ever has", what, path.string(), size));
  auto bytes = read_file(path);
  if (!bytes) throw DeviceError(DeviceErrorCode::no_image_fits, fmt::format("cannot read the {} {}", what, path.string()));
  return std::move(*bytes);
}

}  // namespace

// Sends one message and takes the next reply as its answer; nothing else pairs the two, so a reply
// left unread would be taken for the answer to the following request. `what` is only wording for
// the refusal text.
PlistNode ImageMounterClient::request(plist_t message, const char* what, unsigned int timeout_ms) {
  channel_->send(message);
  PlistNode reply = channel_->receive(timeout_ms);
  const std::string error = text_item(reply.get(), "Error");
  if (!error.empty()) throw_refusal(what, error, text_item(reply.get(), "DetailedError"));
  return reply;
}

std::vector<std::string> ImageMounterClient::lookup_image(const std::string& image_type) {
  PlistNode message = command("LookupImage");
  plist_dict_set_item(message.get(), "ImageType", plist_new_string(image_type.c_str()));
  PlistNode reply = request(message.get(), "LookupImage", kReplyTimeoutMs);
  std::vector<std::string> signatures;
  plist_t list = plist_dict_get_item(reply.get(), "ImageSignature");
  // Handles a list of signatures as well as a single one given directly as data. List items that
  // yield no bytes are skipped, so the result can be shorter than the list.
  if (list && plist_get_node_type(list) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
      if (auto bytes = plist_bytes(plist_array_get_item(list, i))) signatures.push_back(std::move(*bytes));
    }
  } else if (auto one = plist_bytes(list)) {
    signatures.push_back(std::move(*one));
  }
  return signatures;
}

std::optional<bool> ImageMounterClient::developer_mode_status() {
  PlistNode message = command("QueryDeveloperModeStatus");
  // Bypasses request() on purpose of the result: a reply carrying an error has no boolean status
  // and so becomes nullopt, where request() would throw. Failures thrown by the channel itself
  // still reach the caller.
  channel_->send(message.get());
  PlistNode reply = channel_->receive(kReplyTimeoutMs);
  plist_t status = plist_dict_get_item(reply.get(), "DeveloperModeStatus");
  if (!status || plist_get_node_type(status) != PLIST_BOOLEAN) return std::nullopt;  // not reported
  uint8_t on = 0;
  plist_get_bool_val(status, &on);
  return on != 0;
}

PersonalizationIdentifiers ImageMounterClient::personalization_identifiers() {
  PlistNode message = command("QueryPersonalizationIdentifiers");
  plist_dict_set_item(message.get(), "PersonalizedImageType", plist_new_string(kPersonalizedImageKind));
  PlistNode reply = request(message.get(), "QueryPersonalizationIdentifiers", kReplyTimeoutMs);
  plist_t ids = plist_dict_get_item(reply.get(), "PersonalizationIdentifiers");
  if (!ids || plist_get_node_type(ids) != PLIST_DICT)
    throw ProtocolError("the image mounter sent no personalization identifiers");
  PersonalizationIdentifiers out;
  // These three are required and throw when absent, while the chip's unique id below may be
  // missing, since the caller can supply it from elsewhere.
  out.board_id = uint_item(ids, "BoardId");
  out.chip_id = uint_item(ids, "ChipID");
  out.security_domain = uint_item(ids, "SecurityDomain");
  if (plist_t ecid = plist_dict_get_item(ids, "UniqueChipID"); ecid && plist_get_node_type(ecid) == PLIST_UINT) {
    std::uint64_t value = 0;
    plist_get_uint_val(ecid, &value);
    out.ecid = value;
  }
  // The device's "Ap," identifiers go into the signing request as the device sent them.
  PlistNode ap(plist_new_dict());
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(ids, &it);
  char* key = nullptr;
  plist_t value = nullptr;
  // libplist allocates each key, so it is freed on every pass, and a null key marks the end. The
  // value still belongs to `ids`; it is copied because plist_dict_set_item takes ownership, and
  // sharing the node would have two dictionaries free it.
  for (plist_dict_next_item(ids, it, &key, &value); key; plist_dict_next_item(ids, it, &key, &value)) {
    if (std::string_view(key).substr(0, 3) == "Ap,") plist_dict_set_item(ap.get(), key, plist_copy(value));
    std::free(key);
    key = nullptr;
  }
  std::free(it);
  out.ap_identifiers = std::move(ap);
  return out;
}

std::optional<std::string> ImageMounterClient::personalization_manifest(const std::string& image_digest) {
  PlistNode message = command("QueryPersonalizationManifest");
  plist_dict_set_item(message.get(), "PersonalizedImageType", plist_new_string(kPersonalizedImageKind));
  plist_dict_set_item(message.get(), "ImageType", plist_new_string(kPersonalizedImageKind));
  plist_dict_set_item(message.get(), "ImageSignature", plist_new_data(image_digest.data(), image_digest.size()));
  std::optional<std::string> held;
  try {
    PlistNode reply = request(message.get(), "QueryPersonalizationManifest", kReplyTimeoutMs);
    held = plist_bytes(plist_dict_get_item(reply.get(), "ImageSignature"));
    // An empty ticket counts as none, so the caller goes on to obtain one.
    if (held && held->empty()) held.reset();
  } catch (const DeviceError& e) {
    // "None held" comes as a refusal, or as the end of the connection; a locked device or
    // Developer Mode off is what it is.
    if (e.code() == DeviceErrorCode::locked || e.code() == DeviceErrorCode::developer_mode_off) throw;
  }
  // Runs after every outcome without a ticket, including a reply that arrived normally but held
  // none. Later requests then use the new channel, so nothing tied to the old connection may be
  // expected to survive this call.
  if (!held && reconnect_) channel_ = reconnect_();
  return held;
}

std::string ImageMounterClient::personalization_nonce() {
  PlistNode message = command("QueryNonce");
  plist_dict_set_item(message.get(), "PersonalizedImageType", plist_new_string(kPersonalizedImageKind));
  PlistNode reply = request(message.get(), "QueryNonce", kReplyTimeoutMs);
  auto nonce = plist_bytes(plist_dict_get_item(reply.get(), "PersonalizationNonce"));
  // An empty nonce is rejected here, before it can be used to look up or request a ticket.
  if (!nonce || nonce->empty()) throw ProtocolError("the image mounter sent no personalization nonce");
  return *nonce;
}

void ImageMounterClient::upload(const std::string& image_type, const std::filesystem::path& image,
                                const std::string& signature, const UploadProgress& progress) {
  std::ifstream in(image, std::ios::binary);
  std::error_code ec;
  // The size is taken once and announced to the device, and the send loop below works towards
  // exactly this number. An empty file is refused before anything is sent.
  const std::uint64_t size = std::filesystem::file_size(image, ec);
  if (!in || ec || size == 0)
    throw DeviceError(DeviceErrorCode::no_image_fits, fmt::format("cannot read the image {}", image.string()));

  PlistNode message = command("ReceiveBytes");
  plist_dict_set_item(message.get(), "ImageType", plist_new_string(image_type.c_str()));
  plist_dict_set_item(message.get(), "ImageSize", plist_new_uint(size));
  plist_dict_set_item(message.get(), "ImageSignature", plist_new_data(signature.data(), signature.size()));
  // The device has to acknowledge the announcement before the raw bytes follow; sent earlier, they
  // would arrive without an agreed upload.
  PlistNode ack = request(message.get(), "the upload", kReplyTimeoutMs);
  if (text_item(ack.get(), "Status") != "ReceiveBytesAck")
    throw ProtocolError(fmt::format("the image mounter did not take the upload (status \"{}\")",
                                    text_item(ack.get(), "Status")));

  std::string chunk(kUploadChunk, '\0');
  std::uint64_t sent = 0;
  if (progress) progress(0, size);
  while (sent < size) {
    // Limits the last chunk to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB. Bytes appended
    // to the file after its size was taken are not sent.
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - sent));
    in.read(chunk.data(), want);
    // A short read means that the file can no longer supply the announced size, so the upload is
    // given up instead of being padded.
    if (in.gcount() != want)
      throw DeviceError(DeviceErrorCode::no_image_fits, fmt::format("the image {} changed while it was sent", image.string()));
    channel_->send_bytes(std::string_view(chunk.data(), static_cast<std::size_t>(want)));
    sent += static_cast<std::uint64_t>(want);
    // The final call reports sent equal to total before the device has confirmed anything, so a
    // full progress bar does not yet mean success.
    if (progress) progress(sent, size);
  }
  // The image bytes were the message here, so the reply is received directly and its error is
  // checked as request() would do it. The longer mount timeout applies.
  PlistNode done = channel_->receive(kMountTimeoutMs);
  const std::string error = text_item(done.get(), "Error");
  if (!error.empty()) throw_refusal("the upload", error, text_item(done.get(), "DetailedError"));
  if (text_item(done.get(), "Status") != "Complete")
    throw ProtocolError(fmt::format("the upload did not complete (status \"{}\")", text_item(done.get(), "Status")));
}

void ImageMounterClient::mount(const std::string& image_type, const std::string& signature,
                               const std::optional<std::string>& trust_cache) {
  PlistNode message = command("MountImage");
  plist_dict_set_item(message.get(), "ImageType", plist_new_string(image_type.c_str()));
  plist_dict_set_item(message.get(), "ImageSignature", plist_new_data(signature.data(), signature.size()));
  // The key is left out altogether when there is no trust cache, as for the signed developer
  // image.
  if (trust_cache)
    plist_dict_set_item(message.get(), "ImageTrustCache", plist_new_data(trust_cache->data(), trust_cache->size()));
  PlistNode reply = request(message.get(), "the mount", kMountTimeoutMs);
  if (text_item(reply.get(), "Status") != "Complete")
    throw ProtocolError(fmt::format("the mount did not complete (status \"{}\")", text_item(reply.get(), "Status")));
}

// The catch-all is required: an exception leaving a noexcept function would end the program. The
// wait for a reply is kept to two seconds, as its content is not used.
void ImageMounterClient::hangup() noexcept {
  try {
    PlistNode message = command("Hangup");
    channel_->send(message.get());
    channel_->receive(2000);
  } catch (...) {
  }
}

namespace {

void require_developer_mode(ImageMounterClient& mounter) {
  // Compares an optional with false, so only a reported "off" stops the mount. A device that
  // reports no status compares unequal and goes on.
  if (mounter.developer_mode_status() == false)
    throw DeviceError(DeviceErrorCode::developer_mode_off, "Developer Mode is off on the iPhone");
}

}  // namespace

bool mount_developer_disk_image(ImageMounterClient& mounter, const DeveloperDiskImage& image,
                                const MountOptions& options) {
  // Asking first avoids sending the whole image again when one is already mounted. This early
  // return leaves the connection without a hangup, as does an exception from the steps below.
  if (!mounter.lookup_image(developer_image_type).empty()) return false;
  const std::string signature = read_whole(image.signature, "image signature", max_signature_bytes);
  // Upload and mount must use the same client in this order, with the same type and signature,
  // because the mount refers to the image just sent.
  mounter.upload(developer_image_type, image.image, signature, options.progress);
  mounter.mount(developer_image_type, signature);
  mounter.hangup();
  return true;
}

bool mount_personalized_image(ImageMounterClient& mounter, const PersonalizedImageBundle& bundle,
                              const MountOptions& options) {
  require_developer_mode(mounter);
  if (!mounter.lookup_image(personalized_image_type).empty()) return false;
  // The local files are read and checked before a ticket is sought, so an unusable manifest or
  // trust cache fails without a request to the signing server.
  PlistNode manifest = parse_plist(read_whole(bundle.build_manifest, "build manifest", max_build_manifest_bytes));
  if (!manifest) throw DeviceError(DeviceErrorCode::no_image_fits, "the personalized image's build manifest is unreadable");
  const std::string trust_cache = read_whole(bundle.trust_cache, "trust cache", max_trust_cache_bytes);
  const std::string digest = image_digest(bundle.image);
  // Comes before the identifier and nonce queries because it may replace the connection; those
  // queries then run on the new one. With a ticket already held by the device, the whole block
  // below is skipped.
  std::optional<std::string> ticket = mounter.personalization_manifest(digest);
  if (!ticket) {
    PersonalizationIdentifiers device = mounter.personalization_identifiers();
    // An id given by the caller takes precedence over the one the image mounter reported, which
    // may be absent.
    if (options.ecid) device.ecid = options.ecid;
    const std::string nonce = mounter.personalization_nonce();
    // The nonce is part of the lookup, along with device and image, so a ticket kept for an
    // earlier nonce is not meant to be reused.
    if (options.tickets) ticket = options.tickets->find(options.udid, digest, nonce);
    if (!ticket) {
      PlistNode request = build_signing_request(manifest.get(), device, nonce);
      ticket = request_image_ticket(options.signing_url, request.get());
      // Kept before the upload, so if the upload or mount fails, a later attempt with the same
      // nonce can find the ticket without asking the server again.
      if (options.tickets) options.tickets->keep(options.udid, digest, nonce, *ticket);
    }
  }
  mounter.upload(personalized_image_type, bundle.image, *ticket, options.progress);
  mounter.mount(personalized_image_type, *ticket, trust_cache);
  mounter.hangup();
  return true;
}

// Uses its own service connection rather than the image mounter's, and words its own error for
// that reason. A reply without an "Error" text counts as success; whether the switch actually
// appeared is not checked.
void reveal_developer_mode(LockdownSession& session) {
  std::unique_ptr<PlistChannel> amfi = session.start_plist_service("com.apple.amfi.lockdown");
  PlistNode message(plist_new_dict());
  plist_dict_set_item(message.get(), "action", plist_new_uint(0));  // reveal the switch in Settings
  amfi->send(message.get());
  PlistNode reply = amfi->receive(kReplyTimeoutMs);
  const std::string error = text_item(reply.get(), "Error");
  if (!error.empty())
    throw DeviceError(DeviceErrorCode::service_refused, fmt::format("the iPhone would not show the Developer Mode switch: {}", error));
}

}  // namespace velorin::ios
