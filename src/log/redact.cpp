#include "log/redact.hpp"

#include <algorithm>

namespace velmor::log {

namespace {

constexpr std::string_view kElided = "\xE2\x80\xA6";  // "…"

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where a URL written into free text stops.
bool ends_url(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Sentence punctuation right after a URL belongs to the text, not to the URL.
bool is_trailing_punct(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' ||
         c == ']' || c == '}';
}

// "a=1&b&c=" -> "a=…&…&c=": non-empty values elided, keys and separators kept.
void append_elided_pairs(std::string& out, std::string_view part) {
  std::size_t i = 0;
  while (true) {
    std::size_t amp = part.find('&', i);
    std::string_view item = part.substr(i, amp == std::string_view::npos ? part.npos : amp - i);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (!item.empty()) out += kElided;
    } else {
      out += item.substr(0, eq + 1);
      if (eq + 1 < item.size()) out += kElided;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    i = amp + 1;
  }
}

// Writes one URL (scheme included) redacted. `hier` is everything after "scheme:".
void append_redacted(std::string& out, std::string_view scheme, std::string_view hier) {
  out += scheme;
  out += ':';
  std::size_t q = hier.find_first_of("?#");
  std::string_view head = hier.substr(0, q);
  if (head.starts_with("//")) {
    std::string_view rest = head.substr(2);
    std::size_t auth_end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, auth_end);
    std::size_t at = authority.rfind('@');
    out += "//";
    out += at == std::string_view::npos ? rest : rest.substr(at + 1);
  } else {
    out += head;
  }
  if (q == std::string_view::npos) return;
  std::string_view tail = hier.substr(q);
  std::size_t hash = tail.find('#');
  if (tail[0] == '?') {
    out += '?';
    append_elided_pairs(out, tail.substr(1, hash == std::string_view::npos ? tail.npos : hash - 1));
  }
  if (hash != std::string_view::npos) {
    out += '#';
    append_elided_pairs(out, tail.substr(hash + 1));
  }
}

}  // namespace

std::string redact_urls(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  if (text.find(':') == npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  std::size_t pos = 0;
  // Every colon of one run of URL characters shares the run's end, and the next '?'
  // holds until a colon passes it: both are kept so that text full of colons stays
  // linear.
  std::size_t run_end = 0;      // where the run of the last colon looked at stops
  std::size_t trimmed_end = 0;  // run_end less its trailing punctuation
  std::size_t next_q = 0;       // the first '?' at or after the last look, or npos
  bool q_known = false;
  while (true) {
    std::size_t colon = text.find(':', pos);
    if (colon == npos) break;
    std::size_t start = colon;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < colon && !is_alpha(text[start])) ++start;
    if (colon >= run_end) {
      run_end = colon + 1;
      while (run_end < text.size() && !ends_url(text[run_end])) ++run_end;
      trimmed_end = run_end;
      while (trimmed_end > colon + 1 && is_trailing_punct(text[trimmed_end - 1])) --trimmed_end;
    }
    std::size_t end = std::max(trimmed_end, colon + 1);
    if (!q_known || (next_q != npos && next_q <= colon)) {
      next_q = text.find('?', colon + 1);
      q_known = true;
    }
    std::string_view hier = text.substr(colon + 1, end - colon - 1);
    bool is_url = start < colon && (hier.starts_with("//") || (next_q != npos && next_q < end));
    if (!is_url) {
      pos = colon + 1;
      continue;
    }
    out += text.substr(copied, start - copied);
    append_redacted(out, text.substr(start, colon - start), hier);
    copied = pos = end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace velmor::log
