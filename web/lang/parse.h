// A template read once into a tree of text and tags, which the renderer
// walks (and can stop in, and go on from).
//
// Tags: '<' and "velmor-" followed by variable, if, else, endif, macro,
// loop or endloop; or the compact form '<', '!' or ':', 'v' and one letter
// (v, i, o, e, m, l, t in that order of names). Attributes run to the
// tag's '>' (one inside double quotes does not end it). Everything else is
// text, copied as it stands. An else, endif or endloop that does not close
// the innermost open construct is dropped; a construct the template does
// not close runs to the end of the template, and so does a tag without its
// '>' (the rest is dropped).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::web {

struct Node {
  enum class Kind { text, variable, branch, macro, loop, form_token };
  Kind kind = Kind::text;
  std::string text;   // the text; the variable's, function's or loop's name
  std::string value;  // the comparison value of an if, the argument of a macro
  bool has_value = false;  // an if compares with `value`
  bool negate = false;     // an if with "q!="
  bool escape = false;     // a variable URL-encoded
  bool raw = false;        // written without HTML escaping
  std::vector<Node> body;  // an if's part that runs when it holds; a loop's body
  std::vector<Node> other; // an if's else part
};

struct Template {
  std::string path;
  std::vector<Node> nodes;
};

// Open constructs nest at most this deep; a deeper if or loop tag is dropped.
inline constexpr std::size_t kMaxNesting = 64;

std::shared_ptr<const Template> parse_template(std::string_view text, std::string path);

}  // namespace velmor::web
