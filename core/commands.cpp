// Internal command words: the core's own, for the dial-up link and the
// transfer, and those the subsystems register.
#include "core/commands.h"

#include <utility>
#include <vector>

#include "core/hooks.h"
#include "core/log.h"
#include "core/transfer.h"
#include "core/util.h"

namespace velmor {

namespace {

struct Word {
  std::string word;
  std::function<void()> action;
};
std::vector<Word>& registered() {
  static std::vector<Word> words;
  return words;
}

// A subsystem that is not running has not filled its hook: nothing happens.
void run(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

void command_register(std::string word, std::function<void()> action) {
  for (Word& w : registered()) {
    if (str_iequals(w.word, word)) {
      w.action = std::move(action);
      return;
    }
  }
  registered().push_back({std::move(word), std::move(action)});
}

void commands_reset() { registered().clear(); }

int internal_command(std::string_view word) {
  log_message("Internal command: ", word);
  static const std::pair<std::string_view, void (*)()> own[] = {
      {"connect",
       [] {
         transfer_event(TransferEvent::cancel);
         run(hooks.dial);
       }},
      {"disconnect", [] { run(hooks.disconnect); }},
      {"mailtransfer", [] { transfer_event(TransferEvent::request); }},
  };
  for (const auto& [name, action] : own) {
    if (!str_iequals(word, name)) continue;
    action();
    return 1;
  }
  for (const Word& w : registered()) {
    if (!str_iequals(word, w.word)) continue;
    if (w.action) {
      auto action = w.action;  // a word may register words
      action();
    }
    return 1;
  }
  return 0;
}

}  // namespace velmor
