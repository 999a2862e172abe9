/*
 * Signs and checks DKIM signatures over OpenSSL: tag lists are parsed, header fields and bodies
 * are put in simple or relaxed canonical form, and bodies are hashed with SHA-256 as they stream
 * in. MessageScan reads a message from a ByteSource in budgeted steps, as plain text or as a queue
 * file with dot-stuffing and a final "." line, collecting header fields and the body hash. Key
 * gives single ownership of an RSA or Ed25519 key. sign() builds a DKIM-Signature field from a
 * scanned message; Verification checks tags and key record in prepare(), then drives a scan
 * through step() and compares body hash and signature once it ends.
 */
#include "mail/dkim/dkim.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "core/util.h"

namespace velmor::mail::dkim {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// Folding white space: blanks, and CR LF when a blank follows.
std::string_view trim_fws(std::string_view text) {
  // Strips blanks, CR and LF from both ends only, whether or not a blank follows the line break;
  // inner white space stays.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Drops every blank, CR and LF anywhere, so base64 folded as "ab c\r\n\td" becomes "abcd"; used
// for b=, bh=, p= and each h= name.
std::string without_fws(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!is_wsp(c) && c != '\r' && c != '\n') out += c;
  return out;
}

// Key keeps its key as void*; this casts it back for OpenSSL calls.
EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

// Returns the raw 32-byte digest, not base64; Ed25519 signs and verifies these bytes in place of
// the data.
std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

}  // namespace

// ---- tag lists ----------------------------------------------------------------

std::optional<std::vector<Tag>> parse_tags(std::string_view text) {
  // Splits at each ';' and trims each "name=value". A name must start with a letter and hold only
  // letters, digits and '_'; a value may hold no control byte but blank, CR and LF; a repeated
  // name, a spec without '=' or a ';' before any tag rejects the whole list. Later empty specs are
  // skipped: "v=1; a=x;" gives two tags, ";v=1" fails, and empty text gives an empty list rather
  // than nothing.
  std::vector<Tag> tags;
  while (true) {
    std::size_t semi = text.find(';');
    std::string_view spec = trim_fws(text.substr(0, semi));
    if (!spec.empty()) {
      std::size_t eq = spec.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view name = trim_fws(spec.substr(0, eq));
      std::string_view value = trim_fws(spec.substr(eq + 1));
      if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
      for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
      for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 && !is_wsp(c) && c != '\r' && c != '\n') return std::nullopt;
      for (const Tag& t : tags)
        if (t.name == name) return std::nullopt;
      tags.push_back({std::string(name), std::string(value)});
    } else if (semi != std::string_view::npos && tags.empty()) {
      return std::nullopt;  // ";" before any tag
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return tags;
}

// The pointer points into tags and is valid only while that vector lives unchanged; nullptr when
// the name is absent.
const std::string* tag_value(const std::vector<Tag>& tags, std::string_view name) {
  for (const Tag& t : tags)
    if (t.name == name) return &t.value;
  return nullptr;
}

// ---- canonical forms ----------------------------------------------------------

std::string_view field_name(std::string_view field) {
  // With "Subject : x" this gives "Subject"; without a colon the whole field is the name.
  std::size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  while (!name.empty() && is_wsp(name.back())) name.remove_suffix(1);
  return name;
}

// Simple form is the field as stored plus CR LF. Relaxed lowercases the name, drops its CR, LF and
// trailing blanks, then unfolds the value and writes a blank only before a later non-blank, so
// trailing blanks vanish: "Subject :  Hello \r\n\t world  " gives "subject:Hello world\r\n". A
// field with no colon becomes its name, a colon and CR LF.
std::string canon_header(std::string_view field, Canon canon) {
  if (canon == Canon::simple) return std::string(field) + "\r\n";
  std::size_t colon = field.find(':');
  std::string out = str_lower(field.substr(0, colon));
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }), out.end());
  while (!out.empty() && is_wsp(out.back())) out.pop_back();
  out += ':';
  std::string_view value = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
  bool blank = false, started = false;
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;  // unfolded
    if (is_wsp(c)) {
      blank = true;
      continue;
    }
    // White space at the start of the value goes, inside it is one blank.
    if (blank && started) out += ' ';
    blank = false;
    started = true;
    out += c;
  }
  out += "\r\n";
  return out;
}

