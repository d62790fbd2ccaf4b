#pragma once
// Outside XML read as it streams, with libxml2's SAX callbacks and nothing else: no tree,
// no network, no DTD loading, and a document that declares entities is refused, so an
// entity bomb or an external entity fails like malformed XML instead of expanding or
// reading anything. Nesting deeper than libxml2's limit (256) is malformed too. The GPX
// and KML readers derive from it. Any thread; one reading per object.
#include <string>
#include <string_view>

namespace velorin {

class XmlSaxReader {
 public:
  struct Attribute {
    std::string_view name;   // local name
    std::string_view value;
    bool namespaced = false;  // the attribute has a namespace of its own
  };

  // What a reading came to; `error` is empty when the document was read to its end.
  struct Outcome {
    bool stopped = false;  // stop() ended it early
    bool refused = false;  // it declares entities
    std::string error;     // why the document was refused or where it is malformed
    int error_line = 0;    // the line of the first grammar error, 0 when unknown
    bool empty = false;    // there was nothing to read
  };

  virtual ~XmlSaxReader() = default;
  Outcome read(std::string_view text);

 protected:
  // `ns` is the element's namespace, empty when it has none; `depth` counts from 1 (the root).
  virtual void start_element(std::string_view ns, std::string_view name, int depth, const Attribute* attributes,
                             int count) = 0;
  virtual void end_element(int depth) = 0;
  virtual void text(std::string_view chunk, int depth) = 0;

  // Ends the reading after the current callback.
  void stop();
  int line() const;

 private:
  friend struct XmlSaxCallbacks;
  void* ctxt_ = nullptr;
  int depth_ = 0;
  bool stopped_ = false;
  std::string refused_;
  std::string first_error_;
  int first_error_line_ = 0;
};

// The local name of a document's root element, read from its first tag; empty when the
// text does not start like XML.
std::string xml_root_name(std::string_view text);

}  // namespace velorin
