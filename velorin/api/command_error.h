#pragma once
// The failure a command handler raises to answer with a chosen status. The bridge turns it
// into the reply {"status": status, "data": {"detail": detail, then the extra fields in
// their order}}; the page receives it as its own CommandError.
#include <stdexcept>
#include <string>
#include <utility>

#include "velorin/base/json.h"

namespace velorin::api {

class CommandError : public std::runtime_error {
 public:
  CommandError(int status, std::string detail, json extra = json::object())
      : std::runtime_error(detail), status(status), detail(std::move(detail)), extra(std::move(extra)) {}
  int status;
  std::string detail;
  json extra;
};

}  // namespace velorin::api
