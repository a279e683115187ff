/* Tests run by the test entry point of the MPI tests, for the test of that
 * entry point: the first throws on the task named by PCX_THROW_ON_TASK, and
 * the second waits for every task, as most tests do. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdlib>
#include <stdexcept>

#include "allvars.h"

namespace {

TEST(Harness, ThrowsOnOneTask)
{
  const char *task = getenv("PCX_THROW_ON_TASK");
  if(task && atoi(task) == ThisTask)
    throw std::runtime_error("thrown on purpose");
}

TEST(Harness, WaitsForEveryTask)
{
  MPI_Barrier(MPI_COMM_WORLD);
  printf("[task %d] passed the barrier\n", ThisTask);
  fflush(stdout);
}

}  // namespace
