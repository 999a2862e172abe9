// A message as web mail shows it: its header fields unfolded and decoded,
// its MIME parts walked (multiparts opened, nested ones too), each part's
// body decoded from its transfer encoding and its charset to UTF-8, and
// text turned into HTML that holds no markup of the sender's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::web::mail {

// The value of the header field `name` (compared without regard to case) in
// a header block, continuation lines joined; "" when there is none.
std::string header_field(std::string_view header, std::string_view name);

// A parameter of a structured value ("charset" of "text/plain;
// charset=utf-8"): quotes removed; RFC 2231 forms ("filename*=utf-8''a%20b",
// and the numbered continuations) decoded to UTF-8.
std::string header_param(std::string_view value, std::string_view name);

// One leaf part of a message (a multipart's own text is no part).
struct MessagePart {
  int number = 0;            // 1, 2, ... in the order they come
  std::string type;          // "text/plain", lower case; the default when none
  std::string charset;       // as declared ("" when none)
  std::string encoding;      // Content-Transfer-Encoding, lower case
  std::string name;          // the file name, decoded ("" when none)
  std::string description;   // Content-Description, decoded
  bool attachment = false;   // Content-Disposition says so
  std::string_view body;     // the stored body, still encoded (message_parts)
  std::uint64_t body_at = 0, body_length = 0;  // where the body lies, as the lines were counted
};

// The message text (header, blank line, body; CR LF or LF lines) split in
// two at its first empty line.
struct MessageText {
  std::string_view header, body;
};
MessageText split_message(std::string_view message);

// The leaf parts of a message. Multiparts nest at most 16 deep and a
// message gives at most 1000 parts; what lies beyond either is left out.
// A message that is no multipart is one part.
std::vector<MessagePart> message_parts(std::string_view message);

// The same walk over a message whose lines go by one at a time (read from
// a file), keeping only part headers: each part's body is found as a place.
class PartScanner {
 public:
  explicit PartScanner(std::vector<MessagePart>& out);
  // One line: its text without the line end (one CR dropped; a long line may
  // come cut short), where it starts, where its line end starts and where
  // the next line starts.
  void line(std::string_view text, std::uint64_t at, std::uint64_t text_end, std::uint64_t next);
  // The message ends at `end`.
  void finish(std::uint64_t end);

 private:
  struct Level {
    std::string delimiter, child_default;
    int depth = 0;
    bool in_child = false, closed = false;
    std::uint64_t child_at = 0;
  };
  enum class Phase { header, leaf, skip };
  void begin(int depth, std::string_view default_type);
  void header_done(std::uint64_t body_at, bool has_body);
  void end_entity(std::uint64_t end);

  std::vector<MessagePart>& out_;
  std::vector<Level> levels_;
  Phase phase_ = Phase::header;
  std::string header_, default_type_;
  int depth_ = 0;
  std::uint64_t last_end_ = 0;  // where the last line's text ended
};

// A part's body decoded (base64, quoted-printable) and, for text, converted
// to UTF-8 from its charset.
std::string part_decoded(const MessagePart& part);

// An old-style file inside a text: a "begin <mode> <name>" line, lines of
// uuencoded data (the first character gives a line's length), and "end".
struct UuFile {
  std::size_t at = 0;  // where its "begin" line starts in the text
  std::string name;    // as the begin line gives it
  std::string data;    // decoded; what a text cut short held
};
// The first such file in `text`, if one begins there.
std::optional<UuFile> uu_find(std::string_view text);

// Text rendered for a page: every byte HTML-escaped, line ends written as
// <br> (or left as LF for a form field), optionally each line quoted, and
// http, https, ftp and mailto addresses made links whose text and address
// are escaped too.
struct TextStyle {
  bool breaks = true;      // "<br>" at each line end; else LF
  bool quotes = false;     // every line starts with "> " (escaped)
  bool links = false;      // addresses become links
  bool strip_sig = false;  // a "-- " line ends the text
  std::size_t wrap = 0;    // lines longer than this are broken at a blank (or cut); 0 none
  // Quote depths in colour (<font color=#...>): depth 0, then 4, 8, ...,
  // then 1, 5, ..., 2, 6, ..., 3, 7, ...; empty for none.
  std::vector<std::uint32_t> colours{};
};
std::string text_to_html(std::string_view text, const TextStyle& style);
// The next piece of `line` at most `width` characters long (0: the whole
// line), broken at its last blank or cut where it has none; `line` keeps
// the rest, the blank it broke at dropped.
std::string_view next_piece(std::string_view& line, std::size_t width);

// A header value decoded for people: encoded words to UTF-8, control bytes
// (a CR, LF, NUL a hostile header may hold) turned into blanks.
std::string header_text(std::string_view value);

}  // namespace velmor::web::mail
