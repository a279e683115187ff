/* Local data that the exchange cannot count in 32-bit bytes stops the run
 * with its own code instead of wrapping. */
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(ParallelSortStops, LocalDataOfTwoGigabytesOrMore)
{
  for(const char *what : {"exactly_2gb", "product_wraps"})
    {
      SCOPED_TRACE(what);
      ProcessResult r = run_mpi(2, {DRIVER, what});
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(": currently, local data must be smaller than 2 GB ("), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("endrun called with an error level of 2147\n"), std::string::npos) << r.output;
    }
}

}  // namespace
