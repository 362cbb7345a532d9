#include "json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/utf8.hpp"

namespace velmor::json {
namespace {

// ---- UTF-8 -------------------------------------------------------------------------


void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- the fast string path --------------------------------------------------------------
//
// nlohmann's lexer reads a string one character at a time into a token buffer, which is
// far too slow for inline file content. Before the parse, one pass finds the string
// literals, and every long one that is valid is decoded here; the parser is then fed the
// text with that literal's content left out, so it sees "" and the reader substitutes
// the decoded value. This decoder accepts a subset of what the lexer accepts (anything it
// refuses is left to the lexer), so the grammar stays the lexer's.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }

// True when one of the 8 bytes is a control character, '"', '\\' or non-ASCII.
inline bool special8(std::uint64_t x) {
  const bool control = ((x - kOnes * 0x20) & ~x & kHighs) != 0;
  return control || (x & kHighs) != 0 || has_zero_byte(x ^ (kOnes * '"')) || has_zero_byte(x ^ (kOnes * '\\'));
}

inline bool special1(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const unsigned char* p, const unsigned char* e, std::uint32_t& out) {
  if (e - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// Decodes the literal whose content starts at `p` into `out`; returns its closing quote,
// or nullptr when the literal is not valid (or not terminated).
const unsigned char* decode_literal(const unsigned char* p, const unsigned char* e, std::string& out) {
  out.clear();
  const unsigned char* run = p;
  for (;;) {
    while (e - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (special8(x)) break;
      p += 8;
    }
    while (p < e && !special1(*p)) ++p;
    if (p >= e) return nullptr;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, e);
      if (n == 0) return nullptr;
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (c == '"') return p;
    if (c < 0x20 || e - p < 2) return nullptr;
    // an escape
    const unsigned char k = p[1];
    p += 2;
    switch (k) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(p, e, cp)) return nullptr;
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo;
          if (e - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, e, lo) || lo < 0xDC00 || lo > 0xDFFF)
            return nullptr;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return nullptr;
    }
    run = p;
  }
}

struct Span {
  const char* begin;  // first byte of the literal's content
  const char* end;    // its closing quote
};

struct Prescan {
  std::vector<Span> spans;
  std::vector<std::string> decoded;
};

void prescan(std::string_view text, std::size_t min_len, Prescan& ps) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const auto* e = b + text.size();
  const unsigned char* p = b;
  std::string scratch;
  for (;;) {
    p = static_cast<const unsigned char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
    if (p == nullptr) return;
    const unsigned char* content = p + 1;
    const unsigned char* close = decode_literal(content, e, scratch);
    // From a literal we cannot decode on, where literals begin is no longer known;
    // the lexer reads the rest (and most likely fails on that literal).
    if (close == nullptr) return;
    if (static_cast<std::size_t>(close - content) >= min_len) {
      ps.spans.push_back({reinterpret_cast<const char*>(content), reinterpret_cast<const char*>(close)});
      ps.decoded.push_back(std::move(scratch));
      scratch = std::string();
    }
    p = close + 1;
  }
}

// Where the lexer has read to, and the next literal content to leave out.
struct Cursor {
  const char* pos;
  const Span* next;
  const Span* last;
  std::size_t jumped = 0;
};

class SkipIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SkipIterator() = default;
  SkipIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
  reference operator*() const { return *p_; }
  SkipIterator& operator++() {
    ++p_;
    if (c_->next != c_->last && p_ == c_->next->begin) {
      p_ = c_->next->end;
      ++c_->next;
      ++c_->jumped;
    }
    c_->pos = p_;
    return *this;
  }
  SkipIterator operator++(int) {
    SkipIterator t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const SkipIterator& a, const SkipIterator& b) { return a.p_ == b.p_; }
  friend bool operator!=(const SkipIterator& a, const SkipIterator& b) { return a.p_ != b.p_; }

 private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

// Replaces each invalid sequence by U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    const std::size_t n = utf8_sequence_length(p, e);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// ---- the SAX handler that builds the tree ---------------------------------------------

