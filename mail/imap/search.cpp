/*
 * Evaluates IMAP SEARCH keys over a range of messages in steps bounded by a cost budget.
 * SearchQuery holds the key tree and a list of text atoms, each kept once and referenced by index.
 * SearchRun::work walks sequence numbers from next_ to count_ and evaluates the keys with
 * three-valued logic. A text atom stays open until resolve reads the message's decoded text
 * through imap_search_text; the per-atom answers are cached in atoms_ and the text in text_ for
 * the current message only. Each pass costs kMessageCost plus the text bytes examined; when the
 * budget is spent work returns false and the next call resumes at the same message with its cached
 * answers, adding matches to matched_.
 */
#include "mail/imap/search.h"

#include <algorithm>
#include <ctime>

#include "core/source.h"
#include "core/util.h"
#include "mail/message/mime_text.h"

namespace velmor::mail {

namespace {

// What looking at a message costs the budget when no text is read.
constexpr std::uint64_t kMessageCost = 64;

// Needs `set` sorted by low and not overlapping: the range before the first with low > n is the
// only one that can hold n, e.g. ranges 1-3 and 7-9 with n=5 find 1-3, whose high 3 is below 5, so
// false.
bool in_set(const std::vector<SearchRange>& set, std::uint32_t n) {
  auto it = std::upper_bound(set.begin(), set.end(), n, [](std::uint32_t v, const SearchRange& r) { return v < r.low; });
  return it != set.begin() && std::prev(it)->high >= n;
}

// The local calendar day of a time, on the scale of imap_day_number.
std::int64_t day_of(std::time_t t) {
  std::tm tm{};
  // A time that cannot be converted counts as day 0.
  if (!localtime_r(&t, &tm)) return 0;
  // tm_mon is 0-based, which is what imap_day_number takes.
  return imap_day_number(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday);
}

}  // namespace

// Days since 1970-01-01 for a 0-based month, counting years from March so February's leap day
// falls last: e.g. 1970, 0, 1 gives y=1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and
// 4*146097 + 135080 - 719468 = 0.
std::int64_t imap_day_number(int year, int month, int day) {
  int y = year - (month < 2 ? 1 : 0);
  // Floors toward negative infinity, so years before 0 land in the right 400-year era.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (month + 10) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::size_t SearchQuery::atom(SearchAtom a) {
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (atoms[i] == a) return i;
  // Only new atoms get the folded needle, and an equal atom returns its existing index, so a
  // repeated text key is read and answered once per message.
  a.folded = utf8_fold(a.needle);
  atoms.push_back(std::move(a));
  return atoms.size() - 1;
}

// Every key of `keys` holds: no as soon as one does not, open while any is
// open (`need` names the text to read for the first such one).
SearchRun::Tri SearchRun::all(const std::vector<SearchKey>& keys, const SearchMessage& m, ByteSource* file,
                              std::optional<std::size_t>& need) {
  std::optional<std::size_t> first;
  bool open = false;
  for (const SearchKey& k : keys) {
    std::optional<std::size_t> n;
    Tri t = eval(k, m, file, n);
    // A later no can still rule a message out after an open key, sparing the text read.
    if (t == Tri::no) return Tri::no;
    if (t == Tri::open && !open) {
      open = true;
      first = n;
    }
  }
  if (!open) return Tri::yes;
  need = first;
  return Tri::open;
}

SearchRun::Tri SearchRun::eval(const SearchKey& k, const SearchMessage& m, ByteSource* file,
                               std::optional<std::size_t>& need) {
  using K = SearchKey::Kind;
  // work only calls with a non-null record.
  const MessageRecord& r = *m.record;
  auto tri = [](bool b) { return b ? Tri::yes : Tri::no; };
  switch (k.kind) {
    case K::all:
      return Tri::yes;
    case K::set:
      return tri(in_set(k.set, m.sequence));
    case K::uid:
      return tri(in_set(k.set, m.uid));
    case K::flag_on:
      return tri((r.flags & k.flag) != 0);
    case K::flag_off:
      return tri((r.flags & k.flag) == 0);
    case K::recent:
      return tri(m.recent);
    case K::new_:
      return tri(m.recent && !(r.flags & msgflag::seen));
    case K::old:
      return tri(!m.recent);
    case K::keyword:
      return tri((r.keywords & k.keywords) != 0);
    case K::unkeyword:
      return tri((r.keywords & k.keywords) == 0);
    case K::before:
      return tri(day_of(r.internal_date) < k.number);
    case K::on:
      return tri(day_of(r.internal_date) == k.number);
    case K::since:
      return tri(day_of(r.internal_date) >= k.number);
    case K::sent_before:
      // A sent date of 0 means none, which never matches.
      return tri(r.sent_date && day_of(r.sent_date) < k.number);
    case K::sent_on:
      return tri(r.sent_date && day_of(r.sent_date) == k.number);
    case K::sent_since:
      return tri(r.sent_date && day_of(r.sent_date) >= k.number);
    case K::larger:
    case K::smaller: {
      // Without a file or a known size, LARGER and SMALLER both fail.
      auto size = file ? imap_message_size(*file, *m.record, m.offset) : std::nullopt;
      if (!size) return Tri::no;
      return tri(k.kind == K::larger ? *size > static_cast<std::uint64_t>(k.number)
                                     : *size < static_cast<std::uint64_t>(k.number));
    }
    case K::text: {
      // The per-message answer for this atom; it stays open until the overview or resolve decides
      // it.
      Tri& t = atoms_[k.atom];
      if (t == Tri::open) {
        // The overview's first line of From, To and Subject answers many
        // searches without reading the file (where it has no encoded words,
        // it is what decoding would give).
        const SearchAtom& a = query_.atoms[k.atom];
        const std::string* known = a.scope != SearchAtom::Scope::header ? nullptr
                                   : str_iequals(a.field, "FROM")        ? &r.from
                                   : str_iequals(a.field, "TO")          ? &r.to
                                   : str_iequals(a.field, "SUBJECT")     ? &r.subject
                                                                         : nullptr;
        // A hit here settles yes; a miss stays open for the file's text to decide.
        if (known && !a.needle.empty() && known->find("=?") == std::string::npos && str_casestr(*known, a.needle))
          t = Tri::yes;
      }
      if (t == Tri::open) need = k.atom;
      return t;
    }
    case K::not_: {
      Tri t = eval(k.sub[0], m, file, need);
      // An open operand stays open; otherwise the answer is flipped.
      return t == Tri::open ? t : tri(t == Tri::no);
    }
    case K::or_: {
      std::optional<std::size_t> n0, n1;
      Tri a = eval(k.sub[0], m, file, n0);
      if (a == Tri::yes) return a;
      Tri b = eval(k.sub[1], m, file, n1);
      // Yes if either side is; no only when both are.
      if (b == Tri::yes || (a == Tri::no && b == Tri::no)) return b;
      // Names the text of an open side, the first one if both are open.
      need = a == Tri::open ? n0 : n1;
      return Tri::open;
    }
    case K::group:
      return all(k.sub, m, file, need);
  }
  // A kind the switch does not name matches nothing.
  return Tri::no;
}

// Reads the message's text into text_ once per message, headers only for a header-scoped atom, and
// settles this atom to yes or no. The returned cost is the read's own cost plus the bytes searched
// and kMessageCost.
std::uint64_t SearchRun::resolve(std::size_t atom, const SearchMessage& m, ByteSource* file) {
  using Scope = SearchAtom::Scope;
  const SearchAtom& a = query_.atoms[atom];
  if (!text_) text_.emplace();
  const std::uint64_t before = text_->cost;
  // A failed read settles the atom as no and costs only kMessageCost.
  if (!file || !imap_search_text(*file, *m.record, m.offset, a.scope != Scope::header, *text_)) {
    atoms_[atom] = Tri::no;
    return kMessageCost;
  }
  std::uint64_t cost = text_->cost - before;
  bool found = false;
  // A header scope searches only the named field; other scopes search every field and then the
  // body, stopping at the first hit.
  if (a.scope != Scope::body) {
    for (const auto& [name, value] : text_->fields) {
      if (a.scope == Scope::header && !str_iequals(name, a.field)) continue;
      cost += value.size();
      if (value.find(a.folded) != std::string::npos) {
        found = true;
        break;
      }
    }
  }
  if (!found && a.scope != Scope::header) {
    cost += text_->body.size();
    found = text_->body.find(a.folded) != std::string::npos;
  }
  // Settling the atom lets the next eval pass of the same message go further.
  atoms_[atom] = found ? Tri::yes : Tri::no;
  return cost + kMessageCost;
}

bool SearchRun::work(const Lookup& at, ByteSource* file, std::uint64_t budget) {
  std::uint64_t spent = 0;
  while (next_ < count_) {
    // Checked before each pass, so at least one pass runs whenever the budget is above zero; e.g.
    // a budget of 0 with messages left returns false at once.
    if (spent >= budget) return false;
    // After a message finishes atoms_ is empty, so each new message starts with every atom open.
    if (atoms_.size() != query_.atoms.size()) atoms_.assign(query_.atoms.size(), Tri::open);
    std::optional<SearchMessage> m = at(next_);
    Tri r = Tri::no;
    // A missing message or record is simply not matched and costs nothing.
    if (m && m->record) {
      std::optional<std::size_t> need;
      spent += kMessageCost;
      r = all(query_.keys, *m, file, need);
      if (r == Tri::open) {
        // Stays on the same message: each resolve settles one atom, so repeated passes end in yes
        // or no.
        spent += resolve(*need, *m, file);
        continue;
      }
    }
    if (r == Tri::yes) matched_.push_back(next_);
    ++next_;
    // Cached answers and text belong to one message and are dropped before the next.
    atoms_.clear();
    text_.reset();
  }
  return true;
}

}  // namespace velmor::mail
