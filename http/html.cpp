/*
 * Returns a copy of the text in which each of the five characters &, <, >, " and ' is replaced by
 * its HTML entity, and every other byte is kept.
 */
#include "http/html.h"

namespace velmor::http {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velmor::http
