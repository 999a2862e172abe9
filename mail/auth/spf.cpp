// The SPF evaluator: a record is parsed whole before any of it is used (a
// syntax error anywhere makes the result permerror), then its mechanisms
// run in order, each lookup through the LookupQueue, so one check waits
// for one answer at a time and is cancelled by its destruction.
#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util.h"
#include "mail/auth/records.h"
#include "mail/auth/spf.h"

namespace velmor::mail::auth {

// Gives the lower-case result name used in header fields.
std::string_view spf_result_name(SpfResult result) {
  switch (result) {
    case SpfResult::none: return "none";
    case SpfResult::neutral: return "neutral";
    case SpfResult::pass: return "pass";
    case SpfResult::fail: return "fail";
    case SpfResult::softfail: return "softfail";
    case SpfResult::temperror: return "temperror";
    case SpfResult::permerror: return "permerror";
  }
  // Only reached for a value outside the enumerators, which is then written as none.
  return "none";
}

namespace {

constexpr int kMaxLookupTerms = 10;  // include, a, mx, ptr, exists, redirect
// The third lookup that finds nothing ends the check in permerror (count_void compares after
// incrementing).
constexpr int kMaxVoidLookups = 2;
// More MX hosts than this is a permerror, but PTR names beyond this many are silently ignored.
constexpr std::size_t kMaxNamesPerTerm = 10;  // MX hosts, PTR names
// lookup_name drops labels from the left until a name fits within this length.
constexpr std::size_t kMaxDomainLength = 253;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// ---- macro strings ---------------------------------------------------------------

struct MacroPiece {
  std::string literal;  // text as it stands (also %%, %_ and %- already turned)
  char letter = 0;      // 0 for a literal; lower case
  bool escape = false;  // written in upper case: the value is URL-escaped
  // Parsing stops growing this once it reaches 1000, so a long run of digits cannot overflow.
  int keep = 0;         // rightmost parts kept; 0 = all
  // Parts are reversed before keep is applied, so "r" with keep 2 takes the leftmost two original
  // parts.
  bool reverse = false;
  // Empty means split on "." only.
  std::string delimiters;
};

// Parses a macro string; `exp` admits the letters only explanations may use.
std::optional<std::vector<MacroPiece>> parse_macros(std::string_view text, bool exp) {
  // Example: "%{ir}.%{v}._spf.%{d2}" gives five pieces: i reversed, literal ".", v, literal
  // "._spf.", then d keeping 2 parts.
  std::vector<MacroPiece> pieces;
  auto literal = [&](std::string_view s) {
    // Consecutive literal characters are merged into one piece, and a macro piece is never
    // extended.
    if (pieces.empty() || pieces.back().letter) pieces.emplace_back();
    pieces.back().literal += s;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      // Only visible ASCII is allowed outside macros, so a space or control character invalidates
      // the whole string.
      if (c < 0x21 || c > 0x7e) return std::nullopt;
      literal(text.substr(i, 1));
      ++i;
      continue;
    }
    // A lone '%' at the end of the text is a syntax error.
    if (i + 1 >= text.size()) return std::nullopt;
    char next = text[i + 1];
    if (next == '%' || next == '_' || next == '-') {
      // "%%" becomes "%", "%_" a space and "%-" "%20". These are added as literal text, not
      // expanded later.
      literal(next == '%' ? "%" : next == '_' ? " " : "%20");
      // A turned piece still counts as a macro at the end of a domain.
      pieces.emplace_back();
      i += 2;
      continue;
    }
    // After '%' only '{' may follow, and it needs at least one more character for the letter.
    if (next != '{' || i + 2 >= text.size()) return std::nullopt;
    MacroPiece piece;
    char letter = text[i + 2];
    // An upper-case letter asks for URL escaping. It is folded to lower case so the letter check
    // and expansion see a single form.
    piece.escape = letter >= 'A' && letter <= 'Z';
    letter = static_cast<char>(piece.escape ? letter - 'A' + 'a' : letter);
    // The letters c, r and t are only valid inside an exp= explanation.
    std::string_view allowed = exp ? "slodiphvcrt" : "slodiphv";
    if (allowed.find(letter) == std::string_view::npos) return std::nullopt;
    piece.letter = letter;
    std::size_t j = i + 3;
    bool digits = false;
    while (j < text.size() && is_digit(text[j])) {
      digits = true;
      if (piece.keep < 1000) piece.keep = piece.keep * 10 + (text[j] - '0');
      ++j;
    }
    // An explicit zero such as "%{d0}" is rejected. No digits at all means keep every part.
    if (digits && piece.keep == 0) return std::nullopt;
    if (j < text.size() && (text[j] == 'r' || text[j] == 'R')) {
      piece.reverse = true;
      ++j;
    }
    while (j < text.size() && std::string_view(".-+,/_=").find(text[j]) != std::string_view::npos)
      piece.delimiters += text[j++];
    // Delimiters must be followed directly by '}'. Any other character makes the string invalid.
    if (j >= text.size() || text[j] != '}') return std::nullopt;
    pieces.push_back(std::move(piece));
    i = j + 1;
  }
  return pieces;
}

// ( *alphanum ALPHA *alphanum ) / ( 1*alphanum "-" *( alphanum / "-" ) alphanum )
bool is_toplabel(std::string_view label) {
  // Example: "com" and "1-2" pass, "123" fails for having neither a letter nor a hyphen, and
  // "-com" fails on its first character.
  if (label.empty() || !is_alnum(label.front()) || !is_alnum(label.back())) return false;
  bool alpha = false, hyphen = false;
  for (char c : label) {
    if (c == '-') {
      hyphen = true;
    } else if (!is_alnum(c)) {
      return false;
    } else if (is_alpha(c)) {
      alpha = true;
    }
  }
  return alpha || hyphen;
}

// A domain-spec ends in a macro or in "." toplabel with an optional dot.
bool valid_domain_spec(std::string_view text) {
  // Explanation-only letters are refused here, since domain-specs never allow them.
  auto pieces = parse_macros(text, false);
  if (!pieces || pieces->empty()) return false;
  const MacroPiece& last = pieces->back();
  // A spec whose last piece is a macro, or a turned "%%"/"%_"/"%-" (an empty literal), needs no
  // toplabel check.
  if (last.letter || last.literal.empty()) return true;
  std::string_view tail = last.literal;
  // One trailing dot is allowed, so "example.com." checks "com".
  if (tail.back() == '.') tail.remove_suffix(1);
  std::size_t dot = tail.rfind('.');
  // A literal tail needs a dot before its last label: "example.com" passes and a bare "com" fails.
  return dot != std::string_view::npos && is_toplabel(tail.substr(dot + 1));
}

// Unreserved characters stay as they are, and every other byte becomes "%" and two upper-case hex
// digits, e.g. '@' (0x40) becomes "%40".
std::string url_escape_macro(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string reverse_name(const IpAddress& ip, bool with_suffix) {
  std::string out;
  const auto& b = ip.bytes();
  if (ip.is_v4()) {
    for (int k = 3; k >= 0; --k) {
      if (!out.empty()) out += '.';
      out += std::to_string(b[static_cast<std::size_t>(k)]);
    }
    return with_suffix ? out + ".in-addr.arpa" : out;
  }
  static const char hex[] = "0123456789abcdef";
  for (int k = 15; k >= 0; --k) {
    unsigned v = b[static_cast<std::size_t>(k)];
    if (!out.empty()) out += '.';
    out += hex[v & 15];
    out += '.';
    out += hex[v >> 4];
  }
  return with_suffix ? out + ".ip6.arpa" : out;
}

// %{i}: the dotted quad, or 32 dotted nibbles for IPv6.
std::string dotted_address(const IpAddress& ip) {
  if (ip.is_v4()) return ip.text();
  // Each label is one character, so reversing the whole reversed string restores the forward
  // nibble order with the dots still in place.
  std::string forward = reverse_name(ip, false);
  std::reverse(forward.begin(), forward.end());
  return forward;
}

std::string macro_value(char letter, const SpfMacroContext& c) {
  // The split is at the last '@', so local parts that contain '@' stay whole.
  std::size_t at = c.sender.rfind('@');
  switch (letter) {
    case 's': return c.sender;
    // With no '@', the local part is "postmaster" and the domain is the whole sender.
    case 'l': return at == std::string::npos ? "postmaster" : c.sender.substr(0, at);
    case 'o': return at == std::string::npos ? c.sender : c.sender.substr(at + 1);
    case 'd': return c.domain;
    case 'i': return dotted_address(c.client);
    // p and r expand to "unknown" and t to "0": no validated name, receiver or time is produced.
    case 'p': return "unknown";
    case 'v': return c.client.is_v4() ? "in-addr" : "ip6";
    case 'h': return c.helo;
    case 'c': return c.client.text();
    case 'r': return "unknown";
    case 't': return "0";
  }
  // A letter outside the switch expands to nothing, though parse_macros admits none.
  return {};
}

std::string expand_piece(const MacroPiece& p, const SpfMacroContext& context) {
  if (!p.letter) return p.literal;
  std::string value = macro_value(p.letter, context);
  std::string_view delimiters = p.delimiters.empty() ? std::string_view(".") : std::string_view(p.delimiters);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The end of the value counts as a delimiter, so adjacent delimiters give empty parts and an
  // empty value gives one empty part.
  for (std::size_t k = 0; k <= value.size(); ++k) {
    if (k == value.size() || delimiters.find(value[k]) != std::string_view::npos) {
      parts.push_back(value.substr(start, k - start));
      start = k + 1;
    }
  }
  if (p.reverse) std::reverse(parts.begin(), parts.end());
  std::size_t first = 0;
  // Keeps the rightmost keep parts, e.g. "a.b.c.d" with keep 2 gives "c.d". With reverse as well,
  // the parts are d,c,b,a and the result is "b.a". A keep larger than the part count keeps all.
  if (p.keep > 0 && static_cast<std::size_t>(p.keep) < parts.size()) first = parts.size() - static_cast<std::size_t>(p.keep);
  std::string out;
  for (std::size_t k = first; k < parts.size(); ++k) {
    // Parts are always rejoined with '.', whatever delimiter split them.
    if (k > first) out += '.';
    out += parts[k];
  }
  // Escaping applies to the rejoined text, so the dots themselves are kept.
  return p.escape ? url_escape_macro(out) : out;
}

std::string expand_pieces(const std::vector<MacroPiece>& pieces, const SpfMacroContext& context) {
  std::string out;
  for (const MacroPiece& p : pieces) out += expand_piece(p, context);
  return out;
}

// ---- records ----------------------------------------------------------------------

enum class Mechanism { all, include, a, mx, ptr, ip4, ip6, exists };

struct Term {
  Mechanism mechanism = Mechanism::all;
  // A mechanism written without a qualifier yields pass when it matches.
  SpfResult qualifier = SpfResult::pass;
  std::string spec;  // domain-spec; empty for the current domain
  // The full prefix lengths mean exact address comparison unless a "/n" or "//n" is written.
  int cidr4 = 32;
  int cidr6 = 128;
  // Set only for ip4 and ip6. Other mechanisms look addresses up instead.
  IpAddress network;
  std::string text;  // as written, for the outcome's reason
};

struct Record {
  std::vector<Term> terms;
  // Kept as the unexpanded domain-spec. It is used only when no term matched.
  std::optional<std::string> redirect;
};

// "/" followed by 0 or a number without leading zeros, at most `max`.
bool cidr_value(std::string_view digits, int max, int& out) {
  // More than three digits is rejected before conversion, so v cannot overflow.
  if (digits.empty() || digits.size() > 3) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  int v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Cuts a trailing "/n", "//n" or "/n//n" off `text`.
bool cut_dual_cidr(std::string_view& text, int& cidr4, int& cidr6) {
  // Returns the index where the trailing run of digits starts, or the size when there is none.
  auto trailing_digits = [&](std::string_view s) {
    std::size_t k = s.size();
    while (k > 0 && is_digit(s[k - 1])) --k;
    return k;
  };
  std::size_t k = trailing_digits(text);
  // The IPv6 "//n" is cut first. Then the remaining text is rescanned for a "/n". Example:
  // ":example.com/24//64" gives cidr6 64, cidr4 24 and leaves ":example.com".
  if (k < text.size() && k >= 2 && text[k - 1] == '/' && text[k - 2] == '/') {
    if (!cidr_value(text.substr(k), 128, cidr6)) return false;
    text = text.substr(0, k - 2);
    k = trailing_digits(text);
  }
  if (k < text.size() && k >= 1 && text[k - 1] == '/') {
    if (!cidr_value(text.substr(k), 32, cidr4)) return false;
    text = text.substr(0, k - 1);
  }
  // A slash with no digits after it stays in text, and the caller then rejects the term.
  return true;
}

// Accepts exactly four dotted decimal octets, each 1 to 3 digits, no leading zero and at most 255.
bool parse_ip4(std::string_view text, IpAddress& out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    int octet = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 3) octet = octet * 10 + (text[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || octet > 255 || (len > 1 && text[start] == '0')) return false;
    value = (value << 8) | static_cast<std::uint32_t>(octet);
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  std::uint32_t nbo = ((value & 0xff) << 24) | ((value & 0xff00) << 8) | ((value >> 8) & 0xff00) | (value >> 24);
  out = IpAddress::v4(nbo);
  return true;
}

bool modifier_name(std::string_view name) {
  // A modifier name starts with a letter and may contain letters, digits, '-', '_' and '.'.
  if (name.empty() || !is_alpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

std::optional<Term> parse_mechanism(std::string_view text) {
  Term t;
  // The text is kept with its qualifier for the outcome's "matched ..." reason.
  t.text = std::string(text);
  switch (text.empty() ? 0 : text[0]) {
    case '+': t.qualifier = SpfResult::pass; text.remove_prefix(1); break;
    case '-': t.qualifier = SpfResult::fail; text.remove_prefix(1); break;
    case '~': t.qualifier = SpfResult::softfail; text.remove_prefix(1); break;
    case '?': t.qualifier = SpfResult::neutral; text.remove_prefix(1); break;
    default: break;
  }
  std::size_t name_end = 0;
  while (name_end < text.size() && is_alnum(text[name_end])) ++name_end;
  // Mechanism names match case-insensitively. An unknown name makes the whole record a permerror.
  std::string name = str_lower(text.substr(0, name_end));
  std::string_view rest = text.substr(name_end);
  static const std::pair<std::string_view, Mechanism> names[] = {
      {"all", Mechanism::all}, {"include", Mechanism::include}, {"a", Mechanism::a},
      {"mx", Mechanism::mx},   {"ptr", Mechanism::ptr},         {"ip4", Mechanism::ip4},
      {"ip6", Mechanism::ip6}, {"exists", Mechanism::exists}};
  auto known = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == name; });
  if (known == std::end(names)) return std::nullopt;
  t.mechanism = known->second;
  switch (t.mechanism) {
    case Mechanism::all:
      // "all" takes no argument, so "all:x" or "all/24" is a syntax error.
      return rest.empty() ? std::optional<Term>(t) : std::nullopt;
    case Mechanism::include:
    case Mechanism::exists:
      // include and exists need ":" and a non-empty domain-spec.
      if (rest.size() < 2 || rest[0] != ':' || !valid_domain_spec(rest.substr(1))) return std::nullopt;
      t.spec = std::string(rest.substr(1));
      return t;
    case Mechanism::ptr:
      if (rest.empty()) return t;
      if (rest[0] != ':' || !valid_domain_spec(rest.substr(1))) return std::nullopt;
      t.spec = std::string(rest.substr(1));
      return t;
    case Mechanism::a:
    case Mechanism::mx:
      // The CIDR suffix is cut first, so the domain-spec after ':' is validated without it, e.g.
      // "mx:example.com/24".
      if (!cut_dual_cidr(rest, t.cidr4, t.cidr6)) return std::nullopt;
      if (rest.empty()) return t;
      if (rest[0] != ':' || !valid_domain_spec(rest.substr(1))) return std::nullopt;
      t.spec = std::string(rest.substr(1));
      return t;
    case Mechanism::ip4:
    case Mechanism::ip6: {
      if (rest.empty() || rest[0] != ':') return std::nullopt;
      rest.remove_prefix(1);
      bool v4 = t.mechanism == Mechanism::ip4;
      // Only one prefix length is allowed here, e.g. "ip6:2001:db8::/32". A "//n" form fails in
      // cidr_value on the extra slash.
      std::size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        if (!cidr_value(rest.substr(slash + 1), v4 ? 32 : 128, v4 ? t.cidr4 : t.cidr6)) return std::nullopt;
        rest = rest.substr(0, slash);
      }
      if (v4) {
        if (!parse_ip4(rest, t.network)) return std::nullopt;
      } else {
        // Bracketed IPv6 text is refused, and an ip6 term holding an IPv4 address fails the is_v6
        // check.
        if (rest.empty() || rest.front() == '[') return std::nullopt;
        auto ip = IpAddress::parse(rest);
        if (!ip || !ip->is_v6()) return std::nullopt;
        t.network = *ip;
      }
      return t;
    }
  }
  // Not reached: every mechanism's case returns.
  return std::nullopt;
}

std::optional<Record> parse_record(std::string_view text) {
  Record record;
  bool exp = false;
  // spf_record has already confirmed the "v=spf1" prefix, so these six characters are skipped
  // unchecked.
  text.remove_prefix(6);  // "v=spf1"
  std::size_t i = 0;
  while (i < text.size()) {
    // Terms are separated by single spaces, and runs of spaces are skipped.
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view term = text.substr(i, end - i);
    i = end;
    std::size_t eq = term.find('=');
    // A term is a modifier only when the text before '=' is a valid modifier name, so "a:x=y" is
    // parsed as a mechanism instead.
    if (eq != std::string_view::npos && modifier_name(term.substr(0, eq))) {
      std::string name = str_lower(term.substr(0, eq));
      std::string_view value = term.substr(eq + 1);
      if (name == "redirect") {
        // A second redirect or an invalid redirect target makes the record a permerror.
        if (record.redirect || !valid_domain_spec(value)) return std::nullopt;
        record.redirect = std::string(value);
      } else if (name == "exp") {
        if (exp || !valid_domain_spec(value)) return std::nullopt;
        exp = true;  // explanations are for rejections we do not write
      } else if (!parse_macros(value, true)) {
        return std::nullopt;
      }
      continue;
    }
    auto mechanism = parse_mechanism(term);
    if (!mechanism) return std::nullopt;
    record.terms.push_back(std::move(*mechanism));
  }
  return record;
}

// The prefix is case-insensitive and must stand alone, so "v=spf10" is not an SPF record.
bool spf_record(std::string_view txt) { return txt.size() >= 6 && str_istarts_with(txt, "v=spf1") && (txt.size() == 6 || txt[6] == ' '); }

// A name to look up: trailing dot removed, at most 253 characters (labels
// dropped from the left), every label 1 to 63 characters. Empty if not.
std::string lookup_name(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  while (name.size() > kMaxDomainLength) {
    std::size_t dot = name.find('.');
    // An over-long name with no dot left cannot be shortened and is refused.
    if (dot == std::string::npos) return {};
    name.erase(0, dot + 1);
  }
  std::size_t start = 0;
  for (std::size_t k = 0; k <= name.size(); ++k) {
    if (k == name.size() || name[k] == '.') {
      // Catches an empty label, as in "a..b" or an empty name, and any label over 63 characters.
      if (k == start || k - start > 63) return {};
      start = k + 1;
    }
  }
  return name;
}

// Addresses of different families never match. A prefix of 0 matches any address of the same
// family.
bool in_network(const IpAddress& client, const IpAddress& network, int bits) {
  if (client.family() != network.family()) return false;
  const auto& a = client.bytes();
  const auto& b = network.bytes();
  for (std::size_t k = 0; bits > 0; ++k, bits -= 8) {
    // Whole bytes are compared first, then the partial byte under a high-bit mask. For a prefix of
    // 20, bytes 0 and 1 are compared fully and byte 2 under 0xf0.
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[k] & mask) != (b[k] & mask)) return false;
  }
  return true;
}

