/*
 * Tests the configuration reader and writer, which keep their values in the global `config`
 * struct. The tests cover parsing master-file text, reporting each mistake with its line number,
 * converting values of each kind, reading and setting keys as text through config_key, and saving
 * through a template with a backup. Every test starts and ends with config_reset, so values from
 * one test never carry into the next. File tests write into a per-test scratch directory through
 * the fixture's load helper.
 */
#include "core/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include "core/strfmt.h"
#include "core/test_files.h"

namespace velmor {
namespace {

// Used only with literal addresses that these tests expect to parse.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

using testing_files::read_file;
using testing_files::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from defaults, so checks such as imap_sock_port being 143 see untouched values.
    config_reset();
    // With an empty path, dir_ would be empty and every file would land at the root, as in
    // "/master".
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path().string();
  }
  void TearDown() override { config_reset(); }
  // Writes the text as dir_/master and returns config_load_file's result, which is 0 on success.
  int load(std::string_view text) {
    write_file(dir_ + "/master", text);
    return config_load_file(dir_ + "/master");
  }
  // Owns the directory for the test's lifetime; dir_ keeps its path as a string for concatenation.
  testing_files::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(ConfigTest, FileSyntax) {
  // A 5000-byte value checks that a long line comes back whole rather than cut.
  std::string long_value(5000, 'x');
  ASSERT_EQ(load("text before any key is ignored\n"
                 "%smtp.sock.port:25\n"
                 "%SMTP.SOCK.MAX:   7\r\n"
                 "| a comment line\n"
                 "%smtp.allow: 10.0.0.0/8\n"
                 "\t192.168.1.5\n"
                 "\n"
                 "%admin.email: root@example.org  \n"
                 "# not a comment: part of the value\n"
                 "%server.name:" + long_value + "\n"
                 "%no.such.key: 1\n"
                 "%pop.hosts:\n"),
            0);
  // The stray first line is ignored, and a value may follow the colon with no blank.
  EXPECT_EQ(config.smtp_sock_port, 25);
  // Key names match in any case, leading blanks in the value are skipped, and a CRLF ending is
  // accepted.
  EXPECT_EQ(config.smtp_sock_max, 7);
  // The tab-indented line continues smtp.allow; a bare host is stored as /32, and items are joined
  // by ", ".
  EXPECT_EQ(config_key("smtp.allow"), "10.0.0.0/8, 192.168.1.5/32");
  // Trailing blanks stay part of a string; a "#" line is a continuation.
  EXPECT_EQ(config.admin_email, "root@example.org  ,# not a comment: part of the value");
  // Lines of any length are read whole.
  EXPECT_EQ(config.server_name, long_value);
  // Given but empty differs from never given.
  EXPECT_EQ(config.pop_hosts, "");
  // Never given, so the optional stays empty; pop.hosts above was given with nothing after the
  // colon.
  EXPECT_FALSE(config.pop_headers.has_value());
  EXPECT_EQ(config_key("pop.headers"), std::nullopt);
  // An unknown key still lets the load return 0, but nothing is stored under it.
  EXPECT_EQ(config_key("no.such.key"), std::nullopt);
  // Keys missing from the file keep their value.
  EXPECT_EQ(config.imap_sock_port, 143);
}

// Each mistake is named with its line; the good lines around it still apply.
TEST_F(ConfigTest, MistakesAreNamedWithTheirLines) {
  // Each bad line is paired with the exact problem text expected for it.
  const struct {
    const char* line;
    const char* problem;
  } cases[] = {
      {"%mail.debatch.tme: 5", "unknown key \"mail.debatch.tme\" (did you mean mail.debatch.time?)"},
      {"%SMTP.SOCK.MAXX: 5", "unknown key \"SMTP.SOCK.MAXX\" (did you mean smtp.sock.max?)"},
      {"%frobnicate.everything: 1", "unknown key \"frobnicate.everything\""},
      {"%smtp.sock.max: lots", "smtp.sock.max: \"lots\" is not a whole number"},
      {"%smtp.sock.max: 0", "smtp.sock.max: 0 is out of range (1 to 100000)"},
      {"%smtp.sock.port: 70000", "smtp.sock.port: 70000 is out of range (1 to 65535)"},
      {"%pop.sock.timeout: 2m", "pop.sock.timeout: \"2m\" is not a whole number"},
      {"%pop.sock.timeout: -5", "pop.sock.timeout: -5 is out of range (0 to 2147483647)"},
      {"%cache.big: 99999999999999", "cache.big: 99999999999999 is out of range (0 to 2097151)"},
      {"%imap.sock.enabled: yse", "imap.sock.enabled: \"yse\" is not yes or no"},
      {"%proxy.cache.request.start: 25:00", "proxy.cache.request.start: \"25:00\" is not a time of day (hours:minutes)"},
      {"%proxy.cache.request.end: 7.30", "proxy.cache.request.end: \"7.30\" is not a time of day (hours:minutes)"},
      {"%smtp.allow: 10.0.0.0/8, 10.0.0.300",
       "smtp.allow: \"10.0.0.300\" is not an address, a network (10.0.0.0/8, 10.0.0.0 255.0.0.0, 2001:db8::/32), all or none"},
      {"%smtp.block: 10.0.0.0/33",
       "smtp.block: \"10.0.0.0/33\" is not an address, a network (10.0.0.0/8, 10.0.0.0 255.0.0.0, 2001:db8::/32), all or none"},
      {"%smtp.sock.port 25", "no \":\" after the key name (write %key: value)"},
      {"%: 25", "no key name before the \":\""},
      {"# a comment", "comments start with \"|\", not \"#\""},
      {"smtp.sock.port: 25", "neither a key (%key: value), a comment (|) nor an indented continuation of the value above"},
  };
  for (const auto& c : cases) {
    config_reset();
    auto problems = config_parse(std::string("%admin.email: root\n") + c.line + "\n%imap.sock.port: 1143\n");
    ASSERT_EQ(problems.size(), 1u) << c.line;
    EXPECT_EQ(problems[0].line, 2) << c.line;
    EXPECT_EQ(problems[0].text, c.problem) << c.line;
    EXPECT_EQ(config.imap_sock_port, 1143) << c.line;
  }
  EXPECT_EQ(config_parse("   \ntext before\n%smtp.sock.port: 25\n")[0].line, 2);
  // What the file may hold.
  for (const char* good : {"%smtp.sock.port:25  ", "%web.sock.enabled:", "%web.sock.enabled: OFF", "%smtp.time: -1",
                           "%proxy.cache.request.start:  7: 5", "%proxy.cache.request.end: 7,30",
                           "%proxy.cache.request.end: 9", "%server.name: any text, with commas",
                           "%smtp.allow: all, none, *, 10.0.0.0/8,\n\t10.2.3.4 255.255.255.0\n  192.168.1.5 ",
                           "| a comment\n\n%cache.big: 64"}) {
    // These cover trailing blanks, an empty boolean, a negative integer, blanks inside a time, a
    // comma as the time separator, an hour alone, commas in a string, and all, none, * or masked
    // networks spread over continuation lines.
    EXPECT_EQ(config_parse(good).size(), 0u) << good;
  }
}

TEST_F(ConfigTest, TheAdministratorsAddressKeepsItsDomainAcrossReloads) {
  const char* master = "%admin.email: postmaster\n%server.name: host.example\n%mail.domains: , site.example, b.example\n";
  ASSERT_EQ(load(master), 0);
  // admin.email has no domain, so the first non-empty item of mail.domains is added; the leading
  // empty item is skipped.
  EXPECT_EQ(admin_address(), "postmaster@site.example");
  EXPECT_EQ(config_key("admin.email"), "postmaster");  // saved as written
  // admin.email and server.name keep their values from the previous load; with mail.domains now
  // empty, server.name supplies the domain.
  ASSERT_EQ(load("%mail.domains:\n"), 0);
  EXPECT_EQ(admin_address(), "postmaster@host.example");
  ASSERT_EQ(load("%admin.email: ops@far.example\n"), 0);
  // An address that already has a domain is used as written.
  EXPECT_EQ(admin_address(), "ops@far.example");
}

TEST_F(ConfigTest, MissingFileIsReported) {
  ::testing::internal::CaptureStdout();
  // A missing file gives 1 and a message on stdout, with no blank after the colon.
  EXPECT_EQ(config_load_file(dir_ + "/absent"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Couldn't open config file:" + dir_ + "/absent\n");
}

TEST_F(ConfigTest, ValueKinds) {
  config_key("cache.big", "64");
  // 64 is stored as 65536, that is 64 times 1024, while its text form stays "64".
  EXPECT_EQ(config.cache_big, 65536);
  EXPECT_EQ(config_key("cache.big"), "64");
  // Set through config_key, too large a number ends at the int maximum.
  config_key("sock.buffer", "99999999999999");  // saturates instead of wrapping
  EXPECT_EQ(config.sock_buffer, 2147483647);
  // Unlike the file parser, which reports "2m" as not a whole number, config_key keeps the leading
  // digits of "12abc".
  config_key("sock.buffer", "12abc");
  EXPECT_EQ(config.sock_buffer, 12);
  // socket_buffer_size does not return the stored 12 directly; with 12 stored it gives 1024.
  EXPECT_EQ(socket_buffer_size(), 1024);
  config_key("cache.max", "9999999");
  EXPECT_EQ(config.cache_max, 2147483647);

  config_key("proxy.cache.request.start", "7:05");
  EXPECT_EQ(config.proxy_cache_request_start, time_of_day(7, 5));
  // The text form is rebuilt from the stored time, with each part two characters wide, not taken
  // from the text that was written.
  EXPECT_EQ(config_key("proxy.cache.request.start"), " 7: 5");
  // Comma, semicolon and blank all separate hours from minutes, and a leading blank is skipped.
  for (const char* v : {"7,30", "7;30", "7 30", " 7:30"}) {
    config_key("proxy.cache.request.end", v);
    EXPECT_EQ(config.proxy_cache_request_end, time_of_day(7, 30)) << v;
  }
  // An hour alone means minute 0.
  config_key("proxy.cache.request.end", "9");
  EXPECT_EQ(config.proxy_cache_request_end, time_of_day(9, 0));

  for (const char* yes : {"maybe", "", "yes", "1"}) {
    // Setting no first means each case must actually turn the flag back on: any word that is not a
    // no word, even an empty one, counts as yes.
    config_key("web.sock.enabled", "no");
    config_key("web.sock.enabled", yes);
    EXPECT_TRUE(config.web_sock_enabled) << yes;
  }
  // No words match in any case, and trailing blanks are allowed; afterwards the text form reads
  // "no".
  for (const char* no : {"OFF", "no", "False", "0", "no  "}) {
    config_key("web.sock.enabled", no);
    EXPECT_FALSE(config.web_sock_enabled) << no;
  }
  EXPECT_EQ(config_key("web.sock.enabled"), "no");

  // yes_no_word gives 1 or 0 and skips leading blanks; empty and partial words count as yes.
  EXPECT_EQ(yes_no_word(""), 1);
  EXPECT_EQ(yes_no_word("  No"), 0);
  EXPECT_EQ(yes_no_word("oFf"), 0);
  EXPECT_EQ(yes_no_word("on"), 1);
  EXPECT_EQ(yes_no_word("o"), 1);
  EXPECT_EQ(yes_no_word("yes"), 1);
}

TEST_F(ConfigTest, AddressLists) {
  auto list = address_list_parse("10.1.0.0/16, 10.2.3.4 255.255.255.0");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(address_list_text(list), "10.1.0.0/16, 10.2.3.4/24");
  EXPECT_TRUE(address_list_match(list, ip("10.1.200.9")));
  EXPECT_TRUE(address_list_match(list, ip("10.2.3.99")));
  EXPECT_FALSE(address_list_match(list, ip("10.3.0.1")));

  // The whole prefix counts: /12 is twelve bits, written back as a mask.
  list = address_list_parse("10.0.0.0/12");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(address_list_match(list, ip("10.15.255.255")));
  EXPECT_FALSE(address_list_match(list, ip("10.16.0.0")));
  // A prefix that is not a whole number of octets prints as a mask, and that form parses back to
  // the same list.
  EXPECT_EQ(address_list_text(list), "10.0.0.0 255.240.0.0");
  EXPECT_EQ(address_list_parse(address_list_text(list)), list);

  // A bare address gets /32.
  EXPECT_EQ(address_list_text(address_list_parse("1.2.3.4/0,1.2.3.4/8,1.2.3.4/32,1.2.3.4")),
            "1.2.3.4/0, 1.2.3.4/8, 1.2.3.4/32, 1.2.3.4/32");
  // A bad prefix or mask leaves the single host; a bad address drops the item.
  EXPECT_EQ(address_list_text(address_list_parse("1.2.3.4/x, 1.2.3.4/33, 1.2.3.4 9.9")),
            "1.2.3.4/32, 1.2.3.4/32, 1.2.3.4/32");
  // A word that is not an address, an octet over 255 and a fifth octet each drop their item
  // without an error.
  list = address_list_parse("bogus, 10.0.0.1, 300.1.1.1, 10.0.0.1.5");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, ip("10.0.0.1"));

  list = address_list_parse("ALL");
  EXPECT_TRUE(address_list_match(list, ip("192.0.2.1")));
  // The words are matched in any case, and * prints as all.
  EXPECT_EQ(address_list_text(address_list_parse("*, None")), "all, none");
  list = address_list_parse("none");
  EXPECT_FALSE(address_list_match(list, ip("192.0.2.1")));
  EXPECT_TRUE(address_list_parse("").empty());
  // An empty list matches no address.
  EXPECT_FALSE(address_list_match({}, ip("10.0.0.1")));

  // A long list is kept whole.
  std::string many;
  for (int i = 0; i < 200; ++i) many += strprintf("%s10.0.%d.0/24", i ? ", " : "", i);
  config_key("smtp.block", many);
  EXPECT_EQ(config.smtp_block.size(), 200u);
  // The text form comes back exactly as it was set.
  EXPECT_EQ(config_key("smtp.block"), many);
}

// Every key survives load -> save -> load with its value, strings keep their
// commas and blanks, and the save keeps the old file as master~.
TEST_F(ConfigTest, SaveRoundTripKeepsEveryValue) {
  std::string master = dir_ + "/master", tmpl = dir_ + "/template";
  std::string template_text = "| Velmor master configuration\n";
  std::string master_text;
  int n = 0;
  for (const auto& k : config_keys()) {
    ++n;
    // "%%" prints one literal %, so each template line reads "%key: ".
    template_text += strprintf("%%%s: \n", k.name);
    switch (k.kind) {
      case ConfigKind::integer: master_text += strprintf("%%%s: %d\n", k.name, 1000 + n); break;
      case ConfigKind::string: master_text += strprintf("%%%s: value %d, with comma  \n", k.name, n); break;
      case ConfigKind::boolean: master_text += strprintf("%%%s: %s\n", k.name, n % 2 ? "no" : "yes"); break;
      // For n = 30 this writes 6:30.
      case ConfigKind::time_of_day: master_text += strprintf("%%%s: %d:%d\n", k.name, n % 24, n % 60); break;
      case ConfigKind::address_list:
        // Each list spans two lines, the second an indented continuation in mask form.
        master_text += strprintf("%%%s: 10.%d.0.0/16,\n\t192.168.%d.1 255.255.252.0\n", k.name, n % 256, n % 256);
        break;
    }
  }
  template_text += "continuation lines of the template are not copied\n";
  write_file(tmpl, template_text);
  write_file(master, master_text);
  ASSERT_EQ(config_load_file(master), 0);
  std::vector<std::optional<std::string>> before;
  // Records each key's text form before saving, for comparison after the reload.
  for (const auto& k : config_keys()) before.push_back(config_key(k.name));

  ASSERT_EQ(config_save_files(tmpl, master), 0);
  // The previous master is kept byte for byte as master~.
  EXPECT_EQ(read_file(master + "~"), master_text);
  std::string saved = read_file(master);
  // rfind from position 0 checks that the saved file starts with the template's comment line.
  EXPECT_EQ(saved.rfind("| Velmor master configuration\n", 0), 0u);
  EXPECT_EQ(saved.find("continuation lines"), std::string::npos);

  config_reset();
  // A reset before the reload makes every compared value come from the saved file.
  ASSERT_EQ(config_load_file(master), 0);
  std::size_t i = 0;
  for (const auto& k : config_keys()) EXPECT_EQ(config_key(k.name), before[i++]) << k.name;
}

TEST_F(ConfigTest, SaveKeepsTemplateLinesOfUnsetStrings) {
  std::string master = dir_ + "/master", tmpl = dir_ + "/template";
  write_file(tmpl, "%admin.email: postmaster\n%smtp.sock.port: 1\n");
  config_key("smtp.sock.port", "2525");
  ASSERT_EQ(config_save_files(tmpl, master), 0);
  // The template line of an unset string is kept as written, and the set port replaces the
  // template's 1.
  EXPECT_EQ(read_file(master), "%admin.email: postmaster\n%smtp.sock.port: 2525\n");
}

TEST_F(ConfigTest, SaveWithoutTemplateLeavesMasterIntact) {
  std::string master = dir_ + "/master";
  write_file(master, "%smtp.sock.port: 25\n");
  config_key("smtp.sock.port", "2525");
  // Without a template the save fails, leaving master unchanged and creating no master~.
  EXPECT_NE(config_save_files(dir_ + "/no-template", master), 0);
  EXPECT_EQ(read_file(master), "%smtp.sock.port: 25\n");
  EXPECT_NE(access((master + "~").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velmor
