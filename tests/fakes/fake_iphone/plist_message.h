// Property lists framed the way lockdownd and its plist services frame them: a
// 32-bit big-endian length, then the plist (XML or binary from clients, XML from us).
#pragma once

#include "fakes/fake_iphone/byte_stream.h"
#include "fakes/fake_iphone/plist.h"

#include <cstddef>

namespace fake_iphone {

// Reads one framed plist; an empty handle when the stream ended, the frame is larger
// than `max_size` or its payload is not a property list.
Plist read_plist_message(ByteStream& stream, std::size_t max_size = 64 * 1024 * 1024);

// Writes `message` as one framed XML plist; false when the stream has ended.
bool write_plist_message(ByteStream& stream, const Plist& message);

}  // namespace fake_iphone
