/*
 * Reads lines of an FTP LIST answer and writes the HTML directory page. parse_list_line strips
 * line ends, tries the Unix long form, then the Windows form, and keeps anything else as a text
 * entry. Both readers work on blank-separated token offsets into the line and share named() to
 * mark "." and "..". listing_start, one listing_entry per line and listing_end give the page's
 * start, its rows and its end, with every name, path, date and server name passed through
 * html_escape.
 */
#include "proxy/ftp/listing.h"

#include <array>
#include <optional>
#include <vector>

#include "core/mime.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "http/url.h"

namespace velmor::proxy::ftp {

namespace {

// Half-open offsets [begin, end) into the line the token came from.
struct Token {
  std::size_t begin, end;
};

// Empty text is not a number, so an empty token never passes as a size or a day.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Matches a three-letter English month abbreviation in any letter case.
bool is_month(std::string_view s) {
  static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  for (std::string_view m : months)
    if (str_iequals(s, m)) return true;
  return false;
}

// "12:30" or "1997".
bool is_time_or_year(std::string_view s) {
  // Four digits are a year; otherwise one or two digits, a colon and exactly two digits are
  // needed, so "1:30" and "12:30" pass but "123:45" and "12:3" do not.
  if (s.size() == 4) return all_digits(s);
  std::size_t colon = s.find(':');
  return colon != std::string_view::npos && colon >= 1 && colon <= 2 && all_digits(s.substr(0, colon)) &&
         s.size() - colon == 3 && all_digits(s.substr(colon + 1));
}

// The first `count` blank-separated tokens of `line`.
std::vector<Token> tokens(std::string_view line, std::size_t count) {
  std::vector<Token> out;
  std::size_t at = 0;
  // The loop stops early when the line runs out, so fewer than count tokens can come back, and
  // callers check the size.
  while (out.size() < count) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    out.push_back({at, end});
    at = end;
  }
  return out;
}

// Marks "." to be left off the page and ".." as the link up, whatever kind the line was read as.
ListEntry named(ListEntry e) {
  if (e.name == ".") e.kind = ListKind::skip;
  if (e.name == "..") e.kind = ListKind::parent;
  return e;
}

ListEntry text_line(std::string_view line) { return {ListKind::text, std::string(line), {}, {}, {}}; }

// "drwxr-xr-x  2 owner group  4096 Jan  5 12:30 name": the mode, then a month
// followed by a day and a time or year; the size is the token before the
// month; the name is the rest after one blank.
std::optional<ListEntry> unix_line(std::string_view line) {
  static constexpr std::string_view kTypes = "-dlbcpsD";
  // The first character is the mode's file type; a line shorter than a mode string is not this
  // form.
  if (line.size() < 10 || kTypes.find(line[0]) == std::string_view::npos) return std::nullopt;
  std::vector<Token> t = tokens(line, 12);
  auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  // m starts at 2 so that the size token at m - 1 is at least index 1, and m + 2 must exist. The
  // first month-day-time triple wins, so a name that contains a date stays whole.
  for (std::size_t m = 2; m + 2 < t.size(); ++m) {
    if (!is_month(text(m)) || !all_digits(text(m + 1)) || text(m + 1).size() > 2 || !is_time_or_year(text(m + 2)))
      continue;
    // Exactly one blank after the time is skipped. A line that ends at the time, or one blank
    // after it, has no name and falls back to text.
    std::size_t name_at = t[m + 2].end + 1;
    if (name_at >= line.size()) return std::nullopt;
    ListEntry e;
    // With no digits before the month the size stays empty, and listing_entry shows "-".
    e.size = all_digits(text(m - 1)) ? std::string(text(m - 1)) : std::string();
    // The date runs from the month to the end of the time or year, with the server's blanks kept,
    // e.g. "Jan  5 12:30".
    e.date = std::string(line.substr(t[m].begin, t[m + 2].end - t[m].begin));
    std::string_view name = line.substr(name_at);
    // Every type character other than d and l, such as b, c, p or s, is shown as a file.
    e.kind = line[0] == 'd' ? ListKind::dir : line[0] == 'l' ? ListKind::link : ListKind::file;
    if (e.kind == ListKind::link) {
      // Only a link's name is split at " -> "; in a file's name the arrow stays.
      std::size_t arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) {
        e.target = std::string(name.substr(arrow + 4));
        name = name.substr(0, arrow);
      }
    }
    e.name = std::string(name);
    if (e.name.empty()) return std::nullopt;
    return named(std::move(e));
  }
  return std::nullopt;
}

