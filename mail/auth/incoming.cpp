#include "mail/auth/incoming.h"

#include <utility>

#include "core/network.h"
#include "core/util.h"
#include "mail/message/address.h"

namespace velmor::mail::auth {

namespace {

constexpr int kTxt = 16;
// Bytes of the message hashed in one slice (a few milliseconds).
constexpr std::size_t kSliceBytes = 256 * 1024;

// A name that may be asked for: labels of letters, digits, '-' and '_'.
bool lookup_name(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  char prev = '.';
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || (c == '.' && prev != '.');
    if (!ok) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::string from_domain(const std::vector<std::string>& fields) {
  const std::string* from = nullptr;
  for (const std::string& f : fields) {
    if (!str_iequals(dkim::field_name(f), "From")) continue;
    if (from) return {};
    from = &f;
  }
  if (!from) return {};
  std::vector<MailAddress> addresses = mail_address_list(std::string_view(*from).substr(from->find(':') + 1));
  if (addresses.size() != 1 || addresses[0].kind != MailAddress::Kind::address) return {};
  return str_lower(addresses[0].host);
}

IncomingCheck::IncomingCheck(ByteSource& in, std::uint64_t offset, std::function<void()> done)
    : in_(in), offset_(offset), done_(std::move(done)) {}

IncomingCheck::~IncomingCheck() {
  for (const Signature& s : signatures_) {
    if (!s.answered && s.lookup) net_cancel_lookup(s.lookup);
  }
}

void IncomingCheck::start() {
  QueuedHeader header = read_queued_header(in_, offset_);
  verdict_.from_domain = from_domain(header.fields);
  for (std::string& f : header.fields) {
    if (!str_iequals(dkim::field_name(f), "DKIM-Signature")) continue;
    if (signatures_.size() == kMaxSignatures) break;
    signatures_.push_back(Signature{std::move(f), 0, false, false, std::nullopt});
  }
  started_ = true;
  for (std::size_t i = 0; i < signatures_.size(); ++i) {
    Signature& s = signatures_[i];
    std::size_t colon = s.field.find(':');
    auto tags = dkim::parse_tags(std::string_view(s.field).substr(colon + 1));
    const std::string* d = tags ? dkim::tag_value(*tags, "d") : nullptr;
    const std::string* sel = tags ? dkim::tag_value(*tags, "s") : nullptr;
    std::string name = d && sel ? *sel + "._domainkey." + *d : std::string();
    if (!lookup_name(name)) {
      s.answered = true;  // verify() tells what is wrong with it
      continue;
    }
    std::uint64_t handle = net_lookup_records(name, kTxt, [this, i](RecordAnswer answer) {
      std::optional<std::string> record;
      // The first record that reads as a key; any, when none says so.
      for (const std::string& r : answer.records) {
        if (!record || r.starts_with("v=DKIM1")) record = r;
        if (r.starts_with("v=DKIM1")) break;
      }
      if (answer.result != MxResult::found) record.reset();
      key_answer(i, answer.result == MxResult::failed, std::move(record));
    });
    // The answer may have come already; the handle of a finished lookup is 0.
    if (!signatures_[i].answered) signatures_[i].lookup = handle;
  }
  advance();
}

void IncomingCheck::key_answer(std::size_t index, bool failed, std::optional<std::string> record) {
  Signature& s = signatures_[index];
  s.answered = true;
  s.lookup = 0;
  s.failed = failed;
  s.record = std::move(record);
  if (started_) advance();
}

void IncomingCheck::spf(const SpfOutcome& outcome) {
  if (have_spf_ || finished_) return;
  verdict_.spf = outcome;
  have_spf_ = true;
  if (started_) advance();
}

void IncomingCheck::expire() {
  if (finished_) return;
  for (Signature& s : signatures_) {
    if (s.answered) continue;
    if (s.lookup) net_cancel_lookup(s.lookup);
    s.answered = true;
    s.failed = true;
  }
  if (!have_spf_) {
    verdict_.spf.result = SpfResult::temperror;
    verdict_.spf.reason = "no answer in time";
    have_spf_ = true;
  }
  if (!begun_) begin_verifying();
  if (!concluded_) {
    work_ = BackgroundWork();
    conclude();
    if (finished_) return;
  }
  dmarc_.reset();
  verdict_.dmarc.result = DmarcResult::temperror;
  verdict_.dmarc.domain = verdict_.from_domain;
  finish();
}

// Verifies once every key is in, then asks DMARC once the SPF result is
// known too.
void IncomingCheck::advance() {
  if (concluded_) return;
  if (!begun_) {
    for (const Signature& s : signatures_) {
      if (!s.answered) return;
    }
    begin_verifying();
  }
  if (hashed_ && have_spf_) conclude();
}

// The first slice is hashed at once, so a small message is verified in
// this call; a larger one goes on in the background.
void IncomingCheck::begin_verifying() {
  begun_ = true;
  for (const Signature& s : signatures_)
    verifying_.push_back(std::make_unique<dkim::Verification>(s.field, in_, offset_, dkim::Form::queued, s.record));
  if (!hash_some()) {
    hashed_ = true;
    return;
  }
  work_ = BackgroundWork("DKIM verification", [this] {
    if (hash_some()) return true;
    hashed_ = true;
    work_ = BackgroundWork();  // leaves the list: safe inside its own slice
    advance();
    return false;
  });
}

// A slice of the hashing; true while more remains.
bool IncomingCheck::hash_some() {
  while (next_ < verifying_.size()) {
    if (verifying_[next_]->step(kSliceBytes)) return true;
    ++next_;
  }
  return false;
}

// The signatures' results go into the verdict (one not hashed in time is a
// temporary error), and DMARC is asked over those that passed.
void IncomingCheck::conclude() {
  concluded_ = true;
  std::vector<std::string> passed;
  for (std::size_t i = 0; i < signatures_.size(); ++i) {
    const Signature& s = signatures_[i];
    DkimOutcome o;
    o.check = verifying_[i]->check();
    if (i >= next_) {
      o.check.result = dkim::Result::temperror;
      o.check.reason = "not verified in time";
    } else if (s.failed && o.check.result == dkim::Result::permerror && o.check.reason == "no key") {
      o.check.result = dkim::Result::temperror;
      o.check.reason = "key lookup failed";
    }
    std::size_t colon = s.field.find(':');
    auto tags = dkim::parse_tags(std::string_view(s.field).substr(colon + 1));
    if (const std::string* b = tags ? dkim::tag_value(*tags, "b") : nullptr) {
      for (char c : *b) {
        if (o.b.size() == 8) break;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') o.b += c;
      }
    }
    if (o.check.result == dkim::Result::pass) passed.push_back(o.check.domain);
    verdict_.dkim.push_back(std::move(o));
  }
  verifying_.clear();
  if (verdict_.from_domain.empty()) {
    finish();
    return;
  }
  DmarcInput input{verdict_.from_domain, verdict_.spf, std::move(passed)};
  dmarc_ = dmarc_check(std::move(input), [this](DmarcOutcome outcome) {
    verdict_.dmarc = std::move(outcome);
    dmarc_answered_ = true;
    if (dmarc_asked_) finish();
  });
  dmarc_asked_ = true;
  if (dmarc_answered_) finish();
}

void IncomingCheck::finish() {
  if (finished_) return;
  finished_ = true;
  std::exchange(done_, {})();
}

}  // namespace velmor::mail::auth
