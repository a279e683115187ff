/* The ways a run ends early: endrun with a code, the stop that all tasks
 * reach together, and the assertion stop. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <hdf5.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

/* What this task has to say at a stop that every task reaches together,
 * kept until the stop prints it through task 0. */
std::string collective_stop_text;

/* The launcher passes on the lines of each task in their order, but not
 * the order between tasks: a line that another task prints while task 0
 * prints the reason may land anywhere inside it.  So at a stop of all
 * tasks only task 0 prints: after whatever it has printed itself, the
 * texts of all tasks (its own first), each task's whole, in task order. */
void print_collective_stop_texts(void)
{
  fflush(stdout);
  int length = (int) collective_stop_text.size();
  std::vector<int> lengths(ThisTask == 0 ? NTask : 0), offsets(ThisTask == 0 ? NTask : 0);
  MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::vector<char> texts;
  if(ThisTask == 0)
    {
      long long total = 0;
      for(int t = 0; t < NTask; t++)
        {
          offsets[t] = (int) total;
          total += lengths[t];
        }
      texts.resize(total + 1);
    }
  MPI_Gatherv(collective_stop_text.data(), length, MPI_CHAR, texts.data(), lengths.data(), offsets.data(), MPI_CHAR,
              0, MPI_COMM_WORLD);
  if(ThisTask == 0 && !texts.empty())
    fwrite(texts.data(), 1, texts.size() - 1, stdout);
  collective_stop_text.clear();
  fflush(stdout);
}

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

void printf_at_collective_stop(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  collective_stop_text += string_vprintf(fmt, args);
  va_end(args);
}

/* A stop that every task reaches at the same point, often with the reason
 * printed by task 0 alone: task 0 prints every task's endrun line after the
 * reason, then all tasks end together, each with the code as its failure
 * status.  A status keeps only the low eight bits of the code, so a code
 * without any there ends with 1. */
void endrun_collective(int ierr)
{
  printf_at_collective_stop("task %d: endrun called with an error level of %d\n\n\n", ThisTask, ierr);
  print_collective_stop_texts();
  end_together((ierr & 0xff) ? ierr : 1);
}

/* Used where every task has found the same settings error at the same point:
 * all tasks end together, without an abort, but with a failure status so
 * that batch scripts do not mistake the stop for a finished run.  What the
 * tasks had to say at the stop follows task 0's reason, as above. */
void endrun_settings_error(void)
{
  print_collective_stop_texts();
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
