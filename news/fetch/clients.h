// The upstream servers the suite fetches news from, as text: the clients
// file (one upstream a line), each upstream's fetch list (the groups it is
// asked for and the highest article number seen in each), and the replies
// of an NNTP server that the fetch reads numbers from. Pure, so the loaders
// are tested and fuzzed on plain strings; what they write reads back the
// same.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::news {

// A time as the clients file writes it: years since 1900, month 0-11, day,
// hour, minute, second, in UTC. All zero: never.
struct RunTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool never() const { return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0; }
  bool operator==(const RunTime&) const = default;
};
RunTime run_time_utc(std::time_t t);
// "yyyymmdd hhmmss GMT", what NEWGROUPS and NEWNEWS are given.
std::string run_time_command_text(const RunTime& t);

// The flag that asks for NEWNEWS instead of GROUP and XHDR.
inline constexpr std::uint32_t kClientNewnews = 16;
// The flags the file keeps.
inline constexpr std::uint32_t kClientFileFlags = 0x3ff;

struct NewsClient {
  std::string user, password, host;
  int port = 119;
  std::uint32_t flags = 0;
  std::int32_t interval = 0;  // seconds between automatic runs; 0 none
  std::int32_t number3 = 0, number4 = 0;
  RunTime last_run;
  std::string directory;  // as written ("" when the line gave none)
  // The lines of the file before this one that are no upstream (comments),
  // written back in their places.
  std::string before;
  bool same_upstream(const NewsClient& o) const {
    return host == o.host && port == o.port && user == o.user && directory == o.directory;
  }
};

struct ClientsFile {
  std::vector<NewsClient> clients;
  std::string after;  // what follows the last upstream
  std::vector<std::string> bad;  // upstream lines that do not read (kept as text)
};

// Lines that begin with a letter or digit are upstreams:
//   [user[:password]@]host[;port] flags interval n3 n4 [yy/mm/dd hh:mm.ss [directory]]
// The user ends at the first ":", the host follows the last "@" (so a
// password may hold "@" and ":"); last_run is read by its separators. A
// line that does not read so is listed in `bad`; it and the other lines are
// kept as text.
ClientsFile clients_parse(std::string_view text);
std::string clients_format(const ClientsFile& file);
// One upstream's line (with its line end).
std::string client_line(const NewsClient& c);

struct FetchGroup {
  std::string name;
  std::int64_t high = 0;  // the highest article number seen
};
// "name<blanks>number" a line; lines beginning with "|", a blank, CR or LF
// are passed over, as is a name that is no group name.
std::vector<FetchGroup> fetchlist_parse(std::string_view text);
std::string fetchlist_format(const std::vector<FetchGroup>& groups);

// ---- replies ----------------------------------------------------------------------

// The three-digit code a reply line starts with, or -1.
int reply_code(std::string_view line);

// "211 count low high name".
struct GroupReply {
  std::int64_t count = 0, low = 0, high = 0;
};
std::optional<GroupReply> group_reply_parse(std::string_view line);

// "111 yyyymmddhhmmss": the server's time, in UTC.
std::optional<RunTime> date_reply_parse(std::string_view line);

// The message ID of a line of an XHDR or NEWNEWS listing ("number <id>" or
// "<id>"): from its "<" to the end, blanks at the end dropped; "" when that
// is no usable ID (a "<", printable non-blank characters and a ">", at
// most 250 in all), so nothing else is ever pasted into a command.
std::string_view listed_id(std::string_view line);

}  // namespace velmor::news
