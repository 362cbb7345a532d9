#pragma once
// Credentials travel inside URLs (user info, signed queries, tokens); anything that
// leaves the process as text (log records, crash breadcrumbs) goes through this first.
#include <string>
#include <string_view>

namespace velmor::log {

// Every URL in `text` ("scheme://..." and "scheme:...?..." forms) written with its
// user info removed and each query and fragment value replaced by "…" (keys kept; a
// part with no "=" counts as a value). Text holding no URL comes back unchanged.
std::string redact_urls(std::string_view text);

}  // namespace velmor::log
