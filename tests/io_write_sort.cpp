/* The output sort: afterwards every type follows the Peano-Hilbert curve
 * across the tasks, each task keeping its counts and every record its
 * particle; the restore gives back every byte of the particle arrays and
 * their links, also when a small arena cuts the records into slices and the
 * moves into batches. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "allvars.h"
#include "io_write_particles.h"
#include "proto.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* particles on task 0 in the large set: enough for batches of the 10000
 * records that the moves insist on */
constexpr long long LARGE_ON_TASK0 = 14000;

long long large_total(void)
{
  int share = 0; /* of every 7 particles, task 0 holds those with g % 7 % NTask == 0 */
  for(int r = 0; r < 7; r++)
    share += r % NTask == 0;
  return LARGE_ON_TASK0 * 7 / share;
}

class OutputSort : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    std::string dir = "io_write_sort_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        set_parameter(lines, "MaxMemSize", "96");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    known_startup(dir + "/param.txt");
    set_known_timeline();
    make_known_particles(large_total(), 0); /* takes the arrays for the largest set */
  }
};

long long g_of(const struct particle_data *p) { return (long long) ((p->ID - known_id(0)) / 7919); }

struct type_summary {
  int count[PARTTYPE_COUNT];
  double sum_g[PARTTYPE_COUNT], sum_g2[PARTTYPE_COUNT];
};

type_summary summarize(void)
{
  type_summary s = {};
  for(int i = 0; i < NumPart; i++)
    {
      int t = P[i].Type;
      double g = (double) g_of(&P[i]);
      s.count[t]++;
      s.sum_g[t] += g;
      s.sum_g2[t] += g * g;
    }
  type_summary all = s;
  MPI_Allreduce(s.sum_g, all.sum_g, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(s.sum_g2, all.sum_g2, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return all;
}

/* The state between sort and restore. */
void expect_sorted_state(const type_summary &before)
{
  type_summary after = summarize();
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      EXPECT_EQ(after.count[t], before.count[t]) << "type " << t << " on task " << ThisTask;
      EXPECT_EQ(after.sum_g[t], before.sum_g[t]) << "type " << t;
      EXPECT_EQ(after.sum_g2[t], before.sum_g2[t]) << "type " << t;
    }

  /* types in order, keys ascending within each type */
  VeltaPHKey first[PARTTYPE_COUNT] = {0}, last[PARTTYPE_COUNT] = {0};
  int have[PARTTYPE_COUNT] = {0};
  for(int i = 0; i < NumPart; i++)
    {
      int t = P[i].Type;
      if(i > 0)
        {
          EXPECT_GE(t, P[i - 1].Type) << "task " << ThisTask << " position " << i;
        }
      VeltaPHKey key = velta_get_ph_key(P[i].Pos);
      if(have[t] && key < last[t])
        ADD_FAILURE() << "task " << ThisTask << " type " << t << ": key order broken at " << i;
      if(!have[t])
        first[t] = key;
      last[t] = key;
      have[t] = 1;

      /* every record came along with its particle */
      long long g = g_of(&P[i]);
      if(t == PARTTYPE_GAS)
        {
          EXPECT_EQ(SphP[i].Density, known_value(g, 22)) << "gas record of g=" << g;
        }
      if(t == PARTTYPE_STAR)
        {
          EXPECT_EQ(MetP[P[i].MetID].PID, (unsigned) i);
          EXPECT_EQ(MetP[P[i].MetID].InitialMass, known_value(g, 106)) << "star record of g=" << g;
        }
      if(t == PARTTYPE_BH)
        {
          EXPECT_EQ(BHP[P[i].BHID].PID, (unsigned) i);
          EXPECT_EQ(BHP[P[i].BHID].BH_MostMassiveProgenitorID, P[i].ID + 5) << "black-hole record of g=" << g;
        }
    }

  /* across tasks: each task's stretch of a type starts where the previous one ended */
  std::vector<int> all_have(PARTTYPE_COUNT * NTask);
  std::vector<VeltaPHKey> all_first(PARTTYPE_COUNT * NTask), all_last(PARTTYPE_COUNT * NTask);
  MPI_Allgather(have, PARTTYPE_COUNT, MPI_INT, all_have.data(), PARTTYPE_COUNT, MPI_INT, MPI_COMM_WORLD);
  MPI_Allgather(first, PARTTYPE_COUNT, MPI_UNSIGNED_LONG_LONG, all_first.data(), PARTTYPE_COUNT,
                MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  MPI_Allgather(last, PARTTYPE_COUNT, MPI_UNSIGNED_LONG_LONG, all_last.data(), PARTTYPE_COUNT, MPI_UNSIGNED_LONG_LONG,
                MPI_COMM_WORLD);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      VeltaPHKey previous_last = 0;
      for(int task = 0; task < NTask; task++)
        if(all_have[task * PARTTYPE_COUNT + t])
          {
            EXPECT_GE(all_first[task * PARTTYPE_COUNT + t], previous_last) << "type " << t << " task " << task;
            previous_last = all_last[task * PARTTYPE_COUNT + t];
          }
    }
}

void sort_and_restore(void)
{
  particle_arrays_copy before = copy_particle_arrays();
  type_summary summary = summarize();

  velta_ph_key_sort();
  expect_sorted_state(summary);
  velta_ph_key_restore_order();

  EXPECT_TRUE(same_particle_arrays(before, copy_particle_arrays())) << "task " << ThisTask;
}

TEST_F(OutputSort, SortThenRestoreIsTheIdentity)
{
  /* no particles at all; one particle of type 2 and one black hole in the
   * run (not sorted at all), tasks without some types; a mixed set */
  for(long long ntotal : {0LL, 10LL, 3000LL})
    {
      SCOPED_TRACE(ntotal);
      make_known_particles(ntotal, 0);
      size_t free_before = FreeBytes;
      sort_and_restore();
      EXPECT_EQ(FreeBytes, free_before) << "the sort leaves no block behind";
    }
}

TEST_F(OutputSort, SmallArenaCutsRecordsIntoSlicesAndMovesIntoBatches)
{
  make_known_particles(large_total(), 0);
  int nmax;
  MPI_Allreduce(&NumPart, &nmax, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  ASSERT_GT(nmax, 10000);

  /* Budget for the moves (80% of the free space): slices of 72 bytes of a
   * particle record with batches of 12000 records, fewer than the largest
   * task holds.  Whole records would need nmax x 296 + 10000 x 604 bytes. */
  double budget = nmax * 72.0 + 12000 * 156.0;
  ASSERT_LT(budget, nmax * 296.0 + 10000 * 604.0);
  ASSERT_LT(12000, nmax);
  size_t sort_records = ((NumPart * sizeof(struct sort_info) + 7) / 8) * 8;
  size_t target_free = (size_t) (budget / 0.8) + sort_records;
  ASSERT_GT(FreeBytes, target_free);
  void *filler = mymalloc("filler", FreeBytes - target_free);

  sort_and_restore();

  myfree(filler);
}

}  // namespace
