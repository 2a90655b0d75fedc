/*
 * Answers page requests for the application's scheme out of the embedded asset table. Registration
 * builds one Scheme and gives it to the web context, which passes it back on each request and
 * deletes it through the destroy callback. The request callback checks the host, asks serve_asset
 * for the path and then finishes the request once, with either an error or a 200 response.
 */
#include "platform/webkit/scheme_handler.h"

#include <libsoup/soup.h>

#include "platform/webkit/glib_handles.h"
#include "platform/webkit/navigation.h"

namespace dazo {
namespace {

// Borrows the table and owns the directives, which are built once at registration and reused for
// each request.
struct Scheme {
  const AssetTable* table;
  std::vector<config::Directive> directives;
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<Scheme*>(data);
  // Only the one host: another would be another origin sharing the table.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  // `host` points into `uri`, so it is compared before the unref, while `path` is a copy and stays
  // valid. A URI that does not parse leaves `host` null and is refused like a foreign host.
  const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  std::string path = uri != nullptr ? g_uri_get_path(uri) : "";
  bool own = host != nullptr && std::string_view(host) == "app";
  if (uri != nullptr) g_uri_unref(uri);

  auto served =
      own ? serve_asset(*scheme->table, path, scheme->directives)
          : Result<ServedAsset, std::string>(err(std::string("not the application's host")));
  if (!served) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // Moved to the heap because the stream may be read after this callback returns. The bytes point
  // at the string without copying it, and their free function deletes it when the last reference
  // goes.
  auto* body = new std::string(std::move(served->body));
  CHandle<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable& table,
                         std::string media_origin) {
  auto* scheme = new Scheme{&table, config::policy_directives(media_origin)};
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_request,
                                         scheme,
                                         [](gpointer d) { delete static_cast<Scheme*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context (the clipboard works) with a proper origin of its own.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
}

}  // namespace dazo
