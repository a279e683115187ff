/* Timers, sums over tasks and the random table. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <climits>
#include <cstring>
#include <vector>

#include <gsl/gsl_rng.h>

#include "allvars.h"
#include "proto.h"

namespace {

class ServicesTest : public ::testing::Test {
 protected:
  // One 16 MB arena and a generator seeded with 42 serve all tests. The table is filled once here,
  // and the random-table test relies on this when it replays the seed.
  static void SetUpTestSuite()
  {
    All.MaxMemSize = 16;
    mymalloc_init();
    random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
    gsl_rng_set(random_generator, 42);
    set_random_numbers();
  }
};

TEST_F(ServicesTest, Timers)
{
  // An end before the start yields 0 rather than a negative span.
  EXPECT_EQ(timediff(5, 3), 0);
  EXPECT_EQ(timediff(3, 5), 2);
  // Moving WallclockTime ten seconds back makes the first measure at least 10. That call moves the
  // reference to now, so the next one is under a second.
  WallclockTime = second() - 10;
  EXPECT_GE(measure_time(), 10.0);
  EXPECT_LT(measure_time(), 1.0);
  EXPECT_EQ(sizemax(3, 7), 7u);
}

TEST_F(ServicesTest, SumsOfLargeCountsAreExact)
{
  /* each task contributes counts near the 32-bit limit, negative ones too */
  int src[3] = {INT_MAX - ThisTask, ThisTask + 1, INT_MIN + ThisTask};
  long long res[3];
  // The results are long long, so sums past the int range stay exact: with two tasks the first is
  // 2·INT_MAX − 1 = 4294967293 and the third is 2·INT_MIN + 1.
  sumup_large_ints(3, src, res);
  long long expected[3] = {0, 0, 0};
  for(int t = 0; t < NTask; t++)
    {
      expected[0] += (long long) INT_MAX - t;
      expected[1] += t + 1;
      expected[2] += (long long) INT_MIN + t;
    }
  for(int j = 0; j < 3; j++)
    EXPECT_EQ(res[j], expected[j]) << j;

  long long lsrc[2] = {(1LL << 40) + ThisTask, -(1LL << 35)};
  long long lres[2];
  sumup_longs(2, lsrc, lres);
  // With two tasks this is 2·2^40 + 1.
  EXPECT_EQ(lres[0], NTask * (1LL << 40) + (long long) NTask * (NTask - 1) / 2);
  EXPECT_EQ(lres[1], -NTask * (1LL << 35));
  EXPECT_EQ(AllocatedBytes, 0u);

  /* a zero count leaves the result alone on every task */
  long long untouched = 17;
  sumup_longs(0, lsrc, &untouched);
  EXPECT_EQ(untouched, 17);
}

TEST_F(ServicesTest, RandomTableIsTheSeededSequenceOnEveryTask)
{
  gsl_rng *independent = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(independent, 42);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    ASSERT_EQ(RndTable[i], gsl_rng_uniform(independent)) << i;

  std::vector<double> root(RndTable, RndTable + RANDOM_TABLE_LENGTH);
  // Comparing against rank 0's broadcast copy shows that all tasks hold the same table.
  MPI_Bcast(root.data(), RANDOM_TABLE_LENGTH, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  EXPECT_EQ(0, memcmp(root.data(), RndTable, sizeof(RndTable)));

  // Indices wrap modulo the table length: 8197 and 5 hit the same entry, and all bits set reaches
  // 8191, consistent with 8192 entries.
  EXPECT_EQ(get_random_number(5), get_random_number(8197));
  EXPECT_EQ(get_random_number(5), RndTable[5]);
  EXPECT_EQ(get_random_number(0xFFFFFFFFFFFFFFFFULL), RndTable[8191]);

  /* the refill continues the generator's sequence */
  double before = get_random_number(5);
  // The refill draws the next values from the same generator, so they equal the continuing draws
  // of independent.
  set_random_numbers();
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    ASSERT_EQ(RndTable[i], gsl_rng_uniform(independent)) << i;
  EXPECT_NE(get_random_number(8197), before);
  gsl_rng_free(independent);
}

}  // namespace
