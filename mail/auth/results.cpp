#include "mail/auth/results.h"

#include <algorithm>
#include <cctype>

#include "core/util.h"

namespace velmor::mail::auth {

namespace {

// A property value written bare: what a domain, a selector or the start of
// a signature holds. Anything else is left out rather than quoted, so a
// stranger's text never changes the field's structure.
bool plain_value(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '+' && c != '/' &&
        c != '@')
      return false;
  }
  return true;
}

// A comment's text: printable, without the parentheses that would end it.
std::string comment(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    if (c == '(' || c == ')' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out += c;
  }
  return out.empty() ? out : " (" + out + ")";
}

void property(std::string& out, std::string_view name, std::string_view value) {
  if (plain_value(value)) out += " " + std::string(name) + "=" + std::string(value);
}

}  // namespace

QueuedHeader read_queued_header(ByteSource& in, std::uint64_t offset, std::size_t max) {
  QueuedHeader h;
  std::uint64_t pos = offset;
  while (pos - offset <= max) {
    Line l = read_line(in, pos, 8192);
    if (l.length == 0) return h;  // the source ended inside the header
    if (l.length > max) return h;
    std::string_view body = l.cut ? l.text : line_body(l.text);
    if (body.empty() || is_terminator_line(l.text)) {
      h.end = pos;
      h.complete = true;
      return h;
    }
    // A continuation joins the field before it; anything else starts one
    // (a line without a colon is kept as it is, and ends no field).
    bool folded = (body.front() == ' ' || body.front() == '\t') && !h.fields.empty();
    std::string text;
    for (std::uint64_t at = pos; at < pos + l.length;) {
      std::string_view v = in.view(at, static_cast<std::size_t>(pos + l.length - at));
      if (v.empty()) return h;
      v = v.substr(0, static_cast<std::size_t>(pos + l.length - at));
      text += v;
      at += v.size();
    }
    if (text.ends_with("\r\n")) {
      text.resize(text.size() - 2);
    } else if (text.ends_with("\n")) {
      text.pop_back();
    }
    if (folded) {
      h.fields.back() += "\r\n" + text;
    } else {
      h.fields.push_back(std::move(text));
      h.starts.push_back(pos);
    }
    pos += l.length;
    h.end = pos;
  }
  return h;
}

std::string authserv_id(std::string_view field) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view v = field.substr(colon + 1);
  std::size_t i = 0;
  for (;;) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n')) ++i;
    if (i >= v.size() || v[i] != '(') break;
    // A comment, nested ones and quoted characters inside.
    int depth = 0;
    for (; i < v.size(); ++i) {
      if (v[i] == '\\') {
        ++i;
      } else if (v[i] == '(') {
        ++depth;
      } else if (v[i] == ')' && --depth == 0) {
        ++i;
        break;
      }
    }
    i = std::min(i, v.size());  // a quoted character as the last one steps past the end
  }
  std::size_t end = i;
  while (end < v.size() && v[end] != ';' && v[end] != '(' && v[end] != ' ' && v[end] != '\t' && v[end] != '\r' &&
         v[end] != '\n')
    ++end;
  std::string id(v.substr(i, end - i));
  // A quoted id counts as the name it quotes.
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
  return id;
}

std::string results_field(std::string_view host, const Verdict& verdict) {
  std::vector<std::string> parts;
  for (const DkimOutcome& d : verdict.dkim) {
    std::string p = std::string("dkim=") + dkim::result_name(d.check.result);
    if (d.check.result != dkim::Result::pass) p += comment(d.check.reason);
    property(p, "header.d", d.check.domain);
    property(p, "header.s", d.check.selector);
    property(p, "header.b", d.b);
    parts.push_back(std::move(p));
  }
  if (verdict.dkim.empty()) parts.emplace_back("dkim=none");
  std::string spf = "spf=" + std::string(spf_result_name(verdict.spf.result)) + comment(verdict.spf.reason);
  if (!verdict.mail_from.empty()) {
    std::size_t at = verdict.mail_from.rfind('@');
    std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(verdict.mail_from).substr(at + 1);
    // A sender whose local part is not plain text is named by its domain.
    if (plain_value(verdict.mail_from)) {
      property(spf, "smtp.mailfrom", verdict.mail_from);
    } else {
      property(spf, "smtp.mailfrom", domain);
    }
  } else {
    property(spf, "smtp.helo", verdict.helo);
  }
  parts.push_back(std::move(spf));
  std::string dmarc = "dmarc=" + std::string(dmarc_result_name(verdict.dmarc.result));
  if (verdict.dmarc.result == DmarcResult::fail) {
    static const char* const names[] = {"none", "quarantine", "reject"};
    dmarc += " (p=" + std::string(names[static_cast<int>(verdict.dmarc.policy)]) + ")";
  }
  property(dmarc, "header.from", verdict.from_domain);
  parts.push_back(std::move(dmarc));
  std::string out = "Authentication-Results: " + std::string(host) + ";";
  for (std::size_t i = 0; i < parts.size(); ++i) out += "\r\n\t" + parts[i] + (i + 1 < parts.size() ? ";" : "");
  return out + "\r\n";
}

}  // namespace velmor::mail::auth
