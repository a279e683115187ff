/* The output sort and the hash table of the snapshot files.
 *
 * Before a snapshot is written every particle type is put in Peano-Hilbert
 * order across all tasks (task 0 the lowest keys, each task keeping its
 * number of particles of every type), so that each file, written by a
 * contiguous group of tasks, holds one stretch of the curve per type.  The
 * hash table then tells per file and type how many particles lie in each
 * cell of a 64^3 grid along the same curve, so that a reader can find the
 * particles of a region without reading whole files.  After the snapshot
 * every record goes back to the task and place it came from.
 *
 * Records move by pull (fetch) and push (send) permutations in bounded
 * memory: a record too large for the budget travels in slices of a half, a
 * quarter, ... of its bytes, and the records in batches. */
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hdf5.h>
#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"

namespace {

constexpr double KEY_CELLS_PER_AXIS = 2097152.0; /* 2^KEY_BITS_PER_AXIS */
constexpr int HASH_BITS = 6;
constexpr int HASH_SHIFT = 3 * (KEY_BITS_PER_AXIS - HASH_BITS);
constexpr double MOVE_BUDGET_FRACTION = 0.8;
constexpr unsigned long long MAX_MOVE_BUDGET = 2147483647; /* byte counts of the exchanges are ints */
constexpr long long MIN_BATCH = 10000;
constexpr int ERROR_NO_BUFFER_MEMORY = 30011923;
constexpr int MAX_SORT_TASKS = 32767; /* TaskNum is 16 bits wide */
constexpr int TAG_SORT = 0;

/* each type's stretch of sort_index_data on this task */
int first_of_type[PARTTYPE_COUNT], n_of_type[PARTTYPE_COUNT];

/* the records that velta_compare_indexed_value refers to */
const struct sort_info *arr;

/* hash table of this task and of the files */
VeltaPHKey first_key[PARTTYPE_COUNT], last_key[PARTTYPE_COUNT], nkey[PARTTYPE_COUNT];
unsigned int *n_particle_in_cell[PARTTYPE_COUNT];
VeltaPHKey *first_key_file, *last_key_file, *nkey_file;
int my_filenr;

VeltaPHKey hash_cell(const MyDouble *pos) { return velta_get_ph_key(pos) >> HASH_SHIFT; }

/* A record's place on its old task: in P (and SphP) or in MetP/BHP. */
int old_index(const struct sort_info *rec, int which_index) { return which_index ? rec->oindex : rec->pindex; }

/* The bytes that both permutations may use: a share of the smallest free
 * arena space of all tasks, so that every task can take the same buffers. */
unsigned long long move_budget(void)
{
  unsigned long long free_bytes = FreeBytes, min_free;
  MPI_Allreduce(&free_bytes, &min_free, 1, MPI_UNSIGNED_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
  unsigned long long avail = (unsigned long long) (MOVE_BUDGET_FRACTION * (double) min_free);
  return std::min(avail, MAX_MOVE_BUDGET);
}

/* Batch length for slices of max_bytes bytes, when nmax elements of that
 * slice must be held in the result array as well. */
long long batch_length(unsigned long long avail, long long nmax, long long max_bytes)
{
  unsigned long long result_bytes = (unsigned long long) nmax * max_bytes;
  if(result_bytes >= avail)
    return 0;
  return (long long) ((avail - result_bytes) / (2 * max_bytes + 12));
}

int running_sums(const int *count, int *offset)
{
  int sum = 0;
  for(int t = 0; t < NTask; t++)
    {
      offset[t] = sum;
      sum += count[t];
    }
  return sum;
}

/* sort_idx[0 .. n-1] lists the batch records in task order, count[t] of
 * them for task t.  A counting pass: the order of the records of one task
 * does not matter to the move, as long as both sides use the same list. */
void order_batch_by_task(const struct sort_info *batch, int n, const int *count, int *sort_idx)
{
  int *next = (int *) mymalloc("next", NTask * sizeof(int));
  running_sums(count, next);
  for(int j = 0; j < n; j++)
    sort_idx[next[batch[j].TaskNum]++] = j;
  myfree(next);
}

/* The work arrays of one permutation, in arena order. */
struct move_buffers {
  int *sort_idx, *idx_to_recv, *idx_to_send;
  char *sendbuf, *recvbuf, *result;
};

move_buffers take_move_buffers(long long max_elements, long long max_bytes, int nresult)
{
  move_buffers b;
  b.sort_idx = (int *) mymalloc("sort_idx", max_elements * sizeof(int));
  b.idx_to_recv = (int *) mymalloc("idx_to_recv", max_elements * sizeof(int));
  b.idx_to_send = (int *) mymalloc("idx_to_send", max_elements * sizeof(int));
  b.sendbuf = (char *) mymalloc("sendbuf", max_elements * max_bytes);
  b.recvbuf = (char *) mymalloc("recvbuf", max_elements * max_bytes);
  b.result = (char *) mymalloc("result", (size_t) nresult * max_bytes);
  return b;
}

void give_back_move_buffers(move_buffers &b)
{
  myfree(b.result);
  myfree(b.recvbuf);
  myfree(b.sendbuf);
  myfree(b.idx_to_send);
  myfree(b.idx_to_recv);
  myfree(b.sort_idx);
}

/* Largest remainder of records over all tasks: all tasks run the same number
 * of batches, also those that have nothing left. */
int largest_remainder(int left)
{
  int largest;
  MPI_Allreduce(&left, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return largest;
}

void sort_type_records(void)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    n_of_type[type] = 0;
  for(int i = 0; i < NumPart; i++)
    {
      myassert(P[i].Type >= 0 && P[i].Type < PARTTYPE_COUNT);
      n_of_type[P[i].Type]++;
    }

  /* each type's stretch of records, gas first */
  int next[PARTTYPE_COUNT], n = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      first_of_type[type] = n_of_type[type] > 0 ? n : -1;
      next[type] = n;
      n += n_of_type[type];
    }

  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      struct sort_info *rec = &sort_index_data[next[type]++];
      rec->key = velta_get_ph_key(P[i].Pos);
      rec->pindex = i;
      rec->oindex = type == PARTTYPE_STAR ? (int) P[i].MetID : type == PARTTYPE_BH ? (int) P[i].BHID : -1;
      rec->Type = type;
      rec->TaskNum = ThisTask;
    }

