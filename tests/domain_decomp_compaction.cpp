/* The compaction of the particle arrays: converted particles leave the gas
 * block, particles of zero mass disappear, and counts, totals and time bins
 * agree with a recount of what is left. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "domain_decomp_store.h"
#include "proto.h"

namespace {

class DecompEnvironment : public testing::Environment {
  void SetUp() override { setup_decomposition_environment(32); }
};
testing::Environment *const decomp_env = testing::AddGlobalTestEnvironment(new DecompEnvironment);

Proto particle(MyIDType id, int type, double mass, int timebin)
{
  Proto q;
  memset(&q, 0, sizeof q);
  q.id = id;
  q.type = type;
  q.mass = mass;
  q.timebin = timebin;
  q.grnr = GRNR_NONE;
  for(int k = 0; k < 3; k++)
    q.pos[k] = (double) (id % 97) + k;
  return q;
}

/* Builds a task's arrays from ps in this order; the first ngas places form
 * the gas block, and nconverted of the particles in it are no longer gas. */
void build(const std::vector<Proto> &ps, int ngas, int nconverted)
{
  bind_capacities((int) ps.size() + 1, (int) ps.size() + 1, (int) ps.size() + 1, (int) ps.size() + 1);
  N_gas = ngas;
  for(size_t i = 0; i < ps.size(); i++)
    put_particle((int) i, ps[i]);
  NumPart = (int) ps.size();
  Stars_converted = nconverted;
}

/* sums over all tasks, per type, of the particles in ps of non-zero mass
 * (survivors) and of zero mass (removed) */
void global_type_counts(const std::vector<Proto> &ps, long long *survivors, long long *removed)
{
  long long local[2 * PARTTYPE_COUNT] = {};
  for(const Proto &q : ps)
    local[(q.mass == 0 ? PARTTYPE_COUNT : 0) + q.type]++;
  long long global[2 * PARTTYPE_COUNT];
  MPI_Allreduce(local, global, 2 * PARTTYPE_COUNT, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      survivors[t] = global[t];
      removed[t] = global[PARTTYPE_COUNT + t];
    }
}

void set_totals(const long long *survivors, const long long *removed)
{
  All.TotNumPart = All.TotN_gas = All.TotN_stars = All.TotBHs = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.TotNumPart += survivors[t] + removed[t];
  All.TotN_gas = survivors[PARTTYPE_GAS] + removed[PARTTYPE_GAS];
  All.TotN_stars = survivors[PARTTYPE_STAR] + removed[PARTTYPE_STAR];
  All.TotBHs = (int) (survivors[PARTTYPE_BH] + removed[PARTTYPE_BH]);
}

/* Compacts and checks the result against a recount of ps. */
void compact_and_check(const std::vector<Proto> &ps)
{
  long long survivors[PARTTYPE_COUNT], removed[PARTTYPE_COUNT];
  global_type_counts(ps, survivors, removed);
  set_totals(survivors, removed);

  std::string out = capture_task0_output([] { rearrange_particle_sequence(); });

  ASSERT_TRUE(layout_fault().empty()) << "task " << ThisTask << ": " << layout_fault();
  EXPECT_EQ(Stars_converted, 0);

  std::vector<Fingerprint> expected;
  int ntype[PARTTYPE_COUNT] = {}, nbin[NTIMEBINS] = {};
  for(const Proto &q : ps)
    if(q.mass != 0)
      {
        expected.push_back(fingerprint_of(q));
        ntype[q.type]++;
        nbin[q.timebin]++;
      }
  std::vector<Fingerprint> got = local_fingerprints();
  auto by_id = [](const Fingerprint &a, const Fingerprint &b) { return a.id < b.id; };
  std::sort(expected.begin(), expected.end(), by_id);
  std::sort(got.begin(), got.end(), by_id);
  ASSERT_EQ(got.size(), expected.size());
  for(size_t n = 0; n < got.size(); n++)
    ASSERT_TRUE(got[n] == expected[n]) << "particle ID " << expected[n].id << " or its record was damaged";

  EXPECT_EQ(N_gas, ntype[PARTTYPE_GAS]);
  EXPECT_EQ(N_stars, ntype[PARTTYPE_STAR]);
  EXPECT_EQ(N_BHs, ntype[PARTTYPE_BH]);
  for(int b = 0; b < NTIMEBINS; b++)
    EXPECT_EQ(TimeBinCount[b], nbin[b]) << "bin " << b;

  long long all_survivors = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    all_survivors += survivors[t];
  EXPECT_EQ(All.TotNumPart, all_survivors);
  EXPECT_EQ(All.TotN_gas, survivors[PARTTYPE_GAS]);
  EXPECT_EQ(All.TotN_stars, survivors[PARTTYPE_STAR]);
  EXPECT_EQ(All.TotBHs, survivors[PARTTYPE_BH]);

  char line[200];
  snprintf(line, sizeof line, "Blackholes: Eliminated %d gas particles and merged away %d black holes.\n",
           (int) removed[PARTTYPE_GAS], (int) removed[PARTTYPE_BH]);
  EXPECT_EQ(out, line);
}

