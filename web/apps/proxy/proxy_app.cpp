/*
 * Serves the template pages that show and manage the proxy cache. `ProxyApp` answers template
 * variables with counters, uptime and per-row values, runs the "cache alter" and "request queue
 * addition" actions, and drives three loops: active connections, cache search results and queued
 * requests. Each loop's `loop_start` fills its vector and resets the shared cursor `at_` to -1.
 * `loop_next` advances the cursor, and the row variables read whichever vector the cursor indexes.
 * Every change goes through `may_change`, which needs a sent body, a request fit to change things,
 * and a group flagged for dynamic access.
 */
#include "web/apps/proxy/proxy_app.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "proxy/cache/requests.h"
#include "proxy/cache/service.h"
#include "proxy/cache/stats.h"
#include "users/groups.h"
#include "web/lang/apps.h"

namespace velmor::web {

namespace {

namespace pc = proxy::cache;

constexpr std::string_view kProduct = "Velmor Server Suite";

// A comma is added wherever the digits left to write are a multiple of three. For 1234567 (seven
// digits), commas go before indexes 1 and 4, giving "1,234,567".
std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string short_time(std::time_t t) { return date_text(t, "%H:%M, %d %b"); }

// Both server and client service ids map to the same label. Any id not listed gives "Unknown".
std::string service_name(int service) {
  if (service == svc::proxy_server || service == svc::proxy) return "HTTP";
  if (service == svc::telnet_server || service == svc::telnet || service == svc::multiport_server ||
      service == svc::multiport)
    return "Telnet";
  return "Unknown";
}

class ProxyApp final : public Application {
 public:
  // `atoi` turns an empty or non-numeric group into 0, so the empty check keeps a missing group
  // from looking up group 0.
  explicit ProxyApp(const PageRequest& request) : request_(request) {
    auto group = group_find(std::atoi(request.group.c_str()));
    dynamic_ = !request.group.empty() && group && group->flag("proxy.dynamic.access");
  }

  // Fixed names are tried first, then the "stats " and "active " prefixes, then the search and
  // queue rows. Each row source answers only while `at_` is inside its own vector.
  Value variable(std::string_view name) override {
    if (name == "version") return Value::of("2.0.49");
    if (name == "server name" || name == "server type") return Value::of(std::string(kProduct));
    if (name == "result") return Value::of(result_);
    // The "protected" value is "16" when the request's group has dynamic access and "0" otherwise.
    if (name == "protected") return Value::of(dynamic_ ? "16" : "0");
    if (name == "ftp error code") return Value::of("0");
    if (name == "ftp error text") return Value::of("Unknown");
    if (name.starts_with("stats ")) return stats(name.substr(6));
    if (name.starts_with("active ")) return active(name.substr(7));
    if (std::optional<std::string> v = search(name)) return Value::of(*v);
    if (std::optional<std::string> v = queue(name)) return Value::of(*v);
    return Value::none();
  }

  // Unknown functions do nothing, and the result is always `done`. Any refusal is reported only
  // through `result_`.
  ActionResult action(std::string_view function, std::string_view, OutputSink&) override {
    if (function == "cache alter") {
      cache_alter();
    } else if (function == "request queue addition") {
      queue_addition();
    }
    return ActionResult::done;
  }

  void loop_start(std::string_view name) override {
    if (name == "active connections") {
      connections_ = connection_list();
      // Connections of the `web` and `webs` services are dropped from the list.
      std::erase_if(connections_, [](const ConnectionView& c) { return c.service == svc::web || c.service == svc::webs; });
      at_ = -1;
    } else if (name == "cache search") {
      run_search();
      at_ = -1;
    } else if (name == "request queue") {
      queue_.assign(pc::suite_requests().requests().begin(), pc::suite_requests().requests().end());
      at_ = -1;
    }
  }

  // The cursor moves before the test, so the first call takes it from -1 to row 0. A loop name not
  // listed has size 0 and ends at once.
  LoopStep loop_next(std::string_view name) override {
    std::size_t size = name == "active connections" ? connections_.size()
                       : name == "cache search"     ? found_.size()
                       : name == "request queue"    ? queue_.size()
                                                    : 0;
    ++at_;
    return static_cast<std::size_t>(at_) < size ? LoopStep::again : LoopStep::end;
  }

