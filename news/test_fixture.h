// The scratch news installation the store and session tests run in: one
// spool holding every group, the active file the test gives, both queues.
#pragma once

#include <string>

#include "core/config.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "news/debatch.h"
#include "news/queue.h"
#include "news/store/store.h"
#include "news/tidy.h"

namespace velmor::news {

class NewsFixture : public ScratchTest {
 protected:
  void set_up(const std::string& active) {
    ScratchTest::SetUp();
    config.news_file_active = root + "/active";
    config.news_file_articles = root + "/history";
    config.news_file_spools = root + "/spools";
    config.news_dir_incoming = root + "/in";
    config.news_dir_outgoing = root + "/out";
    testing_files::write_file(root + "/spools", "1 0 " + root + "/spool\n%\n1 *\n");
    testing_files::write_file(root + "/active", active);
  }
  void TearDown() override {
    news_debatch_reset();
    news_tidy_reset();
    news_queue_reset();
    news_store_reset();
    ScratchTest::TearDown();
  }
};

}  // namespace velmor::news
