/* GoogleTest entry for tests that run on several MPI tasks.  Every task runs
 * every test; task 0 prints the usual report, the others report only their
 * failures, and the exit status is non-zero when any task failed. */
#include <cstdio>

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

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  testing::InitGoogleTest(&argc, argv);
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