 private:
  // A form field, the body's before the query's.
  std::string field(std::string_view name) const {
    for (const FormFields* fields : {&request_.body_fields, &request_.query_fields})
      for (const auto& [k, v] : *fields)
        if (k == name) return v;
    return {};
  }
  bool has_field(std::string_view name) const {
    for (const FormFields* fields : {&request_.body_fields, &request_.query_fields})
      for (const auto& [k, v] : *fields)
        if (k == name) return true;
    return false;
  }
  // A page that only shows (no form was sent) says nothing of rights.
  bool may_change() {
    if (!request_.has_body) return false;
    if (dynamic_ && request_.may_change) return true;
    result_ = "Not allowed";
    return false;
  }

  // A trailing " ps" or " pm" turns a counter into a rate. For example, 600 connections after 120
  // seconds of uptime give 5 per second and 300 per minute. Under one minute, the per-minute
  // divisor is clamped to 1, and zero uptime gives 0. Byte counts are shown with commas.
  Value stats(std::string_view name) {
    const pc::ProxyStats& s = pc::proxy_stats();
    // The uptime is clamped to 0 when the clock reads earlier than the start time.
    std::time_t up = std::max<std::time_t>(0, server_now - s.start);
    int per = 0;  // 1 per second, 2 per minute
    if (name.ends_with(" ps")) per = 1;
    if (name.ends_with(" pm")) per = 2;
    if (per) name.remove_suffix(3);
    std::optional<std::uint64_t> count;
    bool bytes = false;
    if (name == "connections") count = s.connections;
    if (name == "cache hits") count = s.cache_hits;
    if (name == "http requests") count = s.http_requests;
    if (name == "completed") count = s.completed;
    if (name == "cached data") count = s.cached_data, bytes = true;
    if (name == "link data") count = s.link_data, bytes = true;
    if (name == "local data") count = s.local_data, bytes = true;
    if (name == "cache size") count = pc::suite_store().total(), bytes = true;
    if (count) {
      std::uint64_t n = *count;
      if (per) n = up ? n / static_cast<std::uint64_t>(per == 1 ? up : std::max<std::time_t>(1, up / 60)) : 0;
      return Value::of(bytes ? with_commas(n) : std::to_string(n));
    }
    if (name == "start time") {
      char text[32] = "";
      std::tm tm{};
      localtime_r(&s.start, &tm);
      std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
      return Value::of(text);
    }
    // The +1 keeps the divisor nonzero. With 30 hits and 69 requests, 3000 / 100 gives 30.
    if (name == "cache hit rate")
      return Value::of(std::to_string(100 * s.cache_hits / (s.cache_hits + 1 + s.http_requests)));
    // 90061 seconds gives days 1, hours 25 % 24 = 1 and minutes 1501 % 60 = 1, shown as "1,  1: 1"
    // with `%2d` padding by spaces.
    if (name == "up time")
      return Value::of(strprintf("%d, %2d:%2d", static_cast<int>(up / 86400), static_cast<int>(up / 3600 % 24),
                                 static_cast<int>(up / 60 % 60)));
    return Value::none();
  }

  Value active(std::string_view name) {
    // Outside the connections loop, or past its end, every "active" name is empty.
    if (at_ < 0 || static_cast<std::size_t>(at_) >= connections_.size()) return Value::none();
    const ConnectionView& c = connections_[static_cast<std::size_t>(at_)];
    if (name == "host") return Value::of(c.peer);
    if (name == "user") return Value::of(c.user);
    if (name == "service") return Value::of(service_name(c.partner_service ? c.partner_service : c.service));
    if (name == "idle") return Value::of(std::to_string(std::max<std::time_t>(0, server_now - c.last_active)));
    if (name == "url") return Value::of(c.url);
    if (name == "status") return Value::of(c.state);
    return Value::none();
  }

