// The group commit's two ways of making a batch durable, one after the
// other on the same folder: every file's own data synced together, or the
// whole file system (syncfs). Each round commits FILES files of SIZE bytes
// in batches of BATCH, as the mail queue does, first with nothing else
// waiting on the disk, then with a neighbour that leaves TENANT_MB of
// unsynced data on the same file system before every batch (another
// service's files: the proxy cache, the news spool). Prints files per
// second for each way and case (medians of ROUNDS) and the ratios.
//
//   commit_bench DIR [FILES [SIZE [BATCH [TENANT_MB [ROUNDS]]]]]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/commit.h"
#include "core/fileio.h"

using namespace velmor;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Files per second for one round; a neighbour writes `tenant_mb` first.
double round_rate(const std::string& dir, CommitSync how, int files, int size, int batch, int tenant_mb) {
  commit_set_sync(how);
  NumberedNames names(dir + "/queue", 1);
  const std::string text(static_cast<std::size_t>(size), 'x');
  const std::string neighbour = dir + "/neighbour";
  const std::string block(1 << 20, 'n');
  double seconds = 0;
  int failed = 0;
  for (int done = 0; done < files;) {
    if (tenant_mb > 0) {  // not timed: the neighbour's own writing
      UniqueFd fd(open(neighbour.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
      for (int i = 0; i < tenant_mb; ++i) write_all(fd.get(), block);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch && done < files; ++i, ++done) {
      CommitFile f = names.reserve();
      if (!f || write_all(f.fd.get(), text) != 0) {
        std::fprintf(stderr, "commit_bench: cannot write in %s\n", dir.c_str());
        std::exit(1);
      }
      commit_later(std::move(f), [&failed](int error) { failed += error != 0; });
    }
    commit_run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failed) {
    std::fprintf(stderr, "commit_bench: %d files failed\n", failed);
    std::exit(1);
  }
  std::system(("rm -rf '" + dir + "/queue' '" + neighbour + "'").c_str());
  return files / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: commit_bench DIR [FILES [SIZE [BATCH [TENANT_MB [ROUNDS]]]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int size = argc > 3 ? std::atoi(argv[3]) : 4096;
  const int batch = argc > 4 ? std::atoi(argv[4]) : 10;
  const int tenant_mb = argc > 5 ? std::atoi(argv[5]) : 16;
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 3;
  std::vector<double> rates[2][2];  // [tenant][files, filesystem]
  for (int r = 0; r < rounds; ++r)
    for (int tenant = 0; tenant < 2; ++tenant)
      for (int way = 0; way < 2; ++way)
        rates[tenant][way].push_back(round_rate(dir, way ? CommitSync::filesystem : CommitSync::files, files, size,
                                                batch, tenant ? tenant_mb : 0));
  std::printf("%d files of %d bytes in batches of %d, medians of %d rounds (files/s)\n", files, size, batch, rounds);
  const char* cases[] = {"alone", "beside a neighbour's unsynced data"};
  double m[2][2];
  for (int tenant = 0; tenant < 2; ++tenant) {
    m[tenant][0] = median(rates[tenant][0]);
    m[tenant][1] = median(rates[tenant][1]);
    std::printf("%-36s each file's own sync %8.0f   syncfs %8.0f\n", cases[tenant], m[tenant][0], m[tenant][1]);
  }
  std::printf("(the neighbour leaves %d MB before each batch)\n", tenant_mb);
  std::printf("ratios commit: rate_files/syncfs=%.4g rate_files/syncfs_beside_neighbour=%.4g\n", m[0][0] / m[0][1],
              m[1][0] / m[1][1]);
  return 0;
}
