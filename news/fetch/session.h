// The outward NNTP session of one fetch run, and what the run leaves
// behind it. The run outlives its connection: batches handed to the group
// commit report back to it after the connection may have closed, and the
// run is settled (its marks written or not) once both are over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "news/fetch/clients.h"

namespace velmor {
class Session;
}  // namespace velmor

namespace velmor::news {

struct FetchRun {
  NewsClient client;                  // as it was when the run started
  std::string dir;                    // its working folder
  std::vector<FetchGroup> marks;      // the fetch list as the run found it
  std::vector<FetchGroup> new_marks;  // what the servers' GROUP answers said
  RunTime run_time;                   // the server's time at the start
  bool normal = false;     // all its work done, it said QUIT
  bool failed = false;     // a batch could not be made durable
  int commits = 0;         // batches handed over, not yet committed
  bool connection_over = false;
  bool settled = false;
  std::uint64_t requested = 0, fetched = 0;
  std::vector<std::string> claimed;  // IDs asked for (no other run asks for them meanwhile)
  // Called once, when the connection is over and every batch committed.
  std::function<void(FetchRun&)> on_settled;
};

// Its session (tests drive it over a TestLink).
std::unique_ptr<Session> fetch_session(std::shared_ptr<FetchRun> run);

// An ID another run has asked for and not yet handed over.
bool fetch_id_claimed(const std::string& id);

}  // namespace velmor::news
