// The clients file and fetch lists: whatever they hold, what is written
// reads back the same, and a password or host never carries a blank or a
// line end into a command. Each line is also read as an upstream's reply
// (status, GROUP, DATE, a listed ID).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "news/fetch/clients.h"
#include "news/store/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  using namespace velmor::news;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ClientsFile file = clients_parse(text);
  std::string written = clients_format(file);
  ClientsFile again = clients_parse(written);
  if (again.clients.size() != file.clients.size() || clients_format(again) != written) __builtin_trap();
  for (const NewsClient& c : file.clients) {
    for (const std::string* s : {&c.user, &c.password, &c.host})
      if (s->find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
    if (c.port < 1 || c.port > 65535 || c.interval < 0) __builtin_trap();
  }
  auto groups = fetchlist_parse(text);
  auto back = fetchlist_parse(fetchlist_format(groups));
  if (back.size() != groups.size()) __builtin_trap();
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (back[i].name != groups[i].name || back[i].high != groups[i].high || groups[i].high < 0) __builtin_trap();
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    int code = reply_code(line);
    if (code < -1 || code > 999) __builtin_trap();
    if (auto g = group_reply_parse(line); g && (g->low < 0 || g->high < 0 || g->count < 0)) __builtin_trap();
    if (auto d = date_reply_parse(line); d && (d->month < 0 || d->month > 11 || d->day < 1)) __builtin_trap();
    std::string_view id = listed_id(line);
    if (!id.empty() && !message_id_valid(id)) __builtin_trap();
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return 0;
}
