// Per-folder "auth" files: what each folder on a page's path says about
// serving it. The files are read from the top folder down; each line changes
// a setting, so a deeper file overrides a shallower one, except for the
// settings a shallower file named on a `no_supersede` line.
//
// The reading fails closed: a file that exists but cannot be read blocks
// (the caller checks that), `auth_realm` and `auth_file` ask for a user as
// `ident` does, and a `verify` or `timed_access` value that cannot be read
// blocks rather than opens. In users' home folders `cgi_exec` and
// `external_task` are ignored: a user cannot make the suite run code.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::web {

// One bit per keyword, for no_supersede.
namespace auth_bit {
inline constexpr std::uint32_t access_blocked = 0x1, auth_realm = 0x2, auth_file = 0x4, cgi_exec = 0x8,
                               case_sensitive = 0x10, dir_index = 0x20, external_task = 0x40, homepage_dir = 0x80,
                               ident = 0x100, private_ = 0x200, timed_access = 0x400, up_dir = 0x800,
                               verify = 0x1000, expire = 0x2000, keep_alive = 0x4000;
}

enum class Verify { off, config, cmd_exec, blocked };
enum class AuthPlace { web_root, home };

struct AuthSettings {
  bool access_blocked = false;
  std::string realm;        // auth_realm: a user is required, asked for in this realm
  bool auth_file = false;   // auth_file: a user is required
  bool cgi_exec = false;
  bool case_sensitive = false;
  bool dir_index = false;
  std::string external_task;  // the application the folder is bound to
  int expire_hours = 0;       // 0 = "Expires: 0"
  std::string homepage_dir;   // one folder name, never a path
  bool ident = false;
  bool keep_alive = false;
  bool private_ = false;
  std::optional<std::time_t> open_from, open_until;  // timed_access
  bool bad_timed_access = false;                     // a date that could not be read: blocked
  bool up_dir = false;
  Verify verify = Verify::off;
  std::uint32_t locked = 0;  // no_supersede bits of the files read so far
  bool last_file = false;    // external_task: no deeper file is read

  // A user must have logged in to see the page.
  bool needs_user() const { return ident || auth_file || !realm.empty(); }
  // timed_access blocks at `now`.
  bool time_blocked(std::time_t now) const;
};

// Applies one auth file's text to `s`. Settings locked by an earlier file are
// left alone; this file's no_supersede lines lock settings for deeper files.
void auth_apply(std::string_view text, AuthSettings& s, AuthPlace place);

// "yy-mm-dd hh:mm:ss" (any one character between the numbers; the year also
// in four digits): two-digit years 00-69 are 2000-2069, 70-99 1970-1999; the
// month counts from 0, as the files have always written it. Local time.
std::optional<std::time_t> auth_date(std::string_view text);

}  // namespace velmor::web
