#include "velorin/core/places/gpx_handler.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "velorin/base/decimal.h"
#include "velorin/base/geodesy.h"
#include "velorin/base/logging.h"
#include "velorin/base/rounding.h"
#include "velorin/base/utf8.h"

namespace velorin {
namespace {

constexpr const char* FORMAT_ERROR = "This GPX file cannot be read: ";
constexpr const char* GPX_1_1_NAMESPACE = "http://www.topografix.com/GPX/1/1";
const log::Logger logger("velorin.gpx");

// What was wrong with a file, as one sentence.
GpxFormatError format_error(const std::string& reason) { return GpxFormatError(FORMAT_ERROR + reason + "."); }

void init_libxml() {
  static const bool done = [] {
    xmlInitParser();
    return true;
  }();
  (void)done;
}

std::string_view as_view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// A number as GPX writes it: decimal, sign and exponent allowed, white space round it.
std::optional<double> gpx_number(std::string_view text) {
  std::optional<double> v = parse_decimal(utf8::trim(text));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

enum Kind { TRKPT = 0, RTEPT = 1, WPT = 2 };

// What the SAX callbacks collect in one pass: the points of each kind, and the first
// number of each kind that could not be read (it matters only for the kind used).
struct Reading {
  xmlParserCtxtPtr ctxt = nullptr;
  bool root_seen = false;
  std::string ns;  // the root's namespace; empty when it has none
  int depth = 0;
  std::vector<GpxPoint> points[3];
  std::string number_error[3];
  bool over_limit[3] = {false, false, false};

  struct OpenTrackPoint {
    int depth;
    size_t index;
    bool ele_seen;
  };
  std::vector<OpenTrackPoint> open_trkpts;
  int ele_depth = -1;       // depth of the "ele" whose text is being read
  bool ele_capturing = false;
  std::string ele_text;

  std::string refused;      // why the document was refused outright
  std::string first_error;  // libxml2's first error
  int first_error_line = 0;

  int line() const { return ctxt ? xmlSAX2GetLineNumber(ctxt) : 0; }
  void bad_number(Kind kind, std::string_view text, std::string_view what, std::string_view element) {
    if (number_error[kind].empty()) {
      number_error[kind] = fmt::format("'{}' is not a number ({} of {}, line {})", text, what, element, line());
    }
  }
  void off_the_globe(Kind kind, std::string_view text, std::string_view what, std::string_view element) {
    if (number_error[kind].empty()) {
      number_error[kind] = fmt::format("'{}' is not a {} ({} of {}, line {})", text,
                                       what == "lat" ? "latitude between -90 and 90" : "longitude between -180 and 180",
                                       what, element, line());
    }
  }
};

Reading& reading_of(void* ctx) { return *static_cast<Reading*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
  Reading& r = reading_of(ctx);
  ++r.depth;
  std::string_view ns = as_view(uri);
  if (!r.root_seen) {
    r.root_seen = true;
    r.ns = std::string(ns);
  }
  if (r.ele_capturing) r.ele_capturing = false;  // only the text before the first child counts
  if (ns != r.ns) return;

  std::string_view name = as_view(localname);
  if (name == "ele") {
    if (!r.open_trkpts.empty() && r.open_trkpts.back().depth == r.depth - 1 && !r.open_trkpts.back().ele_seen) {
      r.open_trkpts.back().ele_seen = true;
      r.ele_depth = r.depth;
      r.ele_capturing = true;
      r.ele_text.clear();
    }
    return;
  }
  Kind kind;
  if (name == "trkpt") kind = TRKPT;
  else if (name == "rtept") kind = RTEPT;
  else if (name == "wpt") kind = WPT;
  else return;

  GpxPoint point;
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
    if (a[2] != nullptr) continue;
    std::string_view attr = as_view(a[0]);
    if (attr != "lat" && attr != "lon") continue;
    std::string_view value(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
    std::optional<double> v = gpx_number(value);
    if (!v) {
      r.bad_number(kind, value, attr, name);
      continue;
    }
    if (std::fabs(*v) > (attr == "lat" ? 90.0 : 180.0)) {
      r.off_the_globe(kind, value, attr, name);
      continue;
    }
    (attr == "lat" ? point.lat : point.lon) = *v;
  }
  if (r.points[kind].size() == GPXHandler::MAX_POINTS) {
    r.over_limit[kind] = true;
    // Track points come first in what is read: a track this long decides the outcome.
    if (kind == TRKPT) xmlStopParser(r.ctxt);
    return;
  }
  r.points[kind].push_back(point);
  if (kind == TRKPT) r.open_trkpts.push_back({r.depth, r.points[TRKPT].size() - 1, false});
}

void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Reading& r = reading_of(ctx);
  if (r.depth == r.ele_depth) {
    if (!r.ele_text.empty() && !r.open_trkpts.empty()) {
      std::optional<double> v = gpx_number(r.ele_text);
      if (v) r.points[TRKPT][r.open_trkpts.back().index].elevation = *v;
      else r.bad_number(TRKPT, r.ele_text, "ele", "trkpt");
    }
    r.ele_depth = -1;
    r.ele_capturing = false;
  }
  if (!r.open_trkpts.empty() && r.open_trkpts.back().depth == r.depth) r.open_trkpts.pop_back();
  --r.depth;
}

void on_text(void* ctx, const xmlChar* text, int len) {
  Reading& r = reading_of(ctx);
  if (r.ele_capturing && r.depth == r.ele_depth) r.ele_text.append(reinterpret_cast<const char*>(text), len);
}

void refuse_entities(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  Reading& r = reading_of(ctx);
  if (r.refused.empty()) r.refused = fmt::format("entity declarations are not allowed (line {})", r.line());
  xmlStopParser(r.ctxt);
}

void refuse_unparsed_entities(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse_entities(ctx, nullptr, 0, nullptr, nullptr, nullptr);
}

void on_error(void* ctx, xmlErrorPtr error) {
  if (!error || error->level < XML_ERR_ERROR) return;
  Reading& r = reading_of(ctx);
  if (!r.first_error.empty()) return;
  std::string message = error->message ? error->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  r.first_error = fmt::format("{}, line {}, column {}", message, error->line, error->int2);
  r.first_error_line = error->line;
}

struct ContextDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const {
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
  }
};

// 100000 as "100,000".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

json GpxPoint::to_json() const {
  json point = json::object();
  point["lat"] = lat;
  point["lon"] = lon;
  point["elevation"] = elevation;
  return point;
}

GpxPoint GpxPoint::from_json(const json& value) {
  auto number = [&](const char* key, bool required) -> double {
    auto it = value.is_object() ? value.find(key) : value.end();
    if (!value.is_object() || it == value.end() || it->is_null()) {
      if (required) throw std::invalid_argument(fmt::format("a GPX point needs a numeric {}", key));
      return 0.0;
    }
    if (!it->is_number()) throw std::invalid_argument(fmt::format("{} of a GPX point must be a number", key));
    return it->get<double>();
  };
  GpxPoint p;
  p.lat = number("lat", true);
  p.lon = number("lon", true);
  p.elevation = number("elevation", false);
  return p;
}

void GPXHandler::check_size(std::uintmax_t bytes) {
  if (bytes > MAX_BYTES) {
    throw GpxLimitError(fmt::format("This GPX file is larger than {} MB; Velorin reads files up to {} MB.",
                                    MAX_BYTES / 1'000'000, MAX_BYTES / 1'000'000));
  }
}

std::vector<GpxPoint> GPXHandler::parse_gpx(std::string_view xml_content) {
  init_libxml();
  check_size(xml_content.size());
  std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
      xmlCreateMemoryParserCtxt(xml_content.data(), static_cast<int>(xml_content.size())));
  if (!ctxt) throw GpxFormatError("This GPX file is empty.");

