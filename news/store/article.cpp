/*
 * Reads an article's text with no disk access. article_shape finds where the head ends,
 * header_value pulls single header values out of that head, and overview_build combines both into
 * an OverviewEntry. That entry is written either as a comma-separated overview line, which
 * overview_parse reads back, or as a tab-separated XOVER line. Because overview_text drops commas
 * and turns tabs and line ends into spaces, no text field can contain either separator.
 */
#include "news/store/article.h"

#include <charconv>

#include "core/strfmt.h"
#include "core/util.h"

namespace velmor::news {

namespace {

// The whole text must be the number. An optional leading minus is accepted, but a plus sign or
// blanks are not, and a value that overflows fails.
bool parse_int(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The first empty line ends the head. For "A: b\r\n\r\nx", head_end is 6 (where the empty line
// starts) and body_start is 8. With no empty line, both stop at a "." line or at the end of the
// text.
ArticleShape article_shape(std::string_view text) {
  ArticleShape s;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(at, next - at);
    if (line == "\r\n" || line == "\n") {
      s.head_end = at;
      s.body_start = next;
      return s;
    }
    if (line == ".\r\n" || line == ".\n") break;  // the end line of an article without a body
    at = next;
  }
  s.head_end = s.body_start = at;
  return s;
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t nl = head.find('\n', at);
    std::size_t next = nl == std::string_view::npos ? head.size() : nl + 1;
    std::string_view line = line_cut(head.substr(at, next - at));
    // The line must be longer than the name and have a colon right after it. "Subject: hi" matches
    // "subject", but "Subjects: x" does not. Only the first matching line is used.
    if (line.size() > name.size() && line[name.size()] == ':' && str_istarts_with(line, name)) {
      std::string value(trim_blanks(line.substr(name.size() + 1)));
      // Continuation lines belong to the value.
      while (next < head.size() && (head[next] == ' ' || head[next] == '\t')) {
        std::size_t nl2 = head.find('\n', next);
        std::size_t after = nl2 == std::string_view::npos ? head.size() : nl2 + 1;
        value += ' ';
        value += trim_blanks(line_cut(head.substr(next, after - next)));
        next = after;
      }
      return value;
    }
    at = next;
  }
  return std::nullopt;
}

std::optional<StubTarget> stub_target(std::string_view text) {
  // A stub is a single line beginning with "xref:" in any case. The text after the last colon must
  // be a number from 1 to INT32_MAX, so "XRef: comp.lang:42" gives comp.lang and 42.
  if (text.find('\n') != std::string_view::npos || !str_istarts_with(text, "xref:")) return std::nullopt;
  std::string_view rest = trim_blanks(text.substr(5));
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  if (!parse_int(trim_blanks(rest.substr(colon + 1)), n) || n <= 0 || n > INT32_MAX) return std::nullopt;
  return StubTarget{std::string(rest.substr(0, colon)), static_cast<std::int32_t>(n)};
}

std::string stub_text(std::string_view group, std::int32_t number) {
  // The space after the colon is trimmed again by stub_target, so the text reads back as the same
  // target.
  return strprintf("XRef: %.*s:%d", static_cast<int>(group.size()), group.data(), number);
}

std::int32_t body_lines(std::string_view body) {
  std::int32_t n = 0;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t nl = body.find('\n', at);
    std::size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = body.substr(at, next - at);
    // A trailing line without a line end still counts. "a\r\nb\r\n.\r\n" gives 2.
    if (line == ".\r\n" || line == "." || line == ".\n") break;
    ++n;
    at = next;
  }
  return n;
}

std::string overview_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == ',') continue;
    out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
  }
  // Trimmed last, so a value reads back as it was written.
  std::string_view kept = trim_blanks(out);
  return std::string(kept);
}

