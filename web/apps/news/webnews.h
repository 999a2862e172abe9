// Web news, the application "webnews": a reader of the local spool in the
// browser. The group list, subscribing and unsubscribing, a group's
// articles as threads by subject or by author, an article with its display
// options, and read marks, all kept in `<home>/.webnewsrc`.
//
// Changing the subscriptions or marking whole groups needs a request fit to
// change things (a POST with the form token from this site); marking the
// article being read is part of reading it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/lang/apps.h"

namespace velmor::web::news {

// An article body for a page: HTML-escaped, line ends as "<br>", with the
// display options of `options` ("headers", "strip_sigs", "hyperlinks",
// "quotes"). Links are made only for http, https, ftp, news and mailto.
std::string article_html(std::string_view text, std::string_view options, bool full_head);

// A header value as it may stand in an article: RFC 2047 encoded words
// (UTF-8, Base64) when it is not plain ASCII.
std::string header_text(std::string_view value);
// A form's body in transmission form: CR LF line ends, lines starting
// with '.' doubled, and the end line.
std::string transmission_body(std::string_view body);

std::unique_ptr<Application> open_webnews(const PageRequest& request, std::string_view path);
void webnews_register();

}  // namespace velmor::web::news