// Whether one A or AAAA record's data is in the client's network.
bool record_matches(const std::string& data, const IpAddress& client, int cidr4, int cidr6) {
  if (client.is_v4()) {
    // Only 4-byte A data or 16-byte AAAA data can match. Any other length is a mismatch.
    if (data.size() != 4) return false;
    std::uint32_t nbo;
    std::memcpy(&nbo, data.data(), 4);
    return in_network(client, IpAddress::v4(nbo), cidr4);
  }
  if (data.size() != 16) return false;
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), data.data(), 16);
  return in_network(client, IpAddress::v6(bytes), cidr6);
}

bool same_or_below(std::string_view name, std::string_view domain) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (str_iequals(name, domain)) return true;
  // The match must begin at a label boundary and ignores case: "mail.example.com" is below
  // "example.com" and "badexample.com" is not.
  return name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
         str_iequals(name.substr(name.size() - domain.size()), domain);
}

// yes and no go back to run(). Either error ends the whole check.
enum class Match { no, yes, temperror, permerror };

class Evaluation final : public SpfCheck {
 public:
  Evaluation(RecordLookup lookup, const IpAddress& client, std::string_view domain, std::string_view sender,
             std::string_view helo, std::function<void(SpfOutcome)> done)
      : queue_(std::move(lookup)), client_(client), done_(std::move(done)) {
    outcome_.domain = std::string(domain);
    helo_ = std::string(helo);
    if (sender.empty()) {
      sender_ = "postmaster@" + helo_;
    } else {
      std::size_t at = sender.rfind('@');
      if (at == std::string_view::npos)
        sender_ = "postmaster@" + std::string(sender);
      else if (at == 0)
        sender_ = "postmaster" + std::string(sender);
      else
        sender_ = std::string(sender);
    }
  }

  void start() {
    // After normalisation the domain must have at least two labels. Otherwise the check ends with
    // none before any lookup.
    std::string name = lookup_name(outcome_.domain);
    if (name.empty() || name.find('.') == std::string::npos) {
      finish(SpfResult::none, "no valid domain");
      return;
    }
    // Only none gets a reason here. Other results keep the reason set earlier by matched() or
    // run().
    check_host(name, true, [this](SpfResult r) { finish(r, r == SpfResult::none ? "no record" : ""); });
  }

 private:
  using Next = std::function<void(SpfResult)>;
  // Tracks one record being evaluated. It is shared so that callbacks waiting on lookups keep it
  // alive and resume at next.
  struct Frame {
    std::string domain;
    Record record;
    std::size_t next = 0;
    bool top = false;  // the record whose result is the check's (the domain's own, or where it redirects)
    Next done;
  };

  void finish(SpfResult result, std::string reason) {
    // Callbacks reached after an error has already finished the check are ignored.
    if (finished_) return;
    finished_ = true;
    outcome_.result = result;
    // A reason recorded earlier, such as "matched ...", is not overwritten.
    if (outcome_.reason.empty()) outcome_.reason = std::move(reason);
    // done_ is moved to a local first, so the callback does not run from a member of an object it
    // may destroy.
    auto done = std::move(done_);
    done(std::move(outcome_));  // may destroy this check
  }