// Owns the SHA-256 context behind BodyHash's pointer and frees it with BodyHash.
struct BodyHash::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

BodyHash::BodyHash(Canon canon) : digest_(std::make_unique<Digest>()), canon_(canon) {
  // Started once here and ended by finish(), so a BodyHash hashes one body only.
  EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr);
}

BodyHash::~BodyHash() = default;

// Every canonical byte goes through here. Empty lines are only counted by end_line() and written
// once text follows, so empty lines at the very end of a body never reach the hash in either form.
// The buffer goes to the digest whenever it reaches 64 KiB.
void BodyHash::put(std::string_view canonical) {
  if (!in_line_) {
    // Text after empty lines: they were not the body's end after all.
    for (; empty_lines_ > 0; --empty_lines_) out_ += "\r\n";
    in_line_ = true;
  }
  out_ += canonical;
  if (out_.size() >= 65536) {
    EVP_DigestUpdate(digest_->ctx, out_.data(), out_.size());
    out_.clear();
  }
}

// A line with text gets CR LF, an empty one is held as a count. Clearing blank_ drops a relaxed
// line's trailing blanks, since a blank is only written before a later non-blank: "a  \r\n"
// becomes "a\r\n".
void BodyHash::end_line() {
  if (in_line_) {
    out_ += "\r\n";
  } else {
    ++empty_lines_;
  }
  in_line_ = false;
  blank_ = false;
}

// Takes the body in pieces of any size; pending_cr_ and blank_ carry a CR or a blank run across
// calls, so "a\r" then "\nb" hashes like "a\r\nb". In relaxed form blanks are special too, so each
// run of them folds to one.
void BodyHash::add(std::string_view data) {
  const char* special = canon_ == Canon::relaxed ? "\r\n \t" : "\r\n";
  for (std::size_t i = 0; i < data.size();) {
    if (!pending_cr_) {
      // A run of ordinary bytes goes in whole.
      std::size_t end = std::min(data.find_first_of(special, i), data.size());
      if (end > i) {
        if (blank_) put(" ");
        blank_ = false;
        put(data.substr(i, end - i));
        i = end;
        continue;
      }
    }
    char c = data[i++];
    // A CR followed by LF ends the line; any other byte after a CR keeps the CR as body text
    // before that byte is handled.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        end_line();
        continue;
      }
      put(std::string_view("\r", 1));
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      end_line();  // a bare LF ends a line too
    } else if (canon_ == Canon::relaxed && is_wsp(c)) {
      blank_ = true;
    } else {
      if (blank_) put(" ");
      blank_ = false;
      put(std::string_view(&c, 1));
    }
  }
}

std::string BodyHash::finish() {
  // A CR at the very end had no LF after it, so it stays as text.
  if (pending_cr_) put(std::string_view("\r", 1));
  pending_cr_ = false;
  // A last line without its CR LF gets one; an empty simple body is one CR LF.
  if (in_line_) end_line();
  if (canon_ == Canon::simple && out_.empty() && !in_line_) out_ = "\r\n";
  // The result is the base64 of the 32-byte digest, the text compared with a signature's bh=
  // value; the context is finalized here, so call this once.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  EVP_DigestUpdate(digest_->ctx, out_.data(), out_.size());
  EVP_DigestFinal_ex(digest_->ctx, md.data(), &length);
  out_.clear();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md.data()), length));
}

// ---- messages -----------------------------------------------------------------

Scanned scan_message(ByteSource& in, std::uint64_t offset, Form form, Canon body_canon, std::size_t max_header) {
  // No byte budget: the scan runs until it ends.
  MessageScan scan(in, offset, form, body_canon, max_header);
  while (scan.step(SIZE_MAX)) {
  }
  return std::move(scan.result());
}

