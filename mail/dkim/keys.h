// The site's signing keys: config/dkim/<domain>/<selector>.pem below the
// installation, one RSA and one Ed25519 key a domain (a selector each,
// named by the algorithm and the month they were made, so new keys can be
// published beside the old ones), and the DNS records that publish them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mail/dkim/dkim.h"

namespace velmor::mail::dkim {

struct DomainKey {
  std::string selector;
  Key key;
};

// The folder of a domain's keys; empty for a name that cannot be one.
std::string key_folder(std::string_view domain);
// The keys of a domain (none when it has no folder), by selector name.
std::vector<DomainKey> domain_keys(std::string_view domain);
// Makes an RSA (2048 bits) and an Ed25519 key for `domain` unless it has
// keys already. 0, or an errno value (EINVAL for a name that cannot be a
// domain).
int make_keys(std::string_view domain);
// The records to publish in the domain's zone: a TXT record for each key,
// an SPF record letting the domain's mail exchangers and its address send,
// and a DMARC record that asks for reports to `report_address` and rejects
// nothing yet.
std::string dns_records(std::string_view domain, std::string_view report_address);
// The DKIM-Signature fields (one a key) for a queued message going out, at
// `offset` of `in` (the line after DATA): when its one From address is at
// a domain of ours with keys, and the suite itself wrote it or took it
// from the site's own network or a user who logged in (its newest
// Received line says which), so a stranger's forged From is never signed
// on its way through a forward. Empty when it is not signed.
std::string outgoing_signatures(ByteSource& in, std::uint64_t offset, std::time_t now);
// The domains of mail.domains that may have keys (no wildcards, no
// "localhost", no address literals).
std::vector<std::string> signing_domains();

}  // namespace velmor::mail::dkim
