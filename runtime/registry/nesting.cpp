/*
 * Checks with expat that an XML text is well-formed and not nested too deeply, without building a
 * tree. The element handlers count open elements in a Depth passed as user data and stop the
 * parser at the first one too deep. find_xml_fault reports the place and reason, and
 * check_xml_bounds turns them into exceptions.
 */
#include "vorn/nesting.h"

#include <expat.h>

#include <limits>
#include <memory>

#include "vorn/config_xml.h"

namespace vorn {

namespace {

struct Depth {
  XML_Parser parser;
  std::size_t now = 0;
  std::size_t most;
  // Tells a stop made by on_start from a real syntax error, since XML_Parse reports an error for
  // both.
  bool too_deep = false;
};

void XMLCALL on_start(void* data, const XML_Char*, const XML_Char**) {
  auto* d = static_cast<Depth*>(data);
  // Counted before comparing: with a `most` of 2, the third nested element stops the parse.
  if (++d->now > d->most) {
    d->too_deep = true;
    XML_StopParser(d->parser, XML_FALSE);
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* d = static_cast<Depth*>(data);
  if (d->now > 0) --d->now;
}

}  // namespace

// Returns true for a good text and leaves `fault` alone. A bad text gives false with `fault`
// filled; it throws if no parser can be made.
bool find_xml_fault(std::string_view text, XmlFault& fault, std::size_t max_depth) {
  // XML_Parse takes the length as an int, so a longer text cannot be passed in one call.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fault = {0, 0, "the XML text is too large to check"};
    return false;
  }
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) throw std::runtime_error("cannot make an XML checker");
  Depth depth{parser.get(), 0, max_depth};
  XML_SetUserData(parser.get(), &depth);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  // Entities are not expanded for the check: the documents read here declare none.
  const XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (status == XML_STATUS_OK && !depth.too_deep) return true;
  fault.line = XML_GetCurrentLineNumber(parser.get());
  // expat counts columns from 0, the message from 1.
  fault.column = XML_GetCurrentColumnNumber(parser.get()) + 1;
  fault.what = depth.too_deep ? "the XML text nests deeper than " + std::to_string(max_depth) + " elements"
                              : XML_ErrorString(XML_GetErrorCode(parser.get()));
  return false;
}

void check_xml_bounds(std::string_view text, std::size_t max_depth, std::size_t max_size) {
  if (text.size() > max_size)
    throw std::runtime_error("the XML text is larger than " + std::to_string(max_size) + " bytes");
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("the XML text is too large to check");
  XmlFault fault;
  if (find_xml_fault(text, fault, max_depth)) return;
  // Depends on the wording set in find_xml_fault; change both together.
  if (fault.what.rfind("the XML text nests deeper", 0) == 0) throw std::runtime_error(fault.what);
  throw std::runtime_error("the XML text is not well-formed: " + fault.what + " at line " +
                           std::to_string(fault.line));
}

}  // namespace vorn
