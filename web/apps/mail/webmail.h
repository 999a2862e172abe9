// Web mail: the application "webmail" of the page language. A folder whose
// auth file binds it renders its pages with it: the user's mail folders
// (<home>/mail), a message list a page at a time, a message with its MIME
// parts (text shown escaped, other parts downloaded), read marks that IMAP
// and POP3 see, because they are the same mailboxes and overviews.
#pragma once

#include <memory>
#include <string_view>

#include "web/lang/app.h"
#include "web/lang/page.h"

namespace velmor::web::mail {

// Messages a page of the message list shows.
inline constexpr int kListPage = 50;

// Whether a folder name stays below the mail folder: relative, no empty,
// "." or ".." step, no step that starts with "." or names the overview
// folder, no control byte.
bool box_name_ok(std::string_view name);

// The application for one request; nullptr when the user may not read mail
// on the web (no login, no home, no mail.web.fetch).
std::unique_ptr<Application> webmail_open(const PageRequest& request, std::string_view path);

// Registers "webmail" with the page language.
void webmail_register();

}  // namespace velmor::web::mail
