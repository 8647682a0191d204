/*
 * Feeds short literal listings, most of them tables of input and expected result, to the parsers
 * of lpstat.h and compares what comes back, so no printer, queue or CUPS tool is needed. Results
 * that hold printers pass through show(), which turns them into text with one line a printer; a
 * whole result is then compared as one string, and order and missing entries are checked along
 * with the values. The cases run from a printer's state, through the default destination and the
 * joined printer list, to the lookups and counts of jobs. The tests share no data, so they may run
 * in any order.
 */
#include "lpstat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "show_records.h"

namespace {

using testutil::show;

// A state is built in two steps: the printer line gives idle, printing or offline, then the
// indented lines below it may replace that. Alert words match regardless of case and by a part of
// the word, so COVER-OPEN and door-open-warning both mean an open cover. "Alerts: none" matches no
// rule and clears nothing: after cover-open, the printer stays in error. The printer line itself
// is strict: a capital "Printer", a second space or an unknown state such as "is busy" yields no
// printer at all.
TEST(ParseLpstatP, StatesAndAlerts) {
  struct Case {
    std::string text;
    // The text of show(): name, status, then the details in parentheses when there are any. An
    // empty string means that no printer was found.
    std::string want;
  } cases[] = {
      {"printer Zebra is idle.  enabled since Wed Dec 16 03:33:28 2026\n", "Zebra idle\n"},
      {"printer Zebra now printing Zebra-7.  enabled since Wed Dec 16 03:33:28 2026\n",
       "Zebra printing\n"},
      {"printer Zebra disabled since Wed Dec 16 03:33:31 2026 -\n\tPaused\n",
       "Zebra offline (Printer is paused in system settings)\n"},
      // "disabled" anywhere on the printer line wins over "now printing".
      {"printer Zebra now printing Zebra-7.  disabled since today\n",
       "Zebra offline (Printer is paused in system settings)\n"},
      {"printer Zebra is idle.\n\tAlerts: none\n", "Zebra idle\n"},
      {"printer Zebra is idle.\n\tAlerts: offline-report\n",
       "Zebra offline (Printer not connected or switched off)\n"},
      {"printer Zebra is idle.\n  Alerts: connecting-to-device\n",
       "Zebra offline (Printer not connected or switched off)\n"},
      {"printer Zebra is idle.\n\talerts: COVER-OPEN\n", "Zebra error (Printer cover is open)\n"},
      {"printer Zebra is idle.\n\tAlerts: door-open-warning\n",
       "Zebra error (Printer cover is open)\n"},
      {"printer Zebra is idle.\n\tAlerts: media-jam-error\n", "Zebra error (Label jam)\n"},
      {"printer Zebra is idle.\n\tAlerts: media-needed\n", "Zebra error (Out of labels)\n"},
      // The rules are tried in order; the first that holds wins.
      {"printer Zebra is idle.\n\tAlerts: media-jam-error media-empty-error\n",
       "Zebra error (Out of labels)\n"},
      // An alert overrides the paused state; a later alerts line overrides an earlier one.
      {"printer Zebra disabled since today -\n\tAlerts: media-empty-error\n",
       "Zebra error (Out of labels)\n"},
      {"printer Zebra is idle.\n\tAlerts: cover-open\n\tAlerts: media-jam\n",
       "Zebra error (Label jam)\n"},
      {"printer Zebra is idle.\n\tAlerts: cover-open\n\tAlerts: none\n",
       "Zebra error (Printer cover is open)\n"},
      // Alerts go to the printer line above them; before the first one they count for nothing.
      {"\tAlerts: media-empty\nprinter A is idle.\n\tAlerts: media-jam\nprinter B is idle.\n",
       "A error (Label jam)\nB idle\n"},
      {"printer Zebra is idle.\r\n\tAlerts: cover-open\r\n",
       "Zebra error (Printer cover is open)\n"},
      // Lines the pattern does not know.
      {"Printer Zebra is idle.\nprinter  Zebra is idle.\nprinter Zebra is busy\n"
       "scheduler is running\n",
       ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The input goes into the failure message because the rows have no names; EXPECT rather than
    // ASSERT lets the rows after a failed one still run.
    EXPECT_EQ(c.want, show(parseLpstatP(c.text))) << c.text;
  }
}

// These rows fix the order of precedence: an alert that matches a rule beats the paused state,
// which beats the backend's message, which beats idle or printing. "Alerts: none" after the
// message leaves the printer offline, as in the first row.
TEST(ParseLpstatP, PrinterThatCannotBeReached) {
  // CUPS lists such a queue as printing, with no state reason: only the backend's message, on the
  // line below the printer line, says that the printer is away.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"printer Z now printing Z-3.  enabled since today\n"
       "\tThe printer may not exist or is unavailable at this time.\n\tAlerts: none\n",
       "Z offline (Printer not connected or switched off)\n"},
      {"printer Z now printing Z-3.\n\tThe printer is not responding.\n",
       "Z offline (Printer not connected or switched off)\n"},
      {"printer Z now printing Z-3.\n\tThe printer is unreachable at this time.\n",
       "Z offline (Printer not connected or switched off)\n"},
      {"printer Z now printing Z-3.\n\tUnable to locate printer \"z.local\".\n",
       "Z offline (Printer not connected or switched off)\n"},
      {"printer Z now printing Z-3.\n\tWaiting for printer to become available.\n",
       "Z offline (Printer not connected or switched off)\n"},
      {"printer Z is idle.\n\tThe printer is not connected.\n",
       "Z offline (Printer not connected or switched off)\n"},
      // A printer that is really printing, or busy with another computer's job, still prints.
      {"printer Z now printing Z-3.\n\tSpooling job, 12% complete.\n", "Z printing\n"},
      {"printer Z now printing Z-3.\n\tThe printer is in use.\n", "Z printing\n"},
      // Only the message line counts, and a paused queue stays paused; an alert still wins.
      {"printer Z now printing Z-3.\n\tDescription: The printer is not responding.\n",
       "Z printing\n"},
      {"printer Z disabled since today -\n\tThe printer is not responding.\n",
       "Z offline (Printer is paused in system settings)\n"},
      {"printer Z now printing Z-3.\n\tThe printer is not responding.\n\tAlerts: media-empty\n",
       "Z error (Out of labels)\n"},
      {"printer A now printing A-1.\nprinter B is idle.\n\tThe printer is not responding.\n",
       "A printing\nB offline (Printer not connected or switched off)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, show(parseLpstatP(c.text))) << c.text;
  }
}

TEST(ParseLpstatP, StopsAtAnOverLongLine) {
  // The long line matches no pattern, so under the limit it would merely be skipped; B can only be
  // lost because parsing stops there. A, read before it, is kept.
  std::string text = "printer A is idle.\n" + std::string(70000, 'x') + "\nprinter B is idle.\n";
  EXPECT_EQ("A idle\n", show(parseLpstatP(text)));
  // 65,535 bytes is still a line.
  text = "printer A is idle.\n" + std::string(65535, 'x') + "\nprinter B is idle.\n";
  // The limit counts the bytes before the newline: 65,535 of them pass, and B is read again.
  EXPECT_EQ("A idle\nB idle\n", show(parseLpstatP(text)));
}

// Guards against detail lines being taken for alerts: "On fault: no alert" holds the word but is
// no Alerts line. "Alerts: paused" matches no error rule, so the second queue keeps the paused
// state from its printer line.
TEST(ParseLpstatP, RealListingOfTwoQueues) {
  // As CUPS 2.4 prints it for one idle and one paused queue.
  const char* text =
      "printer ztry is idle.  enabled since Wed Dec 16 03:33:28 2026\n"
      "\tForm mounted:\n\tContent types: any\n\tPrinter types: unknown\n"
      "\tDescription: ztry\n\tAlerts: none\n\tLocation: \n\tConnection: direct\n"
      "\tInterface: /etc/cups/ppd/ztry.ppd\n\tOn fault: no alert\n"
      "printer zpaused disabled since Wed Dec 16 03:33:31 2026 -\n\tPaused\n"
      "\tForm mounted:\n\tDescription: zpaused\n\tAlerts: paused\n\tLocation: \n";
  EXPECT_EQ("ztry idle\nzpaused offline (Printer is paused in system settings)\n",
            show(parseLpstatP(text)));
}

TEST(ParseLpstatD, TheDefaultAfterTheLastColon) {
  struct Case {
    std::string text;
    // Tells two results apart: std::nullopt when there is no colon or the line begins with "no
    // system default", even if a name follows, and an empty string when a colon has nothing after
    // it.
    std::optional<std::string> want;
  } cases[] = {
      {"system default destination: Brother_QL\n", "Brother_QL"},
      {"system default destination:   Zebra  \n", "Zebra"},
      {"a: b: Zebra", "Zebra"},
      {"no system default destination\n", std::nullopt},
      {"no system default destination: Zebra\n", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"system default destination:\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, parseLpstatD(c.text)) << c.text;
}

TEST(JoinPrinters, NamesInOrderWithTheirStates) {
  // Zebra is recorded twice on purpose: the later record, offline, must win, so "idle" appears in
  // no expected text.
  std::vector<PrinterInfo> states = {
      {"Zebra", false, "idle", ""},
      {"Brother_QL", false, "error", "Out of labels"},
      {"Zebra", false, "offline", "Printer is paused in system settings"}};
  struct Case {
    std::string names;
    std::optional<std::string> defaultName;
    // The default is shown as "*" after the name, and "absent" stands for a list without a value,
    // which is what a listing of blank lines gives even when a default is known.
    std::string want;
  } cases[] = {
      {"Brother_QL\nZebra\n", "Zebra",
       "Brother_QL error (Out of labels)\nZebra* offline (Printer is paused in system settings)\n"},
      // Names with no state; names listed twice; blank lines; trimming; no default.
      {"Zebra\n  \nNew \nZebra", std::nullopt,
       "Zebra offline (Printer is paused in system settings)\nNew unknown\n"
       "Zebra offline (Printer is paused in system settings)\n"},
      {"New\n", "New", "New* unknown\n"},
      {" \n\n", "Zebra", "absent"},
      {"", std::nullopt, "absent"},
  };
  for (const Case& c : cases) {
    // joinPrinters takes the states by value, so each row works on its own copy and the vector
    // stays whole for the next one.
    EXPECT_EQ(c.want, show(joinPrinters(c.names, c.defaultName, states))) << c.names;
  }
}

// The ID must equal the whole first field: Zebra-4 is not found through Zebra-41, nor Zebra-44 as
// a later field. Case counts here, so zebra-41 is not found, unlike in countJobsOf and jobsOf,
// which ignore ASCII case.
TEST(ContainsJob, OnlyTheFirstFieldCounts) {
  const std::string listing =
      "Zebra-41                root              1024   Wed Dec 16 03:33:31 2026\n"
      "\r\n"
      "  Zebra-42\troot 2048\n"
      "other-1   root  1024  job-Zebra-43.pdf Zebra-44\n";
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"Zebra-41", true},  {"Zebra-42", true},  {"other-1", true},   {"Zebra-4", false},
      {"Zebra-43", false}, {"Zebra-44", false}, {"zebra-41", false}, {"root", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, containsJob(listing, c.id)) << c.id;
  EXPECT_FALSE(containsJob("", "Zebra-41"));
}

// CUPS lists the jobs of a queue named "Étiquette_ü" or "pc%t" under the percent-encoded name,
// while lp names them as they are.
TEST(ContainsJob, EncodedQueueNames) {
  // %C3%89 is the UTF-8 form of É and %25 is "%" itself. In odd%2-5 the "%" is followed by "2-",
  // which is not two hex digits, so the field is compared unchanged. Lower-case hex digits must
  // decode too, as in %c3%a9 for é.
  const std::string listing =
      "%C3%89tiquette_%C3%BC-3 root  1024   Wed Dec 16 09:51:22 2026\n"
      "pc%25t-169              root  1024   Wed Dec 16 09:51:35 2026\n"
      "odd%2-5 root\n"
      "%c3%a9-7 root\n";
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"Étiquette_ü-3", true}, {"%C3%89tiquette_%C3%BC-3", false},  // what lp never gives
      {"pc%t-169", true},      {"pc%25t-169", false},
      {"odd%2-5", true},  // not an encoding: taken as it stands
      {"é-7", true},           {"Étiquette_ü-4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, containsJob(listing, c.id)) << c.id;
}

TEST(EncodedInListings, NamesOutsidePrintableAsciiOrWithPercent) {
  // The names reach both ends of the plain range, "!" (0x21) and "~" (0x7E), so punctuation alone
  // must not count as encoded.
  for (std::string_view name : {"Zebra", "Zebra_ZP-450", "a.b~c@d+e", "Q!$&()*,;=:[]{}|^`'\""}) {
    EXPECT_FALSE(encodedInListings(name)) << name;
  }
  // 0x7F lies just past "~", and a lone 0xFF is not valid UTF-8: the check has to go byte by byte
  // and not rely on well-formed text.
  for (std::string_view name : {"Étiquette_ü", "pc%t", "Zebra\x7f", "\xff", "a\x01"}) {
    EXPECT_TRUE(encodedInListings(name)) << name;
  }
}

TEST(CountJobsOf, TheQueuesJobsInAListingOfAll) {
  const std::string listing =
      "%C3%89tiquette_%C3%BC-3 root 1024\n"
      "%C3%89TIQUETTE_%C3%BC-4 root 1024\n"  // CUPS compares names regardless of ASCII case
      "%C3%89tiquette_%C3%BC-x-5 root 1024\n"
      "%C3%89tiquette-6 root 1024\n"
      "Zebra-7 root 1024\n"
      "\n"
      "%C3%89tiquette_%C3%BC root 1024\n"
      "pc%25t-8 root\n";
  // Jobs 3 and 4 count. In "-x-5" the rest after the queue's name is "x-5", not a number, so that
  // job belongs to the queue "Étiquette_ü-x"; the line without a number is no job.
  EXPECT_EQ(2, countJobsOf(listing, "Étiquette_ü"));
  EXPECT_EQ(1, countJobsOf(listing, "Étiquette_ü-x"));
  EXPECT_EQ(1, countJobsOf(listing, "Étiquette"));
  EXPECT_EQ(1, countJobsOf(listing, "pc%t"));
  EXPECT_EQ(1, countJobsOf(listing, "zebra"));
  // A mere prefix of a queue name must not match: after "Étiquette_" comes "ü", not the hyphen and
  // number.
  EXPECT_EQ(0, countJobsOf(listing, "Étiquette_"));
  EXPECT_EQ(0, countJobsOf("", "Étiquette_ü"));
}

// IDs come back decoded but otherwise as listed, so zebra-3 keeps its small z although the queue
// asked for is Zebra. A job line with no second field still counts, with an empty owner.
TEST(JobsOf, TheQueuesJobsWithTheirOwners) {
  const std::string listing =
      "Zebra-1                 ann               1024   Fri Dec 18 06:26:58 2026\n"
      "Zebra-2                 unknown           1024   Fri Dec 18 06:26:58 2026\n"
      "\tAlerts: none\n"
      "zebra-3 ann\n"  // CUPS compares names regardless of ASCII case
      "Zebra-x ann\n"
      "Zebra ann\n"
      "Brother-4 ann\n"
      "Zebra-5\n"
      "%C3%89tiquette-6 bob 1024\n";
  struct Case {
    std::string queue;
    // Counts matching jobs, not lines read: 2 gives the first two of the queue's jobs in listing
    // order, and 0 gives none.
    size_t limit;
    std::string want;
  } cases[] = {
      {"Zebra", 100, "Zebra-1 ann, Zebra-2 unknown, zebra-3 ann, Zebra-5 , "},
      {"Zebra", 2, "Zebra-1 ann, Zebra-2 unknown, "},
      {"Zebra", 0, ""},
      {"Étiquette", 100, "Étiquette-6 bob, "},
      {"Brother", 100, "Brother-4 ann, "},
      {"Nope", 100, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    // The separators are added even around an empty owner, which is why Zebra-5 shows as "Zebra-5
    // , ".
    for (const ListedJob& j : jobsOf(listing, c.queue, c.limit)) got += j.id + " " + j.owner + ", ";
    EXPECT_EQ(c.want, got) << c.queue << " " << c.limit;
  }
}

// The search for a job's reasons has to end at the next job's line, or a job without alerts would
// take those of its neighbour. The words are returned trimmed and uninterpreted, so "none" comes
// back as text, while an unknown or empty ID gives an empty string.
TEST(JobAlerts, TheReasonsBelowTheJobsLine) {
  const std::string listing =
      "Zebra-1                 root              1024   Fri Dec 18 06:26:58 2026\n"
      "\tAlerts: none\n"
      "\tqueued for Zebra\n"
      "Zebra-2                 nobody            1024   Fri Dec 18 06:26:58 2026\n"
      "\tAlerts: job-hold-until-specified  \n"
      "\tqueued for Zebra\n"
      "Zebra-3 root 1024\n"
      "Zebra-4 root 1024\n"
      "        Alerts: job-printing\n"
      "%C3%89tiquette-5 root\n"
      "\tAlerts: job-incoming job-hold-until-specified\n";
  struct Case {
    std::string id, want;
  } cases[] = {
      {"Zebra-1", "none"},
      {"Zebra-2", "job-hold-until-specified"},
      {"Zebra-3", ""},  // no Alerts line of its own: Zebra-4's is not its
      {"Zebra-4", "job-printing"},
      {"Étiquette-5", "job-incoming job-hold-until-specified"},
      {"Zebra-9", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, jobAlerts(listing, c.id)) << c.id;
  EXPECT_EQ("", jobAlerts("", "Zebra-1"));
}

// Only blankness matters: a line of spaces or a lone "\r" is not counted, while an indented line
// and a last line without a newline are.
TEST(CountJobs, LinesThatAreNotBlank) {
  EXPECT_EQ(3, countJobs("Zebra-1 root\nZebra-2 root\n  \nZebra-3 root\n"));
  EXPECT_EQ(2, countJobs("\r\nZebra-1 root\n\tZebra-2"));
  EXPECT_EQ(0, countJobs(""));
  EXPECT_EQ(0, countJobs(" \n\n"));
}

}  // namespace
