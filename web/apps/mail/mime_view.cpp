/*
 * Views a message for web pages. `header_field` and `header_param` find header values, including
 * RFC 2231 parameter forms. `PartScanner` walks lines to find leaf MIME parts: it keeps a stack of
 * open multipart levels (delimiter, default child type) and a phase (collecting a header, inside a
 * leaf body, or skipping) and appends part records with byte offsets to a caller's vector.
 * `message_parts` drives it over an in-memory message and then slices each body from the offsets.
 * `part_decoded` undoes transfer and charset encoding, `uu_find` locates an uuencoded file, and
 * `text_to_html` escapes text, makes links, wraps long lines and colours quote depths.
 */
#include "web/apps/mail/mime_view.h"

#include <algorithm>

#include "core/strfmt.h"
#include "core/util.h"
#include "mail/message/mime.h"
#include "mail/message/mime_text.h"

namespace velmor::web::mail {

namespace {

// Multipart nesting deeper than this is treated as a leaf part.
constexpr int kMaxDepth = 16;
// Once this many parts are found, further entities are skipped.
constexpr std::size_t kMaxParts = 1000;

// The line at `at` without its line end; `next` is where the next one starts.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next) {
  std::size_t lf = text.find('\n', at);
  // For "ab\r\ncd" at 0 this returns "ab" with `next` 4; with no LF `next` is the text size.
  next = lf == std::string_view::npos ? text.size() : lf + 1;
  std::string_view line = text.substr(at, (lf == std::string_view::npos ? text.size() : lf) - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string lower(std::string_view text) { return str_lower(trim_blanks(text)); }

// "%xx" escapes of an RFC 2231 value.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it, else it stays literal: "%4" is kept as is.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Param {
  std::string key, value;
};

// The "key=value" parameters after the first ';' of a structured value.
std::vector<Param> params_of(std::string_view value) {
  std::vector<Param> out;
  std::size_t i = value.find(';');
  // Walks from one ';' to the next and keeps at most 64 parameters.
  while (i != std::string_view::npos && i < value.size() && out.size() < 64) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = i;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    Param p;
    p.key = lower(value.substr(i, eq - i));
    // A piece with no '=' gives no parameter: "a; b; c=1" yields only "c".
    if (eq >= value.size() || value[eq] == ';') {
      i = eq < value.size() ? eq : std::string_view::npos;
      continue;
    }
    std::size_t v = eq + 1;
    while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
    // A quoted value ends at its closing quote or the end; a backslash keeps the next character,
    // and text after the quote up to the next ';' is ignored.
    if (v < value.size() && value[v] == '"') {
      ++v;
      while (v < value.size() && value[v] != '"') {
        if (value[v] == '\\' && v + 1 < value.size()) ++v;
        p.value += value[v++];
      }
      i = value.find(';', v);
    } else {
      // An unquoted value runs to the next ';' with blanks trimmed.
      std::size_t end = value.find(';', v);
      p.value = std::string(trim_blanks(value.substr(v, (end == std::string_view::npos ? value.size() : end) - v)));
      i = end;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::string header_field(std::string_view header, std::string_view name) {
  std::string out;
  bool in = false;
  for (std::size_t at = 0, next = 0; at < header.size(); at = next) {
    std::string_view line = line_at(header, at, next);
    // Continuation lines count only while inside the matched field.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (in) ::velmor::mail::append_bounded(out, " " + std::string(trim_blanks(line)));
      continue;
    }
    // The first field of that name is the one returned; the next field ends it.
    if (in) break;
    // The colon must follow the name directly, so "Subject :" does not match.
    if (line.size() > name.size() && line[name.size()] == ':' && str_istarts_with(line, name)) {
      in = true;
      out = std::string(trim_blanks(line.substr(name.size() + 1)));
    }
  }
  return std::string(trim_blanks(out));
}

std::string header_param(std::string_view value, std::string_view name) {
  std::vector<Param> params = params_of(value);
  std::string key = str_lower(name);
  // RFC 2231 first (a sender gives the plain form as a fallback beside it):
  // "name*=charset'lang'text", or "name*0*=...", "name*1=...".
  std::string joined, charset;
  bool found = false;
  // Pass -1 looks for the single form "name*"; passes 0 to 99 look for "name*N" (plain) or
  // "name*N*" (encoded), stopping at the first missing number.
  for (int n = -1; n < 100; ++n) {
    bool any = false;
    for (const Param& p : params) {
      std::string plain = n < 0 ? key + "*" : key + "*" + std::to_string(n);
      bool encoded = p.key == plain + (n < 0 ? "" : "*");
      if (p.key != plain && !encoded) continue;
      // The unnumbered "name*" form is always percent-encoded.
      if (n < 0) encoded = true;
      std::string_view text = p.value;
      // Only the first piece found carries "charset'lang'", taken off before decoding.
      if (encoded && !found) {
        std::size_t q1 = text.find('\'');
        std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
        if (q2 != std::string_view::npos) {
          charset = text.substr(0, q1);
          text = text.substr(q2 + 1);
        }
      }
      // E.g. "filename*0*=utf-8''a%20; filename*1=b" joins "a " and "b" into "a b", converted from
      // utf-8.
      joined += encoded ? percent_decode(text) : std::string(text);
      found = any = true;
      // Only the first parameter with each key is used.
      break;
    }
    if (n < 0 && any) break;
    if (n >= 0 && !any) break;
  }
  // With no RFC 2231 form, the plain parameter is used as `params_of` left it, quotes removed and
  // not converted.
  if (!found) {
    for (const Param& p : params) {
      if (p.key == key) return p.value;
    }
    return {};
  }
  std::string out;
  ::velmor::mail::charset_to_utf8(charset.empty() ? "us-ascii" : charset, joined, out);
  return out;
}

MessageText split_message(std::string_view message) {
  for (std::size_t at = 0, next = 0; at < message.size(); at = next) {
    std::string_view line = line_at(message, at, next);
    // The header runs to the empty line, its last line end included, and the body starts after
    // that empty line; without one the whole message is header.
    if (line.empty()) return {message.substr(0, at), message.substr(next)};
  }
  return {message, {}};
}

// The top entity starts with a header at depth 0, plain text by default.
PartScanner::PartScanner(std::vector<MessagePart>& out) : out_(out) { begin(0, "text/plain"); }

void PartScanner::begin(int depth, std::string_view default_type) {
  // Past the part limit a new entity's header is not even collected.
  phase_ = out_.size() >= kMaxParts ? Phase::skip : Phase::header;
  header_.clear();
  depth_ = depth;
  default_type_ = default_type;
}

// The open entity's header has ended; its body, if it has one, starts at
// `body_at`.
void PartScanner::header_done(std::uint64_t body_at, bool has_body) {
  phase_ = Phase::skip;
  std::string type_value = header_field(header_, "Content-Type");
  std::string type = lower(type_value.substr(0, std::min(type_value.find(';'), type_value.size())));
  // A missing type, or one without '/', takes the parent's default, such as message/rfc822 inside
  // multipart/digest.
  if (type.empty() || type.find('/') == std::string::npos) type = default_type_;
  std::string boundary = header_param(type_value, "boundary");
  // A multipart without a usable boundary, or too deep, becomes a leaf part of its own type.
  if (type.starts_with("multipart/") && !boundary.empty() && boundary.size() <= 200 && depth_ < kMaxDepth) {
    // A multipart whose header ran to the end of its entity opens no level.
    if (has_body)
      levels_.push_back({.delimiter = "--" + boundary,
                         .child_default = type == "multipart/digest" ? "message/rfc822" : "text/plain",
                         .depth = depth_});
    return;
  }
  MessagePart& p = out_.emplace_back();
  p.number = static_cast<int>(out_.size());
  p.type = type;
  p.charset = header_param(type_value, "charset");
  p.encoding = lower(header_field(header_, "Content-Transfer-Encoding"));
  std::string disposition = header_field(header_, "Content-Disposition");
  p.attachment = str_istarts_with(trim_blanks(disposition), "attachment");
  p.name = header_param(disposition, "filename");
  if (p.name.empty()) p.name = header_param(type_value, "name");
  p.name = header_text(p.name);
  p.description = header_text(header_field(header_, "Content-Description"));
  p.body_at = body_at;
  // Without a body the part stays with length 0 and the phase stays skip.
  if (has_body) phase_ = Phase::leaf;
}

// The innermost open entity ends at `end`.
void PartScanner::end_entity(std::uint64_t end) {
  // An entity ending before its header's empty line is still recorded, with an empty body at
  // `end`.
  if (phase_ == Phase::header) header_done(end, false);
  if (phase_ == Phase::leaf) {
    MessagePart& p = out_.back();
    p.body_length = end > p.body_at ? end - p.body_at : 0;
  }
  phase_ = Phase::skip;
}

void PartScanner::line(std::string_view text, std::uint64_t at, std::uint64_t text_end, std::uint64_t next) {
  (void)at;
  // A delimiter of an open multipart, the outermost first: it ends whatever
  // is open inside it, however deep.
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    Level& level = levels_[i];
    // Closed levels are passed over; a delimiter line is the delimiter with only blanks after it,
    // or with "--" to close.
    if (level.closed || !text.starts_with(level.delimiter)) continue;
    std::string_view rest = text.substr(level.delimiter.size());
    bool closing = rest.starts_with("--");
    if (!closing && !trim_blanks(rest).empty()) continue;
    // The line end before a delimiter belongs to the delimiter.
    if (level.in_child) end_entity(std::max(level.child_at, last_end_));
    // Inner levels are dropped: an outer delimiter ends them, however deep.
    levels_.resize(i + 1);
    last_end_ = text_end;
    if (closing) {
      // Lines after the closing delimiter, until a delimiter of an outer level, are skipped.
      levels_[i].closed = true;
      phase_ = Phase::skip;
      return;
    }
    levels_[i].in_child = true;
    levels_[i].child_at = next;
    begin(levels_[i].depth + 1, levels_[i].child_default);
    return;
  }
  // Preamble lines of a multipart and body lines of a leaf go no further.
  last_end_ = text_end;
  if (phase_ != Phase::header) return;
  if (text.empty()) return header_done(next, true);
  // The header is kept up to four times `kHeaderKeep`; longer ones lose later lines but still end
  // at the empty line.
  if (header_.size() < 4 * ::velmor::mail::kHeaderKeep) header_.append(text).append("\n");
}

void PartScanner::finish(std::uint64_t end) {
  end_entity(end);
  levels_.clear();
}

std::vector<MessagePart> message_parts(std::string_view message) {
  std::vector<MessagePart> out;
  PartScanner scan(out);
  for (std::size_t at = 0, next = 0; at < message.size(); at = next) {
    std::string_view line = line_at(message, at, next);
    scan.line(line, at, at + line.size(), next);
  }
  scan.finish(message.size());
  // The offsets were counted in `message`, so each body is a view into it.
  for (MessagePart& p : out) p.body = message.substr(p.body_at, p.body_length);
  return out;
}

std::string part_decoded(const MessagePart& part) {
  std::string bytes;
  ::velmor::mail::TransferDecoder decoder(::velmor::mail::transfer_kind(part.encoding));
  decoder.feed(part.body, bytes);
  decoder.finish(bytes);
  // Only text types are converted; others return the decoded bytes.
  if (!part.type.starts_with("text/")) return bytes;
  std::string out;
  ::velmor::mail::charset_to_utf8(part.charset.empty() ? "us-ascii" : part.charset, bytes, out);
  return out;
}

std::optional<UuFile> uu_find(std::string_view text) {
  for (std::size_t at = 0, next = 0; at < text.size(); at = next) {
    std::string_view line = line_at(text, at, next);
    if (!line.starts_with("begin ")) continue;
    // "begin", three octal digits of mode, the name.
    std::string_view rest = line.substr(6);
    std::size_t mode = 0;
    while (mode < rest.size() && rest[mode] >= '0' && rest[mode] <= '7') ++mode;
    // The mode takes three or four octal digits and a blank, as in "begin 644 a.txt".
    if (mode < 3 || mode > 4 || mode >= rest.size() || rest[mode] != ' ') continue;
    UuFile file;
    file.at = at;
    file.name = std::string(trim_blanks(rest.substr(mode + 1)));
    if (file.name.empty()) continue;
    for (std::size_t from = next; from < text.size(); from = next) {
      std::string_view data = line_at(text, from, next);
      // "end" or an empty line stops the data; a file with no "end" is still returned.
      if (data == "end" || data.empty()) break;
      // Each character gives six bits, its value less a blank; '`' gives 64, masked to 0.
      auto six = [](char c) { return static_cast<unsigned>(c - ' ') & 63; };
      std::size_t want = six(data[0]);
      // A count of 0 (such as the "`" line) adds nothing.
      if (want == 0) continue;  // the "`" line before "end"
      std::size_t got = 0;
      for (std::size_t i = 1; got < want && i < data.size(); i += 4) {
        unsigned v = 0;
        // Four characters make 24 bits, and up to three bytes are taken, stopping at the line's
        // count; missing characters count as zero.
        for (std::size_t k = 0; k < 4; ++k) v = v << 6 | (i + k < data.size() ? six(data[i + k]) : 0);
        for (int shift = 16; shift >= 0 && got < want; shift -= 8, ++got) file.data += static_cast<char>(v >> shift & 0xff);
      }
    }
    return file;
  }
  return std::nullopt;
}

std::string header_text(std::string_view value) {
  std::string out = ::velmor::mail::header_words_decode(value);
  for (char& c : out) {
    // Done after decoding, so control bytes that came encoded turn into blanks too.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
  }
  return out;
}

namespace {

bool starts_link(std::string_view text) {
  // ORing 0x20 lowers a letter, a fast test before the scheme comparisons.
  char c = text.empty() ? '\0' : static_cast<char>(text[0] | 0x20);
  if (c != 'h' && c != 'f' && c != 'm') return false;
  for (std::string_view scheme : {"http://", "https://", "ftp://", "mailto:"}) {
    // A scheme must have at least one character after it.
    if (str_istarts_with(text, scheme) && text.size() > scheme.size()) return true;
  }
  return false;
}

// Blanks, quotes, backquote, angle brackets and control bytes end an address.
bool ends_link(char c) {
  return c == ' ' || c == '\t' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`' ||
         static_cast<unsigned char>(c) < ' ' || c == 0x7f;
}

}  // namespace

namespace {

// The '>' marks before a line's first letter or digit.
int quote_depth(std::string_view line) {
  int depth = 0;
  for (char c : line) {
    // Counts '>' among the characters before the first letter or digit: "> > hi" gives 2.
    if (std::isalnum(static_cast<unsigned char>(c))) break;
    if (c == '>') ++depth;
  }
  return depth;
}

// One line escaped, its addresses made links when asked.
void line_to_html(std::string_view line, const TextStyle& style, std::string& out) {
  std::size_t i = 0;
  while (i < line.size()) {
    bool boundary = i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1]));
    if (style.links && boundary && starts_link(line.substr(i))) {
      std::size_t end = i;
      while (end < line.size() && !ends_link(line[end])) ++end;
      // Sentence punctuation after an address is not part of it.
      while (end > i && std::string_view(".,;:!?)]").find(line[end - 1]) != std::string_view::npos) --end;
      std::string escaped = html_escape(line.substr(i, end - i));
      out += "<a rel=\"noopener noreferrer\" target=\"_blank\" href=\"" + escaped + "\">" + escaped + "</a>";
      i = end;
      continue;
    }
    std::size_t run = i;
    while (run < line.size() && !(style.links && starts_link(line.substr(run)))) ++run;
    // When a link test failed only for want of a boundary, one character is taken so the loop
    // moves on.
    if (run == i) run = i + 1;
    out += html_escape(line.substr(i, run - i));
    i = run;
  }
}

}  // namespace

std::string_view next_piece(std::string_view& line, std::size_t width) {
  std::string_view piece = line;
  if (width == 0 || line.size() <= width) {
    line = {};
    return piece;
  }
  // The search includes the character at `width`: width 5 on "abcde fgh" gives "abcde" and leaves
  // "fgh".
  std::size_t blank = line.substr(0, width + 1).rfind(' ');
  // With no blank, or one only at the start, the piece is cut at `width` characters.
  piece = line.substr(0, blank == std::string_view::npos || blank == 0 ? width : blank);
  line.remove_prefix(piece.size() < line.size() && line[piece.size()] == ' ' ? piece.size() + 1 : piece.size());
  return piece;
}

std::string text_to_html(std::string_view text, const TextStyle& style) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // A wrap width above 200 is held to 200.
  const std::size_t wrap = std::min<std::size_t>(style.wrap, 200);
  int colour = -1;  // the colour index in force
  for (std::size_t at = 0, next = 0; at < text.size(); at = next) {
    std::string_view whole = line_at(text, at, next);
    // The rest of the text after a "-- " line is dropped.
    if (style.strip_sig && whole == "-- ") break;
    if (!style.colours.empty()) {
      int depth = quote_depth(whole);
      // Depth 1 gives index 2, 2 gives 3, 3 gives 4, 4 gives 1; a missing colour entry becomes
      // black.
      int index = depth == 0 ? 0 : 1 + depth % 4;
      // A font tag opens only when the index changes, and the previous one is closed first.
      if (index != colour) {
        if (colour >= 0) out += "</font>";
        colour = index;
        std::uint32_t rgb = static_cast<std::size_t>(index) < style.colours.size() ? style.colours[index] : 0;
        out += strprintf("<font color=#%06x>", rgb & 0xffffff);
      }
    }
    // A long line in pieces, broken at its last blank within the width.
    do {
      std::string_view piece = next_piece(whole, wrap);
      if (style.quotes) out += "&gt; ";
      line_to_html(piece, style, out);
      out += style.breaks ? "<br>\n" : "\n";
    } while (!whole.empty());
  }
  if (colour >= 0) out += "</font>";
  return out;
}

}  // namespace velmor::web::mail
