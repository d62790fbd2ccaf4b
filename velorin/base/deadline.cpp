/*
 * Turns a time budget into a fixed end point on the steady clock and caps each request by what
 * remains of it.
 */
#include "velorin/base/deadline.h"

#include <algorithm>

#include <fmt/format.h>

#include "velorin/base/http_client.h"

namespace velorin {

Deadline::Deadline(std::chrono::milliseconds budget) : budget_(budget), at_(Clock::now() + budget) {}

std::chrono::milliseconds Deadline::left() const {
  // Rounded up, so a request given what is left ends at the deadline, not just before it.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

Deadline Deadline::within(std::chrono::milliseconds share) const {
  // With a budget of 8 s and 5 s left, a share of 3 s ends in 3 s and a share of 6 s still ends in
  // 5 s; missed_text() says 8 s for both.
  return Deadline(budget_, std::min(at_, Clock::now() + share));
}

std::string Deadline::missed_text() const {
  if (budget_.count() % 1000 == 0) return fmt::format("no answer within {} s", budget_.count() / 1000);
  return fmt::format("no answer within {:.1f} s", static_cast<double>(budget_.count()) / 1000.0);
}

json get_json_within(const std::string& url, std::chrono::milliseconds no_progress, const Deadline& deadline) {
  const std::chrono::milliseconds left = deadline.left();
  if (left.count() <= 0) throw http::RequestError(deadline.missed_text());
  http::GetOptions options;
  options.headers = {{"User-Agent", http::user_agent()}, {"Accept", "application/json"}};
  options.no_progress_timeout = std::min(no_progress, left);
  options.deadline = left;
  try {
    return http::get_json(url, options);
  } catch (const http::RequestError&) {
    // Only a failure seen once the time is up is reworded; an earlier one, such as a refused
    // connection, keeps its own description.
    if (deadline.passed()) throw http::RequestError(deadline.missed_text());
    throw;
  }
}

}  // namespace velorin
