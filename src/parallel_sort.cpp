/* Sort of an array that is distributed over the tasks.
 *
 * No task ever holds more than its own share: each task sorts locally, the
 * tasks agree by iterated selection on the elements at which the global order
 * is cut so that every task keeps as many elements as it gave, the elements
 * move once in one all-to-all, and each task sorts again.  Elements that
 * compare equal are told apart by their global index (their place in the
 * concatenation of the locally sorted arrays), so every cut is unique even
 * when all keys are equal. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

typedef int (*compar_fn)(const void *, const void *);

/* The exchange passes MPI its counts and offsets in bytes as int. */
constexpr size_t MAX_LOCAL_BYTES = (size_t) 1 << 31;
constexpr int ERROR_LOCAL_DATA_TOO_LARGE = 2147;

constexpr int PASSES_BEFORE_REPORT = 400;
constexpr int MAX_PASSES = 500;

/* qsort hands its comparison only the two index pointers, so the element
 * comparison and the list of medians live here while it runs. */
compar_fn Median_compar;
const char *Median_list;
size_t Median_size;

int compare_median_indices(const void *a, const void *b)
{
  return Median_compar(Median_list + *(const int *) a * Median_size, Median_list + *(const int *) b * Median_size);
}

void serial_sort(char *base, size_t nmemb, size_t size, compar_fn compar)
{
  char *tmp = (char *) mymalloc("tmp", nmemb * size);
  msort_serial_with_tmp(base, nmemb, size, compar, tmp);
  myfree(tmp);
}

/* Checked before the data are touched: a product that reached 2^31 would wrap
 * in the int byte counts of the exchange (and the product itself may wrap in
 * size_t, so it is compared by division). */
void check_local_data_size(size_t nmemb, size_t size)
{
  if(size > 0 && nmemb > (MAX_LOCAL_BYTES - 1) / size)
    {
      printf("Task=%d: currently, local data must be smaller than 2 GB (%zu elements of %zu bytes)\n", ThisTask,
             nmemb, size);
      fflush(stdout);
      endrun(ERROR_LOCAL_DATA_TOO_LARGE);
    }
}

/* Does the element with global index glob come before the guess (guess,
 * guess_rank) in the order by value, then global index? */
int element_precedes(const char *element, long long glob, const char *guess, long long guess_rank, compar_fn compar)
{
  int cmp = compar(element, guess);
  return cmp < 0 || (cmp == 0 && glob < guess_rank);
}

/* Local rank of the guess (value, tie-breaking rank) within the bracket
 * [left, right) of the locally sorted elements: left plus the number of
 * bracket elements that precede it.  noffs_here is this task's global offset. */
long long get_local_rank(const char *guess, long long guess_rank, const char *base, size_t size, long long noffs_here,
                         long long left, long long right, compar_fn compar)
{
  if(right < left)
    terminate_assertion("right < left", __func__, __FILE__, __LINE__);

  if(left == right)
    return left;

  if(compar(base + (right - 1) * size, guess) < 0)
    return right;
  if(compar(base + left * size, guess) > 0)
    return left;

  while(right > left)
    {
      long long mid = (left + right - 1) / 2;
      int cmp = compar(base + mid * size, guess);
      if(cmp == 0)
        {
          if(noffs_here + mid == guess_rank)
            return mid;
          cmp = noffs_here + mid < guess_rank ? -1 : 1;
        }

      if(cmp < 0)
        {
          if(right == left + 1)
            return mid + 1;
          left = mid + 1;
        }
      else
        {
          if(right == left + 1)
            return mid;
          right = mid;
        }
    }

  return left;
}

/* Chooses the next guess of one split among the bracket medians offered by
 * the ncand tasks: a task with an empty bracket offers none and is dropped by
 * moving the last candidate into its place.  Returns the candidate's
 * position in the compacted lists: the one with the longest bracket (the
 * first among equals) when by_longest_range, else the median of the medians. */
