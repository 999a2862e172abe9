#include "proxy/http/request.h"

#include "core/address.h"
#include "core/util.h"
#include "proxy/access.h"

namespace velmor::proxy {

namespace {

ProxyRequest refuse(ProxyRequest r, RequestKind kind, std::string why) {
  r.kind = kind;
  r.why = std::move(why);
  return r;
}

std::string version_text(int version) { return version >= 11 ? "1.1" : "1.0"; }

}  // namespace

std::string ProxyRequest::url_text() const {
  if (kind == RequestKind::tunnel) return host_port_text(host, port);
  http::Url u = url;
  u.has_fragment = false;
  u.fragment.clear();
  return u.text();
}

bool ProxyRequest::private_login() const {
  return kind == RequestKind::ftp && ((!ftp_user.empty() && !str_iequals(ftp_user, "anonymous")) || ftp_password);
}

ProxyRequest read_request(http::RequestHead head) {
  ProxyRequest r;
  r.head = std::move(head);
  const http::RequestHead& h = r.head;
  if (h.method.size() > kMaxMethod) return refuse(std::move(r), RequestKind::bad, "method too long");
  if (h.headers.has("Transfer-Encoding")) return refuse(std::move(r), RequestKind::bad, "a request body in a transfer coding");
  r.framing = http::request_framing(h);
  if (!r.framing.ok()) return refuse(std::move(r), RequestKind::bad, std::string(r.framing.error));
  if (str_iequals(h.method, "CONNECT")) {
    auto target = http::parse_target(h.target, "CONNECT");
    if (!target) target = http::parse_target(h.target + ":443", "CONNECT");  // no port: the TLS one
    if (!target || target->host.empty()) return refuse(std::move(r), RequestKind::bad, "tunnel target without host and port");
    r.url = *target;
    r.host = target->host;
    r.port = target->port;
    r.kind = RequestKind::tunnel;
    return r;
  }
  auto url = http::parse_url(h.target);
  if (!url || url->scheme.empty() || !url->has_authority || url->host.empty())
    return refuse(std::move(r), RequestKind::bad, "URL without a host");
  r.url = std::move(*url);
  r.host = r.url.host;
  r.port = r.url.effective_port();
  r.kind = r.url.scheme == "http"     ? RequestKind::http
           : r.url.scheme == "ftp"    ? RequestKind::ftp
           : r.url.scheme == "gopher" ? RequestKind::gopher
                                      : RequestKind::unsupported;
  if (r.kind == RequestKind::ftp || r.kind == RequestKind::gopher) {
    std::string path = r.url.path, query = r.url.query;
    http::url_decode(path, false);
    http::url_decode(query, false);
    if (r.kind == RequestKind::ftp) {
      r.ftp_user = r.url.user();
      r.ftp_password = r.url.password();
      auto field = h.headers.get("Authorization");
      if (r.ftp_user.empty() && !r.ftp_password && field) {
        auto given = basic_credentials(*field);
        if (!given) return refuse(std::move(r), RequestKind::bad, "an Authorization field that is no Basic login");
        r.ftp_user = std::move(given->user);
        r.ftp_password = std::move(given->password);
      }
    }
    for (const std::string& part : {path, query, r.ftp_user, r.ftp_password.value_or(std::string())}) {
      if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return refuse(std::move(r), RequestKind::bad, "a line end or NUL in the URL");
    }
  }
  return r;
}

std::string outward_head(const ProxyRequest& request, const Outward& how) {
  const http::RequestHead& h = request.head;
  http::HeaderList fields = h.headers;
  fields.remove_hop_by_hop();
  fields.remove("If-Modified-Since");
  fields.remove("Range");
  if (!how.remove.empty()) {
    http::HeaderList kept;
    for (const http::Field& f : fields.fields())
      if (!wildcard_match(f.name, how.remove)) kept.add(f.name, f.value);
    fields = std::move(kept);
  }
  fields.set("Host", request.url.host_port());
  const std::string version = version_text(h.version);
  std::string via = version + " " + std::string(how.server);
  if (how.via_long) via += std::string(" (Velmor Server Suite) for ") + std::string(how.client);
  if (auto old = fields.get("Via")) {
    fields.set("Via", fields.joined("Via") + ", " + via);
  } else {
    fields.add("Via", via);
  }
  std::string_view add = how.add;
  while (!add.empty()) {
    std::size_t end = add.find('\n');
    std::string_view line = add.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    http::add_field_line(line, fields, http::FieldFold::refuse);  // a line that is no field is left out
    add = end == std::string_view::npos ? std::string_view{} : add.substr(end + 1);
  }
  fields.add("Connection", "close");
  if (how.identity) fields.set("Accept-Encoding", "identity");
  http::Url target = request.url;
  target.has_fragment = false;
  std::string out = h.method + " " + (how.to_parent ? target.text() : request.url.target()) + " HTTP/" + version + "\r\n";
  out += fields.text();
  out += "\r\n";
  return out;
}

}  // namespace velmor::proxy
