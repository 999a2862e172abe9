// Tidy: expires old articles group by group, as background work, and trims
// the history of IDs older than news.article.list.time days.
#pragma once

#include <ctime>

namespace velmor::news {

// Starts a run ("newstidy", the nightly task); a run already going goes on.
void news_tidy_start();
bool news_tidy_running();
bool news_tidy_slice();
void news_tidy_reset();  // tests
// Rewrites the history without the runs older than the limit (temporary
// name, sync, rename, the old file kept as "~"). 0 or an errno value.
int news_history_tidy(std::time_t now);

}  // namespace velmor::news