int choose_candidate(int ncand, long long *range_len_list, char *median_element_list, long long *tie_braking_rank_list,
                     int *max_loc_list, int *index_list, size_t size, compar_fn compar, int by_longest_range)
{
  int count = ncand;
  for(int k = 0; k < count;)
    {
      if(range_len_list[k] != 0)
        {
          k++;
          continue;
        }
      count--;
      if(k < count)
        {
          range_len_list[k] = range_len_list[count];
          memcpy(median_element_list + k * size, median_element_list + count * size, size);
          tie_braking_rank_list[k] = tie_braking_rank_list[count];
          max_loc_list[k] = max_loc_list[count];
        }
    }

  /* the element at an unfound split lies in some task's bracket */
  myassert(count > 0);

  if(by_longest_range)
    {
      int best = 0;
      for(int k = 1; k < count; k++)
        if(range_len_list[k] > range_len_list[best])
          best = k;
      return best;
    }

  for(int k = 0; k < count; k++)
    index_list[k] = k;

  Median_compar = compar;
  Median_list = median_element_list;
  Median_size = size;
  qsort(index_list, count, sizeof(int), compare_median_indices);

  return index_list[count / 2];
}

/* The merge sort for one element size, S, or for the run-time size when S
 * is 0.  With the size known when compiling, the element copies become a few
 * moves instead of library calls; the selection without a branch avoids the
 * mispredictions that dominate merging random keys. */
template <size_t S>
void msort_fixed(char *base, size_t n, size_t size, compar_fn compar, char *t)
{
  const size_t sz = S ? S : size;
  if(n < 2)
    return;

  size_t n1 = n / 2;
  char *b1 = base, *b2 = base + n1 * sz;
  char *end1 = b2, *end2 = base + n * sz;

  msort_fixed<S>(b1, n1, size, compar, t);
  msort_fixed<S>(b2, n - n1, size, compar, t);

  /* Halves already in order would be merged into themselves: skipping the
   * merge gives the same result, and makes the sort after the exchange (a
   * few sorted runs laid end to end) cheap. */
  if(compar(end1 - sz, b2) < 0)
    return;

  char *tmp = t;
  while(b1 < end1 && b2 < end2)
    {
      /* on equality the element of the second half goes first */
      int take_first = compar(b1, b2) < 0;
      memcpy(tmp, take_first ? b1 : b2, sz);
      tmp += sz;
      b1 += take_first ? sz : 0;
      b2 += take_first ? 0 : sz;
    }

  /* the rest of the first half goes behind; the rest of the second half is
   * already in place */
  memcpy(tmp, b1, end1 - b1);
  tmp += end1 - b1;
  memcpy(base, t, tmp - t);
}

}  // namespace

/* Merge sort of n elements of the given size with the work area t.  On equal
 * elements the one of the second half is taken first, so it is not stable;
 * the order of equal elements is still fully determined by the input. */
void msort_serial_with_tmp(char *base, size_t n, size_t size, int (*compar)(const void *, const void *), char *t)
{
  switch(size)
    {
      case 8:
        msort_fixed<8>(base, n, size, compar, t);
        break;
      case 16:
        msort_fixed<16>(base, n, size, compar, t);
        break;
      case 24:
        msort_fixed<24>(base, n, size, compar, t);
        break;
      case 32:
        msort_fixed<32>(base, n, size, compar, t);
        break;
      case 40:
        msort_fixed<40>(base, n, size, compar, t);
        break;
      case 48:
        msort_fixed<48>(base, n, size, compar, t);
        break;
      default:
        msort_fixed<0>(base, n, size, compar, t);
        break;
    }
}