  std::optional<std::string> search(std::string_view name) {
    if (at_ < 0 || static_cast<std::size_t>(at_) >= found_.size()) return std::nullopt;
    const pc::IndexEntry& e = found_[static_cast<std::size_t>(at_)];
    if (name == "search url") return e.url;
    if (name == "search size") return with_commas(e.size);
    if (name == "search filenum") return std::to_string(e.file);
    if (name == "search locked") return (e.flags & pc::kLocked) ? "Checked" : "";
    // The created time is taken from `modified` and the last-used time from `expires`.
    if (name == "create time string") return short_time(e.modified);
    if (name == "last used string") return short_time(e.expires);
    return std::nullopt;
  }

  std::optional<std::string> queue(std::string_view name) {
    if (at_ < 0 || static_cast<std::size_t>(at_) >= queue_.size()) return std::nullopt;
    const pc::CacheRequest& r = queue_[static_cast<std::size_t>(at_)];
    if (name == "queue url") return r.url;
    if (name == "fetch time") return time_text(r.next_run);
    if (name == "fetch period") return pc::period_text(r.period);
    if (name == "depth") return std::to_string(r.depth);
    return std::nullopt;
  }

  // A bound of the search ("a" after, "b" before), when its box is there:
  // local time from its day, month, four-digit year, hour and minute. A
  // date that does not exist (31 February) counts as absent.
  std::optional<std::time_t> search_bound(std::string_view side) const {
    std::string s(side);
    // A bound counts only when its "_opt" box was sent.
    if (!has_field(s + "_opt")) return std::nullopt;
    auto number = [&](const char* part, int low, int high) -> std::optional<int> {
      const std::string given = field(s + "_" + part);
      std::string text(trim_blanks(given));
      // A blank part reads as 0. That passes for minute and hour, but fails day, month and year,
      // so those must be filled in.
      if (text.empty()) text = "0";
      // Four digits at most keeps `atoi` within range before the range check.
      if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      int n = std::atoi(text.c_str());
      if (n < low || n > high) return std::nullopt;
      return n;
    };
    auto min = number("min", 0, 59), hour = number("hour", 0, 23), day = number("day", 1, 31),
         mon = number("mon", 1, 12), year = number("year", 1000, 9999);
    if (!min || !hour || !day || !mon || !year) return std::nullopt;
    std::tm tm{};
    tm.tm_min = *min;
    tm.tm_hour = *hour;
    tm.tm_mday = *day;
    tm.tm_mon = *mon - 1;
    tm.tm_year = *year - 1900;
    // With -1, `mktime` decides for itself whether daylight saving applies.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // `mktime` rolls an impossible date forward, for example 31 February to early March, so a
    // changed day or month shows that the date did not exist.
    if (t == -1 || tm.tm_mday != *day || tm.tm_mon != *mon - 1) return std::nullopt;
    return t;
  }

  // Whether an entry's time passes the date bounds: "aor" 0 takes times
  // between them (an absent bound left out), any other value times before
  // the "before" bound or after the "after" bound.
  static bool in_dates(std::time_t when, std::optional<std::time_t> after, std::optional<std::time_t> before,
                       bool either) {
    // With neither bound given, every time passes.
    if (!after && !before) return true;
    if (either) return (before && when < *before) || (after && when > *after);
    return (!after || when >= *after) && (!before || when <= *before);
  }

