// The suite's side of the page language for the web server's own pages:
// the variables every page may use, and the folder listing's loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "web/lang/page.h"
#include "web/server/filer.h"

namespace velmor {
struct GroupOptions;
}

namespace velmor::web {

class SuiteHost : public PageHost {
 public:
  explicit SuiteHost(std::shared_ptr<const GroupOptions> group = nullptr) : group_(std::move(group)) {}
  // "webcfg <key>": a master configuration key, for members of an
  // administering group (misc.config) only.
  std::optional<std::string> variable(std::string_view name, const PageRequest& request) override;
  // "webcfg save": the form's configuration keys written to the master file
  // and reloaded ("webcfg result" tells how it went).
  // The file manager's functions ("filer ..."), for administrators.
  bool function(std::string_view name, std::string_view argument, const PageRequest& request,
                OutputSink& out) override;
  std::optional<LoopStep> loop_next(std::string_view name, bool first, const PageRequest& request) override;
  // The registered applications, for a page's "external task".
  std::unique_ptr<Application> open_application(std::string_view name, const PageRequest& request,
                                                std::string_view path) override;

 private:
  bool administers() const;
  std::string webcfg_save(const PageRequest& request);

  std::shared_ptr<const GroupOptions> group_;
  std::string webcfg_result_;
  Filer filer_;
};

// The folder listing template ("dirindex"): the loop "filer list" runs over
// the entries, and "filer leaf", "filer dir", "filer size", "filer type" and
// "filer stamp" describe the current one ("filer link": the name escaped
// for a link).
class ListingHost final : public SuiteHost {
 public:
  ListingHost(std::vector<ListingEntry> entries, std::shared_ptr<const GroupOptions> group)
      : SuiteHost(std::move(group)), entries_(std::move(entries)) {}
  std::optional<std::string> variable(std::string_view name, const PageRequest& request) override;
  std::optional<LoopStep> loop_next(std::string_view name, bool first, const PageRequest& request) override;

 private:
  std::vector<ListingEntry> entries_;
  std::size_t at_ = 0;
};

}  // namespace velmor::web
