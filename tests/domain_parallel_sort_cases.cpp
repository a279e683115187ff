/* The distributed sort against one std::sort of everything gathered: global
 * order, each task's count, the multiset of records, and the tie rule that
 * keeps equal elements on the task that had them when no element needs to
 * move.  Every task runs every case in the same order (the sort is
 * collective), so the checks use EXPECT and never leave a case early. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

class ArenaEnvironment : public testing::Environment {
  void SetUp() override
  {
    All.MaxMemSize = 64;
    mymalloc_init();
  }
};
testing::Environment *const arena_env = testing::AddGlobalTestEnvironment(new ArenaEnvironment);

/* A record is a byte string of `size` bytes with an unsigned 64-bit key at
 * `key_offset`; the other bytes are a payload that tells records apart. */
struct Layout {
  const char *name;
  size_t size;
  size_t key_offset;
};
const Layout layouts[] = {{"8-byte keys", 8, 0}, {"24-byte records", 24, 0}, {"13-byte packed records", 13, 3}};

size_t Key_offset;

uint64_t key_of(const void *rec)
{
  uint64_t k;
  memcpy(&k, (const char *) rec + Key_offset, sizeof k);
  return k;
}

int compare_keys(const void *a, const void *b)
{
  uint64_t ka = key_of(a), kb = key_of(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

typedef std::function<int(int task, int ntask)> CountPattern;
/* key of the record with global input index g of n */
typedef std::function<uint64_t(long long g, long long n, std::mt19937_64 &rng)> KeyPattern;

struct NamedCounts {
  const char *name;
  CountPattern count;
};
struct NamedKeys {
  const char *name;
  KeyPattern key;
  bool nothing_moves; /* the input is already in global order */
};

const NamedCounts count_patterns[] = {
    {"3,0,5 repeated", [](int t, int) { const int c[3] = {3, 0, 5}; return c[t % 3]; }},
    {"one each", [](int, int) { return 1; }},
    {"only the first task", [](int t, int) { return t == 0 ? 50 : 0; }},
    {"only the last task", [](int t, int nt) { return t == nt - 1 ? 50 : 0; }},
    {"none anywhere", [](int, int) { return 0; }},
    {"uneven", [](int t, int) { return 1000 + 337 * t; }},
    {"one task much larger", [](int t, int) { return t == 1 ? 6000 : 7; }},
    {"large", [](int t, int) { return 20000 + 3001 * t; }},
};

const NamedKeys key_patterns[] = {
    {"random 64-bit", [](long long, long long, std::mt19937_64 &rng) { return (uint64_t) rng(); }, false},
    {"few distinct", [](long long, long long, std::mt19937_64 &rng) { return (uint64_t) (rng() % 5) << 62; }, false},
    {"all equal", [](long long, long long, std::mt19937_64 &) { return (uint64_t) 42; }, true},
    {"presorted with runs of equal keys", [](long long g, long long, std::mt19937_64 &) { return (uint64_t) (g / 3); },
     true},
    {"reversed", [](long long g, long long n, std::mt19937_64 &) { return (uint64_t) (n - g); }, false},
    {"organ pipe", [](long long g, long long n, std::mt19937_64 &) { return (uint64_t) std::min(g, n - g); }, false},
};

typedef std::vector<std::string> Records;

std::vector<unsigned char> gather_bytes(const std::vector<unsigned char> &mine, MPI_Comm comm)
{
  int ntask;
  MPI_Comm_size(comm, &ntask);
  int n = (int) mine.size();
  std::vector<int> counts(ntask), offsets(ntask, 0);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
  for(int t = 1; t < ntask; t++)
    offsets[t] = offsets[t - 1] + counts[t - 1];
  std::vector<unsigned char> all(offsets[ntask - 1] + counts[ntask - 1] + 1);
  MPI_Allgatherv(mine.data(), n, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, comm);
  all.pop_back();
  return all;
}

Records split_records(const std::vector<unsigned char> &bytes, size_t size)
{
  Records r;
  for(size_t i = 0; i + size <= bytes.size(); i += size)
    r.emplace_back((const char *) bytes.data() + i, size);
  return r;
}

/* Builds this task's records, sorts them over comm and checks the outcome
 * against the gathered input. */
void run_case(MPI_Comm comm, const Layout &layout, const NamedCounts &counts, const NamedKeys &keys, unsigned seed)
{
  SCOPED_TRACE(testing::Message() << layout.name << ", counts " << counts.name << ", keys " << keys.name);
  int task, ntask;
  MPI_Comm_rank(comm, &task);
  MPI_Comm_size(comm, &ntask);

  std::vector<int> nlist(ntask);
  for(int t = 0; t < ntask; t++)
    nlist[t] = counts.count(t, ntask);
  long long first = 0, total = 0;
  for(int t = 0; t < ntask; t++)
    {
      if(t < task)
        first += nlist[t];
      total += nlist[t];
    }

  const size_t size = layout.size;
  const size_t n = nlist[task];
  std::mt19937_64 rng(seed * 131 + task);
  std::vector<unsigned char> data(n * size);
  for(size_t i = 0; i < n; i++)
    {
      unsigned char *rec = data.data() + i * size;
      for(size_t b = 0; b < size; b++)
        rec[b] = (unsigned char) ((first + i) * 31 + b * 7 + (first + i) / 251);
      uint64_t key = keys.key(first + (long long) i, total, rng);
      memcpy(rec + layout.key_offset, &key, sizeof key);
    }

  Key_offset = layout.key_offset;
  std::vector<unsigned char> all_in = gather_bytes(data, comm);
  const std::vector<unsigned char> mine_in = data;

  size_t allocated_before = AllocatedBytes;
  double seconds = parallel_sort_comm(data.data(), n, size, compare_keys, comm);
  EXPECT_GE(seconds, 0.0);
  EXPECT_EQ(AllocatedBytes, allocated_before) << "arena blocks left behind";

  std::vector<unsigned char> all_out = gather_bytes(data, comm);
  ASSERT_EQ(all_out.size(), all_in.size());

  /* global order and per-task slices: the keys in task order are the keys of
   * one sort of everything */
  std::vector<uint64_t> expected_keys, keys_out;
  for(size_t i = 0; i < all_in.size(); i += size)
    {
      expected_keys.push_back(key_of(all_in.data() + i));
      keys_out.push_back(key_of(all_out.data() + i));
    }
  std::sort(expected_keys.begin(), expected_keys.end());
  size_t wrong = 0;
  for(size_t i = 0; i < keys_out.size(); i++)
    wrong += keys_out[i] != expected_keys[i];
  EXPECT_EQ(wrong, 0u) << "records out of global order";

  Records in = split_records(all_in, size), out = split_records(all_out, size);
  std::sort(in.begin(), in.end());
  std::sort(out.begin(), out.end());
  EXPECT_TRUE(in == out) << "the multiset of records changed";

  if(keys.nothing_moves)
    {
      Records mine_before = split_records(mine_in, size), mine_after = split_records(data, size);
      std::sort(mine_before.begin(), mine_before.end());
      std::sort(mine_after.begin(), mine_after.end());
      EXPECT_TRUE(mine_before == mine_after) << "a record left its task although the input was in order";
    }
}

TEST(ParallelSort, AgainstOneSortOfEverything)
{
  unsigned seed = 1;
  for(const Layout &layout : layouts)
    for(const NamedCounts &counts : count_patterns)
      for(const NamedKeys &keys : key_patterns)
        run_case(MPI_COMM_WORLD, layout, counts, keys, seed++);
}

/* The communicator argument: two interleaved halves of the tasks sort
 * independently at the same time. */
TEST(ParallelSort, OnASubCommunicator)
{
  MPI_Comm half;
  MPI_Comm_split(MPI_COMM_WORLD, ThisTask % 2, ThisTask, &half);
  unsigned seed = 1000;
  for(const NamedCounts &counts : {count_patterns[0], count_patterns[5], count_patterns[6]})
    for(const NamedKeys &keys : {key_patterns[0], key_patterns[1], key_patterns[4]})
      run_case(half, layouts[1], counts, keys, seed++);
  MPI_Comm_free(&half);
}

/* On equal elements the merge takes the second half first, so a run of equal
 * elements comes out reversed. */
TEST(ParallelSort, SerialMergeTakesTheSecondHalfFirstOnEquality)
{
  struct Rec {
    uint64_t key;
    uint64_t index;
  };
  Key_offset = 0;
  for(size_t n = 1; n <= 33; n++)
    {
      std::vector<Rec> a(n), tmp(n);
      for(size_t i = 0; i < n; i++)
        a[i] = Rec{7, i};
      msort_serial_with_tmp((char *) a.data(), n, sizeof(Rec), compare_keys, (char *) tmp.data());
      for(size_t i = 0; i < n; i++)
        EXPECT_EQ(a[i].index, n - 1 - i) << "n=" << n;
    }
}


/* The radix sort by key is stable, and the merge sort that follows it gives
 * the order that the merge sort gives the unsorted records, ties included:
 * records with few distinct keys, keys that differ only in their top bits,
 * in their low bits, or not at all, in each record layout. */
TEST(ParallelSort, RadixPresortKeepsTheMergeSortsResult)
{
  std::mt19937_64 rng(4242);
  const std::function<uint64_t(std::mt19937_64 &)> keys[] = {
      [](std::mt19937_64 &r) { return r() % 5; },
      [](std::mt19937_64 &r) { return r(); },
      [](std::mt19937_64 &r) { return (r() % 7) << 60; },
      [](std::mt19937_64 &r) { return ((uint64_t) 1 << 40) + (r() % 300) * 2049; },
      [](std::mt19937_64 &) { return (uint64_t) 0x123456789abcdefULL; },
  };
  for(const Layout &layout : layouts)
    for(size_t n : {(size_t) 0, (size_t) 1, (size_t) 2, (size_t) 3, (size_t) 64, (size_t) 3001})
      for(size_t kp = 0; kp < sizeof(keys) / sizeof(keys[0]); kp++)
        {
          Key_offset = layout.key_offset;
          std::vector<char> a(n * layout.size + 1), tmp(n * layout.size + 1);
          for(size_t i = 0; i < n; i++)
            {
              char *rec = a.data() + i * layout.size;
              for(size_t b = 0; b < layout.size; b++)
                rec[b] = (char) rng();
              uint64_t k = keys[kp](rng);
              memcpy(rec + layout.key_offset, &k, sizeof k);
            }
          std::vector<char> merged = a, stable = a;

          msort_serial_with_tmp(merged.data(), n, layout.size, compare_keys, tmp.data());

          /* the reference for stability: std::stable_sort of the indices */
          std::vector<size_t> order(n);
          for(size_t i = 0; i < n; i++)
            order[i] = i;
          std::stable_sort(order.begin(), order.end(),
                           [&](size_t x, size_t y) { return key_of(&a[x * layout.size]) < key_of(&a[y * layout.size]); });
          for(size_t i = 0; i < n; i++)
            memcpy(&stable[i * layout.size], &a[order[i] * layout.size], layout.size);

          radix_sort_by_key(a.data(), n, layout.size, layout.key_offset, tmp.data());
          std::string what = std::string(layout.name) + " n=" + std::to_string(n) + " keys=" + std::to_string(kp);
          EXPECT_EQ(0, memcmp(a.data(), stable.data(), n * layout.size)) << what;

          msort_serial_with_tmp(a.data(), n, layout.size, compare_keys, tmp.data());
          EXPECT_EQ(0, memcmp(a.data(), merged.data(), n * layout.size)) << what;
        }
}

}  // namespace
