#pragma once
// Links that leave the program: only http, https, mailto and tel URLs are ever opened, and
// always in the parser's normalised form, never the text the page passed.
#include <string_view>

#include "desktop/app_handle.hpp"
#include "runtime/result.hpp"
#include "url/url.hpp"

namespace velmor::desktop {

// True for the schemes "http", "https", "mailto" and "tel", compared whole.
bool is_external_scheme(const url::Url& u);

// The text parsed as an absolute URL with an external scheme, or "invalid url: {}" with
// the parser's description, or "scheme '{}' is not allowed". Opens nothing.
Result<url::Url> open_external_url(std::string_view text);

// The body of the command desktop_open_external: checks the URL, then has the opener open
// its serialised form. Logs nothing; every failure is the answer.
Status desktop_open_external(const AppHandle& app, std::string_view text);

}  // namespace velmor::desktop