  // Ends the whole check with an error, whoever was waiting.
  void error(SpfResult result, std::string reason) { finish(result, std::move(reason)); }

  // domain is the record's own domain, so %{d} inside an include or redirect expands to that
  // target.
  SpfMacroContext context(const std::string& domain) const { return {sender_, domain, client_, helo_}; }

  void check_host(const std::string& domain, bool top, Next next) {
    // domain is captured by value because the argument may not outlive the pending lookup.
    queue_.ask(domain, kTypeTxt, [this, domain, top, next = std::move(next)](RecordAnswer answer) {
      // A failed TXT lookup ends the whole check in temperror, even when it came from an include.
      if (answer.result == MxResult::failed) return error(SpfResult::temperror, "DNS failure for " + domain);
      std::vector<std::string_view> found;
      if (answer.result == MxResult::found)
        for (const std::string& txt : answer.records)
          if (spf_record(txt)) found.push_back(txt);
      if (found.empty()) return next(SpfResult::none);
      // Two SPF records at one name end the whole check in permerror.
      if (found.size() > 1) return error(SpfResult::permerror, "more than one record at " + domain);
      auto record = parse_record(found[0]);
      if (!record) return error(SpfResult::permerror, "syntax error in the record of " + domain);
      auto frame = std::make_shared<Frame>(Frame{domain, std::move(*record), 0, top, next});
      run(frame);
    });
  }

