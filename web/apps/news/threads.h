// A group's articles as threads, from its overview: by subject (a reply
// hangs below the article its References name last, when that is in the
// group; otherwise below the first article of the same subject), or by
// author (each author's articles in time order). The entries come in the
// order a reader walks them, each with its depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "news/store/article.h"

namespace velmor::web::news {

struct ThreadEntry {
  std::int32_t number = 0;
  int depth = 0;
  bool starts = false;  // the first entry of a thread (a new subject or author)
  std::size_t thread = 0;  // which thread, counted from 0
};

enum class ThreadBy { subject, author };

// The subject without "Re:" prefixes and surrounding blanks, for comparing.
std::string base_subject(std::string_view subject);
std::vector<ThreadEntry> build_threads(const std::vector<velmor::news::OverviewEntry>& entries, ThreadBy by);

}  // namespace velmor::web::news
