#include "fakes/fake_iphone/ios17/dvt.h"

#include <plist/plist.h>

#include <cstring>
#include <map>
#include <optional>

#include "fakes/fake_iphone/ios17/dtx.h"
#include "fakes/fake_iphone/ios17/keyed_archive.h"

namespace fake_iphone::ios17 {

namespace {

constexpr std::uint8_t dtx_magic[4] = {0x79, 0x5B, 0x3D, 0x1F};
constexpr std::size_t max_checkin = 64 * 1024;
constexpr char error_domain[] = "DTXMessage";

// Gives back bytes already read before reading on from the stream.
class PrefixedStream : public ByteStream {
 public:
  PrefixedStream(ByteStream& inner, std::vector<std::uint8_t> prefix) : inner_(inner), prefix_(std::move(prefix)) {}
  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    if (at_ < prefix_.size()) {
      std::size_t n = std::min(buffer.size(), prefix_.size() - at_);
      std::memcpy(buffer.data(), prefix_.data() + at_, n);
      at_ += n;
      return n;
    }
    return inner_.read_some(buffer);
  }
  bool write_all(std::span<const std::uint8_t> data) override { return inner_.write_all(data); }
  void close() override { inner_.close(); }

 private:
  ByteStream& inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> archived_string(const std::string& text) {
  Plist node(plist_new_string(text.c_str()));
  return archive(node.get());
}

bool send_plist(ByteStream& stream, plist_t dict) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), xml, xml + length);
  plist_to_xml_free(xml);
  return stream.write_all(frame);
}

// The check-in some hosts send before DTX on services reached through the tunnel.
std::string answer_checkin(ByteStream& stream, const std::uint8_t length_bytes[4]) {
  std::size_t length = (std::size_t{length_bytes[0]} << 24) | (std::size_t{length_bytes[1]} << 16) |
                       (std::size_t{length_bytes[2]} << 8) | length_bytes[3];
  if (length == 0 || length > max_checkin) return "neither DTX nor a check-in at the start of the connection";
  std::vector<std::uint8_t> body(length);
  if (!read_exact(stream, body)) return "the stream ended inside the check-in";
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(length), &parsed);
  Plist request(parsed);
  plist_t kind = request && plist_get_node_type(request.get()) == PLIST_DICT
                     ? plist_dict_get_item(request.get(), "Request")
                     : nullptr;
  if (!kind || plist_get_node_type(kind) != PLIST_STRING || plist_string_val_compare(kind, "RSDCheckin") != 0)
    return "the check-in is not an RSDCheckin request";
  Plist checked_in(plist_new_dict());
  plist_dict_set_item(checked_in.get(), "Request", plist_new_string("RSDCheckin"));
  Plist started(plist_new_dict());
  plist_dict_set_item(started.get(), "Request", plist_new_string("StartService"));
  if (!send_plist(stream, checked_in.get()) || !send_plist(stream, started.get())) return "";
  return "";
}

class DvtConnection {
 public:
  DvtConnection(ByteStream& stream, DvtDevice& device, const DvtOptions& options)
      : stream_(stream), device_(device), options_(options) {}

  std::string run() {
    if (!publish_capabilities()) return "";
    DtxReader reader(stream_);
    while (auto message = reader.next()) {
      if (!handle(*message)) return error_;
    }
    return reader.error();
  }

 private:
  bool send(const DtxMessage& message) { return stream_.write_all(encode_dtx_message(message, options_.max_fragment_body)); }

  bool publish_capabilities() {
    Plist capabilities(plist_new_dict());
    plist_dict_set_item(capabilities.get(), "com.apple.private.DTXBlockCompression", plist_new_uint(2));
    plist_dict_set_item(capabilities.get(), "com.apple.private.DTXConnection", plist_new_uint(1));
    plist_dict_set_item(capabilities.get(), location_simulation_channel, plist_new_uint(1));
    DtxMessage message;
    message.identifier = next_identifier_++;
    message.channel_code = 0;
    message.type = dtx_type::dispatch;
    message.payload = archived_string("_notifyOfPublishedCapabilities:");
    message.aux.push_back(DtxAux::buffer(archive(capabilities.get())));
    return send(message);
  }

  bool reply(const DtxMessage& to, std::uint32_t type, std::vector<std::uint8_t> payload = {}) {
    if (!to.expects_reply) return true;
    DtxMessage answer;
    answer.identifier = to.identifier;
    answer.conversation_index = to.conversation_index + 1;
    answer.channel_code = to.channel_code;
    answer.type = type;
    answer.payload = std::move(payload);
    return send(answer);
  }

  bool reply_error(const DtxMessage& to, const std::string& description) {
    if (!to.expects_reply) return true;
    return reply(to, dtx_type::error, archive_error(error_domain, 1, description));
  }

