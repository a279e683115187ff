/* The ways a decomposition stops the run: a division that cannot stay
 * within the memory of the tasks, broken particle arrays, and an exchange
 * that would overfill a task, which must stop before anything is received
 * (the driver gives that task arrays of exactly their capacity, so that a
 * write past them shows in the sanitizer build). */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(DecompositionStops, NoDivisionWithinMemoryBoundsEndsWithAFailureStatus)
{
  ProcessResult r = run_mpi(2, {DRIVER, "memory_bound"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Note: the domain decomposition is suboptimum because the ceiling for memory-imbalance is "
                          "reached\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("No domain decomposition that stays within memory bounds is possible.\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(count_occurrences(r.output, "desired memory imbalance="), 2) << r.output;
}

TEST(DecompositionStops, BrokenArraysAndImpossibleExchangesStopWithTheirCodes)
{
  struct Case {
    const char *what;
    int code;
    const char *message; /* nullptr: none required */
  };
  const Case cases[] = {
      {"bad_type", 112411, "task=1:  P[i=5].Type=7\n"},
      {"star_cross", 112412, "task=1:  error in cross-indexes for star-particle 0 ID 100001\n"},
      {"bh_cross", 112413, "task=1:  error in cross-indexes for bh-particle 1 ID 100002\n"},
      {"no_particles", 112, nullptr},
      {"group_count", 1222, nullptr},
      {"converted_unmatched", 181170, nullptr},
      {"star_capacity", 787880, nullptr},
      {"gas_capacity", 787879, nullptr},
      {"particle_capacity", 787878, "Task=0 NumPart=5 All.MaxPart=4\n"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.what);
      ProcessResult r = run_mpi(2, {DRIVER, c.what});
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("exchanged"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output;
      if(c.message)
        {
          EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        }
    }
}

}  // namespace
