/* The ways a run ends early: endrun with a code, the stop that all tasks
 * reach together, and the assertion stop. */
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <hdf5.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

/* Every task has come here.  None leaves before all have flushed what they
 * printed: a task that exits with a failure makes the job tear down the
 * others, and a task that runs late must not lose its reason to that. */
[[noreturn]] void end_together(int status)
{
  fflush(stdout);
  H5close();
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  exit(status);
}

}  // namespace

/* A non-zero code aborts every task of the job with that code: the stop of
 * a task that found the fault alone and has printed why.  Code 0 is the
 * orderly end that every task reaches by itself. */
void endrun(int ierr)
{
  if(ierr)
    {
      printf("task %d: endrun called with an error level of %d\n\n\n", ThisTask, ierr);
      fflush(stdout);
      MPI_Abort(MPI_COMM_WORLD, ierr);
      exit(ierr ? ierr : 1);
    }

  herr_t h5close_flag = H5close();
  if(ThisTask == 0)
    printf("h5close_flag=%d\n", (int) h5close_flag);
  fflush(stdout);
  MPI_Finalize();
  exit(0);
}

/* A stop that every task reaches at the same point, often with the reason
 * printed by task 0 alone: all tasks end together once every reason is out,
 * each with the code as its failure status.  A status keeps only the low
 * eight bits of the code, so a code without any there ends with 1. */
void endrun_collective(int ierr)
{
  printf("task %d: endrun called with an error level of %d\n\n\n", ThisTask, ierr);
  end_together((ierr & 0xff) ? ierr : 1);
}

/* Used where every task has found the same settings error at the same point:
 * all tasks end together, without an abort, but with a failure status so
 * that batch scripts do not mistake the stop for a finished run. */
void endrun_settings_error(void)
{
  end_together(1);
}

/* A task that knows of a stop which another task reports and ends with
 * endrun: it waits for that abort instead of racing the report. */
void wait_for_endrun_elsewhere(void)
{
  fflush(stdout);
  for(;;)
    pause();
}

void terminate_assertion(const char *cond, const char *func, const char *file, int line)
{
  printf("code termination on task=%d, function '%s()', file '%s', line %d: '%s'\n", ThisTask, func, file, line, cond);
  fflush(stdout);
  MPI_Abort(MPI_COMM_WORLD, 1);
  exit(1);
}
