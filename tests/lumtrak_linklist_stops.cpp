/* The stops of the subhalo finder's distributed linked list: each ends the
 * run with its own code and message on the task where it happens. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// Builds the exact line printed when the run ends with the given code, for example "endrun called
// with an error level of 131\n"; the trailing newline keeps a short code such as 13 from matching
// inside a longer one such as 13123.
std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(LumtrakLinkListStops, EachStopHasItsCode)
{
  struct Case {
    const char *mode;
    int code;
    const char *message;
  };
  // Each case names a driver mode, the code it must end with and a text that must appear in the
  // output; an empty message, as for tag, is found at position 0, so only the code is checked
  // there.
  const Case cases[] = {
      {"tag", 1213, ""},
      {"mark", 131, "Tas=0 i=3 P[i].submark=7?\n"},
      {"markremote", 132, "TasK=1 i=3 P[i].submark=7?\n"},
      {"add", 299, "What: index=8 NumPartGroup=8\n"},
      {"addremote", 199, "What: index=8 NumPartGroup=8\n"},
      {"nohead", 13123, "We have a problem!  head=-1/-1 for k=2 on task=1\n"},
      {"nobackground", 123123, "building distributed linked list."},
      {"mismatch", 13124, "mismatch\n"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.mode);
      // Each mode gets its own scratch directory, so the output of one case cannot satisfy the
      // checks of another.
      std::string dir = make_scratch_dir(std::string("lumtrak_linklist_stop_") + c.mode);
      ProcessResult r = run_mpi(2, {DRIVER, c.mode}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output << r.errors;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      // The driver must not reach its closing line, so the stop really ended the run.
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
    }
}

TEST(LumtrakLinkListStops, ValidRequestsRunThrough)
{
  std::string dir = make_scratch_dir("lumtrak_linklist_stop_fine");
  ProcessResult r = run_mpi(2, {DRIVER, "fine"}, dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("served set of 2, head 4294967296\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos) << r.output;
}

}  // namespace
