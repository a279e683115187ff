/* The parts of the export/import loop that do not depend on the record
 * types of an instance: recording exports, compacting and sorting the export
 * table, the count exchange, the memory check and the pairwise exchange. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"

namespace {

constexpr double GB = 1073741824.0;

/* Appends the leaf's node to the target's open record for its task, or
 * opens a new record; returns -1 when a new record does not fit. */
int export_add_startnode(int target, int no, int *exportflag, int *exportnodecount, int *exportindex, int *nexport,
                         int *nsend_local)
{
  int leaf = no - (All.MaxPart + MaxNodes);
  int task = DomainTask[leaf];

  if(exportflag[task] != target)
    {
      exportflag[task] = target;
      exportnodecount[task] = EXPORT_NODE_SLOTS;
    }

  if(exportnodecount[task] == EXPORT_NODE_SLOTS)
    {
      if(*nexport >= All.BunchSize)
        return -1;

      int k = (*nexport)++;
      exportnodecount[task] = 0;
      exportindex[task] = k;
      DataIndexTable[k].Task = task;
      DataIndexTable[k].Index = target;
      DataIndexTable[k].IndexGet = k;
      if(nsend_local)
        nsend_local[task]++;
    }

  DataNodeList[exportindex[task]].NodeList[exportnodecount[task]++] = DomainNodeIndex[leaf];
  if(exportnodecount[task] < EXPORT_NODE_SLOTS)
    DataNodeList[exportindex[task]].NodeList[exportnodecount[task]] = -1;

  return 0;
}

}  // namespace

int export_record_compacting(int target, int no, int *exportflag, int *exportnodecount, int *exportindex)
{
  if(export_add_startnode(target, no, exportflag, exportnodecount, exportindex, &Nexport, nullptr) < 0)
    {
      BufferFullFlag = 1;
      return -1;
    }
  return 0;
}

int export_record_rollback(int target, int no, int *nexport, int *nsend_local, int nexport_saved, int stop_code)
{
  if(export_add_startnode(target, no, Exportflag, Exportnodecount, Exportindex, nexport, nsend_local) == 0)
    return 0;

  *nexport = nexport_saved;
  if(nexport_saved == 0)
    {
      printf("task %d: the export table cannot hold the exports of one target (BunchSize=%d).\n", ThisTask,
             All.BunchSize);
      fflush(stdout);
      endrun(stop_code);
    }

  for(int t = 0; t < NTask; t++)
    nsend_local[t] = 0;
  for(int j = 0; j < nexport_saved; j++)
    nsend_local[DataIndexTable[j].Task]++;

  return -1;
}

void export_start_pass(void)
{
  BufferFullFlag = 0;
  Nexport = 0;
  for(int t = 0; t < NTask; t++)
    {
      Exportflag[t] = -1;
      Send_count[t] = 0;
    }
}

/* After a full table: the targets finished in this pass keep their records
 * (ProcessedFlag 2), the target whose walk failed loses its records and
 * becomes the first target of the next pass. */
void export_compact_table(int first_of_pass, int (*next_target)(void *, int), void *instance)
{
  int failed_next = NextParticle;
  NextParticle = first_of_pass;
  while(NextParticle >= 0 && NextParticle != failed_next && ProcessedFlag[NextParticle] == 1)
    {
      ProcessedFlag[NextParticle] = 2;
      NextParticle = next_target(instance, NextParticle);
    }

  if(NextParticle == first_of_pass)
    {
      printf("task %d: the export table cannot hold the exports of one target (BunchSize=%d).\n", ThisTask,
             All.BunchSize);
      fflush(stdout);
      endrun(12998);
    }

  /* kept records move to the front in their order, each taking its node
   * list along; the scan for kept records never moves backwards */
  int nkept = 0, scan = 0;
  for(int j = 0; j < Nexport; j++)
    {
      if(ProcessedFlag[DataIndexTable[j].Index] == 2)
        {
          nkept = j + 1;
          continue;
        }

      if(scan <= j)
        scan = j + 1;
      while(scan < Nexport && ProcessedFlag[DataIndexTable[scan].Index] != 2)
        scan++;
      if(scan >= Nexport)
        break;

      int dropped_target = DataIndexTable[j].Index;
      DataIndexTable[j] = DataIndexTable[scan];
      DataNodeList[j] = DataNodeList[DataIndexTable[scan].IndexGet];
      DataIndexTable[j].IndexGet = j;
      DataIndexTable[scan].Index = dropped_target;
      nkept = j + 1;
    }
  Nexport = nkept;
}

void export_recount_send(void)
{
  for(int t = 0; t < NTask; t++)
    Send_count[t] = 0;
  for(int j = 0; j < Nexport; j++)
    Send_count[DataIndexTable[j].Task]++;
}

void export_sort_and_count(int standard_sort)
{
  export_recount_send();

  if(standard_sort)
    qsort(DataIndexTable, Nexport, sizeof(struct data_index), data_index_compare);
  else
    mysort_dataindex(DataIndexTable, Nexport, sizeof(struct data_index), data_index_compare);
}

