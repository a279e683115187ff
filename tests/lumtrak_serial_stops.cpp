/* The stops of the local tree and the serial search: each ends the run
 * with its own code and message, never as a finished run. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// Builds the exact line endrun prints for a code; the trailing newline stops the search for code 1
// from matching the start of "error level of 1121".
std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(LumtrakSerialStops, EachStopHasItsCode)
{
  struct Case {
    const char *mode;
    int code;
    const char *message;
  };
  // Each mode drives one stop. Two modes can share a code, as "missing" and "split" do with 312,
  // so the message is what tells them apart.
  const Case cases[] = {
      {"nodes", 1, "maximum number 2 of tree-nodes reached.\nfor particle "},
      {"extent", 1121, ""},
      {"missing", 312, "don't find a particle for groupnr=2\n"},
      {"split", 312, "task=0, gr=0: don't have the number of particles for GrNr=1 group-len=40 found=20 before=0\n"},
      {"overlap", 121235513, "k=0|2 has rank=0 and len=20.  j=1 has rank=10 and len=20 bound=0\n"},
      {"nocentre", 1219, "ta=0 num=0\n"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.mode);
      // Each case gets its own scratch directory, so files left by one stop cannot reach the next.
      std::string dir = make_scratch_dir(std::string("lumtrak_serial_stop_") + c.mode);
      ProcessResult r = run_mpi(1, {DRIVER, c.mode}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output << r.errors;
      EXPECT_TRUE(has_lines(r.output, c.message)) << r.output;
      // The marker's absence shows the run stopped before finishing, not that it finished with a
      // non-zero status.
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
    }
}

TEST(LumtrakSerialStops, ColdGroupRunsThrough)
{
  std::string dir = make_scratch_dir("lumtrak_serial_stop_fine");
  // The same driver on one task, in the one mode that must run through: one subhalo of 40
  // particles and the finish marker.
  ProcessResult r = run_mpi(1, {DRIVER, "fine"}, dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("subhaloes 1 of length 40\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos) << r.output;
}

}  // namespace
