// The IMAP command reader through the test driver: a logged-in user's
// session fed arbitrary bytes in arbitrary pieces. Every response is whole
// CR LF lines once the literals it announces are counted out, the session
// ends when the client goes, whatever the commands did to the mailboxes
// leaves each one parsing back to the messages it holds, and what STATUS
// then tells of the inbox (messages, recent, unseen, next UID) is what a
// fresh count of its files gives.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "mail/imap/fuzz.h"

using namespace velmor;
using namespace velmor::mail;
using namespace velmor::mail::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ImapScratch scratch("%mail.msg.size: 4\n");
  static const std::string original =
      fuzz_message(1, "", "Hello.\r\n..dot\r\n") +
      fuzz_message(2, "Content-Type: multipart/mixed; boundary=b\r\n",
                   "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n") +
      fuzz_message(3, "", "");
  if (size < 2) return 0;
  scratch.restore(original);
  // An odd first byte gives slices of the least work, as a loaded machine
  // does when a slice's time runs out after one step: expunges, indexes and
  // overviews are then left to the background part-way.
  mailbox_set_slice_bytes(data[0] & 1 ? 1 : 0);
  const std::size_t piece = data[1] % 31 + 1;
  std::string input = "l LOGIN alice secret\r\ns SELECT INBOX\r\n";
  input.append(reinterpret_cast<const char*>(data + 2), size - 2);
  server_now = 1700000000;
  {
    TestLink link(svc::imap);
    auto background = [&] { run_background(link); };  // a long SEARCH goes on there
    link.feed(input, piece);
    background();
    for (int i = 0; i < 4 && !link.closed(); ++i) {
      link.advance(std::chrono::seconds(1));
      background();
    }
    link.finish();
    for (int i = 0; i < 4 && !link.closed(); ++i) {
      link.advance(std::chrono::seconds(1));
      background();
    }
    check(link.closed());
    each_response_line(link.output(), [](std::string_view) {});
  }
  // What STATUS tells of the inbox is its record, and the record agrees
  // with a fresh count of the files.
  TestLink other(svc::imap);
  other.feed("l LOGIN alice secret\r\nt STATUS INBOX (MESSAGES RECENT UNSEEN UIDNEXT)\r\n");
  run_background(other);
  std::string status = other.take();
  Mailbox* box = mailbox_lookup(scratch.inbox, scratch.home);
  check(box != nullptr);
  const auto recent = std::count_if(box->messages.begin(), box->messages.end(),
                                    [box](const MessageRecord& m) { return m.uid > box->recent_uid; });
  check(number_after(status, "RECENT ") == static_cast<std::uint64_t>(recent));
  check(number_after(status, "MESSAGES ") == static_cast<std::uint64_t>(box->count) &&
        number_after(status, "UNSEEN ") == static_cast<std::uint64_t>(box->unseen) &&
        number_after(status, "UIDNEXT ") == box->next_uid);
  check_counts(scratch.inbox, scratch.home);
  return 0;
}
