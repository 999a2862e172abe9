/*
 * Turns mail written on the web into a message and a queue file. parse_recipients cuts a list at
 * commas that are not inside quotes, angle brackets or comments, and hands each piece to
 * parse_entry, which separates the display name from the address. build_message writes the header,
 * gives any non-ASCII text as encoded words, makes the body CR LF lines, and picks 7bit or
 * quoted-printable for it in text_part_header. With attachments it wraps everything as
 * multipart/mixed, with base64 parts named in both plain ASCII and RFC 2231 form. header_lines
 * filters a user's extra header lines, and queue_text adds the envelope and doubles leading dots;
 * no function keeps state between calls.
 */
#include "web/apps/mail/compose.h"

#include <algorithm>

#include "core/strfmt.h"
#include "core/util.h"

namespace velmor::web::mail {

namespace {

// The cast keeps bytes 0x80 and above out: as a signed char they would be negative and so below '
// '.
bool is_control(char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; }

// Whether char is signed or not, bytes 0x80 and above fail one of the two tests, so any UTF-8 text
// counts as not plain; tab also fails.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

// ASCII text in lines.
bool plain_ascii_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= ' ' && c < 0x7f) || c == '\r' || c == '\n' || c == '\t'; });
}

// One entry of a list: "Name <a@b>", "a@b (Name)", "a@b".
std::optional<Recipient> parse_entry(std::string_view entry, std::string_view domain) {
  // A small state machine: a quoted string goes into the name with backslash escapes, a comment
  // (nested by depth) is dropped, and text in angle brackets is the address. "a@b (Name)" gives
  // the address "a@b" and an empty name.
  Recipient r;
  std::string name, rest;
  bool quoted = false, angled = false, got_angle = false;
  int comment = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    char c = entry[i];
    if (quoted) {
      if (c == '\\' && i + 1 < entry.size()) {
        // A backslash at the very end is kept as itself; the quote then stays open, and the entry
        // is refused below.
        name += entry[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        name += c;
      }
    } else if (comment > 0) {
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (angled) {
      if (c == '>') {
        angled = false;
        got_angle = true;
      } else {
        r.address += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      // A second "<" after a finished address refuses the entry.
      if (got_angle) return std::nullopt;
      angled = true;
      // Bare words before "<" join the quoted text as the name: "\"Doe, J\" <j@y>" gives the name
      // "Doe, J" after trimming.
      name += rest;
      rest.clear();
    } else if (got_angle) {
      if (c != ' ' && c != '\t') return std::nullopt;  // words after the address
    } else {
      rest += c;
    }
  }
  if (quoted || angled || comment > 0) return std::nullopt;
  // Without angle brackets the bare words are the address, and a quoted string alone only gives a
  // name.
  if (!got_angle) {
    r.address = std::string(trim_blanks(rest));
  }
  r.name = std::string(trim_blanks(name));
  std::string_view a = r.address;
  // A leading "@" means an empty local part. The 254 limit is checked before a domain is added.
  if (a.empty() || a.size() > 254 || a.front() == '@') return std::nullopt;
  for (char c : a) {
    // Any blank or special character refuses the address, so "ann smith@x" fails.
    if (c == ' ' || c == '\t' || std::string_view("<>()[],;:\\\"").find(c) != std::string_view::npos) return std::nullopt;
  }
  std::size_t at = a.find('@');
  // A bare local part gets the default domain: "bob" with domain "x" becomes "bob@x".
  if (at == std::string_view::npos) {
    r.address += "@" + std::string(domain);
  } else if (at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return r;
}

// The display name as a header word: plain, quoted, or encoded.
std::string name_phrase(std::string_view name) {
  if (!plain_ascii(name)) return encode_header_words(name);
  bool special = std::any_of(name.begin(), name.end(), [](char c) {
    return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
  });
  if (!special) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string address_text(const Recipient& r) {
  return r.name.empty() ? r.address : name_phrase(r.name) + " <" + r.address + ">";
}

std::string address_list_text(const std::vector<Recipient>& list) {
  std::string out;
  for (const Recipient& r : list) {
    // Addresses after the first are folded onto continuation lines (comma, CR LF, tab), so a long
    // list never makes a long header line.
    if (!out.empty()) out += ",\r\n\t";
    out += address_text(r);
  }
  return out;
}

// Text with any line ends as CR LF lines, ending with one.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Quoted-printable of CR LF lines, soft breaks before 76 characters.
std::string quoted_printable(std::string_view lines) {
  std::string out;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find("\r\n", at);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(at, end - at);
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece = static_cast<char>(c);
      } else {
        piece = strprintf("=%02X", c);
      }
      // A piece is never split; the limit of 75 leaves room for the "=" of the soft break within
      // 76 characters.
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    out += "\r\n";
    // Moves past the CR LF; on a last line without one, end is the size, so at passes it and the
    // loop ends.
    at = end + 2;
  }
  return out;
}

std::string base64_lines(std::string_view data) {
  std::string encoded = base64_encode(data), out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes "__"; a name that ends up empty
// becomes "attachment".
std::string ascii_file_name(std::string_view name) {
  std::string out;
  for (char c : name) out += (c >= ' ' && c < 0x7f && c != '"' && c != '\\') ? c : '_';
  return out.empty() ? "attachment" : out;
}

std::string rfc2231_value(std::string_view name) {
  std::string out = "UTF-8''";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // "%%" writes a literal percent before the two hex digits: a space gives "%20".
      out += strprintf("%%%02X", u);
    }
  }
  return out;
}

namespace {

// A content type the browser sent, if it is a plain "type/subtype".
std::string clean_type(std::string_view type) {
  // Parameters after ';' are dropped. The type must have exactly one '/' with text on each side,
  // be under 100 characters and use only these characters; it is lowercased, and anything else, ""
  // included, becomes octet-stream.
  type = trim_blanks(type.substr(0, type.find(';')));
  std::size_t slash = type.find('/');
  bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < type.size() && type.size() < 100 &&
            std::all_of(type.begin(), type.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/.+-_").find(c) != std::string_view::npos;
            }) && type.find('/', slash + 1) == std::string_view::npos;
  return ok ? str_lower(type) : "application/octet-stream";
}

// The text part's header, and its body in `encoded`: 7bit for short ASCII
// lines, else quoted-printable (which also can never hold the boundary,
// its "=" being encoded).
std::string text_part_header(std::string_view body_lines, std::string_view boundary, std::string& encoded) {
  // Marks a line over 900 bytes, which is sent as quoted-printable to stay well under the 998-byte
  // line limit.
  bool long_line = false;
  for (std::size_t at = 0; at < body_lines.size();) {
    std::size_t end = body_lines.find("\r\n", at);
    if (end == std::string_view::npos) end = body_lines.size();
    if (end - at > 900) long_line = true;
    at = end + 2;
  }
  // The boundary check matters only for a multipart message; single-part callers pass an empty
  // boundary.
  if (plain_ascii_text(body_lines) && !long_line && (boundary.empty() || body_lines.find(boundary) == std::string_view::npos)) {
    encoded = std::string(body_lines);
    return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n";
  }
  encoded = quoted_printable(body_lines);
  return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";
}

}  // namespace

