/*
 * Calls methods of the developer tools service by sending archived selectors and arguments over
 * one stream, and waits for the answers on the calling thread. A caller opens a channel by name
 * and then invokes selectors on the code it got back, as the location channel at the end does. One
 * mutex is held for a whole call, its wait included, so calls run one at a time. There is no
 * background reader: what the device sends unasked is handled only while a call waits for a reply.
 */
#include "velorin/ios/dtx/dtx_connection.h"

#include <fmt/format.h>

#include "velorin/base/logging.h"

namespace velorin::ios::dtx {
namespace {

const log::Logger logger("velorin.ios.dtx");

constexpr const char* notify_capabilities = "_notifyOfPublishedCapabilities:";
constexpr const char* request_channel = "_requestChannelWithCode:identifier:";

std::string selector_of(const Message& m) {
  if (m.payload.empty()) return {};
  try {
    NsValue v = unarchive(m.payload);
    if (const auto* s = v.get_if<std::string>()) return *s;
  } catch (const DeviceError& e) {
    logger.debug("unreadable DTX payload from the device: {}", e.what());
  }
  return {};
}

}  // namespace

DtxConnection::DtxConnection(std::unique_ptr<ByteStream> stream) : DtxConnection(std::move(stream), Options{}) {}

DtxConnection::DtxConnection(std::unique_ptr<ByteStream> stream, Options options)
    : stream_(std::move(stream)), reader_(*stream_), options_(options) {}

void DtxConnection::check() const {
  if (!failure_.empty()) throw DeviceError(failure_code_, failure_);
}

// Keeps the first failure and always throws it. From then on check() refuses later calls with that
// same reason, so an error that leaves the connection usable must not go through here.
void DtxConnection::fail(DeviceErrorCode code, const std::string& why) {
  if (failure_.empty()) {
    failure_ = why;
    failure_code_ = code;
  }
  throw DeviceError(failure_code_, failure_);
}

// The caller must hold mutex_, which guards the identifier counter and the order of writes. The
// returned identifier is what await_reply matches the answer by.
std::uint32_t DtxConnection::send_call(std::int32_t channel, const std::string& selector, std::vector<AuxValue> args,
                                       bool expect_reply) {
  Message m;
  m.identifier = next_identifier_++;
  m.channel = channel;
  m.expects_reply = expect_reply;
  m.type = message_type::dispatch;
  m.aux = std::move(args);
  m.payload = archive(NsValue(selector));
  try {
    stream_->write(encode_message(m));
  } catch (const DeviceError& e) {
    fail(e.code(), fmt::format("sending {} to the developer tools service failed: {}", selector, e.what()));
  }
  return m.identifier;
}

void DtxConnection::handle_unsolicited(const Message& message) {
  const std::string selector = selector_of(message);
  if (selector == notify_capabilities && !message.aux.empty()) {
    if (const auto* archived = std::get_if<Bytes>(&message.aux.front())) {
      try {
        device_capabilities_ = unarchive(*archived);
      } catch (const DeviceError& e) {
        logger.debug("unreadable capabilities from the device: {}", e.what());
      }
    }
  } else if (!selector.empty()) {
    logger.debug("the developer tools service sent {} on channel {}", selector, message.channel);
  }
  // The acknowledgement keeps the identifier and raises the conversation index by one: message 7
  // with index 0 is answered as 7 with index 1. It is sent even when the payload could not be
  // read.
  if (message.expects_reply) {
    Message ack;
    ack.identifier = message.identifier;
    ack.conversation_index = message.conversation_index + 1;
    ack.channel = message.channel;
    ack.type = message_type::ok;
    try {
      stream_->write(encode_message(ack));
    } catch (const DeviceError& e) {
      fail(e.code(), fmt::format("answering the developer tools service failed: {}", e.what()));
    }
  }
}

Message DtxConnection::await_reply(std::uint32_t identifier, const std::string& selector) {
  // One deadline covers the whole wait, so unasked messages do not prolong it: with a limit of 10
  // s, one that arrives after 8 s leaves 2 s.
  const Deadline deadline = deadline_in(options_.reply_timeout);
  for (;;) {
    std::optional<Message> m;
    try {
      m = reader_.next(deadline);
    } catch (const DeviceError& e) {
      fail(e.code(), fmt::format("reading the answer to {} failed: {}", selector, e.what()));
    }
    if (!m) fail(DeviceErrorCode::timeout, fmt::format("timed out waiting for the answer to {}", selector));
    // Index 0 marks a message the device began, so it is not taken for the answer even if its
    // identifier is the awaited one.
    if (m->conversation_index == 0) {
      handle_unsolicited(*m);
      continue;
    }
    if (m->identifier != identifier) continue;  // a late answer to something given up on
    if (m->type == message_type::error) {
      std::string text = "no reason given";
      if (!m->payload.empty()) {
        try {
          text = describe(unarchive(m->payload));
        } catch (const DeviceError& e) {
          text = e.what();
        }
      }
      // Thrown directly and not through fail(): a refusal concerns this one call, and the
      // connection stays usable.
      throw DeviceError(DeviceErrorCode::service_refused, fmt::format("the device refused {}: {}", selector, text));
    }
    return std::move(*m);
  }
}

void DtxConnection::announce_capabilities() {
  MutexLock lock(mutex_);
  check();
  const NsValue capabilities = NsDictionary{
      ns_entry("com.apple.private.DTXBlockCompression", 0),
      ns_entry("com.apple.private.DTXConnection", 1),
  };
  send_call(0, notify_capabilities, {archive(capabilities)}, /*expect_reply=*/false);
}

std::int32_t DtxConnection::open_channel(const std::string& identifier) {
  MutexLock lock(mutex_);
  check();
  const std::int32_t code = next_channel_++;
  const std::uint32_t id = send_call(0, request_channel, {code, archive(NsValue(identifier))}, true);
  await_reply(id, fmt::format("the channel {}", identifier));
  return code;
}

std::optional<Message> DtxConnection::invoke(std::int32_t channel, const std::string& selector,
                                             const std::vector<NsValue>& args, bool expect_reply) {
  MutexLock lock(mutex_);
  check();
  std::vector<AuxValue> aux;
  aux.reserve(args.size());
  for (const auto& a : args) aux.emplace_back(archive(a));
  const std::uint32_t id = send_call(channel, selector, std::move(aux), expect_reply);
  if (!expect_reply) return std::nullopt;
  return await_reply(id, selector);
}

// Empty until the device's announcement has been read while some call waited for a reply. It does
// not call check(), so it still answers after a failure.
std::optional<NsValue> DtxConnection::device_capabilities() const {
  MutexLock lock(mutex_);
  return device_capabilities_;
}

// connection_ has to be declared before channel_, as members are set up in declaration order and
// opening the channel uses it. A refused channel throws out of the constructor.
LocationSimulationChannel::LocationSimulationChannel(std::shared_ptr<DtxConnection> connection)
    : connection_(std::move(connection)), channel_(connection_->open_channel(service_identifier)) {}

void LocationSimulationChannel::set(double latitude, double longitude) {
  connection_->invoke(channel_, "simulateLocationWithLatitude:longitude:", {latitude, longitude});
}

void LocationSimulationChannel::clear() { connection_->invoke(channel_, "stopLocationSimulation", {}); }

}  // namespace velorin::ios::dtx
