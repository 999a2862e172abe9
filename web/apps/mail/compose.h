// Mail written on the web, made into a message today's readers show
// right: address lists taken apart as RFC 5322 has them, header text in
// encoded words, a UTF-8 body, attachments with their names kept, and the
// queue file that hands it to the mail queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::web::mail {

struct Recipient {
  std::string name;     // the display name ("" when none)
  std::string address;  // local@domain
};

// The addresses of a list ("Ann <ann@x>, \"Doe, J\" <j@y>, bob"): a comma
// inside quotes, angle brackets or a comment separates nothing; an address
// without "@" gets "@" and `domain`. nullopt when an entry is no address
// (a blank or a bracket inside it, an empty local part) or the text holds a
// CR, LF or NUL.
std::optional<std::vector<Recipient>> parse_recipients(std::string_view list, std::string_view domain);

// A header value as RFC 2047 encoded words when it is not plain ASCII
// (whole UTF-8 characters per word, each word at most 75 characters).
std::string encode_header_words(std::string_view text);

// A file name for a plain "filename" parameter: printable ASCII, quotes
// and backslashes made "_".
std::string ascii_file_name(std::string_view name);
// The same name as an RFC 2231 value: "UTF-8''" and the name %-encoded.
std::string rfc2231_value(std::string_view name);

struct Attachment {
  std::string name;  // the file name, UTF-8
  std::string type;  // the content type the browser sent ("" for octet-stream)
  std::string data;
};

struct Outgoing {
  Recipient from;
  std::vector<Recipient> to, cc;  // shown in the header
  std::string reply_to;           // an address, or ""
  std::string subject, body;      // UTF-8
  std::string in_reply_to, references;
  std::vector<Attachment> attachments;
  std::string message_id;         // "<...@...>"
  std::string date;               // an RFC 5322 date
  std::string boundary;           // for a multipart message
  // Header lines of the site's and the user's own ("Organization: x"),
  // each "Name: value"; a line that is not one, or names a field the
  // message sets itself, is left out.
  std::vector<std::string> extra_headers{};
};

// The header lines of a headers file fit to add: "Name: value" lines whose
// name is a plain field name and not one the message sets itself (From,
// To, Date, Subject, Message-ID, the MIME fields, Received, Return-Path,
// Bcc, anything Resent-), without control bytes; at most 50.
std::vector<std::string> header_lines(std::string_view text);

// The message in CR LF lines (not yet dot-stuffed).
std::string build_message(const Outgoing& mail);

// The queue file for `message`: its envelope, then the message in SMTP
// transmission form (dots doubled), ending with the "." line.
std::string queue_text(std::string_view sender, const std::vector<std::string>& recipients, std::string_view message);

}  // namespace velmor::web::mail
