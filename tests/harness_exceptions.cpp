/* An exception that leaves a test body on one task of an MPI test ends the
 * job at once, with a failure status and the test and the exception named,
 * instead of leaving the other tasks in the next test's collectives. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(HarnessExceptions, ExceptionOnOneTaskEndsTheJob)
{
  struct Case {
    int ntask;
    int task; /* the task that throws */
  };
  const Case cases[] = {{1, 0}, {3, 0}, {3, 2}};
  for(const Case &c : cases)
    {
      SCOPED_TRACE("task " + std::to_string(c.task) + " of " + std::to_string(c.ntask));
      ProcessResult r =
          run_mpi(c.ntask, {"-x", "PCX_THROW_ON_TASK=" + std::to_string(c.task), UNCAUGHT_EXCEPTION_TESTS});
      EXPECT_NE(r.status, 0) << r.output << r.errors;
      EXPECT_TRUE(has_lines(r.output, "[task " + std::to_string(c.task) +
                                          "] Harness.ThrowsOnOneTask: uncaught exception: \"thrown on purpose\"\n"))
          << r.output << r.errors;
      /* no task went on to the next test */
      EXPECT_EQ(r.output.find("passed the barrier"), std::string::npos) << r.output;
    }

  /* without the exception the same tests pass on every task */
  ProcessResult r = run_mpi(3, {"-x", "PCX_THROW_ON_TASK=-1", UNCAUGHT_EXCEPTION_TESTS});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(count_occurrences(r.output, "passed the barrier"), 3) << r.output;
}

}  // namespace