  bool count_lookup() {
    // Counts every term that needs DNS, plus redirect, across includes and redirects. The eleventh
    // such term ends the check in permerror.
    if (++lookups_ <= kMaxLookupTerms) return true;
    error(SpfResult::permerror, "more than 10 lookups");
    return false;
  }

  // Whether a lookup that found nothing is still within the limit.
  bool count_void() {
    if (++voids_ <= kMaxVoidLookups) return true;
    error(SpfResult::permerror, "more than 2 lookups found nothing");
    return false;
  }

  void run(const std::shared_ptr<Frame>& frame) {
    // next is advanced before dispatch, so a Match::no from a lookup resumes run() after that
    // term.
    while (frame->next < frame->record.terms.size()) {
      const Term& t = frame->record.terms[frame->next++];
      switch (t.mechanism) {
        // all, ip4 and ip6 need no DNS and are not counted against the lookup limit.
        case Mechanism::all: return matched(frame, t);
        case Mechanism::ip4:
          if (in_network(client_, t.network, t.cidr4)) return matched(frame, t);
          continue;
        case Mechanism::ip6:
          if (in_network(client_, t.network, t.cidr6)) return matched(frame, t);
          continue;
        default: break;
      }
      if (!count_lookup()) return;
      std::string target = frame->domain;
      // parse_macros cannot fail here: parse_mechanism validated the spec with the same letters.
      // An expansion that is not a valid name gives an empty target.
      if (!t.spec.empty()) target = lookup_name(expand_pieces(*parse_macros(t.spec, false), context(frame->domain)));
      // t refers into frame's record, which the captured frame keeps alive until the lookup
      // returns.
      auto then = [this, frame, &t](Match m) {
        switch (m) {
          case Match::yes: return matched(frame, t);
          case Match::no: return run(frame);
          case Match::temperror: return error(SpfResult::temperror, "DNS failure for " + t.text);
          case Match::permerror: return error(SpfResult::permerror, "no usable record for " + t.text);
        }
      };
      return mechanism(t, target, std::move(then));
    }
    // When no term matches and there is no redirect, the record's result is neutral.
    if (!frame->record.redirect) {
      if (frame->top) outcome_.reason = "no term matched";
      return frame->done(SpfResult::neutral);
    }
    if (!count_lookup()) return;
    // The redirect is reached only when no term matched: a matching "all" ends the record first.
    std::string target = lookup_name(expand_pieces(*parse_macros(*frame->record.redirect, false), context(frame->domain)));
    if (target.empty()) return error(SpfResult::permerror, "bad redirect");
    // The redirected record inherits top, so its match reason becomes the check's.
    check_host(target, frame->top, [this, frame](SpfResult r) {
      // A redirect to a domain with no SPF record is a permerror, not none.
      if (r == SpfResult::none) return error(SpfResult::permerror, "no record at the redirect's domain");
      frame->done(r);
    });
  }

