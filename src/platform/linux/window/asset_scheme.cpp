/*
 * Answers the web view's requests for the front end from assets embedded in the program.
 * Registration hands WebKit a callback, which parses the address, looks up its path and finishes
 * the request with the asset's bytes or with an empty error response. Each path through the
 * callback finishes the request exactly once.
 */
#include "asset_scheme.hpp"

#include <string>

#include "shell_state.hpp"

namespace tessaly::platform::window_shell {
namespace {

// An empty body with the given status. The request holds its own references once finished, so the
// local ones are dropped here.
void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_error_free(error);
    finish_status(request, 400, "Bad Request");
    return;
  }
  const char* host = g_uri_get_host(uri);
  const TessalyShellAsset* asset = nullptr;
  // Only the path is looked up, so "/main.js?v=2" finds "/main.js". An address without a host, or
  // with another one, leaves asset null and ends as 404. The lookup must precede the unref,
  // because host and path point into uri.
  if (host && g_ascii_strcasecmp(host, "app") == 0) asset = find_asset(g_uri_get_path(uri));
  g_uri_unref(uri);
  if (!asset) {
    finish_status(request, 404, "Not Found");
    return;
  }
  // The embedded bytes live as long as the module; the stream only borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type);
  // The same type as a header, so that fetch() sees it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->mime_type);
  // The response takes ownership of the headers, which is why they are not released below as the
  // response and stream are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  // Borrowed from the context, so it is not released here.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace tessaly::platform::window_shell
