/* Preloaded into the tasks of a job (LD_PRELOAD) by the tests of how a job
 * ends: one task returns from MPI_Finalize without finalizing, so that it
 * goes on and exits with the program's own status without having told the
 * launcher that it finalized.  The launcher then sees what it sees when it
 * is too busy to answer a finalizing task in time.
 *
 *   PCX_SKIP_FINALIZE_TASK  the task (its rank in the job) that skips it
 *
 * That task says so on standard error; every other task runs unchanged. */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int MPI_Finalize(void)
{
  const char *rank = getenv("OMPI_COMM_WORLD_RANK");
  const char *task = getenv("PCX_SKIP_FINALIZE_TASK");
  if(rank && task && strcmp(rank, task) == 0)
    {
      fprintf(stderr, "task %s skips MPI_Finalize\n", task);
      fflush(stderr);
      return 0; /* MPI_SUCCESS */
    }
  static auto real_finalize = (int (*)(void)) dlsym(RTLD_NEXT, "MPI_Finalize");
  if(!real_finalize)
    {
      fprintf(stderr, "skip_task_finalize: no MPI_Finalize to call: %s\n", dlerror());
      abort();
    }
  return real_finalize();
}