  void matched(const std::shared_ptr<Frame>& frame, const Term& t) {
    if (frame->top) outcome_.reason = "matched " + t.text;
    // The record's result is the matching term's qualifier.
    frame->done(t.qualifier);
  }

  void mechanism(const Term& t, const std::string& target, std::function<void(Match)> then) {
    int address_type = client_.is_v4() ? kTypeA : kTypeAaaa;
    // An expanded name that cannot be looked up is a permerror for include, and simply no match
    // for the others.
    if (target.empty()) return then(t.mechanism == Mechanism::include ? Match::permerror : Match::no);
    switch (t.mechanism) {
      case Mechanism::include:
        return check_host(target, false, [then = std::move(then)](SpfResult r) {
          switch (r) {
            // Only a pass inside the include matches. fail, softfail and neutral let evaluation
            // continue, and none is a permerror.
            case SpfResult::pass: return then(Match::yes);
            case SpfResult::fail:
            case SpfResult::softfail:
            case SpfResult::neutral: return then(Match::no);
            case SpfResult::temperror: return then(Match::temperror);
            case SpfResult::permerror:
            case SpfResult::none: return then(Match::permerror);
          }
        });
      case Mechanism::a:
      case Mechanism::exists: {
        // exists always asks for A records, whatever the client's family, and with prefixes of 0
        // any returned address counts.
        int type = t.mechanism == Mechanism::exists ? kTypeA : address_type;
        int cidr4 = t.mechanism == Mechanism::exists ? 0 : t.cidr4;
        int cidr6 = t.mechanism == Mechanism::exists ? 0 : t.cidr6;
        return queue_.ask(target, type, [this, cidr4, cidr6, type, then = std::move(then)](RecordAnswer answer) {
          if (answer.result == MxResult::failed) return then(Match::temperror);
          if (answer.result != MxResult::found || answer.records.empty()) {
            // An empty or not-found answer counts as a void lookup. Past the limit, the check has
            // already ended, so nothing continues.
            if (!count_void()) return;
            return then(Match::no);
          }
          for (const std::string& data : answer.records) {
            if (type == kTypeA && client_.is_v6()) {
              // Only exists queries A for an IPv6 client, so any 4-byte answer is a match.
              if (data.size() == 4) return then(Match::yes);  // exists: any A record
            } else if (record_matches(data, client_, cidr4, cidr6)) {
              return then(Match::yes);
            }
          }
          then(Match::no);
        });
      }
      case Mechanism::mx:
        return queue_.ask(target, kTypeMx, [this, cidr4 = t.cidr4, cidr6 = t.cidr6, then = std::move(then)](RecordAnswer answer) {
          if (answer.result == MxResult::failed) return then(Match::temperror);
          std::vector<std::string> hosts;
          if (answer.result == MxResult::found)
            for (const std::string& h : answer.records) {
              // Exchanger names that fail lookup_name are dropped, and if none remain the lookup
              // counts as void.
              std::string name = lookup_name(h);
              if (!name.empty()) hosts.push_back(std::move(name));
            }
          if (hosts.empty()) {
            if (!count_void()) return;
            return then(Match::no);
          }
          if (hosts.size() > kMaxNamesPerTerm) {
            return error(SpfResult::permerror, "more than 10 mail exchangers");
          }
          // The host list is shared so that each chained lookup in hosts_match can reach it.
          auto list = std::make_shared<std::vector<std::string>>(std::move(hosts));
          hosts_match(list, 0, cidr4, cidr6, std::move(then));
        });
      case Mechanism::ptr:
        // The client's reverse name is queried. A failed or empty PTR answer is simply no match,
        // with no temperror and no void counted.
        return queue_.ask(reverse_name(client_, true), kTypePtr,
                          [this, target, then = std::move(then)](RecordAnswer answer) {
                            auto names = std::make_shared<std::vector<std::string>>();
                            if (answer.result == MxResult::found)
                              for (const std::string& n : answer.records) {
                                // At most kMaxNamesPerTerm names are checked. Further names are
                                // dropped, not errors.
                                if (names->size() >= kMaxNamesPerTerm) break;
                                std::string name = lookup_name(n);
                                if (!name.empty() && same_or_below(name, target)) names->push_back(std::move(name));
                              }
                            ptr_match(names, 0, std::move(then));
                          });
      default: break;
    }
    // Only reached by mechanisms that need no lookup here, which run() has already handled.
    then(Match::no);
  }

