/*
 * Turns template text into a tree of Node lists in one left-to-right pass. Plain text gathers in a
 * pending buffer and becomes a text node when a tag or a form-token point interrupts it. tag_at
 * recognises a tag, tag_end finds its '>', and tag_node builds the node from the split attributes.
 * Open ifs and loops sit on a stack, so each new node lands in the innermost one's body, else part
 * or discard list. A form_token node is placed right after each form tag whose method is post.
 */
#include "web/lang/parse.h"

#include <memory>
#include <optional>

#include "core/util.h"

namespace velmor::web {

namespace {

enum class TagKind { variable, branch, otherwise, endif, macro, loop, endloop };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tag at text[at] ('<'), and where its attributes start.
std::optional<TagKind> tag_at(std::string_view text, std::size_t at, std::size_t& attrs) {
  static constexpr std::pair<std::string_view, TagKind> kLong[] = {
      {"variable", TagKind::variable}, {"if", TagKind::branch},    {"else", TagKind::otherwise},
      {"endif", TagKind::endif},       {"macro", TagKind::macro},  {"loop", TagKind::loop},
      {"endloop", TagKind::endloop}};
  static constexpr std::pair<char, TagKind> kCompact[] = {
      {'v', TagKind::variable}, {'i', TagKind::branch}, {'o', TagKind::otherwise}, {'e', TagKind::endif},
      {'m', TagKind::macro},    {'l', TagKind::loop},   {'t', TagKind::endloop}};
  auto ends_name = [&](std::size_t end) { return end >= text.size() || is_space(text[end]) || text[end] == '>'; };
  std::string_view rest = text.substr(at + 1);
  if (str_istarts_with(rest, "velmor-")) {
    std::string_view name = rest.substr(7);
    for (const auto& [word, kind] : kLong) {
      std::size_t end = at + 8 + word.size();
      if (str_istarts_with(name, word) && ends_name(end)) {
        attrs = end;
        return kind;
      }
    }
    return std::nullopt;
  }
  // The compact form is always four bytes, as in "<!vi q=x>"; `| 0x20` folds ASCII letters to
  // lower case, so "<:VE>" is an endif.
  if (rest.size() >= 3 && (rest[0] == '!' || rest[0] == ':') && (rest[1] | 0x20) == 'v' && ends_name(at + 4)) {
    for (const auto& [letter, kind] : kCompact) {
      if ((rest[2] | 0x20) == letter) {
        attrs = at + 4;
        return kind;
      }
    }
  }
  return std::nullopt;
}

// The '>' that ends the tag whose attributes start at `from`; npos when none.
std::size_t tag_end(std::string_view text, std::size_t from) {
  // Each double quote flips the state, so in `q="a>b">` only the last '>' ends the tag; an odd
  // quote leaves the rest unterminated and yields npos.
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == '>' && !quoted) return i;
  }
  return std::string_view::npos;
}

struct Attribute {
  std::string key;
  std::string value;
  bool negated = false;  // "key!=value"
};

// key, key=value, key="value", key!=value, separated by white space.
std::vector<Attribute> attributes(std::string_view text) {
  // Values longer than 1024 bytes are cut to 1024.
  constexpr std::size_t kLongest = 1024;
  std::vector<Attribute> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    Attribute a;
    while (i < text.size() && !is_space(text[i]) && text[i] != '=' && text[i] != '!' && text[i] != '"') a.key += text[i++];
    // Only the '!' is consumed here; the '=' branch below then reads the value, so "q!=x" gives
    // key "q", value "x", negated.
    if (i < text.size() && text[i] == '!' && i + 1 < text.size() && text[i + 1] == '=') {
      a.negated = true;
      ++i;
    }
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && text[i] == '"') {
        std::size_t close = text.find('"', i + 1);
        std::size_t end = close == std::string_view::npos ? text.size() : close;
        a.value = text.substr(i + 1, end - i - 1);
        // With no closing quote the value runs to the end of the text and i passes its size, which
        // ends the loop.
        i = end + 1;
      } else {
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        a.value = text.substr(start, i - start);
      }
    } else if (a.key.empty()) {
      ++i;  // a stray character: skip it
      continue;
    }
    if (a.value.size() > kLongest) a.value.resize(kLongest);
    out.push_back(std::move(a));
  }
  return out;
}