MessageScan::MessageScan(ByteSource& in, std::uint64_t offset, Form form, Canon body_canon, std::size_t max_header)
    : in_(in), offset_(offset), form_(form), max_header_(max_header), body_(body_canon) {}

// Counts each line with its CR LF toward the header limit. An empty line ends the header; a line
// starting with a blank is appended, CR LF and all, to the field before it, keeping the folded
// text simple form signs; a line with no colon, or a continuation before any field, is dropped.
void MessageScan::header_line(std::string_view text) {  // without CR LF
  header_bytes_ += text.size() + 2;
  if (text.empty()) {
    in_header_ = false;
  } else if (is_wsp(text[0]) && !out_.fields.empty()) {
    out_.fields.back() += "\r\n";
    out_.fields.back() += text;
  } else if (text.find(':') != std::string_view::npos) {
    out_.fields.emplace_back(text);
  }
}

// Runs when reading stops: a header line left without its LF is still taken. Plain form is
// complete when the source ended without a read failure; queued form only when its "." line was
// seen.
void MessageScan::end() {
  if (in_header_ && !line_.empty()) header_line(line_);
  if (form_ == Form::plain) out_.complete = !in_.failed();
  out_.body_hash = body_.finish();
  done_ = true;
}

// Reads about budget bytes (one piece may overrun it) and returns true while more may follow,
// false once the scan is over. Each pass takes one line, or the rest of a 64 KiB view when the
// line is longer, so line_ and at_line_start_ carry a line across passes and calls.
bool MessageScan::step(std::size_t budget) {
  if (done_) return false;
  for (std::size_t used = 0; used < budget;) {
    std::string_view chunk = in_.view(offset_, 65536);
    if (chunk.empty()) break;  // ended without its "." line, or cannot be read
    // In queued form a dot at a line's start is either the end line or a stuffed dot: ".\r\n",
    // ".\n" or a lone "." at the end of the source ends the message; otherwise the first dot is
    // skipped, so "..x" reads as ".x".
    if (form_ == Form::queued && at_line_start_ && chunk[0] == '.') {
      std::string_view ahead = in_.view(offset_, 3);
      if (ahead.substr(0, 3) == ".\r\n" || ahead == "." || ahead.substr(0, 2) == ".\n") {
        out_.complete = true;
        break;
      }
      ++offset_;  // the extra dot of a dot line
      ++used;
      // Cleared so the second dot of "..x" is kept as text.
      at_line_start_ = false;
      continue;
    }
    // Up to the end of this line (or of the chunk).
    std::size_t lf = chunk.find('\n');
    std::string_view piece = chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
    offset_ += piece.size();
    used += piece.size();
    // A view that ends mid-line leaves this false, so a dot opening the next view is not read as a
    // line start.
    at_line_start_ = lf != std::string_view::npos;
    if (in_header_) {
      line_ += piece;
      // Counting the line being built stops a header without line ends from growing line_ past the
      // limit. Stopping without end() leaves complete false and no body hash.
      if (header_bytes_ + line_.size() > max_header_) {
        done_ = true;  // too long a header: never complete
        return false;
      }
      if (!at_line_start_) continue;
      // The LF goes, then one CR if present, so header lines may end in CR LF or a bare LF.
      line_.pop_back();
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      header_line(line_);
      line_.clear();
    } else {
      // Body pieces keep their line ends; BodyHash turns them into canonical lines.
      body_.add(piece);
    }
    if (used >= budget) return true;
  }
  end();
  return false;
}

// ---- keys ---------------------------------------------------------------------

Key::~Key() { EVP_PKEY_free(pkey(key_)); }

// The moved-from Key is left empty so only one destructor frees the key.
Key::Key(Key&& other) noexcept : key_(other.key_), algorithm_(other.algorithm_) { other.key_ = nullptr; }

// Frees the key held before taking the other's; the self check keeps a self-move from freeing the
// key it keeps.
Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey(key_));
    key_ = other.key_;
    algorithm_ = other.algorithm_;
    other.key_ = nullptr;
  }
  return *this;
}

