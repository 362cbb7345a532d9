/*
 * Connects the asset table to WebKit. A custom-scheme handler passes each request's path to
 * serve_asset and turns the AssetResponse into a WebKit response carrying the status, the MIME
 * type, the optional CSP header and a CORS header for the app origin. The handler's data is
 * created at registration and is freed through the registration's destroy notify.
 */
#include "shell/webview/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <exception>
#include <memory>
#include <utility>

namespace velmor::shell {

namespace {

// Same text as kAppOrigin in bridge.hpp; it is the only origin named in the
// Access-Control-Allow-Origin header.
constexpr const char* kAppOriginText = "velmor-app://localhost";

// The registration owns this through the destroy notify given in register_asset_scheme; `assets`
// is only borrowed.
struct SchemeData {
  const context::AssetTable* assets;
  std::string policy;
};

void finish(WebKitURISchemeRequest* request, AssetResponse r) {
  // The body moves onto the heap so the GBytes can point at it without a copy. The free func
  // deletes the vector when the last reference to the bytes drops, which can be after this
  // function returns.
  auto* bytes = new std::vector<unsigned char>(std::move(r.body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, guint(r.status), r.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  // WebKit checks CORS on a custom scheme even for the page's own origin (module scripts,
  // fetch): allow that origin and no other.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOriginText);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references to the response, stream and bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    // A request with no path is served as "/", which names no file and so gets index.html.
    finish(request, serve_asset(*data->assets, data->policy, path ? path : "/"));
  } catch (const std::exception& e) {
    // Never unwind into WebKit: answer the request as failed instead.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const context::AssetTable* assets, std::string policy) {
  const std::string scheme(kAssetSchemeName);
  // Freed by the destroy notify below when the registration goes, not by this function.
  auto* data = new SchemeData{assets, std::move(policy)};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, data, [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace velmor::shell
