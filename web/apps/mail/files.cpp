/*
 * Reads and writes two per-user text formats: settings as "%key: value" lines and an address book
 * whose records start at "%alias:". `each_line` feeds both parsers lines without their line ends.
 * Each parser maps key names to member pointers, so one loop fills every field. `parse_addresses`
 * also keeps a pointer to the field that continuation lines extend. The two writers produce text
 * that the parsers read back as the same values, and `address_field` is the shared key-to-member
 * map for the book.
 */
#include "web/apps/mail/files.h"

#include <algorithm>

#include "core/util.h"

namespace velmor::web::mail {

namespace {

// The most characters one value keeps, in settings and in address fields alike; for a multi-line
// address value the joining LFs count too.
constexpr std::size_t kValueLimit = 250;
// Records past this count are dropped after parsing.
constexpr std::size_t kBookLimit = 5000;

// True for any byte below a blank except tab, and for DEL; a value holding one is dropped whole,
// not cleaned.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f;
  });
}

// The lines of a text, without their CR LF or LF.
template <typename F>
void each_line(std::string_view text, F f) {
  // Empty text calls `f` never; "a\n\nb" gives "a", "" and "b"; a final LF adds no empty last
  // line, because `at` then equals the size.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(at, end - at);
    // Only one CR before the LF goes: "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // Without an LF, `end` is the size, so `at` passes it and the loop stops.
    at = end + 1;
  }
}

}  // namespace

MailSettings parse_settings(std::string_view text) {
  MailSettings s;
  struct Key {
    std::string_view name;
    std::string MailSettings::*field;
  } keys[] = {{"%user.templates:", &MailSettings::templates}, {"%user.name:", &MailSettings::name},
              {"%user.email:", &MailSettings::email},         {"%user.replyto:", &MailSettings::reply_to},
              {"%sent.mailbox:", &MailSettings::sent}};
  each_line(text, [&](std::string_view line) {
    // No break after a match, and the key prefixes differ, so a line fills at most one field; a
    // later line with the same key replaces the earlier value.
    for (const Key& k : keys) {
      if (!str_istarts_with(line, k.name)) continue;
      std::string_view value = line.substr(k.name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // For "%sent.mailbox: sent old" this keeps "sent".
      if (k.field == &MailSettings::sent) value = value.substr(0, value.find_first_of(" \t"));
      // The control check sees the whole value, before the cut to 250 characters; trailing blanks
      // stay.
      s.*k.field = has_control(value) ? std::string() : std::string(value.substr(0, kValueLimit));
    }
  });
  return s;
}

std::string settings_text(const MailSettings& s) {
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    // Skipping empty and control-bearing values writes nothing that would read back differently.
    if (value.empty() || has_control(value)) return;
    out += std::string(key) + " " + value + "\n";
  };
  line("%user.templates:", s.templates);
  line("%user.name:", s.name);
  line("%user.email:", s.email);
  line("%user.replyto:", s.reply_to);
  // Cut the same way `parse_settings` cuts it, so a written value reads back unchanged.
  line("%sent.mailbox:", s.sent.substr(0, s.sent.find_first_of(" \t")));
  return out;
}

std::string* address_field(AddressEntry& e, std::string_view key) {
  struct Key {
    std::string_view name;
    std::string AddressEntry::*field;
  } keys[] = {{"alias", &AddressEntry::alias}, {"name", &AddressEntry::name},   {"email", &AddressEntry::email},
              {"address", &AddressEntry::address}, {"phone", &AddressEntry::phone}, {"fax", &AddressEntry::fax},
              {"misc", &AddressEntry::misc}};
  // Key names match without regard to case; the pointer refers into `e` and is valid as long as
  // `e` is.
  for (const Key& k : keys) {
    if (str_iequals(key, k.name)) return &(e.*k.field);
  }
  return nullptr;
}

std::vector<AddressEntry> parse_addresses(std::string_view text) {
  std::vector<AddressEntry> book;
  std::string* value = nullptr;  // the value the following lines continue
  // Finishes the value being built; it runs before every `emplace_back`, so `value` never points
  // into a record the vector has moved.
  auto close = [&] {
    if (!value) return;
    std::erase(*value, '\r');  // line ends are LF alone
    while (!value->empty() && value->back() == '\n') value->pop_back();
    value = nullptr;
  };
  each_line(text, [&](std::string_view line) {
    // Past 5000 records the rest of the text is ignored; the one extra record read is cut at the
    // end.
    if (book.size() > kBookLimit) return;
    // Any "%" line ends the value before it, even one of no known key, whose following lines are
    // then skipped.
    if (line.starts_with("%")) {
      close();
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      std::string_view key = line.substr(1, colon - 1);
      // Each "%alias:" line starts a new record, even one repeating an earlier alias.
      if (str_iequals(key, "alias")) book.emplace_back();
      if (book.empty()) return;
      value = address_field(book.back(), key);
      if (!value) return;
      // A key given twice in one record keeps only its later value.
      value->clear();
      // The rest after the colon is kept as it stands, leading blanks included, which is also how
      // `addresses_text` writes it.
      line = line.substr(colon + 1);
    } else if (!value) {
      return;
    } else {
      value->push_back('\n');
    }
    // Appends only what is left of the 250: with 248 characters held, "abcd" adds "ab". LFs added
    // past the limit are trailing and `close` drops them.
    value->append(line.substr(0, kValueLimit - std::min(kValueLimit, value->size())));
  });
  close();
  if (book.size() > kBookLimit) book.resize(kBookLimit);
  // A stable sort keeps records whose aliases differ only in case in their file order.
  std::stable_sort(book.begin(), book.end(),
                   [](const AddressEntry& a, const AddressEntry& b) { return str_casecmp(a.alias, b.alias) < 0; });
  return book;
}

std::string addresses_text(const std::vector<AddressEntry>& book) {
  std::string out;
  // Taken by value because `address_field` needs a non-const entry.
  for (AddressEntry e : book) {
    for (std::string_view key : {"alias", "name", "email", "address", "phone", "fax", "misc"}) {
      const std::string& v = *address_field(e, key);
      // "%alias:" is written even when empty, so every record reads back as a record.
      if (v.empty() && key != "alias") continue;
      out += "%" + std::string(key) + ":";
      bool first = true;
      each_line(v, [&](std::string_view line) {
        if (!first) out += "\n";
        // A continuation line starting with "%" would read as a key; with the blank it reads back
        // as " %...", which a second write leaves as it is.
        if (!first && line.starts_with("%")) out += " ";
        out.append(line);
        first = false;
      });
      out += "\n";
    }
  }
  return out;
}

}  // namespace velmor::web::mail