  // An auxiliary argument that carries a number: archived in a buffer, or a primitive.
  static std::optional<double> number(const DtxAux& aux) {
    switch (aux.kind) {
      case DtxAux::Kind::int32:
      case DtxAux::Kind::int64:
        return static_cast<double>(aux.integer);
      case DtxAux::Kind::real:
        return aux.real;
      case DtxAux::Kind::buffer: {
        auto value = unarchive(aux.bytes);
        if (!value.ok || !value.value) return std::nullopt;
        plist_t node = value.value.get();
        if (plist_get_node_type(node) == PLIST_REAL) {
          double v = 0;
          plist_get_real_val(node, &v);
          return v;
        }
        if (plist_get_node_type(node) == PLIST_UINT) {
          std::uint64_t v = 0;
          plist_get_uint_val(node, &v);
          return static_cast<double>(static_cast<std::int64_t>(v));
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  static std::optional<std::string> text(const DtxAux& aux) {
    if (aux.kind == DtxAux::Kind::string) return std::string(aux.bytes.begin(), aux.bytes.end());
    if (aux.kind != DtxAux::Kind::buffer) return std::nullopt;
    auto value = unarchive(aux.bytes);
    if (!value.ok || !value.value || plist_get_node_type(value.value.get()) != PLIST_STRING) return std::nullopt;
    char* s = nullptr;
    plist_get_string_val(value.value.get(), &s);
    std::string out = s ? s : "";
    free(s);
    return out;
  }

  bool handle(const DtxMessage& message) {
    // Acknowledgements and answers to what the device sent need nothing more.
    if (message.conversation_index > 0 || message.type != dtx_type::dispatch) return true;
    auto selector = unarchive(message.payload);
    std::string name;
    if (selector.ok && selector.value && plist_get_node_type(selector.value.get()) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(selector.value.get(), &s);
      name = s ? s : "";
      free(s);
    }
    if (name.empty()) return reply_error(message, "the message carries no selector");

    if (message.channel_code == 0) return handle_control(message, name);
    auto channel = channels_.find(message.channel_code);
    if (channel == channels_.end())
      return reply_error(message, "channel " + std::to_string(message.channel_code) + " is not open");
    return handle_location(message, name);
  }

  bool handle_control(const DtxMessage& message, const std::string& name) {
    if (name == "_notifyOfPublishedCapabilities:") return reply(message, dtx_type::ok);
    if (name == "_requestChannelWithCode:identifier:") {
      std::optional<double> code = message.aux.size() == 2 ? number(message.aux[0]) : std::nullopt;
      std::optional<std::string> identifier = message.aux.size() == 2 ? text(message.aux[1]) : std::nullopt;
      if (!code || !identifier) return reply_error(message, "_requestChannelWithCode:identifier: needs a code and an identifier");
      auto channel_code = static_cast<std::int32_t>(*code);
      if (*identifier != location_simulation_channel)
        return reply_error(message, "Unable to find a service with identifier " + *identifier);
      if (!device_.location_channel_allowed())
        return reply_error(message, "The request for channel " + *identifier + " was refused");
      channels_[channel_code] = *identifier;
      device_.location_channel_opened();
      return reply(message, dtx_type::ok);
    }
    if (name == "_channelCanceled:") {
      if (auto code = message.aux.empty() ? std::nullopt : number(message.aux[0]))
        channels_.erase(static_cast<std::int32_t>(*code));
      return reply(message, dtx_type::ok);
    }
    return reply_error(message, "Unrecognized selector " + name);
  }

  bool handle_location(const DtxMessage& message, const std::string& name) {
    if (name == "simulateLocationWithLatitude:longitude:") {
      std::optional<double> latitude = message.aux.size() == 2 ? number(message.aux[0]) : std::nullopt;
      std::optional<double> longitude = message.aux.size() == 2 ? number(message.aux[1]) : std::nullopt;
      if (!latitude || !longitude) return reply_error(message, name + " needs a latitude and a longitude");
      if (!device_.admit_set()) {
        error_ = "";  // the tunnel is going away: no answer
        return false;
      }
      device_.location_set(*latitude, *longitude);
      return reply(message, dtx_type::ok);
    }
    if (name == "stopLocationSimulation") {
      device_.location_cleared();
      return reply(message, dtx_type::ok);
    }
    return reply_error(message, "Unrecognized selector " + name);
  }

  ByteStream& stream_;
  DvtDevice& device_;
  DvtOptions options_;
  std::map<std::int32_t, std::string> channels_;
  std::uint32_t next_identifier_ = 1;
  std::string error_;
};

}  // namespace

std::string serve_dvt(ByteStream& stream, DvtDevice& device, const DvtOptions& options) {
  std::uint8_t start[4];
  if (!read_exact(stream, start)) return "";
  if (std::memcmp(start, dtx_magic, 4) != 0) {
    std::string problem = answer_checkin(stream, start);
    if (!problem.empty()) return problem;
    DvtConnection connection(stream, device, options);
    return connection.run();
  }
  PrefixedStream rest(stream, {start, start + 4});
  DvtConnection connection(rest, device, options);
  return connection.run();
}

}  // namespace fake_iphone::ios17
