// The user's own web mail files in the home: ".webmailrc" (settings),
// ".addresses" (the address book) and ".sig" (the signature), read from
// their text and written back whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::web::mail {

struct MailSettings {
  std::string templates;  // "%user.templates:"
  std::string name;       // "%user.name:", the display name for From
  std::string email;      // "%user.email:"
  std::string reply_to;   // "%user.replyto:"
  std::string sent;       // "%sent.mailbox:", up to its first blank
};

// Keys matched without regard to case at a line start; the value follows
// after blanks and tabs and ends at the line end. Control bytes never reach
// a value (a value with one reads as empty).
MailSettings parse_settings(std::string_view text);
std::string settings_text(const MailSettings& settings);

struct AddressEntry {
  std::string alias, name, email, address, phone, fax, misc;
};

// The records of an address book, in ascending alias order without regard
// to case. A record starts at a line "%alias:"; its other keys ("%name:",
// "%email:", "%address:", "%phone:", "%fax:", "%misc:", any case) take a
// value that runs over the following lines up to the next line that starts
// with "%", inner line ends as single LF characters (no CR stays), trailing
// ones dropped, at most 250 characters. Lines before the first record or of no known key
// are skipped; at most 5000 records are read.
std::vector<AddressEntry> parse_addresses(std::string_view text);
// The book as that text (a value line that would start with "%" gets a
// blank in front, so it reads back as the same record).
std::string addresses_text(const std::vector<AddressEntry>& book);
// The entry's fields by their key names ("alias", "name", ...); nullptr for
// any other name.
std::string* address_field(AddressEntry& entry, std::string_view key);

}  // namespace velmor::web::mail
