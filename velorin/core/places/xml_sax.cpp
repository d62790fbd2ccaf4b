/*
 * Drives a libxml2 parser over a text in memory and passes its events on as virtual calls. read()
 * hangs the reader on the context's _private field and fills the handler table with static
 * callbacks, which turn raw pointers into string views for start_element, end_element and text.
 * Those may call stop() or line(), which work through ctxt_ and so only while read() runs. What
 * the callbacks leave in refused_, stopped_ and first_error_ becomes the Outcome afterwards.
 * xml_root_name works apart from this, with a plain scan of the text.
 */
#include "velorin/core/places/xml_sax.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace velorin {
namespace {

void init_libxml() {
  // A local static is initialised once even when several threads arrive together, so no reading
  // starts before xmlInitParser has finished.
  static const bool done = [] {
    xmlInitParser();
    return true;
  }();
  (void)done;
}

std::string_view as_view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

struct ContextDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const {
    // xmlFreeParserCtxt leaves the context's document alone, so it has to be freed first.
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
  }
};

}  // namespace

struct XmlSaxCallbacks {
  static XmlSaxReader& reader(void* ctx) {
    return *static_cast<XmlSaxReader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  }

  static void start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
                    int nb_attributes, int, const xmlChar** attributes) {
    XmlSaxReader& r = reader(ctx);
    // Raised before start_element and lowered after end_element, so both see the same depth:
    // <a><b/></a> gives 1, 2, 2, 1.
    ++r.depth_;
    std::vector<XmlSaxReader::Attribute> list;
    list.reserve(static_cast<size_t>(nb_attributes));
    for (int i = 0; i < nb_attributes; ++i) {
      // The value has no terminating zero, so its length is the end pointer minus the start. These
      // views and the list last only as long as the callback.
      const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
      list.push_back({as_view(a[0]),
                      std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3])),
                      a[2] != nullptr});
    }
    r.start_element(as_view(uri), as_view(localname), r.depth_, list.data(), nb_attributes);
  }

  static void end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    XmlSaxReader& r = reader(ctx);
    r.end_element(r.depth_);
    --r.depth_;
  }

  static void characters(void* ctx, const xmlChar* text, int len) {
    XmlSaxReader& r = reader(ctx);
    r.text(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(len)), r.depth_);
  }

  static void refuse_entities(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    XmlSaxReader& r = reader(ctx);
    if (r.refused_.empty()) r.refused_ = fmt::format("entity declarations are not allowed (line {})", r.line());
    xmlStopParser(static_cast<xmlParserCtxtPtr>(r.ctxt_));
  }

  static void refuse_unparsed_entities(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuse_entities(ctx, nullptr, 0, nullptr, nullptr, nullptr);
  }

  static void error(void* ctx, xmlErrorPtr error) {
    // Warnings are passed over, and of the errors only the first is kept, since later ones are
    // often its consequences.
    if (!error || error->level < XML_ERR_ERROR) return;
    XmlSaxReader& r = reader(ctx);
    if (!r.first_error_.empty()) return;
    std::string message = error->message ? error->message : "malformed XML";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    r.first_error_ = fmt::format("{}, line {}, column {}", message, error->line, error->int2);
    r.first_error_line_ = error->line;
  }
};

XmlSaxReader::Outcome XmlSaxReader::read(std::string_view text) {
  init_libxml();
  std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
      xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
  if (!ctxt) {
    Outcome empty;
    empty.error = "Document is empty";
    empty.empty = true;
    return empty;
  }
  // Both links must be in place before parsing: callbacks find the reader through _private, and
  // stop() and line() find the parser through ctxt_.
  ctxt_ = ctxt.get();
  ctxt->_private = this;
  // Only the callbacks below: nothing builds a tree, nothing declares or loads entities.
  std::memset(ctxt->sax, 0, sizeof(xmlSAXHandler));
  // The memset cleared this mark too, and without it libxml2 would not use the namespace-aware
  // element callbacks.
  ctxt->sax->initialized = XML_SAX2_MAGIC;
  ctxt->sax->startElementNs = XmlSaxCallbacks::start;
  ctxt->sax->endElementNs = XmlSaxCallbacks::end;
  ctxt->sax->characters = XmlSaxCallbacks::characters;
  ctxt->sax->cdataBlock = XmlSaxCallbacks::characters;
  ctxt->sax->ignorableWhitespace = XmlSaxCallbacks::characters;
  ctxt->sax->entityDecl = XmlSaxCallbacks::refuse_entities;
  ctxt->sax->unparsedEntityDecl = XmlSaxCallbacks::refuse_unparsed_entities;
  ctxt->sax->serror = XmlSaxCallbacks::error;
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  xmlParseDocument(ctxt.get());
  const bool well_formed = ctxt->wellFormed != 0;
  // Cleared while the context still exists, so that a later stop() does nothing and line() gives
  // 0.
  ctxt_ = nullptr;
  Outcome outcome;
  outcome.stopped = stopped_;
  // A refusal outranks the rest, and a reading ended by stop() is not called malformed for being
  // unfinished.
  if (!refused_.empty()) {
    outcome.refused = true;
    outcome.error = refused_;
  } else if (!stopped_ && !well_formed) {
    outcome.error = first_error_.empty() ? "malformed XML" : first_error_;
    outcome.error_line = first_error_line_;
  }
  return outcome;
}

void XmlSaxReader::stop() {
  stopped_ = true;
  if (ctxt_) xmlStopParser(static_cast<xmlParserCtxtPtr>(ctxt_));
}

int XmlSaxReader::line() const { return ctxt_ ? xmlSAX2GetLineNumber(static_cast<xmlParserCtxtPtr>(ctxt_)) : 0; }

// Skips the declaration, comments and document type, then cuts the first real tag at a space,
// slash or bracket and drops its prefix: <?xml version="1.0"?><k:kml> gives "kml".
std::string xml_root_name(std::string_view text) {
  size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < text.size()) {
    while (i < text.size() && std::strchr(" \t\r\n", text[i])) ++i;
    if (i >= text.size() || text[i] != '<') return "";
    std::string_view rest = text.substr(i);
    std::string_view end_mark = ">";
    if (rest.starts_with("<?")) end_mark = "?>";
    else if (rest.starts_with("<!--")) end_mark = "-->";
    else if (rest.starts_with("<!")) {
      // A document type may hold declarations of its own between brackets.
      const size_t bracket = rest.find('['), close = rest.find('>');
      if (bracket != std::string_view::npos && bracket < close) end_mark = "]>";
    } else {
      size_t end = 1;
      while (end < rest.size() && !std::strchr(" \t\r\n/>", rest[end])) ++end;
      std::string_view name = rest.substr(1, end - 1);
      size_t colon = name.find(':');
      if (colon != std::string_view::npos) name = name.substr(colon + 1);
      return std::string(name);
    }
    const size_t close = rest.find(end_mark);
    // A construct that is never closed gives no name.
    if (close == std::string_view::npos) return "";
    i += close + end_mark.size();
  }
  return "";
}

}  // namespace velorin
