/* The stops of black-hole seeding: no free black-hole record on the task
 * that holds the densest gas (8890, with its message on that task), and a
 * densest particle that is no longer gas (7772); with room for the one new
 * record the same group is seeded on the other task.  The heating
 * temperature of an invalid feedback mode stops with -31415. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(BlackHoleSeedStops, FullStoreAndNonGasStopWithTheirCodes)
{
  ProcessResult r = run_mpi(2, {DRIVER, "full"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("On Task=1 with NumPart=3 I tried to make too many BH. Sorry, no space "
                          "left...(All.MaxPartBH=0)\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 8890\n"), std::string::npos) << r.output;

  r = run_mpi(2, {DRIVER, "not_gas"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 7772\n"), std::string::npos) << r.output;

  r = run_mpi(2, {DRIVER, "invalid_feedback_mode"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("The impossible has happend: Invalid value for velta_bh_feedback_mode."), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of -31415\n"), std::string::npos) << r.output;

  r = run_mpi(2, {DRIVER, "room"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nMaking 1 new black hole particles\n\n")) << r.output;
  EXPECT_NE(r.output.find("task 1: N_BHs=1 type=5 PID=1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos) << r.output;
}

}  // namespace
