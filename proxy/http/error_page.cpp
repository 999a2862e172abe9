#include "proxy/http/error_page.h"

#include "core/config.h"
#include "core/filecache.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "http/date.h"
#include "http/html.h"
#include "http/response.h"

namespace velmor::proxy {

namespace {

struct PageText {
  std::string_view name;
  int status;
  std::string_view title;
  std::string_view text;
};

const PageText& page_text(ErrorPage page) {
  static const PageText pages[] = {
      {"bad", 400, "Bad request", "The proxy could not read this request."},
      {"forbidden", 403, "Forbidden", "You may not use the proxy for this request."},
      {"unsupsrvc", 501, "Unsupported service", "The proxy does not carry requests of this kind."},
      {"vhcauth", 407, "Log in to the proxy", "The proxy needs your user name and password."},
      {"vhcdeny", 403, "Access denied", "The proxy does not serve your address."},
      {"errhttp", 502, "No answer", "The server closed the connection without a proper answer."},
      {"failhttp", 502, "Cannot connect", "The proxy could not connect to the server."},
      {"failhttp", 504, "Unknown host", "The proxy could not find the server's address."},
      {"ftpwwwprob", 502, "FTP problem", "The FTP server did not give what was asked for. It said:"},
      {"ftpauth", 401, "FTP login", "The FTP server wants a user name and password. It said:"},
  };
  return pages[static_cast<int>(page)];
}

constexpr std::size_t kLargestPage = 64 * 1024;

// The site's own page of that name, when there is one: web.dir (or "wwwpages")
// and proxy.error.path (or /internal/errorpages/firewall/), <name>.html.
// "<!--url-->" in it stands for the request's URL.
std::optional<std::string> site_page(std::string_view name, std::string_view url) {
  const std::string& root = text_of(config.web_dir);
  const std::string& folder = text_of(config.proxy_error_path);
  std::string path = path_join(path_join(root.empty() ? "wwwpages" : root,
                                         folder.empty() ? "internal/errorpages/firewall" : folder),
                               std::string(name) + ".html");
  CacheFile file = filecache_open(path, FileMode::read);
  if (!file) return std::nullopt;
  std::string page;
  for (std::uint64_t at = 0; page.size() <= kLargestPage;) {
    std::string_view part = filecache_view(file, at);
    if (part.empty()) break;
    page.append(part);
    at += part.size();
  }
  filecache_close(file);
  if (page.empty() || page.size() > kLargestPage) return std::nullopt;
  const std::string escaped = http::html_escape(url);
  for (std::size_t at = 0; (at = page.find("<!--url-->", at)) != std::string::npos; at += escaped.size())
    page.replace(at, 10, escaped);
  return page;
}

std::string builtin_page(const PageText& p, std::string_view url, std::string_view detail) {
  std::string body = "<html><head><title>";
  body.append(p.title).append("</title></head>\n<body><h1>").append(p.title).append("</h1>\n<p>").append(p.text);
  if (!detail.empty()) body.append("</p>\n<pre>").append(http::html_escape(detail)).append("</pre>\n<p>");
  if (!url.empty()) body.append("</p>\n<p>").append(http::html_escape(url));
  body.append("</p>\n<p><i>Velmor Server Suite ").append(kVersion).append(" (").append(p.name);
  body.append(")</i></p>\n</body></html>\n");
  return body;
}

}  // namespace

std::string_view error_page_name(ErrorPage page) { return page_text(page).name; }
int error_page_status(ErrorPage page) { return page_text(page).status; }

std::string error_response(ErrorPage page, std::string_view url, std::string_view detail) {
  const PageText& p = page_text(page);
  std::string body = site_page(p.name, url).value_or(std::string());
  if (body.empty()) body = builtin_page(p, url, detail);
  std::string head = http::status_line(p.status);
  head.append("Server: Velmor Web Server (").append(kVersion).append(")\r\nExpires: 0\r\nDate: ");
  head.append(http::http_date(server_now ? server_now : std::time(nullptr))).append("\r\n");
  if (page == ErrorPage::vhcauth) head.append("Proxy-Authenticate: Basic realm=\"Velmor Server Access\"\r\n");
  if (page == ErrorPage::ftpauth) head.append("WWW-Authenticate: Basic realm=\"FTP login\"\r\n");
  head.append("Content-Type: text/html\r\nContent-Length: ").append(std::to_string(body.size()));
  head.append("\r\nConnection: close\r\n\r\n");
  return head + body;
}

}  // namespace velmor::proxy