// Takes ownership of raw. Null gives an empty Key; a key of any type but RSA or Ed25519 is freed
// and also gives an empty Key; otherwise the algorithm follows the key's type.
Key Key::wrap(void* raw) {
  Key key;
  if (!raw) return key;
  int id = EVP_PKEY_get_base_id(pkey(raw));
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey(raw));
    return key;
  }
  key.key_ = raw;
  key.algorithm_ = id == EVP_PKEY_RSA ? Algorithm::rsa_sha256 : Algorithm::ed25519_sha256;
  return key;
}

Key Key::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return wrap(raw);
}

Key Key::ed25519_seed(std::string_view seed) {
  // Ed25519 private keys are 32 raw bytes; any other length gives an empty Key without calling
  // OpenSSL.
  if (seed.size() != 32) return {};
  return wrap(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

// der is the decoded p= value. Ed25519 takes exactly 32 raw bytes; RSA is tried as
// SubjectPublicKeyInfo first.
Key Key::public_key(Algorithm algorithm, std::string_view der) {
  EVP_PKEY* raw = nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (algorithm == Algorithm::ed25519_sha256) {
    if (der.size() == 32) raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, der.size());
  } else {
    raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (!raw) {  // some publish the bare RSAPublicKey
      // p is set back to the start because the first parse may have moved it.
      p = reinterpret_cast<const unsigned char*>(der.data());
      raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    }
  }
  // A key whose type differs from the algorithm asked for, such as an Ed25519 key under rsa, is
  // dropped.
  if (raw && EVP_PKEY_get_base_id(raw) != (algorithm == Algorithm::rsa_sha256 ? EVP_PKEY_RSA : EVP_PKEY_ED25519)) {
    EVP_PKEY_free(raw);
    raw = nullptr;
  }
  return wrap(raw);
}

// bits applies only to RSA.
Key Key::generate(Algorithm algorithm, int bits) {
  return wrap(algorithm == Algorithm::ed25519_sha256
                  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
}

// 0 for an empty Key.
int Key::bits() const { return key_ ? EVP_PKEY_get_bits(pkey(key_)) : 0; }

// Writes the key unencrypted; empty text for an empty Key or when writing fails.
std::string Key::private_pem() const {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio && key_ && PEM_write_bio_PrivateKey(bio, pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(bio);
  return out;
}

// Gives the text for a key record's p= tag: Ed25519 as its 32 raw public bytes in base64, RSA as
// DER SubjectPublicKeyInfo in base64; empty on failure.
std::string Key::public_record() const {
  if (!key_) return {};
  if (algorithm_ == Algorithm::ed25519_sha256) {
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(pkey(key_), raw.data(), &length) != 1) return {};
    return base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), length));
  }
  // The first call only measures; the second writes into der and moves p past what it wrote.
  int length = i2d_PUBKEY(pkey(key_), nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(pkey(key_), &p);
  return base64_encode(der);
}

// RSA signs the data with SHA-256 (PKCS #1 v1.5); Ed25519 signs the
// data's SHA-256 digest.
std::string sign_data(const Key& key, std::string_view data) {
  std::string input = key.algorithm_ == Algorithm::ed25519_sha256 ? sha256(data) : std::string(data);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  std::size_t length = 0;
  // Ed25519 names no digest because it takes the whole input in one call; the first EVP_DigestSign
  // finds the size, the second signs. Empty text means failure.
  const EVP_MD* md = key.algorithm_ == Algorithm::rsa_sha256 ? EVP_sha256() : nullptr;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey(key.key_)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, in, input.size()) == 1) {
    out.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, in, input.size()) == 1) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Same input and digest choice as sign_data; true only if every step succeeds and the signature
// matches.
bool verify_data(const Key& key, std::string_view data, std::string_view signature) {
  std::string input = key.algorithm_ == Algorithm::ed25519_sha256 ? sha256(data) : std::string(data);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = key.algorithm_ == Algorithm::rsa_sha256 ? EVP_sha256() : nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey(key.key_)) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- signing and checking -----------------------------------------------------

