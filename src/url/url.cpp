/*
 * Parses URL text into a Url and serialises it back, following the WHATWG state machine. parse()
 * refuses inputs of 2^32 bytes or more, cleans the text with preprocess(), then runs a Parser. The
 * Parser walks the bytes one at a time through the State values, gathering each part in one shared
 * buffer and writing it straight into the Url it returns. A relative input takes scheme,
 * authority, path and query from the base Url as the states call for them. href() and path()
 * rebuild the text from the stored parts, which are already encoded.
 */
#include "url/url.hpp"

#include <cstddef>

#include "runtime/ascii.hpp"
#include "runtime/utf8.hpp"
#include "url/host.hpp"
#include "url/percent.hpp"

namespace velmor::url {

using detail::EncodeSet;
using detail::percent_encode;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port, so it is tested apart from the five schemes that have
// one.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// Opaque paths come back as stored; otherwise each segment gets a leading slash, so ["a", ""]
// gives "/a/" and an empty list gives the empty string.
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  // Only a present host, even an empty one as in file URLs, brings the "//" authority; credentials
  // and port are written only inside it.
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without it "//" would read back as an authority.
    out += "/.";
  }
  out += path();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Takes "|" as well as ":" after the letter; the normalized test below wants ":" only.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The two characters must end the text or be followed by a slash, backslash, "?" or "#": "C:/x"
// and "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Comparisons ignore case, so "%2E" and ".%2E" count as dots too.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Strips leading and trailing C0 controls and spaces, removes tabs and
// newlines, and replaces ill-formed UTF-8 with U+FFFD as a decoder would.
std::string preprocess(std::string_view in) {
  // Every byte up to 0x20 counts as a C0 control or space, so trimming stops at the first byte
  // above it on each side.
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e;) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c != '\t' && c != '\n' && c != '\r') out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A zero length marks an ill-formed sequence: one U+FFFD replaces only its first byte and the
    // next byte is tried afresh, so two bad bytes give two replacements.
    std::size_t len = utf8_sequence_length(in, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.data() + i, len);
      i += len;
    }
  }
  return out;
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

// Holds the cleaned input and a position that the states move back and forth; it writes into url_
// directly through Url's friend access.
class Parser {
 public:
  Parser(std::string input, const Url* base) : s_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  int at(std::ptrdiff_t i) const {
    // Bytes come back as 0..255, so no byte ever equals kEof; any index before 0 or past the end
    // reads as kEof.
    return i >= 0 && static_cast<std::size_t>(i) < s_.size() ? static_cast<unsigned char>(s_[i]) : kEof;
  }
  // The text after the current code point.
  std::string_view remaining() const {
    auto i = static_cast<std::size_t>(p_ + 1);
    return i <= s_.size() ? std::string_view(s_).substr(i) : std::string_view();
  }
  std::string_view from_pointer() const {
    auto i = static_cast<std::size_t>(p_);
    return i <= s_.size() ? std::string_view(s_).substr(i) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }
  // "?" starts an empty query, "#" an empty fragment; false for anything else.
  bool begin_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query_ = "";
      state = State::kQuery;
    } else if (c == '#') {
      url_.fragment_ = "";
      state = State::kFragment;
    } else {
      return false;
    }
    return true;
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string s_;
  const Url* base_;
  Url url_;
  // Signed because states step it back before the loop's increment, down to -1 when the scheme
  // state starts over from the first byte.
  std::ptrdiff_t p_ = 0;
};

