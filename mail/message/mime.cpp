// The MIME scanner and the header field helpers of the message parser.
#include "mail/message/mime.h"

#include <algorithm>

#include "core/util.h"

namespace velmor::mail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A bare LF counts as a line end, as CR LF does.
bool is_empty_line(std::string_view text) { return text == "\r\n" || text == "\n"; }

}  // namespace

void append_bounded(std::string& to, std::string_view text) {
  // Once `to` reaches kHeaderKeep the rest is dropped: at 16380 bytes, a 10-byte line adds only
  // its first 4 bytes.
  if (to.size() < kHeaderKeep) to.append(text.substr(0, kHeaderKeep - to.size()));
}

std::string_view value_after_colon(std::string_view header) {
  std::size_t colon = header.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view v = header.substr(colon + 1);
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  return v;
}

std::string first_line_value(std::string_view header) {
  return std::string(line_cut(value_after_colon(header)));
}

std::string boundary_of(std::string_view content_type) {
  auto at = str_casestr(content_type, "boundary=");
  if (!at) return {};
  // The 9 skipped bytes are "boundary=" itself. `boundary="b 1"; x` gives "b 1": the cut at the
  // closing quote comes before the 72-character limit and the blank trim.
  std::string_view v = content_type.substr(*at + 9);
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  std::size_t end = v.find_first_of("\";\r\n");
  v = v.substr(0, std::min<std::size_t>(end, 72));
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

int encoding_code(std::string_view value) {
  value = trim_blanks(line_cut(value));
  // Only the start of the value is matched, so "base64" followed by more text still gives 3.
  if (str_istarts_with(value, "base64")) return 3;
  if (str_istarts_with(value, "quoted-printable")) return 4;
  return 0;
}


MimeScanner::MimeScanner(std::list<MimePart>& parts, std::string boundary) : parts_(parts) {
  // The top boundary opens level 1, and its parts are numbered from 1.
  stack_.push_back({std::move(boundary), 1, 1});
}

void MimeScanner::line(std::string_view text, std::uint64_t rel, std::uint64_t length) {
  if (done_) return;
  if (text.size() > 2 && text[0] == '-' && text[1] == '-') {
    std::string_view rest = text.substr(2);
    // Boundaries are tried outermost first, so an outer delimiter wins and closes the inner levels
    // with it.
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const std::string& b = stack_[i].text;
      if (b.empty() || rest.substr(0, b.size()) != b) continue;
      std::string_view after = rest.substr(b.size());
      bool closing = after.substr(0, 2) == "--";
      // After the boundary only "--", the line end or a blank may follow: with boundary "b",
      // "--bc" is no delimiter.
      if (!closing && !after.empty() && after.front() != '\r' && after.front() != '\n' &&
          !is_blank(after.front())) {
        continue;  // a longer boundary that merely starts the same way
      }
      delimiter(i, closing, rel, length);
      return;
    }
  }
  if (in_part_header_) {
    part_header_line(text, rel + length);
    return;
  }
  // A body line counts for every open part, the enclosing multiparts as well as the innermost.
  for (auto& open : open_) ++open.part->lines;
}

void MimeScanner::finish(std::uint64_t message_end) {
  // Parts still open run to the message end. A part whose header never ended gets an empty body
  // there.
  for (auto& open : open_) open.part->length = static_cast<std::uint32_t>(message_end - open.part->body_offset);
  if (in_part_header_ && current_) current_->body_offset = static_cast<std::uint32_t>(message_end);
  open_.clear();
}

void MimeScanner::close_from_level(int level, std::uint64_t rel) {
  // The pending header field is stored on its part first. A part closed before its body began gets
  // length 0.
  flush_header();
  while (!open_.empty() && open_.back().level >= level) {
    MimePart* p = open_.back().part;
    p->length = rel > p->body_offset ? static_cast<std::uint32_t>(rel - p->body_offset) : 0;
    open_.pop_back();
  }
}

void MimeScanner::delimiter(std::size_t index, bool closing, std::uint64_t rel, std::uint64_t length) {
  Boundary& b = stack_[index];
  close_from_level(b.level, rel);
  // Boundaries nested below the matched one are dropped.
  stack_.resize(index + 1);
  if (closing) {
    stack_.pop_back();
    // When the top boundary closes, done_ makes line() ignore the rest of the body.
    if (stack_.empty()) done_ = true;
    in_part_header_ = false;
    current_ = nullptr;
    return;
  }
  MimePart& part = parts_.emplace_back();
  part.level = b.level;
  part.number = b.next_number++;
  // This value is provisional: the body starts after the part's header, and it is set again when
  // the empty line comes.
  part.body_offset = static_cast<std::uint32_t>(rel + length);
  current_ = &part;
  in_part_header_ = true;
  header_.clear();
}

void MimeScanner::part_header_line(std::string_view text, std::uint64_t next_rel) {
  if (is_empty_line(text)) {
    flush_header();
    in_part_header_ = false;
    current_->body_offset = static_cast<std::uint32_t>(next_rel);
    open_.push_back({current_, current_->level});
    // A multipart part's boundary opens the level below it, so its own parts are numbered from 1
    // again.
    if (!pending_boundary_.empty()) {
      stack_.push_back({std::move(pending_boundary_), current_->level + 1, 1});
      pending_boundary_.clear();
    }
    return;
  }
  // A line beginning with a blank continues the field before it.
  if (is_blank(text.front()) && !header_.empty()) {
    append_bounded(header_, text);
    return;
  }
  flush_header();
  append_bounded(header_, text);
}

void MimeScanner::flush_header() {
  // Fields other than these four are read and dropped.
  if (header_.empty() || !current_) return;
  std::string_view h = header_;
  if (str_istarts_with(h, "content-type:")) {
    current_->content_type = first_line_value(h);
    if (str_istarts_with(current_->content_type, "multipart")) pending_boundary_ = boundary_of(h);
  } else if (str_istarts_with(h, "content-id:")) {
    current_->content_id = first_line_value(h);
  } else if (str_istarts_with(h, "content-description:")) {
    current_->description = first_line_value(h);
  } else if (str_istarts_with(h, "content-transfer-encoding:")) {
    current_->encoding = encoding_code(value_after_colon(h));
  }
  header_.clear();
}

}  // namespace velmor::mail
