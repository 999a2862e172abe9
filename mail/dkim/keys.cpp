/*
 * Keeps each domain's signing keys in a folder under the suite root, one "<selector>.pem" file per
 * key, loaded in sorted selector order. make_keys fills an empty folder with one RSA and one
 * Ed25519 key named by prefix and UTC year and month. dns_records prints TXT lines for those keys
 * plus SPF and DMARC. outgoing_signatures signs a queued message with every key of its single From
 * domain, but only when that domain matches config.mail_domains and sent_from_here accepts the
 * message. signing_domains lists the configured names that qualify for keys.
 */
#include "mail/dkim/keys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/address.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/textfile.h"
#include "core/util.h"
#include "mail/message/address.h"
#include "mail/queue/text.h"

namespace velmor::mail::dkim {

namespace {

// Letters, digits, '-' and dots between labels: a name that is safe as a
// folder and a file name.
bool plain_name(std::string_view name, bool dots) {
  // 253 is the longest DNS name. With dots, a dot may not follow another dot; the first byte is
  // never one, so name[i - 1] exists. "mail.example" passes, "a..b" fails, and with dots false any
  // dot fails.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-' || name.back() == '.')
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || c == '-') continue;
    if (dots && c == '.' && name[i - 1] != '.') continue;
    return false;
  }
  return true;
}

// A TXT record's text in strings of at most 255 characters.
std::string txt(std::string_view text) {
  std::string out;
  // Cuts into quoted 250-character strings joined by spaces, so 600 characters give strings of
  // 250, 250 and 100.
  for (std::size_t i = 0; i < text.size(); i += 250) out += (i ? " \"" : "\"") + std::string(text.substr(i, 250)) + "\"";
  return out;
}

}  // namespace

std::string key_folder(std::string_view domain) {
  // Lowercasing makes "Example.COM" and "example.com" share a folder; an unacceptable name yields
  // "", which callers take as refusal.
  std::string name = str_lower(domain);
  if (!plain_name(name, true)) return {};
  return paths.root + "/config/dkim/" + name;
}

std::vector<DomainKey> domain_keys(std::string_view domain) {
  std::vector<DomainKey> keys;
  std::string folder = key_folder(domain);
  if (folder.empty()) return keys;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return keys;
  std::vector<std::string> selectors;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // "x.pem" gives selector "x", and a file named just ".pem" is excluded by the size test.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".pem" && plain_name(name.substr(0, name.size() - 4), false))
      selectors.emplace_back(name.substr(0, name.size() - 4));
  }
  ::closedir(dir);
  // Sorted so that the order of keys and signatures does not depend on readdir; files that cannot
  // be read or parsed are skipped.
  std::sort(selectors.begin(), selectors.end());
  for (std::string& selector : selectors) {
    std::optional<std::string> pem = read_text_file(folder + "/" + selector + ".pem");
    Key key = pem ? Key::from_pem(*pem) : Key();
    if (key) keys.push_back({std::move(selector), std::move(key)});
  }
  return keys;
}

int make_keys(std::string_view domain) {
  std::string folder = key_folder(domain);
  if (folder.empty()) return EINVAL;
  // A domain that already has keys is left alone, so repeated calls keep its selectors.
  if (!domain_keys(domain).empty()) return 0;
  make_path(folder);
  ::chmod((paths.root + "/config/dkim").c_str(), 0750);
  ::chmod(folder.c_str(), 0750);
  char month[16];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Year then two-digit month, giving selectors "rsa" or "ed" followed by six digits; the files
  // are written with mode 0600.
  std::strftime(month, sizeof month, "%Y%m", &utc);
  for (auto [algorithm, prefix] : {std::pair{Algorithm::rsa_sha256, "rsa"}, std::pair{Algorithm::ed25519_sha256, "ed"}}) {
    Key key = Key::generate(algorithm);
    std::string pem = key ? key.private_pem() : std::string();
    if (pem.empty()) return EIO;
    if (int error = file_write_atomic(folder + "/" + prefix + month + ".pem", pem, false, 0600)) return error;
  }
  return 0;
}

std::string dns_records(std::string_view domain, std::string_view report_address) {
  std::string name = str_lower(domain);
  std::string out;
  for (const DomainKey& k : domain_keys(name)) {
    const char* type = k.key.algorithm() == Algorithm::ed25519_sha256 ? "ed25519" : "rsa";
    out += k.selector + "._domainkey." + name + ". IN TXT " +
           txt(std::string("v=DKIM1; k=") + type + "; p=" + k.key.public_record()) + "\n";
  }
  // The SPF and DMARC lines are added even when the domain has no keys.
  out += name + ". IN TXT " + txt("v=spf1 mx a ~all") + "\n";
  out += "_dmarc." + name + ". IN TXT " + txt("v=DMARC1; p=none; rua=mailto:" + std::string(report_address)) + "\n";
  return out;
}

namespace {

// Did the suite write this message, or take it from someone it trusts?
bool sent_from_here(const std::vector<std::string>& fields) {
  // Only the first Received field decides: "(authenticated as " accepts, and otherwise the address
  // after "from ", bracketed or bare, must be allowed by config.smtp_allow. A first Received
  // without "from " refuses.
  for (const std::string& f : fields) {
    if (!str_iequals(field_name(f), "Received")) continue;
    if (f.find("(authenticated as ") != std::string::npos) return true;
    std::size_t from = f.find("from ");
    if (from == std::string::npos) return false;
    std::string_view rest = std::string_view(f).substr(from + 5);
    std::string_view peer = rest.substr(0, rest.find_first_of(" \t\r\n("));
    std::optional<IpAddress> ip = peer.front() == '[' ? address_literal(peer) : IpAddress::parse(peer);
    return ip && relay_permitted(*ip, config.smtp_allow);
  }
  return true;  // no Received line: one the suite wrote itself
}

}  // namespace

std::string outgoing_signatures(ByteSource& in, std::uint64_t offset, std::time_t now) {
  // The body is hashed relaxed, the form sign() declares.
  Scanned message = scan_message(in, offset, Form::queued, Canon::relaxed);
  if (!message.complete) return {};
  const std::string* from = nullptr;
  for (const std::string& f : message.fields) {
    if (!str_iequals(field_name(f), "From")) continue;
    // Only a single From holding exactly one plain address gives a domain to sign for.
    if (from) return {};  // two From fields: no one's to sign
    from = &f;
  }
  if (!from) return {};
  std::vector<MailAddress> addresses = mail_address_list(std::string_view(*from).substr(from->find(':') + 1));
  if (addresses.size() != 1 || addresses[0].kind != MailAddress::Kind::address) return {};
  std::string domain = str_lower(addresses[0].host);
  if (domain.empty() || !wildcard_match(domain, text_of(config.mail_domains))) return {};
  if (!sent_from_here(message.fields)) return {};
  std::string out;
  // One field per key of the domain, concatenated, each ending in the CR LF that sign() gives it.
  for (const DomainKey& k : domain_keys(domain)) out += sign(message, {domain, k.selector, &k.key}, now);
  return out;
}

std::vector<std::string> signing_domains() {
  std::vector<std::string> out;
  std::string_view list = text_of(config.mail_domains);
  while (!list.empty()) {
    // Blanks, commas and line ends separate names; empty pieces, wildcard patterns, localhost,
    // names without a dot and duplicates after lowercasing are all left out.
    std::size_t end = list.find_first_of(" \t,\r\n");
    std::string name = str_lower(list.substr(0, end));
    if (plain_name(name, true) && name != "localhost" && name.find('.') != std::string::npos &&
        std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(std::move(name));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace velmor::mail::dkim