namespace {

// What today's verifiers expect a signature to cover.
constexpr std::string_view kWanted[] = {"from",        "to",           "cc",          "subject",
                                        "date",        "message-id",   "reply-to",    "in-reply-to",
                                        "references",  "mime-version", "content-type", "content-transfer-encoding"};

// The data a signature signs: the fields named in `names`, each the next
// one of its name from the bottom of the header up (a name with none left
// adds nothing), then the signature field itself with b= empty and no CR LF.
std::string signed_data(const std::vector<std::string>& fields, const std::vector<std::string>& names, Canon canon,
                        std::string_view signature_field) {
  std::string data;
  std::vector<bool> used(fields.size(), false);
  for (const std::string& name : names) {
    // Searches from the last field up and marks what it takes, so a name listed twice takes the
    // two lowest fields of that name, and a third listing finds none.
    for (std::size_t i = fields.size(); i-- > 0;) {
      if (used[i] || !str_iequals(field_name(fields[i]), name)) continue;
      used[i] = true;
      data += canon_header(fields[i], canon);
      break;
    }
  }
  // The signature field goes last in the same form, with the CR LF that canon_header adds cut off.
  std::string last = canon_header(signature_field, canon);
  last.resize(last.size() - 2);
  return data + last;
}

// The signature field with its b= value taken out (its blanks too).
std::string without_b(std::string_view field) {
  // Each tag starts after the header colon or a ';'; its name runs to the first byte that is not a
  // letter, digit or '_', so "bh" is never taken for "b". Text up to b='s '=' is kept and the rest
  // up to the next ';' dropped: "DKIM-Signature: a=1; b=ab\r\n\tcd; x=2" gives "DKIM-Signature:
  // a=1; b=; x=2". With no b tag the field comes back unchanged.
  std::string out;
  std::size_t at = 0;
  while (at < field.size()) {
    // A tag name starts after the colon or a ';' and its blanks.
    std::size_t start = field.find_first_of(":;", at);
    if (start == std::string_view::npos) break;
    std::size_t name = start + 1;
    while (name < field.size() && (is_wsp(field[name]) || field[name] == '\r' || field[name] == '\n')) ++name;
    std::size_t eq = name;
    while (eq < field.size() && (std::isalnum(static_cast<unsigned char>(field[eq])) || field[eq] == '_')) ++eq;
    std::size_t after = eq;
    while (after < field.size() && (is_wsp(field[after]) || field[after] == '\r' || field[after] == '\n')) ++after;
    if (field.substr(name, eq - name) == "b" && after < field.size() && field[after] == '=') {
      std::size_t end = field.find(';', after);
      out.append(field.substr(0, after + 1));
      if (end != std::string_view::npos) out.append(field.substr(end));
      return out;
    }
    at = start + 1;
  }
  return std::string(field);
}

// Cuts base64 into 64-character lines joined by CR LF, tab and blank; 150 characters give lines of
// 64, 64 and 22.
std::string fold_base64(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 64) {
    if (i) out += "\r\n\t ";
    out.append(text.substr(i, 64));
  }
  return out;
}

}  // namespace

// Lists each wanted name once per field that has it, in kWanted order, then one more "from". That
// extra entry matches no field when signing and adds nothing, but a From field added later is
// taken by one of the entries and changes the signed data; it also keeps From in h= when the
// message has none.
std::vector<std::string> signed_names(const std::vector<std::string>& fields) {
  std::vector<std::string> names;
  for (std::string_view wanted : kWanted)
    for (const std::string& f : fields)
      if (str_iequals(field_name(f), wanted)) names.emplace_back(wanted);
  names.emplace_back("from");
  return names;
}

