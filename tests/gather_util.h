/* Gathering per-task records of a test on every task, for comparisons with
 * brute force or with a run on another number of tasks. */
#pragma once

#include <mpi.h>

#include <algorithm>
#include <vector>

#include "allvars.h"

/* The records of every task, in task order, on every task.  Records are
 * sent as bytes: they must be trivially copyable. */
template <class Record> std::vector<Record> gather_from_all_tasks(const std::vector<Record> &local)
{
  int bytes = (int) (local.size() * sizeof(Record));
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Allgather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<Record> all(total / sizeof(Record));
  MPI_Allgatherv(local.data(), bytes, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, MPI_COMM_WORLD);
  return all;
}

/* The same, ordered by the records' field id. */
template <class Record> std::vector<Record> gather_sorted_by_id(const std::vector<Record> &local)
{
  std::vector<Record> all = gather_from_all_tasks(local);
  std::sort(all.begin(), all.end(), [](const Record &a, const Record &b) { return a.id < b.id; });
  return all;
}
