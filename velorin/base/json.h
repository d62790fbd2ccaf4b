#pragma once
// The one JSON value type of Velorin: keys keep the order in which they were set,
// because that order is part of every reply, push and file.
#include <nlohmann/json.hpp>

namespace velorin {
using json = nlohmann::ordered_json;
}