  /* The moves below rely on the compacted layout: the gas block holds
   * exactly the gas, every star and black hole has its record. */
  myassert(n_of_type[PARTTYPE_GAS] == N_gas);
  myassert(n_of_type[PARTTYPE_STAR] == N_stars);
  myassert(n_of_type[PARTTYPE_BH] == N_BHs);
}

/* The local merge sort of the parallel sort compares records through a
 * function pointer at every step; a stable radix sort by key first leaves it
 * one comparison per pair of halves and the same result, equal keys
 * included. */
void presort_by_key(struct sort_info *rec, int n)
{
  if(n < 2)
    return;
  char *tmp = (char *) mymalloc("presort_tmp", (size_t) n * sizeof(struct sort_info));
  radix_sort_by_key((char *) rec, n, sizeof(struct sort_info), offsetof(struct sort_info, key), tmp);
  myfree(tmp);
}

struct sort_info *records_of_type(int type)
{
  return sort_index_data + std::max(first_of_type[type], 0);
}

}  // namespace

/* Positions of outputs and keys are taken into the box by whole box lengths,
 * one at a time. */
double velta_wrap_into_box(double x)
{
  while(x < 0)
    x += All.BoxSize;
  while(x >= All.BoxSize)
    x -= All.BoxSize;
  return x;
}

VeltaPHKey velta_get_ph_key(const MyDouble *pos)
{
  int cell[3];
  for(int k = 0; k < 3; k++)
    cell[k] = (int) (velta_wrap_into_box(pos[k]) / All.BoxSize * KEY_CELLS_PER_AXIS);
  return peano_hilbert_key(cell[0], cell[1], cell[2], KEY_BITS_PER_AXIS);
}