  // The entries the search form selects: by type box, by a text the URL
  // holds, by age ("quick" minutes) or between dates; "act" 1 locks and 2
  // removes them.
  void run_search() {
    found_.clear();
    std::string query = str_lower(field("query"));
    // A "*" query matches every URL.
    if (query == "*") query.clear();
    int quick = std::atoi(field("quick").c_str());
    int act = std::atoi(field("act").c_str());
    // Without the right to change, the search still runs, but it only lists entries.
    if (act && !may_change()) act = 0;
    std::optional<std::time_t> after = search_bound("a"), before = search_bound("b");
    const bool either = std::atoi(field("aor").c_str()) != 0;
    bool any_box = false;
    // When no type box is ticked, entries of all types are taken.
    for (const char* box : {"html", "gif", "jpeg", "text", "other"}) any_box = any_box || has_field(box);
    pc::Store& store = pc::suite_store();
    for (pc::IndexEntry& e : store.entries()) {
      // The numeric file types map to the form's box names, and any other value counts as "other".
      const char* kind = e.file_type == 4015   ? "html"
                         : e.file_type == 1685 ? "gif"
                         : e.file_type == 3205 ? "jpeg"
                         : e.file_type == 4095 ? "text"
                                               : "other";
      if (any_box && !has_field(kind)) continue;
      if (!query.empty() && str_lower(e.url).find(query) == std::string::npos) continue;
      // A nonzero "timetype" filters on `expires` instead of `modified`.
      std::time_t when = std::atoi(field("timetype").c_str()) ? e.expires : e.modified;
      // A positive "quick" keeps entries from the last that many minutes and ignores the date
      // bounds.
      if (quick > 0 && when < server_now - static_cast<std::time_t>(quick) * 60) continue;
      if (quick <= 0 && !in_dates(when, after, before, either)) continue;
      if (act == 2) {
        // Removed entries are left out of the results.
        store.remove(e.url);
        continue;
      }
      if (act == 1) {
        store.set_locked(e.url, true);
        // The entry is also marked locked in the local copy, so its row shows "Checked".
        e.flags |= pc::kLocked;
      }
      found_.push_back(std::move(e));
    }
    // "Changes made" is reported whenever an action was allowed, even if nothing matched.
    if (act) result_ = "Changes made";
  }

  // Fields "CCD<n>" remove entry n, "CCL<n>" lock it (unlock when the
  // value's second letter is 'f', as in "off").
  void cache_alter() {
    if (!may_change()) return;
    pc::Store& store = pc::suite_store();
    // The index is read once so that each field's file number can be turned into a URL.
    std::vector<pc::IndexEntry> all = store.entries();
    auto url_of = [&](std::string_view number) -> std::string {
      for (const pc::IndexEntry& e : all)
        if (std::to_string(e.file) == number) return e.url;
      return {};
    };
    for (const auto& [name, value] : request_.body_fields) {
      // A name needs a three-letter prefix and at least one digit.
      if (name.size() < 4) continue;
      std::string url = url_of(std::string_view(name).substr(3));
      if (url.empty()) continue;
      if (name.starts_with("CCD")) store.remove(url);
      // "off" unlocks because its second letter is 'f', while "on" or an empty value locks.
      if (name.starts_with("CCL")) store.set_locked(url, !(value.size() > 1 && value[1] == 'f'));
    }
    result_ = "Changes made";
  }

  void queue_addition() {
    if (!may_change()) return;
    // The period is read as given, and a type other than the three units leaves it unchanged. For
    // example, 2 with "days" gives 172800.
    std::int64_t period = std::atoll(field("period").c_str());
    std::string type = field("type");
    if (str_iequals(type, "hours")) period *= 3600;
    if (str_iequals(type, "days")) period *= 86400;
    if (str_iequals(type, "weeks")) period *= 604800;
    int depth = std::atoi(field("level").c_str());
    // A positive configured maximum caps the depth, and the depth is never passed below -1.
    if (config.proxy_cache_request_max > 0) depth = std::min(depth, config.proxy_cache_request_max);
    std::uint32_t flags = (has_field("domain") ? pc::kStayOnHost : 0) | (has_field("refresh") ? pc::kRefresh : 0);
    pc::AddResult r = pc::suite_requests().add(trim_blanks(field("request")), true, std::max(depth, -1), period, flags,
                                               server_now);
    if (r != pc::AddResult::queued) {
      result_ = "Request refused";
      return;
    }
    // The queue is saved only after the request was accepted.
    pc::requests_save();
    result_ = "Request queued";
  }

  PageRequest request_;
  bool dynamic_ = false;
  std::string result_;
  // One cursor serves all three loops, so row variables read from whichever loop last called
  // `loop_start`.
  long at_ = -1;
  std::vector<ConnectionView> connections_;
  std::vector<pc::IndexEntry> found_;
  std::vector<pc::CacheRequest> queue_;
};

}  // namespace

std::unique_ptr<Application> open_proxy_application(const PageRequest& request, std::string_view) {
  return std::make_unique<ProxyApp>(request);
}

// The proxy pages are registered under the application name "proxy".
void proxy_pages_register() { register_application("proxy", open_proxy_application); }

}  // namespace velmor::web
