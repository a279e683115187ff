/* Small services used everywhere: timers, sums over tasks, the random table
 * and the start-up report of the machines' memory. */
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gsl/gsl_rng.h>
#include <mpi.h>
#include <unistd.h>

#include "allvars.h"
#include "proto.h"

/* This task's number, the number of tasks and the smallest PTask with
 * 2^PTask >= NTask, once MPI is initialised */
void set_task_numbers(void)
{
  // Every task must call this after MPI is initialised, because the rank and size come from
  // MPI_COMM_WORLD.
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);
  // The loop stops at the first power of two that reaches NTask: NTask = 5 tries 1, 2 and 4, then
  // stops at PTask = 3 since 8 >= 5, while NTask = 1 gives PTask = 0.
  for(PTask = 0; NTask > (1 << PTask); PTask++)
    ;
}

/* printf into a string of the length the text needs */
std::string string_vprintf(const char *fmt, va_list args)
{
  va_list copy;
  // The copy is needed because the sizing call consumes its va_list, and the second vsnprintf
  // still needs the original args.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A negative n from a formatting error gives an empty string.
  std::string s(n > 0 ? n : 0, '\0');
  if(n > 0)
    vsnprintf(&s[0], n + 1, fmt, args);
  return s;
}

std::string string_printf(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  std::string s = string_vprintf(fmt, args);
  va_end(args);
  return s;
}

double second(void)
{
  return MPI_Wtime();
}

double timediff(double t0, double t1)
{
  double dt = t1 - t0;
  // A negative interval is clamped to zero.
  if(dt < 0)
    dt = 0;
  return dt;
}

double measure_time(void)
{
  double t = second();
  // Each call returns the time since the previous call and restarts the clock, so successive calls
  // charge consecutive stretches to whatever CPU_Step slot receives them.
  double dt = t - WallclockTime;
  WallclockTime = t;
  return dt;
}

size_t sizemax(size_t a, size_t b)
{
  return a > b ? a : b;
}

void sumup_large_ints(int n, int *src, long long *res)
{
  // Task i's n values land at numlist[i * n], and they are summed into long long so totals beyond
  // int range survive; when n is zero or less, nothing is gathered and res is left untouched.
  int *numlist = (int *) mymalloc("numlist", (n > 0 ? n : 0) * NTask * sizeof(int));
  MPI_Allgather(src, n > 0 ? n : 0, MPI_INT, numlist, n > 0 ? n : 0, MPI_INT, MPI_COMM_WORLD);

  for(int j = 0; j < n; j++)
    res[j] = 0;
  for(int i = 0; i < NTask; i++)
    for(int j = 0; j < n; j++)
      res[j] += numlist[i * n + j];

  myfree(numlist);
}

void sumup_longs(int n, long long *src, long long *res)
{
  long long *numlist = (long long *) mymalloc("numlist", (n > 0 ? n : 0) * NTask * sizeof(long long));
  // The count is given in bytes because the data travel as MPI_BYTE.
  MPI_Allgather(src, (n > 0 ? n : 0) * sizeof(long long), MPI_BYTE, numlist, (n > 0 ? n : 0) * sizeof(long long),
                MPI_BYTE, MPI_COMM_WORLD);

  for(int j = 0; j < n; j++)
    res[j] = 0;
  for(int i = 0; i < NTask; i++)
    for(int j = 0; j < n; j++)
      res[j] += numlist[i * n + j];

  myfree(numlist);
}

/* Every task draws the same sequence, so the tables stay identical. */
void set_random_numbers(void)
{
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = gsl_rng_uniform(random_generator);
}

/* A decision about a particle depends on its ID only, not on its task. */
double get_random_number(MyIDType id)
{
  return RndTable[id % RANDOM_TABLE_LENGTH];
}

void mpi_report_comittable_memory(long long BaseMem)
{
  (void) BaseMem;
  long long MemTotal = -1, Committed_AS = -1, SwapTotal = -1, SwapFree = -1;

  // The fields stay -1 when the file cannot be opened or a line is absent; atoll skips the blanks
  // after the label and colon and reads the kB figure, which the report divides by 1024 into Mb.
  FILE *fd = fopen("/proc/meminfo", "r");
  if(fd)
    {
      char line[500];
      while(fgets(line, sizeof line, fd))
        {
          if(strncmp(line, "MemTotal", 8) == 0 && strlen(line) > 10)
            MemTotal = atoll(line + 10);
          if(strncmp(line, "Committed_AS", 12) == 0 && strlen(line) > 14)
            Committed_AS = atoll(line + 14);
          if(strncmp(line, "SwapTotal", 9) == 0 && strlen(line) > 11)
            SwapTotal = atoll(line + 11);
          if(strncmp(line, "SwapFree", 8) == 0 && strlen(line) > 10)
            SwapFree = atoll(line + 10);
        }
      fclose(fd);
    }

  long long AvailMem = MemTotal - Committed_AS;
  // AllocMem is MemTotal - AvailMem, which comes back to Committed_AS.
  long long values[6] = {AvailMem, MemTotal, Committed_AS, SwapTotal, SwapFree, MemTotal - AvailMem};
  const char *labels[6] = {"AvailMem", "Total Mem", "Committed_AS", "SwapTotal", "SwapFree", "AllocMem"};

  long long *list = (long long *) malloc(NTask * sizeof(long long));
  int committed_maxtask = 0;

  if(ThisTask == 0)
    printf("-------------------------------------------------------------------------------------------\n");
  for(int v = 0; v < 6; v++)
    {
      // Every task takes part in all six gathers in the same order, so each task ends with the
      // same list and the same maxtask.
      MPI_Allgather(&values[v], sizeof(long long), MPI_BYTE, list, sizeof(long long), MPI_BYTE, MPI_COMM_WORLD);
      long long maxval = list[0], minval = list[0];
      int maxtask = 0, mintask = 0;
      double sum = 0;
      for(int i = 0; i < NTask; i++)
        {
          if(list[i] > maxval)
            {
              maxval = list[i];
              maxtask = i;
            }
          if(list[i] < minval)
            {
              minval = list[i];
              mintask = i;
            }
          sum += list[i];
        }
      // Index 2 is Committed_AS; the strict comparison keeps the lowest-numbered task among ties,
      // so exactly one task prints its host.
      if(v == 2)
        committed_maxtask = maxtask;
      if(ThisTask == 0)
        printf("%s:\t Largest = %10.2f Mb (on task=%d), Smallest = %10.2f Mb (on task=%d), Average = %10.2f Mb\n",
               labels[v], maxval / 1024.0, maxtask, minval / 1024.0, mintask, sum / (NTask * 1024.0));
    }
  if(ThisTask == 0)
    printf("-------------------------------------------------------------------------------------------\n");
  free(list);

  /* the host name comes from the system, not from a shell */
  if(ThisTask == committed_maxtask)
    {
      char host[256];
      if(gethostname(host, sizeof host) != 0)
        strcpy(host, "unknown");
      // gethostname may leave a truncated name without a terminator, so the last byte is forced to
      // zero.
      host[sizeof host - 1] = 0;
      printf("Task with the maximum commited memory%s\n", host);
    }
  fflush(stdout);
}