  void hosts_match(std::shared_ptr<std::vector<std::string>> hosts, std::size_t k, int cidr4, int cidr6,
                   std::function<void(Match)> then) {
    // Hosts are tried one at a time in answer order. Running out of hosts means no match.
    if (k >= hosts->size()) return then(Match::no);
    std::string host = (*hosts)[k];
    queue_.ask(host, client_.is_v4() ? kTypeA : kTypeAaaa,
               [this, hosts, k, cidr4, cidr6, then = std::move(then)](RecordAnswer answer) mutable {
                 // Any failed address lookup ends the mx term as temperror, while a host with no
                 // addresses is skipped.
                 if (answer.result == MxResult::failed) return then(Match::temperror);
                 for (const std::string& data : answer.records)
                   if (record_matches(data, client_, cidr4, cidr6)) return then(Match::yes);
                 hosts_match(std::move(hosts), k + 1, cidr4, cidr6, std::move(then));
               });
  }

  // A name validates when one of its addresses is the client's; errors
  // only leave that name out.
  void ptr_match(std::shared_ptr<std::vector<std::string>> names, std::size_t k, std::function<void(Match)> then) {
    if (k >= names->size()) return then(Match::no);
    std::string name = (*names)[k];
    queue_.ask(name, client_.is_v4() ? kTypeA : kTypeAaaa,
               [this, names, k, then = std::move(then)](RecordAnswer answer) mutable {
                 if (answer.result == MxResult::found)
                   for (const std::string& data : answer.records)
                     if (record_matches(data, client_, 32, 128)) return then(Match::yes);
                 ptr_match(std::move(names), k + 1, std::move(then));
               });
  }