// Scans to one past the end, where a virtual comma closes the last entry. Depth counts keep commas
// inside quotes, angle brackets or comments from splitting: in "Ann <ann@x>, \"Doe, J\" <j@y>"
// only the first comma splits.
std::optional<std::vector<Recipient>> parse_recipients(std::string_view list, std::string_view domain) {
  if (std::any_of(list.begin(), list.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
    return std::nullopt;
  std::vector<Recipient> out;
  bool quoted = false;
  int angle = 0, comment = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    char c = i < list.size() ? list[i] : ',';
    if (quoted) {
      // Skips the escaped character, so \" does not end the quote. A backslash as the last byte
      // skips the closing virtual comma and leaves the quote open, which refuses the list.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') ++comment;
    else if (c == ')' && comment > 0) --comment;
    else if (c == '<' && comment == 0) ++angle;
    else if (c == '>' && comment == 0 && angle > 0) --angle;
    if (c != ',' || angle > 0 || comment > 0) continue;
    // At the virtual comma i equals the size, hence the min.
    std::string_view entry = trim_blanks(list.substr(start, std::min(i, list.size()) - start));
    start = i + 1;
    // Empty pieces from ",," or a trailing comma are skipped rather than refused.
    if (entry.empty()) continue;
    if (std::any_of(entry.begin(), entry.end(), [](char ch) { return ch != '\t' && is_control(ch); }))
      return std::nullopt;
    std::optional<Recipient> r = parse_entry(entry, domain);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
    // A list of more than 500 addresses is refused.
    if (out.size() > 500) return std::nullopt;
  }
  if (quoted || angle > 0 || comment > 0) return std::nullopt;
  return out;
}

std::string encode_header_words(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // 39 bytes make 52 base64 characters; with the 12 of "=?UTF-8?B?" and "?=" each word is 64,
    // under the limit of 75.
    std::size_t end = std::min(text.size(), at + 39);  // 52 characters encoded
    // Never split a UTF-8 character: back up to a lead byte.
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64_encode(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::vector<std::string> header_lines(std::string_view text) {
  static constexpr std::string_view kOwn[] = {"from", "to", "cc", "bcc", "date", "subject", "message-id",
                                              "mime-version", "content-type", "content-transfer-encoding",
                                              "reply-to", "in-reply-to", "references", "sender", "received",
                                              "return-path", "x-mailer"};
  std::vector<std::string> out;
  // The cap of 50 counts lines kept, not lines read; lines are cut at LF with any CR before it
  // dropped.
  for (std::size_t at = 0; at < text.size() && out.size() < 50;) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, (lf == std::string_view::npos ? text.size() : lf) - at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.size() > 998) continue;
    std::string_view name = line.substr(0, colon);
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    bool own = std::any_of(std::begin(kOwn), std::end(kOwn), [&](std::string_view o) { return str_iequals(o, name); }) ||
               str_istarts_with(name, "resent-");
    // The control-byte test covers the whole line, so a tab in the value also drops it.
    if (!plain || own || std::any_of(line.begin(), line.end(), is_control)) continue;
    out.emplace_back(line);
  }
  return out;
}

std::string build_message(const Outgoing& mail) {
  std::string head;
  head += "Date: " + mail.date + "\r\n";
  head += "From: " + address_text(mail.from) + "\r\n";
  if (!mail.reply_to.empty()) head += "Reply-To: " + mail.reply_to + "\r\n";
  if (!mail.to.empty()) head += "To: " + address_list_text(mail.to) + "\r\n";
  if (!mail.cc.empty()) head += "Cc: " + address_list_text(mail.cc) + "\r\n";
  // An empty subject is sent as "None".
  head += "Subject: " + encode_header_words(mail.subject.empty() ? std::string("None") : mail.subject) + "\r\n";
  head += "Message-ID: " + mail.message_id + "\r\n";
  if (!mail.in_reply_to.empty()) head += "In-Reply-To: " + mail.in_reply_to + "\r\n";
  if (!mail.references.empty()) head += "References: " + mail.references + "\r\n";
  head += "MIME-Version: 1.0\r\n";
  head += "X-Mailer: Velmor Server Suite web mail\r\n";
  for (const std::string& line : mail.extra_headers) head += line + "\r\n";
  std::string text;
  // The boundary is passed only with attachments, since a single-part body can never be mistaken
  // for a boundary line.
  std::string text_head =
      text_part_header(crlf_lines(mail.body), mail.attachments.empty() ? std::string_view() : mail.boundary, text);
  // Without attachments the text part's header lines go straight into the message header, followed
  // by a blank line and the body.
  if (mail.attachments.empty()) return head + text_head + "\r\n" + text;
  head += "Content-Type: multipart/mixed; boundary=\"" + mail.boundary + "\"\r\n\r\n";
  head += "This is a message in MIME format.\r\n\r\n--" + mail.boundary + "\r\n" + text_head + "\r\n" + text;
  for (const Attachment& a : mail.attachments) {
    std::string plain = ascii_file_name(a.name);
    head += "\r\n--" + mail.boundary + "\r\n";
    head += "Content-Type: " + clean_type(a.type) + "; name=\"" + plain + "\"\r\n";
    // The RFC 2231 name first: readers that know both take the first.
    head += "Content-Disposition: attachment";
    // filename* appears only when ascii_file_name changed some byte.
    if (plain != a.name) head += ";\r\n\tfilename*=" + rfc2231_value(a.name);
    head += ";\r\n\tfilename=\"" + plain + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(a.data);
  }
  head += "\r\n--" + mail.boundary + "--\r\n";
  return head;
}

// The envelope lines come first, then DATA and the message. A '.' at the start of any line, the
// first included, is doubled: "a\r\n.b" gives "a\r\n..b\r\n.\r\n", the CR LF before "." being
// added when the message lacks a final line end.
std::string queue_text(std::string_view sender, const std::vector<std::string>& recipients, std::string_view message) {
  std::string out = "MAIL FROM:<" + std::string(sender) + ">\r\n";
  for (const std::string& r : recipients) out += "RCPT TO:<" + r + ">\r\n";
  out += "DATA\r\n";
  out.reserve(out.size() + message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace velmor::web::mail
