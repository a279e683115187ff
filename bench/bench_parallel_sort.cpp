/* parallel_sort of 2^22 records of 24 bytes spread over all tasks, against
 * one std::sort of the same records on task 0 alone; prints both times and
 * their ratio.  Run it on 4 tasks: the target is a ratio of at most 1. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "bench_common.h"

namespace {

struct record {
  uint64_t key;
  uint64_t id;
  double payload;
};
static_assert(sizeof(record) == 24, "the benchmark sorts 24-byte records");

/* the same key for global index i on every task count */
uint64_t key_of_index(uint64_t i)
{
  uint64_t z = i + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

record make_record(uint64_t i)
{
  return record{key_of_index(i), i, (double) i};
}

int compare_record_key(const void *a, const void *b)
{
  uint64_t ka = ((const record *) a)->key, kb = ((const record *) b)->key;
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);

  int log2n = argc > 1 ? atoi(argv[1]) : 22;
  if(log2n < 1 || log2n > 28)
    {
      if(ThisTask == 0)
        printf("usage: bench_parallel_sort [log2 of the record count, 1 to 28; default 22]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ntot = (uint64_t) 1 << log2n;

  /* room for the task's share, the sort's work area and the exchange buffer */
  const uint64_t share = ntot / NTask + 1;
  All.MaxMemSize = (int) (3 * share * sizeof(record) / 1048576) + 16;
  mymalloc_init();

  warm_arena();

  double t_std = 0;
  if(ThisTask == 0)
    {
      std::vector<record> all(ntot);
      for(uint64_t i = 0; i < ntot; i++)
        all[i] = make_record(i);
      double t0 = MPI_Wtime();
      std::sort(all.begin(), all.end(), [](const record &a, const record &b) { return a.key < b.key; });
      t_std = MPI_Wtime() - t0;
    }

  uint64_t first = ntot * ThisTask / NTask, last = ntot * (ThisTask + 1) / NTask;
  std::vector<record> mine(last - first);
  for(uint64_t i = first; i < last; i++)
    mine[i - first] = make_record(i);

  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();
  parallel_sort(mine.data(), mine.size(), sizeof(record), compare_record_key);
  double t_mine = MPI_Wtime() - t0, t_par;
  MPI_Reduce(&t_mine, &t_par, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);

  /* the result must be sorted within and across tasks */
  int bad = !std::is_sorted(mine.begin(), mine.end(), [](const record &a, const record &b) { return a.key < b.key; });
  uint64_t my_last = mine.empty() ? 0 : mine.back().key, prev_last = 0;
  MPI_Status status;
  if(ThisTask > 0)
    MPI_Recv(&prev_last, 1, MPI_UINT64_T, ThisTask - 1, 0, MPI_COMM_WORLD, &status);
  if(ThisTask < NTask - 1)
    MPI_Send(mine.empty() ? &prev_last : &my_last, 1, MPI_UINT64_T, ThisTask + 1, 0, MPI_COMM_WORLD);
  if(!mine.empty() && ThisTask > 0 && mine.front().key < prev_last)
    bad = 1;
  int any_bad;
  MPI_Reduce(&bad, &any_bad, 1, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      printf("records: %llu of %zu bytes\n", (unsigned long long) ntot, sizeof(record));
      printf("std::sort on 1 task:        %8.4f s\n", t_std);
      printf("parallel_sort on %d tasks:  %8.4f s%s\n", NTask, t_par, any_bad ? "  (RESULT NOT SORTED)" : "");
      printf("ratio parallel_sort / std::sort: %.3f (target: at most 1 on 4 tasks)\n", t_par / t_std);
      fflush(stdout);
    }

  MPI_Finalize();
  return any_bad ? 1 : 0;
}
