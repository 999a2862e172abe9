// A directory listing as a browser sees it: each line of a server's LIST
// answer read into a name, a size and a date (the Unix long form, numeric
// owners or none, and the Windows form), and the HTML page made of them.
// Every name is escaped on the page and in its link, so a file called
// "<script>" is text; a line the reader does not know is shown as text.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace velmor::proxy::ftp {

enum class ListKind {
  text,    // shown as it is (escaped): "total 12", or a line of no known form
  skip,    // ".": nothing
  parent,  // "..": a link up
  dir,
  file,
  link,    // a symbolic link: `target` is where it points
};

struct ListEntry {
  ListKind kind = ListKind::text;
  std::string name;    // for text, the whole line
  std::string size;    // digits, or "" when the form has none (a Windows directory)
  std::string date;    // as the server wrote it ("Jan  5 12:30", "01-29-97 11:32PM")
  std::string target;  // of a link
};

ListEntry parse_list_line(std::string_view line);

// The page's pieces: its start (with the path as its title), one entry,
// and its end with the time it was made. `server` is server.name, where the
// icons are found.
std::string listing_start(std::string_view path, std::string_view server);
std::string listing_entry(const ListEntry& entry, std::string_view server);
std::string listing_end(std::time_t now);

}  // namespace velmor::proxy::ftp