std::string sign(const Scanned& message, const Signer& signer, std::time_t now) {
  // Empty text means no usable key, or signing failed.
  if (!signer.key || !*signer.key) return {};
  std::vector<std::string> names = signed_names(message.fields);
  std::string h;
  // h= joins the names with ':' in the order they are signed.
  for (const std::string& n : names) h += (h.empty() ? "" : ":") + n;
  const char* a = signer.key->algorithm() == Algorithm::ed25519_sha256 ? "ed25519-sha256" : "rsa-sha256";
  // Folded after "; " only: the relaxed form of the folded field is the
  // one-line text signed here.
  std::string field = std::string("DKIM-Signature: v=1; a=") + a + "; c=relaxed/relaxed;\r\n\td=" +
                      signer.domain + "; s=" + signer.selector + "; t=" + std::to_string(now) + ";\r\n\th=" + h +
                      ";\r\n\tbh=" +
                      message.body_hash + ";\r\n\tb=";
  // bh= carries message.body_hash while c= claims relaxed body form, so the message must have been
  // scanned with Canon::relaxed; b= is still empty here, and the folded base64 appended after it
  // is what without_b removes when checking.
  std::string signature = sign_data(*signer.key, signed_data(message.fields, names, Canon::relaxed, field));
  if (signature.empty()) return {};
  return field + fold_base64(base64_encode(signature)) + "\r\n";
}

// Any value outside the enum falls through to "neutral".
const char* result_name(Result result) {
  switch (result) {
    case Result::pass: return "pass";
    case Result::fail: return "fail";
    case Result::neutral: return "neutral";
    case Result::permerror: return "permerror";
    case Result::temperror: return "temperror";
  }
  return "neutral";
}

Check verify(std::string_view field, ByteSource& in, std::uint64_t offset, Form form,
             const std::optional<std::string>& record) {
  // Runs a Verification to its end at once; the result is final on return.
  Verification v(field, in, offset, form, record);
  while (v.step(SIZE_MAX)) {
  }
  return v.check();
}

Verification::Verification(std::string_view field, ByteSource& in, std::uint64_t offset, Form form,
                           const std::optional<std::string>& record) {
  // field_ is set only when prepare passed: the signature field without its b= value, as
  // signed_data needs it.
  if (prepare(field, in, offset, form, record)) field_ = without_b(field);
}