  Reading reading;
  reading.ctxt = ctxt.get();
  ctxt->_private = &reading;
  // Only the callbacks below: nothing builds a tree, nothing declares or loads entities.
  std::memset(ctxt->sax, 0, sizeof(xmlSAXHandler));
  ctxt->sax->initialized = XML_SAX2_MAGIC;
  ctxt->sax->startElementNs = on_start;
  ctxt->sax->endElementNs = on_end;
  ctxt->sax->characters = on_text;
  ctxt->sax->cdataBlock = on_text;
  ctxt->sax->ignorableWhitespace = on_text;
  ctxt->sax->entityDecl = refuse_entities;
  ctxt->sax->unparsedEntityDecl = refuse_unparsed_entities;
  ctxt->sax->serror = on_error;
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  xmlParseDocument(ctxt.get());
  bool well_formed = ctxt->wellFormed != 0;
  if (!reading.refused.empty()) throw format_error(reading.refused);
  const auto too_many = [] {
    const std::string limit = grouped(MAX_POINTS);
    return GpxLimitError(fmt::format("This GPX file has more than {} points; Velorin reads up to {}.", limit, limit));
  };
  if (reading.over_limit[TRKPT]) {  // the reading stopped there
    if (!reading.number_error[TRKPT].empty()) throw format_error(reading.number_error[TRKPT]);
    throw too_many();
  }
  if (!well_formed) {
    // libxml2's own words name its grammar; the line is what a person can look at.
    if (!reading.first_error.empty()) logger.info("GPX not read: {}", reading.first_error);
    throw GpxFormatError(reading.first_error_line > 0
                             ? fmt::format("This GPX file is not valid XML (line {}).", reading.first_error_line)
                             : std::string("This GPX file is not valid XML."));
  }
  if (!reading.root_seen) throw GpxFormatError("This GPX file is not valid XML.");
  for (Kind kind : {TRKPT, RTEPT, WPT}) {
    if (!reading.number_error[kind].empty()) throw format_error(reading.number_error[kind]);
    if (reading.over_limit[kind]) throw too_many();
    if (!reading.points[kind].empty()) return std::move(reading.points[kind]);
  }
  return {};
}

std::string GPXHandler::generate_gpx(const std::vector<GpxPoint>& points, std::string_view track_name) {
  std::string out;
  out.reserve(120 + points.size() * 72);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"{}\">\n", GPX_1_1_NAMESPACE);
  out += fmt::format("  <trk><name>{}</name><trkseg>\n", xml_escaped(track_name));
  for (const GpxPoint& p : points) {
    fmt::format_to(std::back_inserter(out), "    <trkpt lat=\"{:.6f}\" lon=\"{:.6f}\"><ele>{:.1f}</ele></trkpt>\n",
                   p.lat, p.lon, p.elevation);
  }
  out += "  </trkseg></trk>\n";
  out += "</gpx>";
  return out;
}

double GPXHandler::total_distance_km(const std::vector<GpxPoint>& points) {
  if (points.size() < 2) return 0.0;
  double total = 0.0;
  for (size_t i = 1; i < points.size(); ++i) {
    total += gpx_segment_km({points[i - 1].lat, points[i - 1].lon}, {points[i].lat, points[i].lon});
  }
  return round_to(total, 2);
}

}  // namespace velorin
