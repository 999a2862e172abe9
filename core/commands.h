// Internal command words: what the control channel, the scheduler and the
// administration pages can ask of the running suite by one word. The core
// knows its own ("connect", "disconnect", "mailtransfer"); each subsystem
// registers its words when it starts, so the core names none of them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmor {

// Adds (or replaces) a word, compared without regard to case.
void command_register(std::string word, std::function<void()> action);
// Runs one word. 1 = known word, 0 = not (a scheduler task then runs it as
// a shell command).
int internal_command(std::string_view word);
// Forgets the registered words (tests).
void commands_reset();

}  // namespace velmor