namespace {

constexpr int RADIX_BITS = 11;
constexpr int RADIX_BUCKETS = 1 << RADIX_BITS;
constexpr int RADIX_PASSES = (64 + RADIX_BITS - 1) / RADIX_BITS;

inline uint64_t record_key(const char *rec, size_t key_offset)
{
  uint64_t k;
  memcpy(&k, rec + key_offset, sizeof k);
  return k;
}

template <size_t S>
void radix_sort_fixed(char *base, size_t n, size_t size, size_t key_offset, char *tmp)
{
  const size_t sz = S ? S : size;

  /* all digit counts in one reading pass */
  size_t *count = (size_t *) mymalloc("radix_count", RADIX_PASSES * RADIX_BUCKETS * sizeof(size_t));
  memset(count, 0, RADIX_PASSES * RADIX_BUCKETS * sizeof(size_t));
  for(size_t i = 0; i < n; i++)
    {
      uint64_t k = record_key(base + i * sz, key_offset);
      for(int p = 0; p < RADIX_PASSES; p++)
        count[p * RADIX_BUCKETS + ((k >> (p * RADIX_BITS)) & (RADIX_BUCKETS - 1))]++;
    }

  char *from = base, *to = tmp;
  for(int p = 0; p < RADIX_PASSES; p++)
    {
      size_t *c = count + p * RADIX_BUCKETS;
      /* a digit that all keys share leaves the order as it is */
      uint64_t first_digit = (record_key(base, key_offset) >> (p * RADIX_BITS)) & (RADIX_BUCKETS - 1);
      if(c[first_digit] == n)
        continue;

      size_t sum = 0;
      for(int b = 0; b < RADIX_BUCKETS; b++)
        {
          size_t cb = c[b];
          c[b] = sum;
          sum += cb;
        }
      for(size_t i = 0; i < n; i++)
        {
          const char *rec = from + i * sz;
          size_t b = (record_key(rec, key_offset) >> (p * RADIX_BITS)) & (RADIX_BUCKETS - 1);
          memcpy(to + c[b]++ * sz, rec, sz);
        }
      std::swap(from, to);
    }
  if(from != base)
    memcpy(base, from, n * sz);

  myfree(count);
}

}  // namespace

/* Stable sort of n records of the given size by the unsigned 64-bit key at
 * key_offset (in the machine's byte order), with the work area tmp of n
 * records: least significant digit first, skipping digits that all keys
 * share.  Equal keys keep their order, so a merge sort by the same key that
 * follows gives the order it gives the unsorted records, at the cost of a
 * check per pair of halves. */
void radix_sort_by_key(char *base, size_t n, size_t size, size_t key_offset, char *tmp)
{
  if(n < 2)
    return;
  myassert(key_offset + sizeof(uint64_t) <= size);
  if(size == 24)
    radix_sort_fixed<24>(base, n, size, key_offset, tmp);
  else
    radix_sort_fixed<0>(base, n, size, key_offset, tmp);
}

double parallel_sort(void *base, size_t nmemb, size_t size, int (*compar)(const void *, const void *))
{
  return parallel_sort_comm(base, nmemb, size, compar, MPI_COMM_WORLD);
}