// A one-letter key matches by its first letter: "q" is query, and "v" is both var and value, so
// the tag kind decides which one is meant.
bool key_is(const Attribute& a, std::string_view full) {
  return str_iequals(a.key, full) || (a.key.size() == 1 && (a.key[0] | 0x20) == full[0]);
}

// raw and escape are read for every kind. A variable takes its first var attribute; an if or macro
// takes the last query, function or value.
Node tag_node(TagKind kind, std::string_view attr_text) {
  Node node;
  std::vector<Attribute> attrs = attributes(attr_text);
  bool named = false;
  for (const Attribute& a : attrs) {
    if (str_iequals(a.key, "raw")) node.raw = true;
    else if (str_iequals(a.key, "escape")) node.escape = true;
  }
  switch (kind) {
    case TagKind::variable:
      node.kind = Node::Kind::variable;
      for (const Attribute& a : attrs) {
        if (!named && key_is(a, "var")) {
          node.text = a.value;
          named = true;
        }
      }
      break;
    case TagKind::branch:
      node.kind = Node::Kind::branch;
      for (const Attribute& a : attrs) {
        if (key_is(a, "query")) {
          node.text = a.value;
          node.negate = a.negated;
        } else if (key_is(a, "value")) {
          node.value = a.value;
          node.has_value = true;
        }
      }
      break;
    case TagKind::macro:
      node.kind = Node::Kind::macro;
      for (const Attribute& a : attrs) {
        if (key_is(a, "function")) node.text = a.value;
        else if (key_is(a, "value")) node.value = a.value;
      }
      break;
    // Only a loop reaches here: the parser handles else, endif and endloop itself and sends only
    // variable, macro, if and loop tags.
    default:
      node.kind = Node::Kind::loop;
      for (const Attribute& a : attrs) {
        if (key_is(a, "loop")) node.text = a.value;
      }
      break;
  }
  return node;
}

