#include "core/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/link.h"
#include "core/test_fixture.h"
#include "core/transfer.h"

namespace velmor {
namespace {

class CommandsTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    server_now = 1000;
    auto note = [this](const char* what) { return [this, what] { calls.push_back(what); }; };
    hooks.dial = note("dial");
    hooks.disconnect = note("disconnect");
    for (const char* word : {"popkick", "smtpkick", "newskick", "mailrescan", "maildebatch", "newsdebatch"})
      command_register(word, note(word));
    // Two clients take part in every transfer, as the mail clients do.
    transfer_join({.name = "pop",
                   .start = [this] { return kick("popkick"); },
                   .running = [this] { return pop_clients > 0; }});
    transfer_join({.name = "smtp",
                   .start = [this] { return kick("smtpkick"); },
                   .running = [this] { return smtp_clients > 0; }});
  }
  bool kick(const char* word) {
    if (!clients_join) return false;  // a subsystem that is not running starts nothing
    internal_command(word);
    if (pop_kick_counts) pop_clients = 1;
    return started;
  }
  // A transfer whose link an answer has just proved.
  void link_proved() {
    internal_command("mailtransfer");
    transfer_poll();
    link_answered();
    calls.clear();
  }
  std::vector<std::string> calls;
  bool started = true;  // what the kicks report
  bool clients_join = true;
  bool pop_kick_counts = false;  // the POP3 kick counts its connection at once
  int pop_clients = 0;
  int smtp_clients = 0;
};

TEST_F(CommandsTest, WordsReachTheirSubsystems) {
  for (const char* word : {"POPKICK", "smtpkick", "NewsKick", "mailrescan", "maildebatch", "newsdebatch",
                           "disconnect"})
    EXPECT_EQ(internal_command(word), 1) << word;
  EXPECT_EQ(calls, (std::vector<std::string>{"popkick", "smtpkick", "newskick", "mailrescan", "maildebatch",
                                             "newsdebatch", "disconnect"}));
  EXPECT_EQ(internal_command("smtp"), 0);
  EXPECT_EQ(internal_command("connect now"), 0);

  smtp_clients = 1;
  link_proved();
  transfer_poll();
  transfer_poll();
  ASSERT_EQ(transfer_phase(), TransferPhase::transferring);
  smtp_clients = 0;
  calls.clear();
  EXPECT_EQ(internal_command("Connect"), 1);
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls, std::vector<std::string>{"dial"});
  EXPECT_EQ(internal_command("mailtransfer"), 1);
  EXPECT_EQ(transfer_phase(), TransferPhase::requested);

  // A word registered with nothing to run yet is still known.
  command_register("newskick", nullptr);
  hooks = SuiteHooks{};
  EXPECT_EQ(internal_command("newskick"), 1);
}

TEST_F(CommandsTest, TransferWithTheLinkUpStartsAtOnce) {
  link_reset(true);
  internal_command("mailtransfer");
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls, (std::vector<std::string>{"popkick", "smtpkick"}));
}

TEST_F(CommandsTest, DialUpTransferRunsToTheEnd) {
  internal_command("mailtransfer");
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::dialling);
  transfer_poll();  // dialling: the resolver proves the link
  EXPECT_EQ(transfer_phase(), TransferPhase::dialling);
  EXPECT_TRUE(link_answered());
  EXPECT_EQ(transfer_phase(), TransferPhase::link_up);
  EXPECT_TRUE(status_bits & status::link_established);
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::started);
  transfer_poll();  // the clients have not connected yet
  EXPECT_EQ(transfer_phase(), TransferPhase::started);
  smtp_clients = 1;
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::transferring);
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::transferring);
  smtp_clients = 0;
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls, (std::vector<std::string>{"dial", "popkick", "smtpkick", "disconnect"}));
}

TEST_F(CommandsTest, TransferWithNothingToDoHangsUp) {
  // Kicks that started nothing: nothing to wait for.
  started = false;
  link_proved();
  transfer_poll();
  transfer_poll();
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls, (std::vector<std::string>{"popkick", "smtpkick", "disconnect"}));

  // A kick that reported a connection which never shows up: the grace.
  started = true;
  link_reset();
  link_proved();
  transfer_poll();
  server_now += 59;
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::started);
  server_now += 1;
  transfer_poll();
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls.back(), "disconnect");

  // A connection counted from its kick on and over before the next poll
  // (a fast server): no grace either.
  pop_kick_counts = true;
  link_reset();
  link_proved();
  transfer_poll();
  pop_clients = 0;
  transfer_poll();
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);

  // Without the mail clients nothing can start: no grace.
  clients_join = false;
  link_reset();
  link_proved();
  transfer_poll();
  transfer_poll();
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
}

TEST_F(CommandsTest, TransferWaitingForTheLinkGivesUp) {
  bool dialling = true;
  hooks.dialler_busy = [&dialling] { return dialling; };
  internal_command("mailtransfer");
  transfer_poll();
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::dialling);
  dialling = false;  // the dial failed
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls, std::vector<std::string>{"dial"});

  // Dialling for ever: ten minutes, then idle and hung up.
  dialling = true;
  calls.clear();
  internal_command("mailtransfer");
  transfer_poll();
  server_now += 599;
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::dialling);
  server_now += 1;
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(calls, (std::vector<std::string>{"dial", "disconnect"}));
  // A later request dials again.
  internal_command("mailtransfer");
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::dialling);
}

}  // namespace
}  // namespace velmor