// "01-29-97  11:32PM       <DIR>          name" or "... 12345 name".
std::optional<ListEntry> windows_line(std::string_view line) {
  std::vector<Token> t = tokens(line, 3);
  if (t.size() < 3) return std::nullopt;
  auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  std::string_view date = text(0), time = text(1), what = text(2);
  // A date like "01-29-97" has dashes at positions 2 and 5, and both two- and four-digit years
  // pass the length check.
  if (date.size() < 8 || date[2] != '-' || date[5] != '-' || time.size() < 6 || time.find(':') == std::string_view::npos)
    return std::nullopt;
  if (what != "<DIR>" && !all_digits(what)) return std::nullopt;
  std::size_t at = t[2].end;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size()) return std::nullopt;
  ListEntry e;
  e.kind = what == "<DIR>" ? ListKind::dir : ListKind::file;
  if (e.kind == ListKind::file) e.size = std::string(what);
  // The date keeps the blanks between date and time, e.g. "01-29-97  11:32PM".
  e.date = std::string(line.substr(t[0].begin, t[1].end - t[0].begin));
  e.name = std::string(line.substr(at));
  return named(std::move(e));
}

// Directory, link and parent have their own icons; any other kind gets "sm" plus the hex value of
// filetype_for_name for its name.
std::string icon_for(const ListEntry& e) {
  switch (e.kind) {
    case ListKind::dir:
      return "dir";
    case ListKind::link:
      return "link";
    case ListKind::parent:
      return "parent";
    default:
      return strprintf("sm%x", static_cast<unsigned>(filetype_for_name(e.name)));
  }
}

}  // namespace

ListEntry parse_list_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (auto e = unix_line(line)) return *e;
  if (auto e = windows_line(line)) return *e;
  return text_line(line);
}

std::string listing_start(std::string_view path, std::string_view server) {
  const std::string p = html_escape(path);
  return "<html><head><title>Directory listing of " + p +
         "</title></head><body bgcolor=white><table><tr><Td><img src=\"http://" + html_escape(server) +
         "/images/title\"></td><td><h3>Listing of " + p + "</h3></td></tr></table><hr><p><pre>";
}

std::string listing_entry(const ListEntry& e, std::string_view server) {
  // A "." entry produces no output at all.
  if (e.kind == ListKind::skip) return {};
  if (e.kind == ListKind::text) return html_escape(e.name) + "\n";
  // Links are relative, and start "./" so that a name with a colon is never
  // read as a scheme.
  std::string href = e.kind == ListKind::parent ? std::string("../") : "./" + http::path_escape(e.name);
  if (e.kind == ListKind::dir) href += "/";
  const std::string icon = icon_for(e);
  std::string shown = e.kind == ListKind::parent ? std::string("Parent directory") : e.name;
  if (e.kind == ListKind::dir) shown += "/";
  if (e.kind == ListKind::link && !e.target.empty()) shown += " -> " + e.target;
  // The icon and the name each link to the same href, so either one leads to the entry.
  std::string out = "<a href=\"" + html_escape(href) + "\"><img src=\"http://" + html_escape(server) +
                    "/images/filetypes/" + icon + "\" align=middle alt=\"[" + icon + "]\" border=0></a> ";
  // A missing size is shown as "-".
  out += (e.size.empty() ? std::string("-") : e.size) + " bytes\t" + html_escape(e.date) + "\t";
  out += "<a href=\"" + html_escape(href) + "\">" + html_escape(shown) + "</a>\n";
  return out;
}

std::string listing_end(std::time_t now) {
  char when[32] = "";
  // ctime_r needs at least 26 bytes, and its text ends in a newline, which is stripped before it
  // goes on the page.
  ctime_r(&now, when);
  std::string_view w(when);
  while (!w.empty() && w.back() == '\n') w.remove_suffix(1);
  return "</pre><p><hr><i>Generated by Velmor Server Suite, " + std::string(w) + "</i></body></html>\n";
}

}  // namespace velmor::proxy::ftp