class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view text, const ReadOptions& opt, Cursor& cur, Prescan& ps)
      : text_(text), opt_(opt), cur_(cur), ps_(ps) {}

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(std::int64_t i) { return add(Value::negative_integer(i)); }
  bool number_unsigned(std::uint64_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(double d, const std::string& lexeme) {
    return add(Value::floating(d, lexeme.find_first_of(".eE") == std::string::npos));
  }
  bool string(std::string& s) { return add(Value::string(take(s))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool key(std::string& s) {
    std::string k = take(s);
    Frame& f = stack_.back();
    if (!opt_.allow_duplicate_keys) {
      const Object& members = f.container->as_object();
      bool dup = false;
      if (members.size() < 16) {
        dup = std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == k; });
      } else {
        if (!f.keys) {
          f.keys = std::make_unique<std::unordered_set<std::string>>();
          for (const Member& m : members) f.keys->insert(m.key);
        }
        dup = !f.keys->insert(k).second;
      }
      if (dup) return fail("duplicate key \"" + excerpt(k) + "\"");
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (what.rfind("parse error", 0) == 0) {
      if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    }
    // The lexer quotes the whole token it read, which may be megabytes of a broken
    // string or invalid UTF-8: keep its end only.
    const std::string quoted = "last read: '" + last_token + "'";
    if (auto p = what.find(quoted); p != std::string::npos) {
      std::string tail = last_token;
      bool cut = false;
      if (tail.size() > 40) {
        tail.erase(0, tail.size() - 40);
        cut = true;
      }
      what.replace(p, quoted.size(), "last read: '" + std::string(cut ? "..." : "") + valid_utf8(tail) + "'");
    }
    return fail(valid_utf8(what));
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value* container;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  std::size_t offset() const { return static_cast<std::size_t>(cur_.pos - text_.data()); }

  bool fail(std::string what) {
    error_ = error_at(text_, offset(), what);
    return false;
  }

  std::string take(std::string& lexed) {
    if (cur_.jumped > consumed_) return std::move(ps_.decoded[consumed_++]);
    return std::move(lexed);
  }

  Value* place(Value v) {
    v.set_end(offset());
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back().container;
    if (top->is(Kind::Array)) {
      top->as_array().push_back(std::move(v));
      return &top->as_array().back();
    }
    top->as_object().push_back(Member{std::move(key_), std::move(v)});
    return &top->as_object().back().value;
  }

  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value v) {
    if (stack_.size() + 1 > opt_.max_depth)
      return fail("nesting deeper than " + std::to_string(opt_.max_depth) + " levels");
    stack_.push_back(Frame{place(std::move(v)), nullptr});
    return true;
  }

  bool close() {
    stack_.back().container->set_end(offset());
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const ReadOptions& opt_;
  Cursor& cur_;
  Prescan& ps_;
  std::size_t consumed_ = 0;
  std::vector<Frame> stack_;
  std::string key_;
  Value root_;
  std::string error_;
};

}  // namespace

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return {lines + 1, column};
}

std::string error_at(std::string_view text, std::size_t offset, std::string_view what) {
  const Position p = position_at(text, offset);
  std::string out(what);
  out += " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
  return out;
}

std::string excerpt(std::string_view s, std::size_t max) {
  if (s.size() <= max) return valid_utf8(s);
  std::size_t cut = max;
  // do not split a character
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return valid_utf8(s.substr(0, cut)) + "...";
}

Result<Value> read(std::string_view text, const ReadOptions& options) {
  // A byte order mark is not JSON text; the lexer would skip it silently.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err(error_at(text, 1, "unexpected byte order mark"));

  // The lexer takes a NUL byte for the end of the input; it is never valid JSON text.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return err(error_at(text, nul + 1, "unexpected NUL byte"));

  Prescan ps;
  prescan(text, options.fast_string_min, ps);
  Cursor cur{text.data(), ps.spans.data(), ps.spans.data() + ps.spans.size()};
  Builder builder(text, options, cur, ps);
  const SkipIterator first(text.data(), &cur);
  const SkipIterator last(text.data() + text.size(), &cur);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return err(builder.error());
  return std::move(builder.root());
}

}  // namespace velmor::json