Result<Url> Parser::run() {
  State state = State::kSchemeStart;
  std::string buffer;
  // These flags live for the whole run, as the authority and host states see their bytes over many
  // iterations.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto fail = [](std::string_view text) { return err(std::string(text)); };

  for (;;) {
    const int c = at(p_);
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Stepping back one makes the loop's increment land on the same byte again, so the next
          // state reads it afresh; every other "--p_" below works the same way.
          --p_;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // No valid scheme: -1 plus the loop's increment restarts at byte 0, with the whole input
          // read as relative.
          p_ = -1;
        }
        break;

      case State::kNoScheme:
        // Also "relative URL without a base" when the base cannot take one.
        if (!base_ || (base_->opaque_path_ && c != '#')) return fail(kRelativeWithoutBase);
        // Only "#..." reaches here with an opaque base: "#x" against "mailto:a" gives
        // "mailto:a#x", and the loop's increment steps past the "#".
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state = State::kRelative;
          --p_;
        } else {
          state = State::kFile;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          // At end of input the base's path and query stay whole, so "" against a base yields the
          // base without its fragment; "?" keeps the path but starts a new query.
          if (!begin_query_or_fragment(c, state) && c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        // For special schemes a backslash counts as a slash, so "\\h" names an authority just as
        // "//h" does.
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority_from_base();
          state = State::kPath;
          --p_;
        }
        break;

      // Missing slashes are tolerated: "http:h" still reaches the authority state with "h" as its
      // first byte.
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) ++p_;
        else --p_;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A repeated "@" belongs to the credentials: the earlier one goes back in as "%40" ahead
          // of the new chunk. Only the first ":" over all chunks splits user from password; later
          // colons go into the password.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(ch), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Credentials with no host ("http://user@/").
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        // Colons inside "[...]" belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          // A port with no host ("http://:80/").
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = detail::parse_host(buffer, !special());
          if (!host) return std::move(host).take_error();
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return fail(kEmptyHost);
          auto host = detail::parse_host(buffer, !special());
          if (!host) return std::move(host).take_error();
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            // Checked after every digit, so a long run of digits fails as soon as it passes 65535
            // and never overflows.
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<unsigned long>(d - '0');
              if (port > 65535) return fail(kInvalidPort);
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --p_;
        } else {
          return fail(kInvalidPort);
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        // A file URL always has a host, empty unless one is given.
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (!begin_query_or_fragment(c, state) && c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
            else url_.segments_.clear();
            state = State::kPath;
            --p_;
          }
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0]))
              url_.segments_.push_back(base_->segments_[0]);
          }
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // Kept in the buffer: the path state takes it as the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::kPathStart;
          } else {
            auto host = detail::parse_host(buffer, false);
            if (!host) return std::move(host).take_error();
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        // Special paths always begin a segment: one leading slash or backslash is consumed, and
        // any other byte is read again as the start of the first segment.
        if (special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (!begin_query_or_fragment(c, state) && c != kEof) {
          state = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." pops a segment; when it ends the input or comes before "?" or "#", an empty
          // segment follows so the path ends in "/": "/a/b/.." gives ["a", ""], shown as "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.segments_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // A first file segment "C|" is stored as "C:".
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url_.segments_.push_back(std::move(buffer));
          }
          buffer.clear();
          // Starts the query or fragment when c is "?" or "#"; after a slash the state stays in
          // kPath for the next segment.
          begin_query_or_fragment(c, state);
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (begin_query_or_fragment(c, state)) break;
        if (c == ' ') {
          // A space right before "?" or "#" is written %20, so that the path
          // never ends in a space once the query or fragment is gone.
          auto rest = remaining();
          url_.opaque_ += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url_.opaque_, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery: {
        // Taken whole up to the fragment: the query is the bulk of many inputs.
        auto rest = from_pointer();
        auto hash = rest.find('#');
        auto part = rest.substr(0, hash);
        if (!url_.query_) url_.query_.emplace();
        percent_encode(*url_.query_, part, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        // p_ lands on "#" or at the end; the loop's increment then steps past the "#" into the
        // fragment.
        p_ += static_cast<std::ptrdiff_t>(part.size());
        if (hash != std::string_view::npos) {
          url_.fragment_ = "";
          state = State::kFragment;
        }
        break;
      }

      case State::kFragment: {
        auto rest = from_pointer();
        if (!url_.fragment_) url_.fragment_.emplace();
        percent_encode(*url_.fragment_, rest, EncodeSet::kFragment);
        // The fragment takes the rest of the input at once; jumping to the end stops the loop.
        p_ = static_cast<std::ptrdiff_t>(s_.size());
        break;
      }
    }
    // A state sees kEof once, at p_ equal to the size; a step back there feeds kEof again to the
    // next state, so each open part is closed in turn.
    if (p_ >= static_cast<std::ptrdiff_t>(s_.size())) break;
    ++p_;
  }
  return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base) {
  // Inputs of 2^32 bytes or more are refused before any other work.
  if (input.size() >= (std::uint64_t{1} << 32)) return err(std::string(kTooLong));
  return Parser(preprocess(input), base).run();
}

}  // namespace velmor::url
