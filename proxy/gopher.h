// Gopher through the HTTP proxy: the URL's first path character is the
// item's type and the rest its selector; the server's answer is passed on
// as a text or a binary document, or, for a menu, turned into an HTML page
// line by line as it arrives (every piece a server sent is escaped, and
// links are made only to gopher and web URLs).
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.h"

namespace velmor::proxy {

struct ProxyRequest;

namespace gopher {

// What a URL asks for: the type character and the %-decoded selector
// (with a search's words after a TAB). Nothing when the decoded selector
// holds a CR, LF or NUL, which would end the request early.
struct Item {
  char type = '1';
  std::string selector;
};
std::optional<Item> item_of(std::string_view path, std::string_view query);

enum class Shown { menu, text, binary };
Shown shown_as(char type);
// The Content-Type of an item of `type` named by `selector`.
std::string content_type(char type, std::string_view selector);

// The menu page's pieces: its start, one line of the server's menu (with
// its line end removed), and its end.
std::string menu_start();
std::string menu_line(std::string_view line, std::string_view server);
std::string menu_end(std::time_t now);

}  // namespace gopher

// Starts the fetch of `request` for the browser on `client`, which waits
// meanwhile; false when no connection could be started.
bool start_gopher_fetch(Connection& client, const ProxyRequest& request);

}  // namespace velmor::proxy