double parallel_sort_comm(void *base_in, size_t nmemb, size_t size, int (*compar)(const void *, const void *),
                          MPI_Comm comm)
{
  char *base = (char *) base_in;
  double t0 = second();

  /* Only the tasks with elements take part after the split.  It comes before
   * the first local sort so that the size check below stops the run before
   * any element is read. */
  int comm_rank;
  MPI_Comm_rank(comm, &comm_rank);
  MPI_Comm local_comm;
  MPI_Comm_split(comm, nmemb > 0 ? 1 : 0, comm_rank, &local_comm);
  int Local_ThisTask, Local_NTask;
  MPI_Comm_rank(local_comm, &Local_ThisTask);
  MPI_Comm_size(local_comm, &Local_NTask);

  if(nmemb > 0 && Local_NTask > 1)
    check_local_data_size(nmemb, size);

  serial_sort(base, nmemb, size, compar);

  if(nmemb == 0 || Local_NTask <= 1)
    {
      MPI_Comm_free(&local_comm);
      return timediff(t0, second());
    }

  const int L = Local_NTask;
  const int isize = (int) size; /* below 2^31 after the size check */

  long long *nlist = (long long *) mymalloc("nlist", L * sizeof(long long));
  long long *noffs = (long long *) mymalloc("noffs", L * sizeof(long long));
  char *element_guess = (char *) mymalloc("element_guess", L * size);
  long long *element_tie_braking_rank = (long long *) mymalloc("element_tie_braking_rank", L * sizeof(long long));
  long long *desired_glob_rank = (long long *) mymalloc("desired_glob_rank", L * sizeof(long long));
  long long *current_glob_rank = (long long *) mymalloc("current_glob_rank", L * sizeof(long long));
  long long *current_loc_rank = (long long *) mymalloc("current_loc_rank", L * sizeof(long long));
  long long *range_left = (long long *) mymalloc("range_left", L * sizeof(long long));
  long long *range_right = (long long *) mymalloc("range_right", L * sizeof(long long));
  int *max_loc = (int *) mymalloc("max_loc", L * sizeof(int));
  long long *list = (long long *) mymalloc("list", L * sizeof(long long));
  long long *range_len_list = (long long *) mymalloc("range_len_list", L * sizeof(long long));
  char *median_element = (char *) mymalloc("median_element", size);
  char *median_element_list = (char *) mymalloc("median_element_list", L * size);
  long long *tie_braking_rank_list = (long long *) mymalloc("tie_braking_rank_list", L * sizeof(long long));
  int *index_list = (int *) mymalloc("index_list", L * sizeof(int));
  int *max_loc_list = (int *) mymalloc("max_loc_list", L * sizeof(int));
  long long *source_range_len_list = (long long *) mymalloc("source_range_len_list", L * sizeof(long long));
  long long *source_tie_braking_rank_list =
      (long long *) mymalloc("source_tie_braking_rank_list", L * sizeof(long long));
  char *source_median_element_list = (char *) mymalloc("source_median_element_list", L * size);
  char *new_element_guess = (char *) mymalloc("new_element_guess", size);

  long long nmemb_here = (long long) nmemb;
  MPI_Allgather(&nmemb_here, 1, MPI_LONG_LONG, nlist, 1, MPI_LONG_LONG, local_comm);
  noffs[0] = 0;
  for(int i = 1; i < L; i++)
    noffs[i] = noffs[i - 1] + nlist[i - 1];
  const long long noffs_here = noffs[Local_ThisTask];

  /* Split i is the cut in front of the first element that local task i+1
   * keeps; the last entries of the per-split arrays are not used. */
  for(int i = 0; i < L; i++)
    {
      desired_glob_rank[i] = i < L - 1 ? noffs[i + 1] : 0;
      current_glob_rank[i] = 0;
      current_loc_rank[i] = 0;
      range_left[i] = 0;
      range_right[i] = nmemb_here;
    }

  /* first guess, the same for every split: the median of the tasks' medians */
  long long range_len_here = nmemb_here;
  long long median_rank_here = noffs_here + nmemb_here / 2;
  memcpy(median_element, base + (nmemb / 2) * size, size);
  MPI_Gather(&range_len_here, 1, MPI_LONG_LONG, range_len_list, 1, MPI_LONG_LONG, 0, local_comm);
  MPI_Gather(median_element, isize, MPI_BYTE, median_element_list, isize, MPI_BYTE, 0, local_comm);
  MPI_Gather(&median_rank_here, 1, MPI_LONG_LONG, tie_braking_rank_list, 1, MPI_LONG_LONG, 0, local_comm);

  long long new_tie_braking_rank = 0;
  int new_max_loc = 0;
  if(Local_ThisTask == 0)
    {
      for(int k = 0; k < L; k++)
        max_loc_list[k] = k;
      int c = choose_candidate(L, range_len_list, median_element_list, tie_braking_rank_list, max_loc_list, index_list,
                               size, compar, 0);
      memcpy(new_element_guess, median_element_list + c * size, size);
      new_tie_braking_rank = tie_braking_rank_list[c];
      new_max_loc = max_loc_list[c];
    }
  MPI_Bcast(new_element_guess, isize, MPI_BYTE, 0, local_comm);
  MPI_Bcast(&new_tie_braking_rank, 1, MPI_LONG_LONG, 0, local_comm);
  MPI_Bcast(&new_max_loc, 1, MPI_INT, 0, local_comm);
  for(int i = 0; i < L; i++)
    {
      memcpy(element_guess + i * size, new_element_guess, size);
      element_tie_braking_rank[i] = new_tie_braking_rank;
      max_loc[i] = new_max_loc;
    }

  for(int iter = 0;;)
    {
      for(int i = 0; i < L - 1; i++)
        if(current_glob_rank[i] != desired_glob_rank[i])
          current_loc_rank[i] = get_local_rank(element_guess + i * size, element_tie_braking_rank[i], base, size,
                                               noffs_here, range_left[i], range_right[i], compar);

      /* local task i adds up the ranks of split i and tells everybody */
      MPI_Alltoall(current_loc_rank, 1, MPI_LONG_LONG, list, 1, MPI_LONG_LONG, local_comm);
      long long glob_rank_here = 0;
      for(int k = 0; k < L; k++)
        glob_rank_here += list[k];
      MPI_Allgather(&glob_rank_here, 1, MPI_LONG_LONG, current_glob_rank, 1, MPI_LONG_LONG, local_comm);

      int ranks_not_found = 0;
      for(int i = 0; i < L - 1; i++)
        if(current_glob_rank[i] != desired_glob_rank[i])
          {
            ranks_not_found++;
            if(current_glob_rank[i] < desired_glob_rank[i])
              {
                /* the guess and everything before it lie in front of the cut */
                range_left[i] = current_loc_rank[i];
                if(Local_ThisTask == max_loc[i])
                  range_left[i]++;
              }
            else
              range_right[i] = current_loc_rank[i];
          }

      /* every task offers the median of its bracket of every unfound split */
      memset(source_median_element_list, 0, L * size);
      for(int i = 0; i < L; i++)
        {
          source_range_len_list[i] = 0;
          source_tie_braking_rank_list[i] = 0;
          if(i < L - 1 && current_glob_rank[i] != desired_glob_rank[i])
            {
              source_range_len_list[i] = range_right[i] - range_left[i];
              if(source_range_len_list[i] > 0)
                {
                  long long mid = (range_left[i] + range_right[i]) / 2;
                  memcpy(source_median_element_list + i * size, base + mid * size, size);
                  source_tie_braking_rank_list[i] = noffs_here + mid;
                }
            }
        }
      MPI_Alltoall(source_range_len_list, 1, MPI_LONG_LONG, range_len_list, 1, MPI_LONG_LONG, local_comm);
      MPI_Alltoall(source_median_element_list, isize, MPI_BYTE, median_element_list, isize, MPI_BYTE, local_comm);
      MPI_Alltoall(source_tie_braking_rank_list, 1, MPI_LONG_LONG, tie_braking_rank_list, 1, MPI_LONG_LONG,
                   local_comm);

      /* local task i chooses the next guess of split i; alternating the
       * longest bracket with the median of medians bounds the passes even
       * when one task's bracket stays much longer than the others */
      const int i = Local_ThisTask;
      memcpy(new_element_guess, element_guess + i * size, size);
      new_tie_braking_rank = element_tie_braking_rank[i];
      new_max_loc = max_loc[i];
      if(i < L - 1 && current_glob_rank[i] != desired_glob_rank[i])
        {
          for(int k = 0; k < L; k++)
            max_loc_list[k] = k;
          int c = choose_candidate(L, range_len_list, median_element_list, tie_braking_rank_list, max_loc_list,
                                   index_list, size, compar, iter % 2 == 1);
          memcpy(new_element_guess, median_element_list + c * size, size);
          new_tie_braking_rank = tie_braking_rank_list[c];
          new_max_loc = max_loc_list[c];
        }
      MPI_Allgather(new_element_guess, isize, MPI_BYTE, element_guess, isize, MPI_BYTE, local_comm);
      MPI_Allgather(&new_tie_braking_rank, 1, MPI_LONG_LONG, element_tie_braking_rank, 1, MPI_LONG_LONG, local_comm);
      MPI_Allgather(&new_max_loc, 1, MPI_INT, max_loc, 1, MPI_INT, local_comm);

      iter++;
      if(iter > PASSES_BEFORE_REPORT && Local_ThisTask == 0)
        {
          printf("PSORT: iter=%d: ranks_not_found=%d  Local_NTask=%d\n", iter, ranks_not_found, L);
          fflush(stdout);
        }
      if(iter > MAX_PASSES && Local_ThisTask == 0)
        terminate_assertion("can't find the split points. That's odd", __func__, __FILE__, __LINE__);

      if(ranks_not_found == 0)
        break;
    }

  myfree(new_element_guess);
  myfree(source_median_element_list);
  myfree(source_tie_braking_rank_list);
  myfree(source_range_len_list);
  myfree(max_loc_list);
  myfree(index_list);
  myfree(tie_braking_rank_list);
  myfree(median_element_list);
  myfree(median_element);

  int *send_count = (int *) mymalloc("send_count", L * sizeof(int));
  int *recv_count = (int *) mymalloc("recv_count", L * sizeof(int));
  int *send_offset = (int *) mymalloc("send_offset", L * sizeof(int));
  int *recv_offset = (int *) mymalloc("recv_offset", L * sizeof(int));

  /* element j goes to the first task whose split it precedes */
  for(int k = 0; k < L; k++)
    send_count[k] = 0;
  for(size_t n = 0, j = 0; n < nmemb; n++)
    {
      while(j < (size_t) L - 1 && !element_precedes(base + n * size, noffs_here + (long long) n,
                                                     element_guess + j * size, element_tie_braking_rank[j], compar))
        j++;
      send_count[j]++;
    }

  MPI_Alltoall(send_count, 1, MPI_INT, recv_count, 1, MPI_INT, local_comm);

  long long nimport = 0;
  send_offset[0] = recv_offset[0] = 0;
  for(int k = 0; k < L; k++)
    {
      nimport += recv_count[k];
      if(k > 0)
        {
          send_offset[k] = send_offset[k - 1] + send_count[k - 1];
          recv_offset[k] = recv_offset[k - 1] + recv_count[k - 1];
        }
    }
  if(nimport != nmemb_here)
    terminate_assertion("nimport != nmemb", __func__, __FILE__, __LINE__);

  /* every count and offset is at most nmemb elements, below 2^31 bytes */
  for(int k = 0; k < L; k++)
    {
      send_count[k] *= isize;
      recv_count[k] *= isize;
      send_offset[k] *= isize;
      recv_offset[k] *= isize;
    }

  char *basetmp = (char *) mymalloc("basetmp", nmemb * size);
  MPI_Alltoallv(base, send_count, send_offset, MPI_BYTE, basetmp, recv_count, recv_offset, MPI_BYTE, local_comm);
  memcpy(base, basetmp, nmemb * size);
  myfree(basetmp);

  serial_sort(base, nmemb, size, compar);

  myfree(recv_offset);
  myfree(send_offset);
  myfree(recv_count);
  myfree(send_count);
  myfree(range_len_list);
  myfree(list);
  myfree(max_loc);
  myfree(range_right);
  myfree(range_left);
  myfree(current_loc_rank);
  myfree(current_glob_rank);
  myfree(desired_glob_rank);
  myfree(element_tie_braking_rank);
  myfree(element_guess);
  myfree(noffs);
  myfree(nlist);

  MPI_Comm_free(&local_comm);

  return timediff(t0, second());
}