void export_exchange_counts(int counts)
{
  if(counts == EXPORT_COUNTS_ALLGATHER)
    {
      MPI_Allgather(Send_count, NTask, MPI_INT, Sendcount_matrix, NTask, MPI_INT, MPI_COMM_WORLD);
      for(int t = 0; t < NTask; t++)
        Recv_count[t] = Sendcount_matrix[t * NTask + ThisTask];
    }
  else
    MPI_Alltoall(Send_count, 1, MPI_INT, Recv_count, 1, MPI_INT, MPI_COMM_WORLD);

  Nimport = 0;
  Send_offset[0] = Recv_offset[0] = 0;
  for(int t = 0; t < NTask; t++)
    {
      Nimport += Recv_count[t];
      if(t > 0)
        {
          Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
          Recv_offset[t] = Recv_offset[t - 1] + Recv_count[t - 1];
        }
    }
}

/* The import side of a pass is not bounded by the table: every task may
 * send a full table.  All tasks decide together whether this pass's record
 * arrays fit into 80% of the smallest free arena. */
int export_memory_exceeded(size_t in, size_t out, const struct export_memory_check *check)
{
  double required_send = (double) in * (Nexport + Nimport);
  double required_results = (double) out * Nexport + (double) (in + out) * Nimport;
  double required = required_send > required_results ? required_send : required_results;

  double free_bytes = (double) FreeBytes, min_free, max_required;
  MPI_Allreduce(&free_bytes, &min_free, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&required, &max_required, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  double available = 0.8 * min_free;

  if(max_required <= available)
    return 0;

  if(ThisTask == 0)
    {
      printf(check->message, max_required / GB, available / GB, check->retry, All.BunchSize);
      fflush(stdout);
    }

  if(check->retry > 15)
    {
      if(ThisTask == 0)
        {
          printf("%s\n", check->stop_line);
          fflush(stdout);
        }
      endrun_collective(check->stop_code);
    }

  return 1;
}

/* Every pair of tasks meets once per exchange: at step n the partner is
 * ThisTask XOR n, and both partners see the same two counts, so both skip
 * an empty pair or both take part. */
void export_exchange_records(const void *sendbuf, void *recvbuf, size_t recsize, const int *send_count,
                             const int *send_offset, const int *recv_count, const int *recv_offset, int tag)
{
  MPI_Datatype record;
  MPI_Type_contiguous((int) recsize, MPI_BYTE, &record);
  MPI_Type_commit(&record);

  for(int ngrp = 1; ngrp < (1 << PTask); ngrp++)
    {
      int partner = ThisTask ^ ngrp;
      if(partner >= NTask)
        continue;
      if(send_count[partner] == 0 && recv_count[partner] == 0)
        continue;

      MPI_Sendrecv((const char *) sendbuf + (size_t) send_offset[partner] * recsize, send_count[partner], record,
                   partner, tag, (char *) recvbuf + (size_t) recv_offset[partner] * recsize, recv_count[partner],
                   record, partner, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }

  MPI_Type_free(&record);
}

/* ------------------------------------------------------------------------ */
/* sorting the export table                                                  */

int data_index_compare(const void *a, const void *b)
{
  const struct data_index *x = (const struct data_index *) a, *y = (const struct data_index *) b;

  if(x->Task != y->Task)
    return x->Task < y->Task ? -1 : 1;
  if(x->Index != y->Index)
    return x->Index < y->Index ? -1 : 1;
  if(x->IndexGet != y->IndexGet)
    return x->IndexGet < y->IndexGet ? -1 : 1;
  return 0;
}

/* Stable: records equal in Task and Index keep their order, so the partial
 * results of one target are combined in the order the walk created them. */
void msort_dataindex_with_tmp(struct data_index *b, size_t n, struct data_index *t)
{
  if(n <= 1)
    return;

  size_t n1 = n / 2, n2 = n - n1;
  struct data_index *b1 = b, *b2 = b + n1;

  msort_dataindex_with_tmp(b1, n1, t);
  msort_dataindex_with_tmp(b2, n2, t);

  struct data_index *tmp = t;
  while(n1 > 0 && n2 > 0)
    {
      if(b1->Task < b2->Task || (b1->Task == b2->Task && b1->Index <= b2->Index))
        {
          --n1;
          *tmp++ = *b1++;
        }
      else
        {
          --n2;
          *tmp++ = *b2++;
        }
    }

  /* the tail of the right run is already in place */
  if(n1 > 0)
    memcpy(tmp, b1, n1 * sizeof(struct data_index));

  memcpy(b, t, (n - n2) * sizeof(struct data_index));
}

/* The records are always data_index; cmp is accepted for the shape of a
 * standard sort call. */
void mysort_dataindex(void *b, size_t n, size_t s, int (*cmp)(const void *, const void *))
{
  (void) cmp;
  struct data_index *tmp = (struct data_index *) mymalloc("struct data_index *tmp", n * s);
  msort_dataindex_with_tmp((struct data_index *) b, n, tmp);
  myfree(tmp);
}