int velta_compare_index_peano(const void *a, const void *b)
{
  VeltaPHKey ka = ((const struct sort_info *) a)->key, kb = ((const struct sort_info *) b)->key;
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int velta_compare_indexed_value(const void *a, const void *b)
{
  int ta = arr[*(const int *) a].TaskNum, tb = arr[*(const int *) b].TaskNum;
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

void velta_ph_key_sort(void)
{
  myassert(NTask <= MAX_SORT_TASKS);

  sort_index_data = (struct sort_info *) mymalloc("sort_index_data", NumPart * sizeof(struct sort_info));
  sort_type_records();

  double t0 = second();
  long long ntot[PARTTYPE_COUNT];
  sumup_large_ints(PARTTYPE_COUNT, n_of_type, ntot);

  /* A type with a single particle in the run has nowhere to go. */
  double sort_time = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      if(ntot[type] > 1)
        {
          presort_by_key(records_of_type(type), n_of_type[type]);
          sort_time = parallel_sort(records_of_type(type), n_of_type[type], sizeof(struct sort_info),
                                    velta_compare_index_peano);
        }
      if(ThisTask == 0)
        printf(" velta_ph_key_ort: type= %d timed by ambrin %e\n", type, sort_time);
    }

  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf(" velta_ph_key_ort: timing parallel sort = %e\n", timediff(t0, second()));
      fflush(stdout);
    }

  t0 = second();
  velta_fetch_elements(P, sizeof(struct particle_data), NumPart, sort_index_data, 0);
  if(ThisTask == 0)
    printf(" velta_ph_key_ort: timing parallel P exchange = %e\n", timediff(t0, second()));

  t0 = second();
  velta_fetch_elements(SphP, sizeof(struct sph_particle_data), N_gas, sort_index_data, 0);
  if(ThisTask == 0)
    printf(" velta_ph_key_ort: timing parallel SphP exchange = %e\n", timediff(t0, second()));

  t0 = second();
  velta_fetch_elements(MetP, sizeof(struct met_particle_data), N_stars, records_of_type(PARTTYPE_STAR), 1);
  if(ThisTask == 0)
    printf(" velta_ph_key_ort: timing parallel MetP exchange = %e\n", timediff(t0, second()));

  t0 = second();
  velta_fetch_elements(BHP, sizeof(struct bh_particle_data), N_BHs, records_of_type(PARTTYPE_BH), 1);
  if(ThisTask == 0)
    {
      printf(" velta_ph_key_ort: timing parallel BHP exchange = %e\n", timediff(t0, second()));
      fflush(stdout);
    }

  /* the star and black-hole records arrived in the order of their particles */
  int nstars = 0, nbhs = 0;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_STAR)
        {
          P[i].MetID = nstars;
          MetP[nstars++].PID = i;
        }
      else if(P[i].Type == PARTTYPE_BH)
        {
          P[i].BHID = nbhs;
          BHP[nbhs++].PID = i;
        }
    }
}

void velta_ph_key_restore_order(void)
{
  /* The links name the places that particles and records will have once
   * they are back. */
  for(int i = 0; i < NumPart; i++)
    {
      const struct sort_info *rec = &sort_index_data[i];
      if(rec->Type == PARTTYPE_STAR)
        {
          MetP[P[i].MetID].PID = rec->pindex;
          P[i].MetID = rec->oindex;
        }
      else if(rec->Type == PARTTYPE_BH)
        {
          BHP[P[i].BHID].PID = rec->pindex;
          P[i].BHID = rec->oindex;
        }
    }

  double t0 = second();
  velta_send_elements(P, sizeof(struct particle_data), NumPart, sort_index_data, NumPart, 0);
  if(ThisTask == 0)
    printf(" velta_ph_restore: timing parallel P exchange = %e\n", timediff(t0, second()));

  t0 = second();
  velta_send_elements(SphP, sizeof(struct sph_particle_data), N_gas, sort_index_data, N_gas, 0);
  if(ThisTask == 0)
    printf(" velta_ph_restore: timing parallel SphP exchange = %e\n", timediff(t0, second()));

  t0 = second();
  velta_send_elements(MetP, sizeof(struct met_particle_data), N_stars, records_of_type(PARTTYPE_STAR), N_stars, 1);
  if(ThisTask == 0)
    printf(" velta_ph_restore: timing parallel MetP exchange = %e\n", timediff(t0, second()));

  t0 = second();
  velta_send_elements(BHP, sizeof(struct bh_particle_data), N_BHs, records_of_type(PARTTYPE_BH), N_BHs, 1);
  if(ThisTask == 0)
    {
      printf(" velta_ph_restore: timing parallel BHP exchange = %e\n", timediff(t0, second()));
      fflush(stdout);
    }

  myfree(sort_index_data);
  sort_index_data = nullptr;
}

