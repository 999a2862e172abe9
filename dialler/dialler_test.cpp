/*
 * These tests drive the dialler through a pseudo-terminal whose master side stands in for the
 * modem: the test writes modem replies to it and reads back what the script sent. SetUp resets
 * configuration, file cache and logging, fixes the server clock, opens the pseudo-terminal and
 * points the dialler's device at its slave side before dialler_init runs. TearDown shuts the
 * dialler down and clears its seam before closing the master, then resets the shared globals.
 * fake_lines swaps in a seam so modem-control lines and the millisecond clock become plain fields
 * the test can set.
 */
#include "dialler/dialler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/commands.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/link.h"
#include "core/log.h"
#include "core/test_files.h"
#include "core/transfer.h"

namespace velmor {
namespace {

using testing_files::read_file;
using testing_files::write_file;

// The dialler against a pseudo-terminal whose master side plays the modem.
class DiallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path().string();
    paths.tmp_dir = dir_ + "/tmp";
    config_reset();
    filecache_init();
    // Names two log files, main and dialler, that the tests later read back to check what was
    // logged.
    write_file(dir_ + "/logs", "2 " + dir_ + "/main 1\n13 " + dir_ + "/dialler 1\n");
    config.file_log_master = dir_ + "/logs";
    ASSERT_EQ(log_init(), 0);
    log_mask = logfac::house | logfac::dialler;
    server_now = 1000000;
    link_reset();
    // Non-blocking, so modem_heard's read loop stops once nothing is waiting instead of blocking
    // the test.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    config.dialler_driver = slave_;
    config.dialler_script = dir_ + "/script";
    dialler_init();
  }
  void TearDown() override {
    dialler_shutdown();
    dialler_set_seam({});
    if (master_ >= 0) close(master_);
    hooks = SuiteHooks{};
    link_reset();
    transfer_reset();
    log_reset();
    filecache_shutdown();
    config_reset();
  }
  void script(const std::string& text) { write_file(dir_ + "/script", text); }
  // The whole reply must go out in one write, or the test fails at once.
  void modem_says(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
  std::string modem_heard() {
    std::string out;
    char buf[256];
    // Reads until read returns 0 or fails (EAGAIN when empty), so every byte sent so far is
    // drained in one call.
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  void polls(int n) {
    for (int i = 0; i < n; ++i) dialler_poll();
  }
  std::string main_log() { return read_file(dir_ + "/main"); }
  // A device with real modem lines, and a clock the test moves.
  void fake_lines() {
    DiallerSeam seam;
    // The comma operator stores the bits and returns 0, reporting success to the dialler.
    seam.get_lines = [this](int, int* bits) { return *bits = lines_, 0; };
    seam.set_lines = [this](int, int bits) { return lines_ = bits, 0; };
    seam.clock_ms = [this] { return clock_ms_; };
    dialler_set_seam(seam);
  }

  testing_files::ScratchDir scratch_;
  std::string dir_, slave_;
  int master_ = -1;
  // Starts with DTR and RTS raised and no carrier, so a dial must drop DTR itself.
  int lines_ = TIOCM_DTR | TIOCM_RTS;
  std::int64_t clock_ms_ = 0;
};

TEST_F(DiallerTest, ResetHoldsDtrDownAcrossPollsWhileTheScriptWaits) {
  fake_lines();
  script("i ATZ\nm\ns hello\n");
  dial();
  EXPECT_FALSE(lines_ & TIOCM_DTR);
  // At 499 ms DTR is still down and nothing is sent; one more millisecond reaches 500, DTR comes
  // back and ATZ goes out.
  clock_ms_ += 499;
  polls(2);
  EXPECT_FALSE(lines_ & TIOCM_DTR);
  EXPECT_EQ(modem_heard(), "");
  clock_ms_ += 1;
  dialler_poll();
  EXPECT_TRUE(lines_ & TIOCM_DTR);
  EXPECT_EQ(modem_heard(), "ATZ\r");
  modem_says("ATZ\r\r\nOK\r\n");  // echo and OK in one read
  polls(2);                       // OK; then "m" drops DTR again
  EXPECT_FALSE(lines_ & TIOCM_DTR);
  polls(2);
  EXPECT_EQ(modem_heard(), "");
  // The "m" step holds DTR down for the same 500 ms before the script sends "hello".
  clock_ms_ += 500;
  polls(2);
  EXPECT_EQ(modem_heard(), "hello\r");
  // A carrier that drops while on line hangs up.
  script("d ATDT1\n");
  disconnect();
  clock_ms_ += 500;
  dial();
  clock_ms_ += 500;
  polls(2);
  modem_says("CONNECT\r\n");
  // Carrier rises only after CONNECT; its later loss alone takes the dialler from state 1 back to
  // 0.
  lines_ |= TIOCM_CAR;
  polls(3);
  EXPECT_EQ(dialler_state(), 1);
  lines_ &= ~TIOCM_CAR;
  dialler_poll();
  EXPECT_EQ(dialler_state(), 0);
  EXPECT_NE(main_log().find("Modem has hung up - dialler going idle.\n"), std::string::npos);
}

TEST_F(DiallerTest, PseudoTerminalStaysOnLineAndHoldsNoDescriptorAcrossExec) {
  script("d \"ATDT%phone\"\n");
  config.dialler_phone = "5551234";
  dial();
  dialler_poll();
  EXPECT_EQ(modem_heard(), "ATDT5551234\r");
  EXPECT_EQ(dialler_status_text(), "Dialling number");
  modem_says("\r\nCONNECT 115200\r\n");
  polls(6);
  EXPECT_EQ(dialler_status_text(), "Dialler connected [115200]: No Link");
  std::string log = main_log();
  const std::string note = "Modem-control lines not available";
  ASSERT_NE(log.find(note), std::string::npos);
  // Several polls pass, yet the missing-lines note appears only once, since its first and last
  // positions match.
  EXPECT_EQ(log.find(note), log.rfind(note));

  bool found = false;
  // Every descriptor open on the slave device must carry FD_CLOEXEC, so commands the script runs
  // do not inherit the line.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != slave_) continue;
    found = true;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

TEST_F(DiallerTest, ShellCommandsAreLoggedAsWrittenAndNeverCutShort) {
  config.dialler_pass = "Sekrit-1";
  // The second command is "true " plus 250 characters, 255 in all, which exceeds the limit and is
  // refused.
  script("c true %pass\nc true " + std::string(250, 'x') + "\n");
  dial();
  polls(3);
  // The refusal does not stop the dialler from reaching state 1.
  EXPECT_EQ(dialler_state(), 1);
  std::string log = main_log();
  EXPECT_NE(log.find("Executing string: true %pass\n"), std::string::npos);
  EXPECT_EQ(log.find("Sekrit-1"), std::string::npos);
  EXPECT_NE(log.find("Refusing shell command: longer than 250 characters\n"), std::string::npos);
}

TEST_F(DiallerTest, LinkWatchHangsUpAStuckScript) {
  config.dialler_linktime = 5;
  script("i ATZ\n");
  dial();
  polls(2);
  EXPECT_EQ(dialler_state(), 4);  // the modem never answers
  // With a five-second link time, the dialler still waits at exactly 5 seconds and resets the
  // modem at 6.
  server_now += 5;
  dialler_poll();
  EXPECT_EQ(dialler_state(), 4);
  server_now += 1;
  dialler_poll();
  EXPECT_EQ(dialler_state(), 0);
  EXPECT_NE(main_log().find("Resetting modem.\n"), std::string::npos);
}

TEST_F(DiallerTest, TheEndOfAMailTransferHangsUp) {
  script("d ATDT1\n");
  dial();
  dialler_poll();
  modem_says("CONNECT 9600\r\n");
  polls(3);
  ASSERT_EQ(dialler_state(), 1);
  // Running the transfer to its end drives the dialler to hang up, marks the link down and leaves
  // a probe due.
  internal_command("mailtransfer");
  transfer_poll();
  link_answered();  // whoever proves the link
  transfer_poll();
  server_now += 60;  // no client had anything to do
  transfer_poll();
  transfer_poll();
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  EXPECT_EQ(dialler_state(), 0);
  EXPECT_FALSE(link_is_up());
  EXPECT_TRUE(link_probe_due());
  EXPECT_NE(read_file(dir_ + "/dialler").find("Disconnecting. Online for 1 minute, 0 seconds.\n"),
            std::string::npos);
}

TEST_F(DiallerTest, ADeviceThatCannotBeOpenedIsLogged) {
  config.dialler_driver = dir_ + "/no-such-tty";
  // The open fails before any script step, so the dialler stays idle and the system error text is
  // logged with the path.
  dial();
  EXPECT_EQ(dialler_state(), 0);
  EXPECT_NE(main_log().find("Serial driver (" + dir_ + "/no-such-tty) open failed:No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor
