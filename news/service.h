// News in the suite: start-up (the store, a crashed debatch settled, the
// queues), the poll, shutdown, and what news registers: the NNTP service,
// the words "newsdebatch", "newstidy" and "newskick" (the fetch client),
// and "listnq".
#pragma once

namespace velmor::news {

void news_register();
// 0, or the start-up failure's status.
int news_start();
void news_poll();
void news_shutdown();

}  // namespace velmor::news
