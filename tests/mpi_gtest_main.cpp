/* GoogleTest entry for tests that run on several MPI tasks.  Every task runs
 * every test; task 0 prints the usual report, the others report only their
 * failures, and the exit status is non-zero when any task failed.
 *
 * An exception that leaves a test body on one task ends the whole job at
 * once, with the test and the exception shown: caught by the framework, it
 * would fail the test on that task alone and leave the other tasks waiting
 * in the collectives of the next test until the time limit. */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <gtest/gtest.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

class FailureOnlyPrinter : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult &r) override
  {
    if(r.failed())
      printf("[task %d] %s:%d: Failure\n%s\n", ThisTask, r.file_name() ? r.file_name() : "?", r.line_number(),
             r.summary());
    fflush(stdout);
  }
};

[[noreturn]] void abort_job_on_uncaught_exception(void)
{
  const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
  std::string where = test ? std::string(test->test_suite_name()) + "." + test->name() : "outside any test";
  std::string what = "an exception of unknown type";
  if(std::exception_ptr e = std::current_exception())
    {
      try
        {
          std::rethrow_exception(e);
        }
      catch(const std::exception &x)
        {
          what = std::string("\"") + x.what() + "\"";
        }
      catch(...)
        {
        }
    }
  else
    what = "no exception (std::terminate called)";
  fflush(stdout);
  printf("[task %d] %s: uncaught exception: %s\n", ThisTask, where.c_str(), what.c_str());
  fflush(stdout);
  fprintf(stderr, "[task %d] %s: uncaught exception: %s; ending the job\n", ThisTask, where.c_str(), what.c_str());
  fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  abort();
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(catch_exceptions, false);
  std::set_terminate(abort_job_on_uncaught_exception);
  if(ThisTask != 0)
    {
      testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
      delete listeners.Release(listeners.default_result_printer());
      listeners.Append(new FailureOnlyPrinter);
    }

  int local_failed = RUN_ALL_TESTS() != 0;
  int any_failed = 0;
  MPI_Allreduce(&local_failed, &any_failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return any_failed;
}
