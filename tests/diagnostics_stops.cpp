/* The stops of the diagnostics: each ends the run with its own code and
 * message, never with the code of a normal end. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(DiagnosticsStops, EachStopHasItsCodeAndMessage)
{
  struct Case {
    const char *mode;
    int code;
    const char *message;
  };
  const Case cases[] = {
      {"twopoint-table", 13004, "the export table cannot hold the exports of one target"},
      {"twopoint-pseudo", 12312, "the walk of an imported sphere centre reached pseudo particle"},
      {"twopoint-file", 1323, "can't open file `/nonexistent-directory/correl_000.txt`\n"},
      {"los-record0", 20, " line of sight output: error allocating record number 0\n"},
      {"los-record7", 7, " line of sight output: error allocating record number 7\n"},
      {"los-record19", 19, " line of sight output: error allocating record number 19\n"},
      {"grid-spacing", 13123, "TimeBetGridOutput > 1.0 required for your simulation.\n"},
      {"los-spacing", 13123, "TimeBetLineOfSight > 0.0 required for your simulation.\n"},
      {"grid-search", 111, "Can't determine next grid output time.\n"},
      {"los-search", 111, "Can't determine next line of sight output time.\n"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.mode);
      std::string dir = make_scratch_dir(std::string("diag_stop_") + c.mode);
      ProcessResult r = run_mpi(2, {DRIVER, c.mode}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output << r.errors;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
    }
}

/* The same measurement with a table and a directory that serve: the file
 * is written and the run goes on. */
TEST(DiagnosticsStops, TwoPointWithoutAStop)
{
  std::string dir = make_scratch_dir("diag_stop_none");
  ProcessResult r = run_mpi(2, {DRIVER, "twopoint-done"}, dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos) << r.output;
  EXPECT_NE(read_file(dir + "/correl_000.txt").find("40\n"), std::string::npos);
}

}  // namespace
