// DomainKeys signatures on mail: the canonical forms of a message's header
// fields and body, the tag lists signatures and key records are written
// in, and signing and checking with RSA (rsa-sha256) and Ed25519
// (ed25519-sha256) keys through OpenSSL. Messages are read from a byte
// source, either plain (CR LF lines) or as a queue file keeps them (from
// the line after DATA, dot lines with their extra dot, ending at ".").
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source.h"

namespace velmor::mail::dkim {

// ---- tag lists ----------------------------------------------------------------
struct Tag {
  std::string name;
  std::string value;  // folding white space around it removed, inside kept
};
// "name=value; name=value": names are letters, digits and '_' starting with
// a letter; values plain printable text. Empty on a syntax error or a name
// given twice.
std::optional<std::vector<Tag>> parse_tags(std::string_view text);
// The value of `name` in `tags`, or nullptr.
const std::string* tag_value(const std::vector<Tag>& tags, std::string_view name);

// ---- canonical forms ----------------------------------------------------------
enum class Canon { simple, relaxed };

// One header field as the message holds it ("Name: value" with its folds,
// without the final CR LF) in canonical form, with CR LF behind it.
std::string canon_header(std::string_view field, Canon canon);

// The body's canonical form fed piece by piece (pieces may split lines
// anywhere) into a SHA-256 digest.
class BodyHash {
 public:
  explicit BodyHash(Canon canon);
  ~BodyHash();
  BodyHash(const BodyHash&) = delete;
  BodyHash& operator=(const BodyHash&) = delete;
  void add(std::string_view data);
  // The digest, base64; the hash takes no more input afterwards.
  std::string finish();

 private:
  void put(std::string_view canonical);
  void end_line();
  struct Digest;
  std::unique_ptr<Digest> digest_;
  Canon canon_;
  bool pending_cr_ = false;  // a CR whose LF may follow
  bool blank_ = false;       // relaxed: white space waiting for more text on its line
  bool in_line_ = false;     // the current line has text
  std::uint64_t empty_lines_ = 0;  // empty lines held back (none at the end counts)
  std::string out_;
};

// ---- messages -----------------------------------------------------------------
enum class Form { plain, queued };

// A message's header fields in order (each "Name: value" with its folds,
// no final CR LF) and the hash of its body in one canonical form.
struct Scanned {
  std::vector<std::string> fields;
  std::string body_hash;
  bool complete = false;  // read to its end (a queued one to its "." line)
};
// Reads the message at `offset` of `in`. A header of more than `max_header`
// bytes leaves `complete` false.
Scanned scan_message(ByteSource& in, std::uint64_t offset, Form form, Canon body_canon,
                     std::size_t max_header = 1 << 20);

// The same read a piece at a time, so a large message can be hashed in
// slices between other work.
class MessageScan {
 public:
  MessageScan(ByteSource& in, std::uint64_t offset, Form form, Canon body_canon, std::size_t max_header = 1 << 20);
  // Reads on for about `budget` more bytes; true while more remains.
  bool step(std::size_t budget);
  // What was read, once step() has returned false.
  Scanned& result() { return out_; }

 private:
  void header_line(std::string_view text);
  void end();

  ByteSource& in_;
  std::uint64_t offset_;
  Form form_;
  std::size_t max_header_;
  Scanned out_;
  BodyHash body_;
  bool in_header_ = true, at_line_start_ = true, done_ = false;
  std::size_t header_bytes_ = 0;
  std::string line_;  // the header line being read
};

// The name of a header field ("Subject" of "Subject: x"), blanks before the
// colon dropped.
std::string_view field_name(std::string_view field);

// ---- keys ---------------------------------------------------------------------
enum class Algorithm { rsa_sha256, ed25519_sha256 };

class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  // A private key in PEM; an Ed25519 one from its 32-byte seed; a public
  // key from a key record's p= (RSA: DER SubjectPublicKeyInfo or bare
  // RSAPublicKey; Ed25519: the 32 raw bytes). Empty on failure.
  static Key from_pem(std::string_view pem);
  static Key ed25519_seed(std::string_view seed);
  static Key public_key(Algorithm algorithm, std::string_view der);
  // New keys: RSA of `bits`, or Ed25519.
  static Key generate(Algorithm algorithm, int bits = 2048);
  explicit operator bool() const { return key_ != nullptr; }
  Algorithm algorithm() const { return algorithm_; }
  int bits() const;
  std::string private_pem() const;
  // The p= value of its DNS key record (base64).
  std::string public_record() const;

 private:
  static Key wrap(void* raw);  // takes an EVP_PKEY of a kind signatures use
  friend std::string sign_data(const Key&, std::string_view);
  friend bool verify_data(const Key&, std::string_view, std::string_view);
  void* key_ = nullptr;  // EVP_PKEY
  Algorithm algorithm_ = Algorithm::rsa_sha256;
};

// ---- signing and checking -----------------------------------------------------
struct Signer {
  std::string domain;    // d=
  std::string selector;  // s=
  const Key* key = nullptr;
};

// The header fields a signature covers, in the order they are listed: the
// ones present from `wanted`, each as often as it occurs, and From once
// more, so that no From can be added.
std::vector<std::string> signed_names(const std::vector<std::string>& fields);

// A DKIM-Signature field (relaxed/relaxed; folded, CR LF at its end) over a
// scanned message (its body hashed relaxed), made at `now`.
std::string sign(const Scanned& message, const Signer& signer, std::time_t now);

enum class Result { pass, fail, neutral, permerror, temperror };
const char* result_name(Result result);

struct Check {
  Result result = Result::neutral;
  std::string domain, selector;  // d= and s= when readable
  Algorithm algorithm = Algorithm::rsa_sha256;
  std::string reason;  // why not pass
};
// Checks the DKIM-Signature field `field` of the message at `offset` of
// `in`, with the key record `record` (the TXT text published for its
// selector; nullopt when there is none).
Check verify(std::string_view field, ByteSource& in, std::uint64_t offset, Form form,
             const std::optional<std::string>& record);

// The same check in steps: the fields and the key are read at once, the
// message then hashed about `budget` bytes a step. `in` must stay as it is
// until the check has ended.
class Verification {
 public:
  Verification(std::string_view field, ByteSource& in, std::uint64_t offset, Form form,
               const std::optional<std::string>& record);
  // True while more of the message remains to be hashed.
  bool step(std::size_t budget);
  const Check& check() const { return check_; }

 private:
  bool prepare(std::string_view field, ByteSource& in, std::uint64_t offset, Form form,
               const std::optional<std::string>& record);

  Check check_;
  std::string field_;
  Key key_;
  std::vector<std::string> names_;
  Canon header_canon_ = Canon::simple;
  std::string body_hash_, signature_;
  std::optional<MessageScan> scan_;
};

}  // namespace velmor::mail::dkim
