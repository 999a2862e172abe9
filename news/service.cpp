/*
 * Ties news to the server. Registration wires in the NNTP service, the debatch and tidy commands,
 * the fetch client, and two hooks over the outgoing queue. Start-up loads the store, settles a
 * crashed debatch, and only then scans the queues. Each poll runs the debatcher, evicts idle
 * overviews at most once a minute, and schedules fetches. Shutdown writes the changed overviews
 * and the active file.
 */
#include "news/service.h"

#include "core/commands.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "news/debatch.h"
#include "news/fetch/fetch.h"
#include "news/nntp/session.h"
#include "news/queue.h"
#include "news/store/store.h"
#include "news/tidy.h"

namespace velmor::news {

void news_register() {
  nntp_register();
  command_register("newsdebatch", [] { news_debatch_start(); });
  command_register("newstidy", [] { news_tidy_start(); });
  news::news_fetch_register();
  hooks.list_news_queue = news_queue_list;
  hooks.outgoing_news_count = [] { return news_outgoing().size(); };
}

int news_start() {
  if (int rc = news_store_load()) return rc;
  log_message("    Loading active clients list");
  news::news_clients_load();
  news_debatch_recover();
  log_message("    Scanning outgoing news queue");
  log_message("    Scanning incoming news queue");
  news_queue_start(server_now);
  return 0;
}

// A group's overview stays in memory while it is read, and this long after.
constexpr std::time_t kOverviewIdle = 15 * 60;

void news_poll() {
  news_debatch_poll();
  static std::time_t evicted = 0;
  // Because evicted starts at 0, the first poll always evicts.
  if (server_now - evicted >= 60) {
    evicted = server_now;
    news_overview_evict(kOverviewIdle);
  }
  news::news_fetch_schedule();
}

void news_shutdown() {
  news_overview_write_changed();
  news_active_write();
}

}  // namespace velmor::news