/* Pull: element i becomes the element that task si[i].TaskNum held at
 * index pindex (or oindex). */
void velta_fetch_elements(void *base, size_t size, int nfetch, struct sort_info *si, int which_index)
{
  unsigned long long avail = move_budget();
  if(ThisTask == 0)
    printf(" velta_fetch_elements: we are using %lld bytes of memory, FreeBytes= %lld\n", (long long) avail,
           (long long) FreeBytes);
  report_detailed_memory_usage_of_largest_task(&Sorting_HighMark, "VELTA_FETCH_ELEMENTS_START", __func__, __FILE__,
                                               __LINE__);

  int nfetch_max;
  MPI_Allreduce(&nfetch, &nfetch_max, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

  long long max_bytes, max_elements;
  for(int k = 0;; k++)
    {
      max_bytes = (long long) (size >> k) / 8 * 8;
      if(max_bytes == 0)
        {
          printf("velta_fetch_elements() - not enough memory for buffers\n");
          fflush(stdout);
          endrun(ERROR_NO_BUFFER_MEMORY);
        }
      max_elements = batch_length(avail, nfetch_max, max_bytes);
      if(max_elements >= MIN_BATCH)
        break;
    }
  if(ThisTask == 0)
    {
      printf(" velta_fetch_elements: max_bytes= %lld, max_elements= %lld number of bytes = %lld\n", max_bytes,
             max_elements, (long long) size);
      fflush(stdout);
    }

  move_buffers b = take_move_buffers(max_elements, max_bytes, nfetch);
  report_detailed_memory_usage_of_largest_task(&Sorting_HighMark, "VELTA_FETCH_ELEMENTS", __func__, __FILE__,
                                               __LINE__);

  char *elements = (char *) base;
  for(size_t offset = 0; offset < size; offset += max_bytes)
    {
      size_t length = std::min((size_t) max_bytes, size - offset);

      for(int done = 0; largest_remainder(nfetch - done) > 0;)
        {
          int n = (int) std::min((long long) (nfetch - done), max_elements);
          const struct sort_info *batch = si + done;

          for(int t = 0; t < NTask; t++)
            Recv_count[t] = 0;
          for(int j = 0; j < n; j++)
            Recv_count[batch[j].TaskNum]++;
          MPI_Alltoall(Recv_count, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);

          order_batch_by_task(batch, n, Recv_count, b.sort_idx);
          for(int j = 0; j < n; j++)
            b.idx_to_recv[j] = old_index(&batch[b.sort_idx[j]], which_index);
          running_sums(Recv_count, Recv_offset);

          for(int ngrp = 0; ngrp < (1 << PTask); ngrp++)
            {
              int target = ThisTask ^ ngrp;
              if(target >= NTask || (Send_count[target] == 0 && Recv_count[target] == 0))
                continue;

              if(target == ThisTask)
                {
                  /* elements that stay on this task go straight to their places */
                  for(int j = 0; j < Recv_count[target]; j++)
                    {
                      int i = done + b.sort_idx[Recv_offset[target] + j];
                      memcpy(b.result + (size_t) i * max_bytes,
                             elements + (size_t) b.idx_to_recv[Recv_offset[target] + j] * size + offset, length);
                    }
                  continue;
                }

              MPI_Sendrecv(b.idx_to_recv + Recv_offset[target], Recv_count[target], MPI_INT, target, TAG_SORT,
                           b.idx_to_send, Send_count[target], MPI_INT, target, TAG_SORT, MPI_COMM_WORLD,
                           MPI_STATUS_IGNORE);

              for(int j = 0; j < Send_count[target]; j++)
                memcpy(b.sendbuf + j * length, elements + (size_t) b.idx_to_send[j] * size + offset, length);

              MPI_Sendrecv(b.sendbuf, (int) (Send_count[target] * length), MPI_BYTE, target, TAG_SORT, b.recvbuf,
                           (int) (Recv_count[target] * length), MPI_BYTE, target, TAG_SORT, MPI_COMM_WORLD,
                           MPI_STATUS_IGNORE);

              for(int j = 0; j < Recv_count[target]; j++)
                {
                  int i = done + b.sort_idx[Recv_offset[target] + j];
                  memcpy(b.result + (size_t) i * max_bytes, b.recvbuf + j * length, length);
                }
            }
          done += n;
        }

      for(int i = 0; i < nfetch; i++)
        memcpy(elements + (size_t) i * size + offset, b.result + (size_t) i * max_bytes, length);
    }

  give_back_move_buffers(b);
}

/* Push: element i goes to task si[i].TaskNum at index pindex (or oindex);
 * afterwards base holds the nrecv elements that arrived. */
void velta_send_elements(void *base, size_t size, int nsend, struct sort_info *si, int nrecv, int which_index)
{
  unsigned long long avail = move_budget();
  if(ThisTask == 0)
    printf(" velta_send_elements: we are using %lld bytes of memory\n", (long long) avail);

  int nrecv_max;
  MPI_Allreduce(&nrecv, &nrecv_max, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

  long long max_bytes, max_elements;
  for(int k = 0;; k++)
    {
      max_bytes = (long long) (size >> k);
      if(max_bytes == 0)
        {
          printf("velta_send_elements() - not enough memory for buffers\n");
          fflush(stdout);
          endrun(ERROR_NO_BUFFER_MEMORY);
        }
      max_elements = batch_length(avail, nrecv_max, max_bytes);
      if(max_elements >= MIN_BATCH)
        break;
    }
  if(ThisTask == 0)
    {
      printf(" velta_send_elements: max_bytes= %lld, max_elements= %lld number of bytes= %lld\n", max_bytes,
             max_elements, (long long) size);
      fflush(stdout);
    }

  move_buffers b = take_move_buffers(max_elements, max_bytes, nrecv);
  report_detailed_memory_usage_of_largest_task(&Sorting_HighMark, "VELTA_SEND_ELEMENTS", __func__, __FILE__,
                                               __LINE__);

  char *elements = (char *) base;
  for(size_t offset = 0; offset < size; offset += max_bytes)
    {
      size_t length = std::min((size_t) max_bytes, size - offset);

      for(int done = 0; largest_remainder(nsend - done) > 0;)
        {
          int n = (int) std::min((long long) (nsend - done), max_elements);
          const struct sort_info *batch = si + done;

          for(int t = 0; t < NTask; t++)
            Send_count[t] = 0;
          for(int j = 0; j < n; j++)
            Send_count[batch[j].TaskNum]++;
          MPI_Alltoall(Send_count, 1, MPI_INT, Recv_count, 1, MPI_INT, MPI_COMM_WORLD);

          order_batch_by_task(batch, n, Send_count, b.sort_idx);
          for(int j = 0; j < n; j++)
            b.idx_to_send[j] = old_index(&batch[b.sort_idx[j]], which_index);
          running_sums(Send_count, Send_offset);

          for(int ngrp = 0; ngrp < (1 << PTask); ngrp++)
            {
              int target = ThisTask ^ ngrp;
              if(target >= NTask || (Send_count[target] == 0 && Recv_count[target] == 0))
                continue;

              if(target == ThisTask)
                {
                  /* elements that stay on this task go straight to their places */
                  for(int j = 0; j < Send_count[target]; j++)
                    {
                      int i = done + b.sort_idx[Send_offset[target] + j];
                      memcpy(b.result + (size_t) b.idx_to_send[Send_offset[target] + j] * max_bytes,
                             elements + (size_t) i * size + offset, length);
                    }
                  continue;
                }

              MPI_Sendrecv(b.idx_to_send + Send_offset[target], Send_count[target], MPI_INT, target, TAG_SORT,
                           b.idx_to_recv, Recv_count[target], MPI_INT, target, TAG_SORT, MPI_COMM_WORLD,
                           MPI_STATUS_IGNORE);

              for(int j = 0; j < Send_count[target]; j++)
                {
                  int i = done + b.sort_idx[Send_offset[target] + j];
                  memcpy(b.sendbuf + j * length, elements + (size_t) i * size + offset, length);
                }

              MPI_Sendrecv(b.sendbuf, (int) (Send_count[target] * length), MPI_BYTE, target, TAG_SORT, b.recvbuf,
                           (int) (Recv_count[target] * length), MPI_BYTE, target, TAG_SORT, MPI_COMM_WORLD,
                           MPI_STATUS_IGNORE);

              for(int j = 0; j < Recv_count[target]; j++)
                memcpy(b.result + (size_t) b.idx_to_recv[j] * max_bytes, b.recvbuf + j * length, length);
            }
          done += n;
        }

      for(int i = 0; i < nrecv; i++)
        memcpy(elements + (size_t) i * size + offset, b.result + (size_t) i * max_bytes, length);
    }

  give_back_move_buffers(b);
}

void velta_calculate_hash_table(int *n_type, int filenr)
{
  if(ThisTask == 0)
    {
      printf("Calculating hash table\n");
      fflush(stdout);
    }
  my_filenr = filenr;

  int found[PARTTYPE_COUNT] = {0};
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    first_key[type] = last_key[type] = 0;

  /* Between the sort and the restore record i holds the key of particle i,
   * so the cells need not be computed again. */
  auto cell_of = [](int i) {
    return sort_index_data ? sort_index_data[i].key >> HASH_SHIFT : hash_cell(P[i].Pos);
  };

  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      if(type < 0 || type >= PARTTYPE_COUNT)
        continue; /* outside the output (marked) */
      VeltaPHKey cell = cell_of(i);
      if(found[type]++ == 0)
        first_key[type] = last_key[type] = cell;
      else
        {
          first_key[type] = std::min(first_key[type], cell);
          last_key[type] = std::max(last_key[type], cell);
        }
    }

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      myassert(found[type] == n_type[type]);
      nkey[type] = n_type[type] > 0 ? last_key[type] - first_key[type] + 1 : 0;
      n_particle_in_cell[type] = nullptr;
      if(n_type[type] > 0)
        {
          n_particle_in_cell[type] =
              (unsigned int *) mymalloc("n_particle_in_cell", nkey[type] * sizeof(unsigned int));
          memset(n_particle_in_cell[type], 0, nkey[type] * sizeof(unsigned int));
        }
    }

  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      if(type >= 0 && type < PARTTYPE_COUNT)
        n_particle_in_cell[type][cell_of(i) - first_key[type]]++;
    }

  size_t table_bytes = PARTTYPE_COUNT * All.NumFilesPerSnapshot * sizeof(VeltaPHKey);
  first_key_file = (VeltaPHKey *) mymalloc("first_key_file", table_bytes);
  last_key_file = (VeltaPHKey *) mymalloc("last_key_file", table_bytes);
  nkey_file = (VeltaPHKey *) mymalloc("nkey_file", table_bytes);
  memset(first_key_file, 0, table_bytes);
  memset(last_key_file, 0, table_bytes);
  memset(nkey_file, 0, table_bytes);

  MPI_Request requests[4];
  MPI_Isend(first_key, sizeof(first_key), MPI_BYTE, 0, TAG_SORT, MPI_COMM_WORLD, &requests[0]);
  MPI_Isend(last_key, sizeof(last_key), MPI_BYTE, 0, TAG_SORT, MPI_COMM_WORLD, &requests[1]);
  MPI_Isend(&my_filenr, 1, MPI_INT, 0, TAG_SORT, MPI_COMM_WORLD, &requests[2]);
  MPI_Isend(nkey, sizeof(nkey), MPI_BYTE, 0, TAG_SORT, MPI_COMM_WORLD, &requests[3]);

  if(ThisTask == 0)
    {
      const int nfiles = All.NumFilesPerSnapshot;
      for(int task = 0; task < NTask; task++)
        {
          VeltaPHKey task_first[PARTTYPE_COUNT], task_last[PARTTYPE_COUNT], task_nkey[PARTTYPE_COUNT];
          int task_file;
          MPI_Recv(task_first, sizeof(task_first), MPI_BYTE, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Recv(task_last, sizeof(task_last), MPI_BYTE, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Recv(&task_file, 1, MPI_INT, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Recv(task_nkey, sizeof(task_nkey), MPI_BYTE, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          myassert(task_file >= 0 && task_file < nfiles);

          /* the tasks of a file hold ascending stretches of the curve: the
           * first one with particles of a type starts the file's range, the
           * last one ends it */
          for(int type = 0; type < PARTTYPE_COUNT; type++)
            if(task_nkey[type] > 0)
              {
                int entry = type * nfiles + task_file;
                if(nkey_file[entry] == 0)
                  first_key_file[entry] = task_first[type];
                last_key_file[entry] = task_last[type];
                nkey_file[entry] += task_nkey[type];
              }
        }

      for(int entry = 0; entry < PARTTYPE_COUNT * nfiles; entry++)
        if(nkey_file[entry] > 0)
          nkey_file[entry] = last_key_file[entry] - first_key_file[entry] + 1;
    }

  MPI_Waitall(4, requests, MPI_STATUSES_IGNORE);

  MPI_Bcast(first_key_file, table_bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Bcast(last_key_file, table_bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Bcast(nkey_file, table_bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
}

void velta_output_hash_table(hid_t hdf5_file, int writeTask, int lastTask, long long *ntot_type_all)
{
  if(ThisTask == 0)
    {
      printf("Writing hash table\n");
      fflush(stdout);
    }

  static unsigned int no_counts;
  MPI_Request requests[3 * PARTTYPE_COUNT];
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      const unsigned int *counts = n_particle_in_cell[type] ? n_particle_in_cell[type] : &no_counts;
      MPI_Isend(&first_key[type], sizeof(VeltaPHKey), MPI_BYTE, writeTask, TAG_SORT, MPI_COMM_WORLD,
                &requests[3 * type]);
      MPI_Isend(&nkey[type], sizeof(VeltaPHKey), MPI_BYTE, writeTask, TAG_SORT, MPI_COMM_WORLD,
                &requests[3 * type + 1]);
      MPI_Isend(counts, (int) (nkey[type] * sizeof(unsigned int)), MPI_BYTE, writeTask, TAG_SORT, MPI_COMM_WORLD,
                &requests[3 * type + 2]);
    }

  if(ThisTask == writeTask)
    {
      const int nfiles = All.NumFilesPerSnapshot;
      hid_t key_type = my_hdf5_checked(H5Tcopy(H5T_NATIVE_ULLONG));
      hsize_t file_dims[1] = {(hsize_t) nfiles};
      hid_t file_space = my_hdf5_checked(H5Screate_simple(1, file_dims, NULL));

      hid_t table = my_hdf5_checked(H5Gcreate1(hdf5_file, "HashTable", 0));
      int hash_bits = HASH_BITS;
      velta_H5Awrite("HashBits", &hash_bits, my_hdf5_int, table);

      hid_t type_group[PARTTYPE_COUNT];
      for(int type = 0; type < PARTTYPE_COUNT; type++)
        {
          type_group[type] = -1;
          if(ntot_type_all[type] < 1)
            continue;
          char name[32];
          snprintf(name, sizeof(name), "PartType%i", type);
          type_group[type] = my_hdf5_checked(H5Gcreate1(table, name, 0));

          const struct {
            const char *name;
            const VeltaPHKey *values;
          } per_file[] = {{"FirstKeyInFile", first_key_file + type * nfiles},
                          {"LastKeyInFile", last_key_file + type * nfiles},
                          {"NumKeysInFile", nkey_file + type * nfiles}};
          for(const auto &d : per_file)
            {
              hid_t dataset = my_hdf5_checked(H5Dcreate1(type_group[type], d.name, key_type, file_space, H5P_DEFAULT));
              my_hdf5_checked(H5Dwrite(dataset, key_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values));
              my_hdf5_checked(H5Dclose(dataset));
            }
        }

      for(int type = 0; type < PARTTYPE_COUNT; type++)
        {
          int entry = type * nfiles + my_filenr;
          VeltaPHKey n = nkey_file[entry], file_first = first_key_file[entry];
          unsigned int *recvbuf = (unsigned int *) mymalloc("recvbuf", n * sizeof(unsigned int));
          memset(recvbuf, 0, n * sizeof(unsigned int));

          /* A cell that the curve splits between two tasks arrives twice:
           * the second share is added to the first. */
          int contributed = 0;
          VeltaPHKey previous_last = 0;
          for(int task = writeTask; task <= lastTask; task++)
            {
              VeltaPHKey task_first, task_nkey;
              MPI_Recv(&task_first, sizeof(VeltaPHKey), MPI_BYTE, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              MPI_Recv(&task_nkey, sizeof(VeltaPHKey), MPI_BYTE, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              if(task_nkey == 0)
                {
                  MPI_Recv(&no_counts, 0, MPI_BYTE, task, TAG_SORT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                  continue;
                }

              myassert(task_first >= file_first && task_first - file_first + task_nkey <= n);
              VeltaPHKey at = task_first - file_first;
              unsigned int carried = (contributed && task_first == previous_last) ? recvbuf[at] : 0;
              MPI_Recv(recvbuf + at, (int) (task_nkey * sizeof(unsigned int)), MPI_BYTE, task, TAG_SORT,
                       MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              recvbuf[at] += carried;
              previous_last = task_first + task_nkey - 1;
              contributed = 1;
            }

          if(n > 0)
            {
              hsize_t dims[1] = {(hsize_t) n};
              hsize_t chunk[1] = {std::min((hsize_t) n, (hsize_t) 8192)};
              hid_t space = my_hdf5_checked(H5Screate_simple(1, dims, NULL));
              hid_t plist = my_hdf5_checked(H5Pcreate(H5P_DATASET_CREATE));
              my_hdf5_checked(H5Pset_shuffle(plist));
              my_hdf5_checked(H5Pset_deflate(plist, 6));
              my_hdf5_checked(H5Pset_chunk(plist, 1, chunk));
              hid_t dataset =
                  my_hdf5_checked(H5Dcreate1(type_group[type], "NumParticleInCell", H5T_NATIVE_UINT, space, plist));
              my_hdf5_checked(H5Dwrite(dataset, H5T_NATIVE_UINT, H5S_ALL, H5S_ALL, H5P_DEFAULT, recvbuf));
              my_hdf5_checked(H5Dclose(dataset));
              my_hdf5_checked(H5Pclose(plist));
              my_hdf5_checked(H5Sclose(space));
            }
          myfree(recvbuf);
        }

      for(int type = 0; type < PARTTYPE_COUNT; type++)
        if(type_group[type] >= 0)
          my_hdf5_checked(H5Gclose(type_group[type]));
      my_hdf5_checked(H5Gclose(table));
      my_hdf5_checked(H5Sclose(file_space));
      my_hdf5_checked(H5Tclose(key_type));
    }

  MPI_Waitall(3 * PARTTYPE_COUNT, requests, MPI_STATUSES_IGNORE);
}

void velta_deallocate_hash_table(int *n_type)
{
  myfree(nkey_file);
  myfree(last_key_file);
  myfree(first_key_file);
  for(int type = PARTTYPE_COUNT - 1; type >= 0; type--)
    if(n_type[type] > 0)
      myfree(n_particle_in_cell[type]);
}