OverviewEntry overview_build(std::string_view text, std::int32_t number, std::uint32_t time) {
  ArticleShape shape = article_shape(text);
  std::string_view head = text.substr(0, shape.head_end);
  auto field = [&](std::string_view name) { return overview_text(header_value(head, name).value_or("")); };
  OverviewEntry e;
  e.time = time;
  e.number = number;
  e.bytes = static_cast<std::int64_t>(text.size());
  e.subject = field("Subject");
  e.from = field("From");
  e.date = field("Date");
  e.message_id = field("Message-ID");
  e.references = field("References");
  std::int64_t lines = 0;
  // A Lines value that is missing, not a number, 0, negative or above INT32_MAX is replaced by a
  // count of the body.
  if (!parse_int(field("Lines"), lines) || lines <= 0 || lines > INT32_MAX)
    lines = body_lines(text.substr(shape.body_start));
  e.lines = static_cast<std::int32_t>(lines);
  return e;
}

std::string overview_line(const OverviewEntry& e) {
  // Time, number, bytes and lines come first, then the five text fields. References comes last, so
  // it may hold anything overview_text leaves.
  return strprintf("%u,%d,%lld,%d,", e.time, e.number, static_cast<long long>(e.bytes), e.lines) + e.subject + "," +
         e.from + "," + e.date + "," + e.message_id + "," + e.references + "\n";
}

std::optional<OverviewEntry> overview_parse(std::string_view line) {
  line = line_cut(line);
  std::string_view f[9];
  // Exactly eight commas are split off, and the rest becomes references. The numbers must fit
  // their fields, and number must be positive. The text fields pass through overview_text again,
  // so a hand-edited line is brought back into overview form.
  for (int i = 0; i < 8; ++i) {
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    f[i] = line.substr(0, comma);
    line.remove_prefix(comma + 1);
  }
  f[8] = line;
  std::int64_t time = 0, number = 0, bytes = 0, lines = 0;
  if (!parse_int(f[0], time) || !parse_int(f[1], number) || !parse_int(f[2], bytes) || !parse_int(f[3], lines) ||
      time < 0 || time > UINT32_MAX || number <= 0 || number > INT32_MAX || bytes < 0 || lines < 0 ||
      lines > INT32_MAX)
    return std::nullopt;
  OverviewEntry e;
  e.time = static_cast<std::uint32_t>(time);
  e.number = static_cast<std::int32_t>(number);
  e.bytes = bytes;
  e.lines = static_cast<std::int32_t>(lines);
  e.subject = overview_text(f[4]);
  e.from = overview_text(f[5]);
  e.date = overview_text(f[6]);
  e.message_id = overview_text(f[7]);
  e.references = overview_text(f[8]);
  return e;
}

std::string xover_line(const OverviewEntry& e) {
  return strprintf("%d\t", e.number) + e.subject + "\t" + e.from + "\t" + e.date + "\t" + e.message_id + "\t" +
         e.references + strprintf("\t%lld\t%d\r\n", static_cast<long long>(e.bytes), e.lines);
}

std::optional<std::string> xhdr_value(const OverviewEntry& e, std::string_view head, std::string_view name) {
  // The five overview names are answered from the entry alone, and an empty field gives nullopt
  // even if the head holds the header. Only from has its double quotes removed.
  const std::string* known = str_iequals(name, "subject")      ? &e.subject
                             : str_iequals(name, "from")       ? &e.from
                             : str_iequals(name, "date")       ? &e.date
                             : str_iequals(name, "message-id") ? &e.message_id
                             : str_iequals(name, "references") ? &e.references
                                                               : nullptr;
  if (known) {
    if (known->empty()) return std::nullopt;
    if (known != &e.from) return *known;
    std::string from;
    for (char c : *known)
      if (c != '"') from += c;
    return from;
  }
  // Other headers come from the head. Tabs and line ends become spaces, and the value is cut to
  // kXhdrValueMax characters.
  std::optional<std::string> value = header_value(head, name);
  if (!value) return std::nullopt;
  std::string v = *value;
  for (char& c : v)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  if (v.size() > kXhdrValueMax) v.resize(kXhdrValueMax);
  return v;
}

std::vector<std::string> newsgroups_split(std::string_view value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < value.size()) {
    // Runs of separators give no empty names, so "a, b,,c" gives a, b and c.
    std::size_t end = value.find_first_of(", \t\r\n", at);
    if (end == std::string_view::npos) end = value.size();
    if (end > at) out.emplace_back(value.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace velmor::news
