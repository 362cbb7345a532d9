/*
 * Parses a URL text, lets it through only with an external scheme, and only then asks the
 * application's opener to open it; otherwise the parse or scheme error is returned.
 */
#include "desktop/external.hpp"

#include <string>

namespace velmor::desktop {

bool is_external_scheme(const url::Url& u) {
  const std::string& s = u.scheme();
  // Whole-string comparison, so "https" passes and "httpsx" does not.
  return s == "tel" || s == "http" || s == "https" || s == "mailto";
}

Result<url::Url> open_external_url(std::string_view text) {
  Result<url::Url> parsed = url::parse(text);
  if (!parsed) return err("invalid url: " + parsed.error());
  if (!is_external_scheme(*parsed)) return err("scheme '" + parsed->scheme() + "' is not allowed");
  return parsed;
}

Status desktop_open_external(const AppHandle& app, std::string_view text) {
  Result<url::Url> checked = open_external_url(text);
  if (!checked) return std::move(checked).take_error();
  // The normalised form, so what opens is what was checked.
  return app.opener().open(checked->href());
}

}  // namespace velmor::desktop
