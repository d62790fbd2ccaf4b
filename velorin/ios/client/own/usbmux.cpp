// The multiplexer's list, pair records and host id over our own usbmux client.
#include <fmt/format.h>

#include "velorin/ios/client/own/usbmux_requests.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {

// A number other than 1 or 2 gives an empty string, not an error, so a caller has to allow for a
// type without a name.
std::string connection_type_text(int conn_type) {
  switch (conn_type) {
    case 1: return "USB";
    case 2: return "Network";
    default: return {};
  }
}

// Opens a connection for this one request and closes it on return, so the list is a snapshot: a
// device_id in it can be stale once the device is detached.
std::vector<UsbmuxDeviceEntry> usbmux_device_entries() {
  MuxConnection mux;
  PlistNode reply = mux.request("ListDevices");
  return parse_device_list(reply.get());
}

std::vector<MuxDevice> usbmux_list_devices() {
  std::vector<MuxDevice> devices;
  for (const UsbmuxDeviceEntry& entry : usbmux_device_entries()) {
    MuxDevice device;
    device.udid = entry.udid;
    device.connection_type = entry.connection_type;
    device.handle = entry.device_id;
    device.text = fmt::format("MuxDevice(handle={}, product_id={}, udid={}, connection_type={})", entry.device_id,
                              entry.product_id, entry.udid, entry.connection_type);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Takes the first match that is not "Network" at once and holds a network match back until the
// whole list has been seen. With entries Network then USB for one UDID and no connection type
// given, the result is the USB entry; asking for "Network" skips the USB entry and returns the
// other.
std::optional<UsbmuxDeviceEntry> usbmux_find_device(const std::string& udid,
                                                    const std::optional<std::string>& connection_type) {
  std::optional<UsbmuxDeviceEntry> network;
  for (UsbmuxDeviceEntry& entry : usbmux_device_entries()) {
    if (entry.udid != udid) continue;
    if (connection_type && entry.connection_type != *connection_type) continue;
    if (entry.connection_type == "Network") {
      // Moving out of the entry is harmless, because the list is this loop's own temporary and the
      // entry is not read again.
      if (!network) network = std::move(entry);
      continue;
    }
    return entry;
  }
  return network;
}

std::optional<std::string> usbmux_read_pair_record(const std::string& udid) {
  PlistNode reply;
  try {
    MuxConnection mux;
    PlistNode fields(plist_new_dict());
    plist_dict_set_item(fields.get(), "PairRecordID", plist_new_string(udid.c_str()));
    reply = mux.request("ReadPairRecord", std::move(fields));
  } catch (const DeviceError& e) {
    // The code is carried over so that a caller can still tell the causes apart; only the text
    // gains a prefix.
    throw DeviceError(e.code(), std::string("reading the pair record failed: ") + e.what());
  }
  // The data is looked for before any result number, since an answer that holds the record needs
  // no further check. Empty data counts as no record.
  if (plist_t data = plist_dict_get_item(reply.get(), "PairRecordData")) {
    std::optional<std::string> record = plist_bytes(data);
    if (record && !record->empty()) return record;
    return std::nullopt;
  }
  // The multiplexer answers ENOENT (2, the number of "bad device" too) when it keeps no
  // record for this UDID.
  std::optional<std::uint64_t> result = usbmux_result(reply.get());
  // An answer with neither data nor a number also means no record here: 2 gives nullopt, while 5
  // throws.
  if (!result || *result == usbmux_result_no_such_record || *result == usbmux_result_ok) return std::nullopt;
  throw DeviceError(fmt::format("reading the pair record failed: usbmuxd error {}", *result));
}

void usbmux_delete_pair_record(const std::string& udid) {
  MuxConnection mux;
  PlistNode fields(plist_new_dict());
  plist_dict_set_item(fields.get(), "PairRecordID", plist_new_string(udid.c_str()));
  PlistNode reply = mux.request("DeletePairRecord", std::move(fields));
  std::optional<std::uint64_t> result = usbmux_result(reply.get());
  // An empty optional equals neither value, so an answer without a result number throws, unlike in
  // the read above.
  if (result == usbmux_result_ok || result == usbmux_result_no_such_record) return;
  throw DeviceError(fmt::format("usbmuxd did not delete the pair record: {}",
                                result ? "error " + std::to_string(*result) : std::string("no result")));
}

void usbmux_save_pair_record(const std::string& udid, std::uint32_t device_id, const std::string& record) {
  MuxConnection mux;
  PlistNode fields(plist_new_dict());
  plist_dict_set_item(fields.get(), "PairRecordID", plist_new_string(udid.c_str()));
  plist_dict_set_item(fields.get(), "PairRecordData", plist_new_data(record.data(), record.size()));
  plist_dict_set_item(fields.get(), "DeviceID", plist_new_uint(device_id));
  PlistNode reply = mux.request("SavePairRecord", std::move(fields));
  std::optional<std::uint64_t> result = usbmux_result(reply.get());
  // Only an explicit ok counts as saved; LockdownLink::pair turns this exception into
  // save_pair_record_failed.
  if (!result || *result != usbmux_result_ok)
    throw DeviceError(fmt::format("usbmuxd did not save the pair record: {}",
                                  result ? "error " + std::to_string(*result) : std::string("no result")));
}

// Never returns an empty id: LockdownLink::pair puts it into the new record, and gives up with
// invalid_conf before sending Pair when this throws.
std::string usbmux_read_buid() {
  MuxConnection mux;
  PlistNode reply = mux.request("ReadBUID");
  plist_t buid = plist_dict_get_item(reply.get(), "BUID");
  std::optional<std::string> text = buid ? plist_scalar_text(buid) : std::nullopt;
  if (!text || text->empty()) throw DeviceError("usbmuxd sent no host id (BUID)");
  return *text;
}

}  // namespace velorin::ios