// A form sent by POST: its '<form ...>' starts at text[at]. Where the tag
// ends (after its '>', nested '<' and '>' counted), else npos.
std::size_t post_form_end(std::string_view text, std::size_t at) {
  // The byte after "<form" must exist and be a blank or '>', so "<formx" and a "<form" at the very
  // end are refused.
  if (!str_istarts_with(text.substr(at), "<form") || at + 5 >= text.size() ||
      !(is_space(text[at + 5]) || text[at + 5] == '>'))
    return std::string_view::npos;
  // Depth counts nested '<' so a '>' inside, for example, an embedded tag in an attribute does not
  // end the form tag.
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    else if (text[i] == '>' && --depth == 0) {
      std::string_view tag = text.substr(at, i - at);
      // The first "method" anywhere in the tag decides; blanks, '=' and quotes after it are
      // skipped, so method="POST", method='post' and method = post all match.
      auto method = str_casestr(tag, "method");
      if (!method) return std::string_view::npos;
      std::string_view rest = tag.substr(*method + 6);
      while (!rest.empty() && (is_space(rest[0]) || rest[0] == '=' || rest[0] == '"' || rest[0] == '\''))
        rest.remove_prefix(1);
      return str_istarts_with(rest, "post") ? i + 1 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::shared_ptr<const Template> parse_template(std::string_view text, std::string path) {
  auto page = std::make_shared<Template>();
  page->path = std::move(path);
  // An open construct is reached through a pointer into the list that holds
  // it, which stays put: nodes are added only to the innermost open list.
  // What follows a second else is dropped into a list of that construct's
  // own, so an if opened there is never moved by what later lands beside it.
  struct Open {
    Node* node;
    // An else moves the innermost if from 0 to 1 and then to 2; a third else leaves it at 2.
    int part;  // 0 body, 1 else part, 2 after a second else (dropped)
    std::unique_ptr<std::vector<Node>> dropped = std::make_unique<std::vector<Node>>();
  };
  std::vector<Open> open;
  auto target = [&]() -> std::vector<Node>& {
    if (open.empty()) return page->nodes;
    Open& o = open.back();
    return o.part == 0 ? o.node->body : o.part == 1 ? o.node->other : *o.dropped;
  };
  std::string pending;
  // Merges with a text node already at the end, so "a<velmor-endif>b" at top level, whose endif is
  // dropped, still yields the single text node "ab".
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<Node>& to = target();
    if (!to.empty() && to.back().kind == Node::Kind::text) {
      to.back().text += pending;
    } else {
      Node node;
      node.text = std::move(pending);
      to.push_back(std::move(node));
    }
    pending.clear();
  };
  auto innermost = [&](Node::Kind kind) { return !open.empty() && open.back().node->kind == kind; };

  // The offset just past a POST form tag's '>', where the next form_token node goes; npos when
  // none is due.
  std::size_t token_at = std::string_view::npos;  // where a POST form's tag ends
  std::size_t i = 0;
  while (i < text.size()) {
    if (i == token_at) {
      flush();
      Node token;
      token.kind = Node::Kind::form_token;
      target().push_back(std::move(token));
      token_at = std::string_view::npos;
    }
    std::size_t lt = text.find('<', i);
    // Text is copied up to the next '<' or the token point, whichever comes first, so the token
    // lands exactly after the form tag; with neither left, the rest is copied.
    std::size_t stop = std::min(lt, token_at);
    if (stop != i) {
      std::size_t end = std::min(stop, text.size());
      pending.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t attrs = 0;
    std::optional<TagKind> kind = tag_at(text, i, attrs);
    if (!kind) {
      // A '<form' is not a tag of the language, so it arrives here at its '<'; a second form is
      // only looked for once the pending token is placed.
      if (token_at == std::string_view::npos) token_at = post_form_end(text, i);
      pending += '<';
      ++i;
      continue;
    }
    std::size_t close = tag_end(text, attrs);
    // The cut-off tag's text is lost, but text gathered before it is still written by the last
    // flush.
    if (close == std::string_view::npos) break;  // a tag cut off: the template ends here
    flush();
    std::string_view attr_text = text.substr(attrs, close - attrs);
    i = close + 1;
    switch (*kind) {
      case TagKind::otherwise:
        // An else whose innermost construct is a loop is dropped.
        if (innermost(Node::Kind::branch) && open.back().part < 2) ++open.back().part;
        break;
      case TagKind::endif:
        // An endif while a loop is innermost is dropped and the loop stays open.
        if (innermost(Node::Kind::branch)) open.pop_back();
        break;
      case TagKind::endloop:
        if (innermost(Node::Kind::loop)) open.pop_back();
        break;
      case TagKind::branch:
      case TagKind::loop: {
        // A 65th open construct's tag is dropped; its body text then goes into the enclosing list.
        if (open.size() >= kMaxNesting) break;
        std::vector<Node>& to = target();
        to.push_back(tag_node(*kind, attr_text));
        // The pointer stays valid: until this construct closes, nodes go only into its own lists,
        // so `to` does not grow and move it.
        open.push_back({&to.back(), 0});
        break;
      }
      default:
        target().push_back(tag_node(*kind, attr_text));
    }
  }
  // When the POST form tag ends exactly at the end of the text, the loop stops before reaching
  // token_at, so its token is added here.
  if (token_at == text.size()) {
    flush();
    Node token;
    token.kind = Node::Kind::form_token;
    target().push_back(std::move(token));
  }
  flush();
  return page;
}

}  // namespace velmor::web
