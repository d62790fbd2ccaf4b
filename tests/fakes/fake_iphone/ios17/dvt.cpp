/*
 * Plays the device's developer tools service on one stream: it announces its capabilities, then
 * answers method calls one after another until the stream ends. handle() takes the selector from
 * the payload and sends calls on channel 0 to the control methods and calls on an opened channel
 * to the location methods, which pass the work to DvtDevice. The bool results mean "carry on", so
 * false ends the connection, while a call the device cannot serve gets an error reply and the
 * connection continues. It all runs on the caller's thread, so the channel table needs no lock.
 */
#include "fakes/fake_iphone/ios17/dvt.h"

#include <plist/plist.h>

#include <map>
#include <optional>

#include "fakes/fake_iphone/ios17/dtx.h"
#include "fakes/fake_iphone/ios17/keyed_archive.h"

namespace fake_iphone::ios17 {

namespace {

constexpr char error_domain[] = "DTXMessage";

// Selectors travel as archived strings, the same form that handle() unpacks from incoming calls.
std::vector<std::uint8_t> archived_string(const std::string& text) {
  Plist node(plist_new_string(text.c_str()));
  return archive(node.get());
}

class DvtConnection {
 public:
  DvtConnection(ByteStream& stream, DvtDevice& device, const DvtOptions& options)
      : stream_(stream), device_(device), options_(options) {}

  // The result is empty when the stream ended normally, a write failed or the device hung up; only
  // a malformed message gives a text, taken from the reader.
  std::string run() {
    if (!publish_capabilities()) return "";
    DtxReader reader(stream_);
    while (auto message = reader.next()) {
      if (!handle(*message)) return "";  // the stream failed or the device hung up
    }
    return reader.error();
  }

 private:
  bool send(const DtxMessage& message) { return stream_.write_all(encode_dtx_message(message, options_.max_fragment_body)); }

  // Sent before anything is read. expects_reply stays false, so the service does not wait for an
  // answer.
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
    // Nothing to send counts as success, so the connection goes on.
    if (!to.expects_reply) return true;
    DtxMessage answer;
    answer.identifier = to.identifier;
    // The host matches an answer by the same identifier and the next conversation index: a call at
    // 0 is answered at 1.
    answer.conversation_index = to.conversation_index + 1;
    answer.channel_code = to.channel_code;
    answer.type = type;
    answer.payload = std::move(payload);
    return send(answer);
  }

  bool reply_error(const DtxMessage& to, const std::string& description) {
    // Tested here as well as in reply(), to avoid building an error archive that would not be
    // sent.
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
          // libplist hands integers over as unsigned 64-bit values; the signed cast restores
          // negatives, so all bits set reads as -1 and not as about 1.8e19.
          return static_cast<double>(static_cast<std::int64_t>(v));
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // Accepts the text either as a plain string argument or as an archived string in a buffer;
  // anything else gives nullopt.
  static std::optional<std::string> text(const DtxAux& aux) {
    if (aux.kind == DtxAux::Kind::string) return std::string(aux.bytes.begin(), aux.bytes.end());
    if (aux.kind != DtxAux::Kind::buffer) return std::nullopt;
    auto value = unarchive(aux.bytes);
    if (!value.ok || !value.value || plist_get_node_type(value.value.get()) != PLIST_STRING) return std::nullopt;
    // plist_get_string_val() allocates a copy that the caller owns, hence the free() after it is
    // copied into out.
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
    // A payload that does not unpack to a string leaves name empty, which is answered below as a
    // missing selector.
    if (selector.ok && selector.value && plist_get_node_type(selector.value.get()) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(selector.value.get(), &s);
      name = s ? s : "";
      free(s);
    }
    if (name.empty()) return reply_error(message, "the message carries no selector");

    if (message.channel_code == 0) return handle_control(message, name);
    // Only location simulation channels get into the table, so finding the code is enough to
    // choose handle_location().
    auto channel = channels_.find(message.channel_code);
    if (channel == channels_.end())
      return reply_error(message, "channel " + std::to_string(message.channel_code) + " is not open");
    return handle_location(message, name);
  }

  bool handle_control(const DtxMessage& message, const std::string& name) {
    if (name == "_notifyOfPublishedCapabilities:") return reply(message, dtx_type::ok);
    if (name == "_requestChannelWithCode:identifier:") {
      // The size test comes before the indexing, so a wrong number of arguments is treated like an
      // unreadable one.
      std::optional<double> code = message.aux.size() == 2 ? number(message.aux[0]) : std::nullopt;
      std::optional<std::string> identifier = message.aux.size() == 2 ? text(message.aux[1]) : std::nullopt;
      if (!code || !identifier) return reply_error(message, "_requestChannelWithCode:identifier: needs a code and an identifier");
      // The code passed through a double, which holds every 32-bit integer exactly.
      auto channel_code = static_cast<std::int32_t>(*code);
      if (*identifier != location_simulation_channel)
        return reply_error(message, "Unable to find a service with identifier " + *identifier);
      // Asked only after the identifier matched, because the device side counts refusals here and
      // a request for an unknown service is not one.
      if (!device_.location_channel_allowed())
        return reply_error(message, "The request for channel " + *identifier + " was refused");
      // Registered before the reply, so the channel is ready for the host's next call. Requesting
      // a code again overwrites its entry.
      channels_[channel_code] = *identifier;
      device_.location_channel_opened();
      return reply(message, dtx_type::ok);
    }
    if (name == "_channelCanceled:") {
      // A missing or unreadable code, or one that was never opened, changes nothing and still gets
      // an ok.
      if (auto code = message.aux.empty() ? std::nullopt : number(message.aux[0]))
        channels_.erase(static_cast<std::int32_t>(*code));
      return reply(message, dtx_type::ok);
    }
    return reply_error(message, "Unrecognized selector " + name);
  }

  bool handle_location(const DtxMessage& message, const std::string& name) {
    if (name == "simulateLocationWithLatitude:longitude:") {
      // Latitude comes first, then longitude; each may be a primitive number or an archived one.
      std::optional<double> latitude = message.aux.size() == 2 ? number(message.aux[0]) : std::nullopt;
      std::optional<double> longitude = message.aux.size() == 2 ? number(message.aux[1]) : std::nullopt;
      if (!latitude || !longitude) return reply_error(message, name + " needs a latitude and a longitude");
      if (!device_.location_set(*latitude, *longitude)) return false;  // no answer: the tunnel is going away
      // Sent only after the device has applied the position, so the answer tells the host that the
      // set is done.
      return reply(message, dtx_type::ok);
    }
    if (name == "stopLocationSimulation") {
      // As with a set, false means the tunnel is ending, so the host gets no answer.
      if (!device_.location_cleared()) return false;
      return reply(message, dtx_type::ok);
    }
    return reply_error(message, "Unrecognized selector " + name);
  }

  ByteStream& stream_;
  DvtDevice& device_;
  DvtOptions options_;
  std::map<std::int32_t, std::string> channels_;
  // Numbers only the messages this side starts; replies reuse the identifier of the call.
  std::uint32_t next_identifier_ = 1;
};

}  // namespace

// Blocks until the connection is over. Channels belong to this one connection, so a host that
// reconnects has to request them again.
std::string serve_dvt(ByteStream& stream, DvtDevice& device, const DvtOptions& options) {
  DvtConnection connection(stream, device, options);
  return connection.run();
}

}  // namespace fake_iphone::ios17
