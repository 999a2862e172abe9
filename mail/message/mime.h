// A message's MIME structure, found while its body goes by a line at a
// time: the parts of every multipart level, numbered as IMAP numbers them,
// with where each part's body lies and how long it is. Nothing is kept of
// a body's text, so a message of any size is scanned in bounded memory.
// Also the header field helpers that the message parser shares with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::mail {

struct MimePart {
  std::string content_type, description, content_id;
  std::uint32_t length = 0, lines = 0, body_offset = 0;
  int encoding = 0;  // 3 base64, 4 quoted-printable, 0 other
  int level = 1, number = 1;
};

// A header field is kept to this size, so a hostile header cannot exhaust
// memory.
inline constexpr std::size_t kHeaderKeep = 16 * 1024;

// Adds a header line (or a folded continuation) to `to`, up to kHeaderKeep.
void append_bounded(std::string& to, std::string_view text);

// A header field's value: the text after the colon, leading blanks skipped.
std::string_view value_after_colon(std::string_view header);

// The first line of a (possibly folded) header value, without CR and LF.
std::string first_line_value(std::string_view header);

// "boundary=" of a Content-Type value: without a leading quote, up to a
// quote, ";", CR or LF, at most 72 characters.
std::string boundary_of(std::string_view content_type);

// A Content-Transfer-Encoding value as MimePart::encoding codes it.
int encoding_code(std::string_view value);

// The parts of one message below its top-level `boundary`, appended to
// `parts` as their delimiters and headers go by.
class MimeScanner {
 public:
  MimeScanner(std::list<MimePart>& parts, std::string boundary);

  // One line of the body at `rel` (offset from the message start).
  void line(std::string_view text, std::uint64_t rel, std::uint64_t length);
  // The body ends at `message_end`: the parts still open end there.
  void finish(std::uint64_t message_end);

 private:
  struct Boundary {
    std::string text;
    int level = 1;
    int next_number = 1;
  };
  struct Open {
    MimePart* part;
    int level;
  };

  void close_from_level(int level, std::uint64_t rel);
  void delimiter(std::size_t index, bool closing, std::uint64_t rel, std::uint64_t length);
  void part_header_line(std::string_view text, std::uint64_t next_rel);
  void flush_header();

  std::list<MimePart>& parts_;
  std::vector<Boundary> stack_;
  std::vector<Open> open_;
  MimePart* current_ = nullptr;
  bool in_part_header_ = false;
  bool done_ = false;
  std::string header_;
  std::string pending_boundary_;
};

}  // namespace velmor::mail
