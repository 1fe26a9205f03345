// gateway/web/WebPage.cpp - see WebPage.h.
#include "web/WebPage.h"

#include <cstring>
#include <string_view>

namespace kavrel::gateway {

namespace {

struct WebFile {
  const char* path;
  const char* content;
};

constexpr WebFile kWebFiles[] = {
#include "WebAssets.inc"
};

const char* ContentTypeOf(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

HttpResponse Serve(const WebFile& file) {
  HttpResponse response;
  response.contentType = ContentTypeOf(file.path);
  response.body = file.content;
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The page runs only its own script and talks only to this gateway.
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; img-src 'self' blob: data:; "
                                "media-src 'self' blob:; connect-src 'self'; "
                                "frame-ancestors 'none'");
  return response;
}

}  // namespace

void AddWebPage(HttpService& http) {
  for (const WebFile& file : kWebFiles) {
    const std::string_view path = file.path;
    // index.html is the page at "/"; "/" as a handler's path also takes every path no other
    // handler has, which are answered 404 as before.
    const std::string served = path == "/index.html" ? "/" : std::string(path);
    http.AddOpenPath(served);
    http.AddHandler(served, [&file, served](const HttpRequest& request) {
      if (request.path != served) {
        return HttpResponse::Error(404, "no such path");
      }
      if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse response = HttpResponse::Error(405, "method not allowed");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
      }
      return Serve(file);
    });
  }
}

}  // namespace kavrel::gateway
