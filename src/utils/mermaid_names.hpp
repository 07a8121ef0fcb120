// How a name goes into Mermaid flowchart text. A name that Mermaid reads back as one node id,
// whatever line it stands in, is written as it is; any other (a blank, a bracket, a keyword
// such as "end", a link such as "--") gets an id of its own and is shown as a quoted label.
//
// The test follows the flowchart lexer token by token, as its rules are tried in order: a name
// is plain when every token it splits into is one that an id may be made of. Encoded ids end in
// ":", which no plain name holds (the engine refuses it in node names), so they never meet one.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "runtime/python.hpp"
#include "utils/mermaid_letters.hpp"

namespace vorn::utils {

// The code points of a text, with 0 past its end so that a look-ahead needs no bounds test.
class CodePoints {
 public:
  explicit CodePoints(py::handle text)
      : kind_(PyUnicode_KIND(text.ptr())), data_(PyUnicode_DATA(text.ptr())), size_(PyUnicode_GET_LENGTH(text.ptr())) {}
  Py_ssize_t size() const { return size_; }
  char32_t operator[](Py_ssize_t i) const { return i < size_ ? PyUnicode_READ(kind_, data_, i) : 0; }
  bool has_at(Py_ssize_t at, std::string_view word) const {
    if (at + static_cast<Py_ssize_t>(word.size()) > size_) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if ((*this)[at + static_cast<Py_ssize_t>(k)] != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
  }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

namespace mermaid_lexer {

inline bool is_in(char32_t c, std::string_view set) { return c != 0 && c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos; }
inline bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(char32_t c) { return is_digit(c) || is_letter(c); }
// A character of a regular expression's \w, which ends a keyword when it does not follow it.
inline bool is_word(char32_t c) { return is_alnum(c) || c == '_'; }

// Keywords that take the place of an id wherever a token starts, unless a \w character follows.
inline constexpr std::array<std::string_view, 16> kKeywords{
    "flowchart-elk", "swimlane-beta", "subgraph", "flowchart", "graph", "end", "style", "default",
    "linkStyle", "interpolate", "classDef", "class", "_self", "_blank", "_parent", "_top"};
// Keywords that need a blank after them, which is what follows a name that ends a line.
inline constexpr std::array<std::string_view, 3> kLineEndKeywords{"click", "href", "call"};

// The first characters of the keywords, which most names do not begin with.
inline bool may_start_keyword(char32_t c) {
  switch (c) {
    case 'f': case 's': case 'g': case 'e': case 'd': case 'l': case 'i': case 'c': case '_': case 'h':
      return true;
    default:
      return false;
  }
}

inline bool keyword_at(const CodePoints& text, Py_ssize_t at) {
  if (!may_start_keyword(text[at])) return false;
  for (std::string_view keyword : kKeywords) {
    if (text.has_at(at, keyword) && !is_word(text[at + static_cast<Py_ssize_t>(keyword.size())])) return true;
  }
  for (std::string_view keyword : kLineEndKeywords) {
    if (text.has_at(at, keyword) && at + static_cast<Py_ssize_t>(keyword.size()) == text.size()) return true;
  }
  return false;
}

// The start of a link: "--", "-." or dots closed by a dash ("-.-", ".-"), after an optional
// arrow head "x" or "o".
inline bool link_at(const CodePoints& text, Py_ssize_t at) {
  auto link_body = [&](Py_ssize_t p) {
    if (text[p] == '-' && (text[p + 1] == '-' || text[p + 1] == '.')) return true;
    if (text[p] == '-') ++p;
    if (text[p] != '.') return false;
    while (text[p] == '.') ++p;
    return text[p] == '-';
  };
  return link_body(at) || ((text[at] == 'x' || text[at] == 'o') && link_body(at + 1));
}

// A character of the lexer's run of id text; a dash only where no link or arrow begins with it.
inline bool is_id_text(const CodePoints& text, Py_ssize_t at) {
  char32_t c = text[at];
  if (c == '-') return !is_in(text[at + 1], ">-.");
  return is_alnum(c) || is_in(c, "!\"#$%&'*+.`?\\_/");
}

// The HTML character references that a browser reads without a closing ";" (and before any
// character at all): "Q&A" shows as it is, "a&copy2" as "a©2".
inline constexpr std::array<std::string_view, 106> kOpenCharacterReferences{
    "Aacute", "aacute", "Acirc", "acirc", "acute", "AElig", "aelig", "Agrave", "agrave",
    "AMP", "amp", "Aring", "aring", "Atilde", "atilde", "Auml", "auml", "brvbar", "Ccedil",
    "ccedil", "cedil", "cent", "COPY", "copy", "curren", "deg", "divide", "Eacute", "eacute",
    "Ecirc", "ecirc", "Egrave", "egrave", "ETH", "eth", "Euml", "euml", "frac12", "frac14",
    "frac34", "GT", "gt", "Iacute", "iacute", "Icirc", "icirc", "iexcl", "Igrave", "igrave",
    "iquest", "Iuml", "iuml", "laquo", "LT", "lt", "macr", "micro", "middot", "nbsp", "not",
    "Ntilde", "ntilde", "Oacute", "oacute", "Ocirc", "ocirc", "Ograve", "ograve", "ordf",
    "ordm", "Oslash", "oslash", "Otilde", "otilde", "Ouml", "ouml", "para", "plusmn",
    "pound", "QUOT", "quot", "raquo", "REG", "reg", "sect", "shy", "sup1", "sup2", "sup3",
    "szlig", "THORN", "thorn", "times", "Uacute", "uacute", "Ucirc", "ucirc", "Ugrave",
    "ugrave", "uml", "Uuml", "uuml", "Yacute", "yacute", "yen", "yuml",
};

// A "#" or "&" that opens text a label shows as something else: "#name;" or "&name;", a
// numeric reference "&#", or a reference that needs no ";".
inline bool reference_at(const CodePoints& text, Py_ssize_t at) {
  Py_ssize_t p = at + 1;
  while (is_word(text[p])) ++p;
  if (p > at + 1 && text[p] == ';') return true;
  if (text[at] != '&') return false;
  if (text[at + 1] == '#') return true;
  for (std::string_view name : kOpenCharacterReferences) {
    if (text.has_at(at + 1, name)) return true;
  }
  return false;
}

// An entity code ("#quot;"), an HTML character reference ("&lt", closed or not) or the start of
// an HTML tag: what a label shows as something other than its own characters.
inline bool markup_at(const CodePoints& text, Py_ssize_t at) {
  char32_t c = text[at], next = text[at + 1];
  if (c == '#' || c == '&') return reference_at(text, at);
  if (c == '<') return is_letter(next) || is_in(next, "/!?");
  return false;
}

inline bool has_markup(const CodePoints& text) {
  for (Py_ssize_t at = 0; at < text.size(); ++at) {
    if (markup_at(text, at)) return true;
  }
  return false;
}

inline bool has_any(const CodePoints& text, std::string_view set) {
  for (Py_ssize_t at = 0; at < text.size(); ++at) {
    if (is_in(text[at], set)) return true;
  }
  return false;
}

// Mermaid drops the last ";" of a line where "style" or "classDef" comes before a ":" that a
// "#" and a ";" follow, taking it for a colour; a label of that shape would lose it.
inline bool has_style_rule(const CodePoints& text) {
  Py_ssize_t keyword = -1;
  for (Py_ssize_t at = 0; at < text.size() && keyword < 0; ++at) {
    if ((text[at] == 's' && text.has_at(at, "style")) || (text[at] == 'c' && text.has_at(at, "classDef"))) keyword = at;
  }
  if (keyword < 0) return false;
  Py_ssize_t at = keyword;
  while (at < text.size() && text[at] != ':') ++at;
  while (at < text.size() && text[at] != '#') ++at;
  while (at < text.size() && text[at] != ';') ++at;
  return at < text.size();
}

inline std::string_view ascii_bytes(py::handle text) {
  return {static_cast<const char*>(PyUnicode_DATA(text.ptr())), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

// Whether `text` is ASCII letters, digits and underscores only, the common case, checked on its
// bytes; such a text is one run of id text (after any leading digits), and holds no markup.
inline bool is_word_text(py::handle text) {
  if (!PyUnicode_IS_ASCII(text.ptr())) return false;
  for (char c : ascii_bytes(text)) {
    if (!is_word(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether a word is a keyword as a whole: the only way a keyword ends a run of word characters.
inline bool is_keyword(std::string_view word) {
  if (word.empty() || !may_start_keyword(word.front())) return false;
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) return true;
  }
  for (std::string_view keyword : kLineEndKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

}  // namespace mermaid_lexer

// Whether Mermaid reads `name` as one node id in every place a diagram puts one (a line of its
// own, either end of an edge, the title of a block, before a box's label) and shows it as it is:
// an id is its own label, which is read as HTML.
inline bool is_plain_id(py::handle name) {
  using namespace mermaid_lexer;
  CodePoints text(name);
  if (text.size() > 0 && is_word_text(name)) {
    std::string_view word = ascii_bytes(name);
    while (!word.empty() && is_digit(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    return !is_keyword(word);
  }
  if (text.size() == 0 || text.has_at(0, "%%") || has_markup(text)) return false;  // "%%" opens a comment
  Py_ssize_t at = 0;
  while (at < text.size()) {
    if (keyword_at(text, at)) return false;
    char32_t c = text[at];
    if (c == '"') return false;  // a quoted string
    if (is_digit(c)) {
      while (is_digit(text[at])) ++at;
      continue;
    }
    if (is_in(c, "#&*") || (c == 'v' && !is_word(text[at + 1]))) {  // tokens of their own
      ++at;
      continue;
    }
    if (link_at(text, at)) return false;
    if (c >= 0x80) {
      if (!is_mermaid_letter(c)) return false;
      ++at;
      continue;
    }
    Py_ssize_t end = at;
    while (end < text.size() && is_id_text(text, end)) ++end;
    if (end == at) return false;
    at = end;
  }
  return true;
}

// Whether `label` can stand unquoted between the dashes of a labelled edge and be shown as it is.
inline bool is_plain_edge_label(py::handle label) {
  using namespace mermaid_lexer;
  if (PyUnicode_GET_LENGTH(label.ptr()) > 0 && is_word_text(label)) return true;
  CodePoints text(label);
  if (text.size() == 0 || Py_UNICODE_ISSPACE(text[0]) || Py_UNICODE_ISSPACE(text[text.size() - 1])) return false;
  if (has_any(text, "\"\n\r") || has_markup(text) || has_style_rule(text)) return false;
  for (Py_ssize_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] == '-' && text[at + 1] == '-') return false;
  }
  return true;
}

// `label` in double quotes, as Mermaid shows it: as it is when it holds nothing a quoted label
// reads as syntax or markup, else with every such character as its entity code.
inline py::str quoted_label(py::handle label) {
  using namespace mermaid_lexer;
  CodePoints text(label);
  if (is_word_text(label) || (!has_any(text, "\"`\n\r") && !has_markup(text) && !has_style_rule(text))) {
    static const rt::Name quote("\"");
    return rt::concat(rt::concat(quote, label), quote);
  }
  std::u32string quoted = U"\"";
  for (Py_ssize_t at = 0; at < text.size(); ++at) {
    switch (char32_t c = text[at]) {
      case '"': quoted += U"#quot;"; break;
      case '#': quoted += U"#35;"; break;
      case '&': quoted += U"#amp;"; break;
      case '<': quoted += U"#lt;"; break;
      case '>': quoted += U"#gt;"; break;
      case '`': quoted += U"#96;"; break;
      case '\n': quoted += U"#10;"; break;
      case '\r': quoted += U"#13;"; break;
      case ':': quoted += U"#58;"; break;
      default: quoted += c;
    }
  }
  quoted += U'"';
  PyObject* text_object = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, quoted.data(), static_cast<Py_ssize_t>(quoted.size()));
  return py::reinterpret_steal<py::str>(rt::steal(text_object).release());
}

// The id of a name that is not plain: `kind` ('n' for a node, 'c' for a block that must not be
// the node of its own name), the name's UTF-8 bytes in hex, and a closing ":". Different names
// give different ids, and no id holds a word that Mermaid reads as a keyword or a style.
inline py::str encoded_id(char kind, py::handle name) {
  // A lone surrogate, which a name may hold, takes the three bytes UTF-8 would give it.
  py::object utf8 = rt::steal(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(1, kind);
  for (unsigned char byte : std::string_view(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())))) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0xF];
  }
  id += ':';
  return py::str(id);
}

// The id of the node or block that `name` (in its text form) draws.
inline py::str node_id(py::handle name) {
  py::str text = rt::format(name);
  return is_plain_id(text) ? text : encoded_id('n', text);
}

}  // namespace vorn::utils
