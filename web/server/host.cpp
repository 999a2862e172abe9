#include "web/server/host.h"

#include "core/config.h"
#include "core/globals.h"
#include "core/network.h"
#include "core/util.h"
#include "http/date.h"
#include "http/url.h"
#include "users/groups.h"
#include "web/lang/apps.h"

namespace velmor::web {

std::optional<std::string> SuiteHost::variable(std::string_view name, const PageRequest&) {
  if (str_iequals(name, "host name")) return host_name().empty() ? std::string("Unknown") : host_name();
  if (str_iequals(name, "admin email")) return text_of(config.admin_email);
  if (str_iequals(name, "info web con")) {
    return std::to_string(connection_count(svc::web) + connection_count(svc::webs));
  }
  // "mail access", "web access", "proxy http access" ...: the group option
  // of the same name with dots, "1" or "0".
  constexpr std::string_view kAccess = " access";
  if (name.size() > kAccess.size() && str_iequals(name.substr(name.size() - kAccess.size()), kAccess)) {
    std::string key(name);
    for (char& ch : key) ch = ch == ' ' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return group_permits(group_, key) ? "1" : "0";
  }
  return std::nullopt;
}

std::unique_ptr<Application> SuiteHost::open_application(std::string_view name, const PageRequest& request,
                                                         std::string_view path) {
  return web::open_application(name, request, path);
}

std::optional<std::string> ListingHost::variable(std::string_view name, const PageRequest& request) {
  if (!str_istarts_with(name, "filer ") || at_ == 0 || at_ > entries_.size()) {
    return SuiteHost::variable(name, request);
  }
  const ListingEntry& e = entries_[at_ - 1];
  std::string_view what = name.substr(6);
  if (str_iequals(what, "leaf")) return e.folder ? e.name + "/" : e.name;
  if (str_iequals(what, "link")) return http::path_escape(e.name) + (e.folder ? "/" : "");
  if (str_iequals(what, "dir")) return e.folder ? std::string("1") : std::string();
  if (str_iequals(what, "size")) return e.folder ? std::string() : std::to_string(e.size);
  if (str_iequals(what, "type")) return e.folder ? std::string("dir") : std::string("file");
  if (str_istarts_with(what, "stamp")) return http::http_date(e.stamp);
  return std::string();
}

std::optional<LoopStep> ListingHost::loop_next(std::string_view name, bool first, const PageRequest&) {
  if (!str_iequals(name, "filer list")) return std::nullopt;
  if (first) at_ = 0;
  if (at_ >= entries_.size()) return LoopStep::end;
  ++at_;
  return LoopStep::again;
}

}  // namespace velmor::web
