// The news fetch client: keeps the spool in step with upstream servers.
// Each upstream of the clients file (news.file.clients) is fetched from on
// its interval and on "newskick" while the link is up: local postings of
// the outgoing queue go up first, then the server's group list ("groups",
// the first run), its new groups (appended to "new"), and the articles of
// each group of the upstream's fetch list that the history has not seen,
// streamed into batches of the incoming queue for the debatcher.
//
// The highest article number seen in each group (the fetch list's marks)
// moves only once a run has ended normally and every article it fetched is
// in a synced batch: a run cut short keeps the old marks, so the next run
// asks again and the history filters what did arrive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "news/fetch/clients.h"

namespace velmor::news {

// Registers service 41 and the word "newskick".
void news_fetch_register();
// Start-up: reads the clients file. 0.
int news_clients_load();
// Starts a run for every upstream not running (with `host`, only the one
// of that name), when the link is up. The number started.
int news_fetch_start(std::string_view host = {});
// The news poll's part: the upstreams whose interval has passed.
void news_fetch_schedule();
// Upstream runs in progress.
int news_fetch_running();

// The clients file as it is on disk now (empty when it cannot be read),
// and its save: what the runs write and what the administration pages
// write go through the same two calls. 0 or an errno value.
ClientsFile news_clients_read();
int news_clients_write(const ClientsFile& file);
// An upstream's working folder and its fetch list there (read as the
// fetch reads it: empty when missing), saved whole. 0 or an errno value.
std::string news_client_dir(const NewsClient& c);
std::vector<FetchGroup> news_fetchlist_read(const NewsClient& c);
int news_fetchlist_write(const NewsClient& c, const std::vector<FetchGroup>& groups);
void news_fetch_reset();  // tests

}  // namespace velmor::news