// Everything but the message: the signature's tags and its key. False with
// the result set when the check ends here.
bool Verification::prepare(std::string_view field, ByteSource& in, std::uint64_t offset, Form form,
                           const std::optional<std::string>& record) {
  Check& check = check_;
  auto fail = [&](Result r, std::string why) {
    check.result = r;
    check.reason = std::move(why);
    return false;
  };
  std::size_t colon = field.find(':');
  // A field without a colon gives empty text, which parses as no tags and then fails as a missing
  // tag.
  auto tags = parse_tags(colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1));
  if (!tags) return fail(Result::permerror, "signature syntax");
  const std::string *v = tag_value(*tags, "v"), *a = tag_value(*tags, "a"), *d = tag_value(*tags, "d"),
                    *s = tag_value(*tags, "s"), *h = tag_value(*tags, "h"), *bh = tag_value(*tags, "bh"),
                    *b = tag_value(*tags, "b"), *c = tag_value(*tags, "c"), *x = tag_value(*tags, "x"),
                    *l = tag_value(*tags, "l");
  // Domain and selector are set before the required-tag test so even a failed check can report
  // them.
  if (d) check.domain = str_lower(*d);
  if (s) check.selector = *s;
  if (!v || *v != "1" || !a || !d || !s || !h || !bh || !b) return fail(Result::permerror, "missing tag");
  if (*a == "rsa-sha256") {
    check.algorithm = Algorithm::rsa_sha256;
  } else if (*a == "ed25519-sha256") {
    check.algorithm = Algorithm::ed25519_sha256;
  } else {
    return fail(Result::permerror, "unknown algorithm");
  }
  Canon& header_canon = header_canon_;
  // With no c= tag the body form stays simple; "relaxed" alone sets only the header form.
  Canon body_canon = Canon::simple;
  if (c) {
    std::string_view cv = *c;
    std::size_t slash = cv.find('/');
    auto canon_of = [](std::string_view word, Canon& out) {
      if (word == "simple") {
        out = Canon::simple;
      } else if (word == "relaxed") {
        out = Canon::relaxed;
      } else {
        return false;
      }
      return true;
    };
    if (!canon_of(cv.substr(0, slash), header_canon) ||
        (slash != std::string_view::npos && !canon_of(cv.substr(slash + 1), body_canon)))
      return fail(Result::permerror, "unknown canonicalization");
  }
  // A body length limit lets anyone add text below what was signed: such a
  // signature is not taken.
  if (l) return fail(Result::neutral, "body length limit");
  std::vector<std::string>& names = names_;
  bool has_from = false;
  // Splits h= at ':' with FWS removed inside each name; an empty piece, as in "from::to" or a
  // trailing ':', is a permerror.
  for (std::string_view rest = *h;;) {
    std::size_t sep = rest.find(':');
    std::string name = without_fws(rest.substr(0, sep));
    if (name.empty()) return fail(Result::permerror, "empty header name");
    has_from = has_from || str_iequals(name, "from");
    names.push_back(std::move(name));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  if (!has_from) return fail(Result::permerror, "From not signed");
  if (x) {
    char* end = nullptr;
    // Only a value strtoll reads to its end is compared with the current time; one with other text
    // after the number is ignored.
    long long expires = std::strtoll(x->c_str(), &end, 10);
    if (end && *end == '\0' && expires < std::time(nullptr)) return fail(Result::fail, "signature expired");
  }
  if (!record) return fail(Result::permerror, "no key");
  // The key record uses the same tag syntax; v= is optional but must be DKIM1 when present, and k=
  // defaults to rsa and must match the signature's algorithm.
  auto key_tags = parse_tags(*record);
  if (!key_tags) return fail(Result::permerror, "key syntax");
  const std::string *kv = tag_value(*key_tags, "v"), *k = tag_value(*key_tags, "k"), *p = tag_value(*key_tags, "p");
  if ((kv && *kv != "DKIM1") || !p) return fail(Result::permerror, "key syntax");
  std::string want_k = check.algorithm == Algorithm::ed25519_sha256 ? "ed25519" : "rsa";
  if ((k ? *k : std::string("rsa")) != want_k) return fail(Result::permerror, "key type");
  std::string p_value = without_fws(*p);
  if (p_value.empty()) return fail(Result::permerror, "key revoked");
  key_ = Key::public_key(check.algorithm, base64_decode(p_value));
  if (!key_) return fail(Result::permerror, "key unreadable");
  if (check.algorithm == Algorithm::rsa_sha256 && key_.bits() < 1024) return fail(Result::permerror, "key too short");
  // bh= stays text for comparison with BodyHash's base64; b= is decoded to the raw signature.
  body_hash_ = without_fws(*bh);
  signature_ = base64_decode(without_fws(*b));
  // Starting the scan is what lets step() run; every earlier failure leaves scan_ empty, so step()
  // returns false at once.
  scan_.emplace(in, offset, form, body_canon);
  return true;
}

// Passes the budget to the scan and returns true while it runs. When it ends, an incomplete
// message is a temperror; otherwise the body hash is compared first, then the header signature.
bool Verification::step(std::size_t budget) {
  if (!scan_) return false;
  if (scan_->step(budget)) return true;
  const Scanned& message = scan_->result();
  if (!message.complete) {
    check_.result = Result::temperror;
    check_.reason = "message unreadable";
  } else if (message.body_hash != body_hash_) {
    check_.result = Result::fail;
    check_.reason = "body hash did not verify";
  } else if (!verify_data(key_, signed_data(message.fields, names_, header_canon_, field_), signature_)) {
    check_.result = Result::fail;
    check_.reason = "signature did not verify";
  } else {
    check_.result = Result::pass;
  }
  // Dropping the scan makes later calls return false and keeps the result just set.
  scan_.reset();
  return false;
}

}  // namespace velmor::mail::dkim
