/* The two ways a run ends early: endrun with a code, and the assertion stop. */
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <hdf5.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"

/* A non-zero code aborts every task of the job with that code; code 0 is the
 * orderly end that every task reaches by itself.  Many stops are found by
 * every task at once while only task 0 prints the reason: the other tasks
 * wait a moment before tearing the job down, so that the reason is not lost
 * with task 0's unforwarded output. */
void endrun(int ierr)
{
  if(ierr)
    {
      printf("task %d: endrun called with an error level of %d\n\n\n", ThisTask, ierr);
      fflush(stdout);
      if(ThisTask != 0)
        sleep(2);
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

/* Used where every task has found the same settings error at the same point:
 * all tasks end together, without an abort, but with a failure status so
 * that batch scripts do not mistake the stop for a finished run. */
void endrun_settings_error(void)
{
  fflush(stdout);
  H5close();
  MPI_Finalize();
  exit(1);
}

void terminate_assertion(const char *cond, const char *func, const char *file, int line)
{
  printf("code termination on task=%d, function '%s()', file '%s', line %d: '%s'\n", ThisTask, func, file, line, cond);
  fflush(stdout);
  MPI_Abort(MPI_COMM_WORLD, 1);
  exit(1);
}
