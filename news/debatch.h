// Debatch: files the articles of the incoming queue into the spool, a few
// at a time as background work. Each article gets the next number in every
// group of ours it names (the whole text in the first, "XRef:" stubs in
// the others), its ID goes into the history, its overview entry into each
// group's overview. A slice's article files are synced before their IDs are
// recorded, and a queue file is deleted only once the spool, the history
// and the active file hold all of it; a journal written before the files
// are made lets start-up record what a crash left between the two, so no
// article is filed twice and no number is given twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::news {

// Start-up: settles what an interrupted slice left (see above). 0.
int news_debatch_recover();
// Runs a debatch now ("newsdebatch"): slices follow as background work.
void news_debatch_start();
// The poll: starts a run when the queue has work and none runs.
void news_debatch_poll();
bool news_debatch_running();
// One slice; true while more remains.
bool news_debatch_slice();
void news_debatch_reset();  // tests

// One article of a batch: its text with the end line, and where the next
// starts. Blank lines between articles and a leading "Relay..." line are
// skipped; an article cut short by the end of the batch gets its end line.
struct BatchArticle {
  std::string text;
  std::size_t next = 0;
};
bool batch_next(std::string_view batch, std::size_t from, BatchArticle& out);

}  // namespace velmor::news
