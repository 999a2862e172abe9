/*
 * Answers the page language for the web server's own pages. SuiteHost resolves variables in a
 * fixed order: the webcfg result, then the file manager, then configuration keys (administrators
 * only), then host facts, then group access options. It also routes functions and the "filer list"
 * loop to the Filer and writes the master configuration. ListingHost overrides the "filer ..."
 * variables and the loop with a fixed list of entries for folder-listing templates, falling back
 * to SuiteHost otherwise.
 */
#include "web/server/host.h"

#include <algorithm>

#include "core/config.h"
#include "core/control.h"
#include "core/log.h"
#include "core/globals.h"
#include "core/network.h"
#include "core/util.h"
#include "http/date.h"
#include "http/url.h"
#include "users/groups.h"
#include "web/lang/apps.h"

namespace velmor::web {

// Administering needs both a group and its misc.config flag; with no group nothing is
// administered.
bool SuiteHost::administers() const { return group_ && group_->flag("misc.config"); }

std::optional<std::string> SuiteHost::variable(std::string_view name, const PageRequest&) {
  if (str_iequals(name, "webcfg result")) return webcfg_result_;
  if (std::optional<std::string> filer = filer_.variable(name, administers())) return filer;
  if (str_istarts_with(name, "webcfg ")) {
    // Non-administrators get an empty value rather than nullopt, so the name is still answered
    // here and the key's value is never shown.
    if (!administers()) return std::string();
    return config_key(trim_blanks(name.substr(7))).value_or("");
  }
  if (str_iequals(name, "host name")) return host_name().empty() ? std::string("Unknown") : host_name();
  if (str_iequals(name, "admin email")) return text_of(config.admin_email);
  if (str_iequals(name, "info web con")) {
    return std::to_string(connection_count(svc::web) + connection_count(svc::webs));
  }
  // "mail access", "web access", "proxy http access" ...: the group option
  // of the same name with dots, "1" or "0".
  constexpr std::string_view kAccess = " access";
  // A name longer than " access" that ends in it, in any case, maps to a group option: "Web
  // Access" becomes "web.access".
  if (name.size() > kAccess.size() && str_iequals(name.substr(name.size() - kAccess.size()), kAccess)) {
    std::string key(name);
    for (char& ch : key) ch = ch == ' ' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return group_permits(group_, key) ? "1" : "0";
  }
  return std::nullopt;
}

bool SuiteHost::function(std::string_view name, std::string_view, const PageRequest& request, OutputSink& out) {
  // File-manager functions get administrator rights only on the server's own pages, never on a
  // user's page.
  if (filer_.function(name, request, administers() && !request.user_page, out)) return true;
  if (!str_iequals(name, "webcfg save")) return false;
  webcfg_result_ = webcfg_save(request);
  return true;
}

// Every form field named after a configuration key sets it; the master file
// is written from its template and read back the way "reload config" does,
// so the running suite takes what the file now says. A value the file cannot
// carry (a line end) refuses the whole form.
std::string SuiteHost::webcfg_save(const PageRequest& request) {
  if (!request.may_change || request.user_page || !administers()) return "refused";
  std::vector<std::pair<std::string_view, std::string_view>> changes;
  for (const auto& field : request.body_fields) {
    const std::string& name = field.first;
    const std::string& value = field.second;
    // A field counts only if it names a current or known configuration key, case-insensitively;
    // the form token and other fields are skipped.
    if (!config_key(name) && std::none_of(config_keys().begin(), config_keys().end(),
                                          [&](const ConfigKeyInfo& k) { return str_iequals(k.name, name); }))
      continue;
    // A CR, LF or NUL anywhere refuses the whole form before any key is set, since changes are
    // applied only after the loop; the explicit length keeps the NUL in the set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return "bad value";
    // Only values that differ are recorded. The views point into request.body_fields, which
    // outlives this function.
    if (config_key(name).value_or("") != value) changes.emplace_back(name, value);
  }
  if (changes.empty()) return "unchanged";
  for (const auto& [key, value] : changes) config_key(key, value);
  if (config_save() != 0) {
    config_reload();  // the running configuration goes back to what the file says
    return "not saved";
  }
  std::string reply = reload_configuration();
  log_message("WEB master configuration saved by ", request.user);
  // An empty reply or one starting "Reloaded" counts as "saved"; any other reply becomes the
  // result shown to the page.
  return reply.empty() || str_istarts_with(reply, "Reloaded") ? "saved" : reply;
}

std::optional<LoopStep> SuiteHost::loop_next(std::string_view name, bool first, const PageRequest& request) {
  if (!str_iequals(name, "filer list")) return std::nullopt;
  return filer_.next(first, administers() && !request.user_page);
}

std::unique_ptr<Application> SuiteHost::open_application(std::string_view name, const PageRequest& request,
                                                         std::string_view path) {
  return web::open_application(name, request, path);
}

std::optional<std::string> ListingHost::variable(std::string_view name, const PageRequest& request) {
  // Listing variables apply only while the loop sits on an entry (at_ from 1 to the size);
  // otherwise the name falls to SuiteHost, including the Filer's own "filer" variables.
  if (!str_istarts_with(name, "filer ") || at_ == 0 || at_ > entries_.size()) {
    return SuiteHost::variable(name, request);
  }
  const ListingEntry& e = entries_[at_ - 1];
  std::string_view what = name.substr(6);
  // Folders get a trailing '/' both in the shown leaf and in the escaped link.
  if (str_iequals(what, "leaf")) return e.folder ? e.name + "/" : e.name;
  if (str_iequals(what, "link")) return http::path_escape(e.name) + (e.folder ? "/" : "");
  if (str_iequals(what, "dir")) return e.folder ? std::string("1") : std::string();
  if (str_iequals(what, "size")) return e.folder ? std::string() : std::to_string(e.size);
  if (str_iequals(what, "type")) return e.folder ? std::string("dir") : std::string("file");
  if (str_istarts_with(what, "stamp")) return http::http_date(e.stamp);
  return std::string();
}

std::optional<LoopStep> ListingHost::loop_next(std::string_view name, bool first, const PageRequest& request) {
  if (!str_iequals(name, "filer list")) return SuiteHost::loop_next(name, first, request);
  // at_ is reset on the first step and raised before each "again", so it names the current entry
  // 1-based. With two entries, the steps give at_ 1 and 2, then end; with none, the loop ends at
  // once.
  if (first) at_ = 0;
  if (at_ >= entries_.size()) return LoopStep::end;
  ++at_;
  return LoopStep::again;
}

}  // namespace velmor::web
