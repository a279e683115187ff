/* The stops of the particle store and of the time-bin bookkeeping. */
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// The capacity mode runs on one task and must stop. The "no stop" marker must be absent, the
// message must give the capacity of P against the largest int, and endrun must report level 1113.
TEST(ParticleStops, CapacityBeyondTheLargestIntStops)
{
  ProcessResult r = run_mpi(1, {DRIVER, "capacity"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Task=0: the capacity of P (1.09951e+12 records) exceeds the largest int"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("task 0: endrun called with an error level of 1113\n"), std::string::npos) << r.output;
}

// On three tasks the timebin mode must stop inside reconstruct_timebins, reported by task 2, with
// the failed range check on bin quoted in the message.
TEST(ParticleStops, TimeBinOutsideTheTableStopsTheRebuild)
{
  ProcessResult r = run_mpi(3, {DRIVER, "timebin"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("code termination on task=2, function 'reconstruct_timebins()', file '"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("'bin >= 0 && bin < NTIMEBINS'"), std::string::npos) << r.output;
}

}  // namespace