TEST(Compaction, ConvertedParticlesLeaveTheGasBlock)
{
  /* [gas, star, gas, black hole, gas] with two converted, then a dark-matter
   * particle and a star outside the gas block */
  std::vector<Proto> ps = {particle(10, 0, 1, 8), particle(11, 4, 1, 8), particle(12, 0, 1, 8),
                           particle(13, 5, 1, 9), particle(14, 0, 1, 9), particle(15, 1, 1, 10),
                           particle(16, 4, 1, 10)};
  build(ps, 5, 2);
  compact_and_check(ps);

  const MyIDType order[] = {10, 14, 12, 13, 11, 15, 16};
  for(int i = 0; i < 7; i++)
    EXPECT_EQ(P[i].ID, order[i]) << "place " << i;
  EXPECT_EQ(N_gas, 3);
  EXPECT_EQ(MetP[P[4].MetID].PID, 4u);
  EXPECT_EQ(BHP[P[3].BHID].PID, 3u);
}

TEST(Compaction, ParticlesOfZeroMassAreRemoved)
{
  struct Case {
    const char *name;
    std::vector<Proto> ps;
    int ngas;
  };
  const Case cases[] = {
      {"two in a row at the front, the last one and its neighbour",
       {particle(20, 0, 0, 8), particle(21, 0, 0, 9), particle(22, 0, 1, 9), particle(23, 1, 1, 10),
        particle(24, 4, 0, 10), particle(25, 1, 0, 11), particle(26, 5, 1, 11), particle(27, 1, 0, 12)},
       3},
      {"every gas particle", {particle(30, 0, 0, 8), particle(31, 0, 0, 8), particle(32, 1, 1, 9)}, 2},
      {"only the last particle", {particle(40, 0, 1, 8), particle(41, 1, 1, 9), particle(42, 5, 0, 9)}, 1},
      {"stars and black holes, records moved from the end",
       {particle(50, 4, 0, 8), particle(51, 5, 0, 8), particle(52, 4, 1, 9), particle(53, 5, 1, 9),
        particle(54, 4, 0, 10), particle(55, 5, 1, 10)},
       0},
      {"everything", {particle(60, 0, 0, 8), particle(61, 4, 0, 9)}, 1},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      build(c.ps, c.ngas, 0);
      compact_and_check(c.ps);
    }
}

/* Random stores on every task: converted particles (some of them also of
 * zero mass) and removed particles of every type. */
TEST(Compaction, RandomStoresAgreeWithARecount)
{
  std::mt19937 rng(500 + ThisTask);
  for(int round = 0; round < 40; round++)
    {
      int ngas = rng() % 60, nother = rng() % 60;
      std::vector<Proto> ps;
      int nconverted = 0;
      for(int i = 0; i < ngas + nother; i++)
        {
          int type = i < ngas ? 0 : 1 + rng() % 5;
          if(i < ngas && rng() % 4 == 0)
            {
              type = rng() % 2 ? PARTTYPE_STAR : PARTTYPE_BH;
              nconverted++;
            }
          double mass = rng() % 5 == 0 ? 0 : 1 + rng() % 3;
          ps.push_back(particle(1000000 * (ThisTask + 1) + 1000 * round + i, type, mass, 1 + rng() % 20));
        }
      /* the converted particles take their star and black-hole records in
       * the order the store appends them */
      build(ps, ngas, nconverted);
      SCOPED_TRACE(testing::Message() << "round " << round);
      compact_and_check(ps);
      if(HasFatalFailure())
        return;
    }
}

}  // namespace