  // Owned by the check, so it lives exactly as long as the evaluation.
  LookupQueue queue_;
  IpAddress client_;
  std::string sender_;
  std::string helo_;
  std::function<void(SpfOutcome)> done_;
  SpfOutcome outcome_;
  // Shared by every record in the check, so includes and redirects use the same budget.
  int lookups_ = 0;
  int voids_ = 0;
  // Set by the first finish(). Later results, such as from lookups still in flight, are dropped.
  bool finished_ = false;
};

}  // namespace

std::optional<std::string> spf_expand(std::string_view text, const SpfMacroContext& context) {
  // Explanation-only letters are refused, and a syntax error gives nullopt rather than partial
  // text.
  auto pieces = parse_macros(text, false);
  if (!pieces) return std::nullopt;
  return expand_pieces(*pieces, context);
}

std::unique_ptr<SpfCheck> spf_check(RecordLookup lookup, const IpAddress& client, std::string_view domain,
                                    std::string_view sender, std::string_view helo,
                                    std::function<void(SpfOutcome)> done) {
  auto check = std::make_unique<Evaluation>(std::move(lookup), client, domain, sender, helo, std::move(done));
  // start() may call done before spf_check returns, for instance when the domain is invalid.
  check->start();
  return check;
}

std::unique_ptr<SpfCheck> spf_check(const IpAddress& client, std::string_view domain, std::string_view sender,
                                    std::string_view helo, std::function<void(SpfOutcome)> done) {
  // Uses resolver_lookup() for the DNS queries, with the same arguments otherwise.
  return spf_check(resolver_lookup(), client, domain, sender, helo, std::move(done));
}

}  // namespace velmor::mail::auth
