/* The time-bin bookkeeping rebuilt by reconstruct_timebins against a brute
 * force recount of random particle sets: lists, counts, sums, the active
 * chain and its global count. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <random>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

// Allocates the global particle arrays and the bin links with mymalloc for each test, and frees
// them in the reverse order.
class TimeBinsTest : public ::testing::Test {
 protected:
  static constexpr int capacity = 2000;

  static void SetUpTestSuite()
  {
    // mymalloc_init reads All.MaxMemSize, so it is set first. This happens once for the whole
    // suite.
    All.MaxMemSize = 64;
    mymalloc_init();
  }

  void SetUp() override
  {
    // capacity (2000) bounds numpart; the largest case uses 1500.
    P = (particle_data *) mymalloc("P", capacity * sizeof(particle_data));
    SphP = (sph_particle_data *) mymalloc("SphP", capacity * sizeof(sph_particle_data));
    BHP = (bh_particle_data *) mymalloc("BHP", capacity * sizeof(bh_particle_data));
    NextActiveParticle = (int *) mymalloc("NextActiveParticle", capacity * sizeof(int));
    NextInTimeBin = (int *) mymalloc("NextInTimeBin", capacity * sizeof(int));
    PrevInTimeBin = (int *) mymalloc("PrevInTimeBin", capacity * sizeof(int));
  }

  void TearDown() override
  {
    myfree(PrevInTimeBin);
    myfree(NextInTimeBin);
    myfree(NextActiveParticle);
    myfree(BHP);
    myfree(SphP);
    myfree(P);
  }

  /* A random particle set that obeys the layout rules: a gas block first
   * (with some slots converted to stars), then other types; black holes
   * reach their records through BHID, some with zero subgrid mass. */
  static void make_particles(std::mt19937 &rng, int numpart, int ngas, const std::vector<int> &bins)
  {
    // pick_type starts at 1, so nothing after the gas block is gas.
    std::uniform_int_distribution<int> pick_bin(0, (int) bins.size() - 1);
    std::uniform_int_distribution<int> pick_type(1, 5);
    std::uniform_real_distribution<double> uniform(0, 1);
    NumPart = numpart;
    N_gas = ngas;
    N_BHs = 0;
    for(int i = 0; i < numpart; i++)
      {
        // Value-initialised, so no field carries over from an earlier round.
        P[i] = particle_data{};
        P[i].TimeBin = bins[pick_bin(rng)];
        P[i].Mass = 1 + uniform(rng);
        if(i < ngas)
          {
            // About a tenth of the gas block becomes stars, which the gas count must skip.
            P[i].Type = uniform(rng) < 0.9 ? PARTTYPE_GAS : PARTTYPE_STAR;
            SphP[i] = sph_particle_data{};
            // Half of the gas has zero star formation.
            SphP[i].Sfr = uniform(rng) < 0.5 ? 0 : uniform(rng);
          }
        else
          P[i].Type = pick_type(rng);
        if(P[i].Type == PARTTYPE_BH)
          {
            // BHID points from the particle to its record and PID points back. N_BHs counts the
            // records.
            P[i].BHID = N_BHs;
            BHP[N_BHs] = bh_particle_data{};
            BHP[N_BHs].PID = i;
            // About 30% get zero subgrid mass, which exercises the zero-mass case of the Medd sum.
            BHP[N_BHs].BH_Mass = uniform(rng) < 0.3 ? 0 : uniform(rng);
            BHP[N_BHs].BH_Mdot = uniform(rng);
            N_BHs++;
          }
      }
  }

  static void expect_matches_recount()
  {
    std::vector<int> members[NTIMEBINS];
    int count_sph[NTIMEBINS] = {0};
    double sfr[NTIMEBINS] = {0}, bh_mass[NTIMEBINS] = {0}, bh_dyn[NTIMEBINS] = {0}, bh_mdot[NTIMEBINS] = {0},
           bh_medd[NTIMEBINS] = {0};
    for(int i = 0; i < NumPart; i++)
      {
        int b = P[i].TimeBin;
        members[b].push_back(i);
        // Types 0 and 5 are gas and black holes, matching PARTTYPE_GAS and PARTTYPE_BH.
        if(P[i].Type == 0)
          {
            count_sph[b]++;
            sfr[b] += SphP[i].Sfr;
          }
        if(P[i].Type == 5)
          {
            bh_particle_data &bh = BHP[P[i].BHID];
            bh_mass[b] += bh.BH_Mass;
            bh_dyn[b] += P[i].Mass;
            bh_mdot[b] += bh.BH_Mdot;
            // The Eddington sum skips black holes without mass instead of dividing by zero.
            if(bh.BH_Mass > 0)
              bh_medd[b] += bh.BH_Mdot / bh.BH_Mass;
          }
      }

    std::vector<int> active_chain;
    for(int b = 0; b < NTIMEBINS; b++)
      {
        SCOPED_TRACE(testing::Message() << "bin " << b);
        EXPECT_EQ(TimeBinCount[b], (int) members[b].size());
        EXPECT_EQ(TimeBinCountSph[b], count_sph[b]);

        /* the list holds the bin's particles in ascending index order, both ways */
        std::vector<int> forward, backward;
        // The walk stops after NumPart + 1 entries. A cyclic list then fails the comparison
        // instead of never ending.
        for(int i = FirstInTimeBin[b]; i >= 0 && forward.size() <= (size_t) NumPart; i = NextInTimeBin[i])
          forward.push_back(i);
        for(int i = LastInTimeBin[b]; i >= 0 && backward.size() <= (size_t) NumPart; i = PrevInTimeBin[i])
          backward.insert(backward.begin(), i);
        EXPECT_EQ(forward, members[b]);
        EXPECT_EQ(backward, members[b]);

        EXPECT_DOUBLE_EQ(TimeBinSfr[b], sfr[b]);
        EXPECT_DOUBLE_EQ(TimeBin_BH_mass[b], bh_mass[b]);
        EXPECT_DOUBLE_EQ(TimeBin_BH_dynamicalmass[b], bh_dyn[b]);
        EXPECT_DOUBLE_EQ(TimeBin_BH_Mdot[b], bh_mdot[b]);
        EXPECT_DOUBLE_EQ(TimeBin_BH_Medd[b], bh_medd[b]);

        // The expected active chain holds the active bins in ascending order, each with its
        // particles in ascending index order.
        if(TimeBinActive[b])
          active_chain.insert(active_chain.end(), members[b].begin(), members[b].end());
      }

    std::vector<int> chain;
    for(int i = FirstActiveParticle; i >= 0 && chain.size() <= (size_t) NumPart; i = NextActiveParticle[i])
      chain.push_back(i);
    EXPECT_EQ(chain, active_chain);
    EXPECT_EQ(NumForceUpdate, (int) active_chain.size());

    // GlobNumForceUpdate must be the sum of the active counts over all tasks.
    long long local = active_chain.size(), global = 0;
    MPI_Allreduce(&local, &global, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(GlobNumForceUpdate, global);
  }
};

struct TimeBinsCase {
  const char *name;
  int numpart, ngas; /* on task 0; other tasks vary them */
  std::vector<int> bins;
  double active_fraction; /* of the bins, chosen at random; 1: all */
};

TEST_F(TimeBinsTest, RebuildEqualsRecount)
{
  std::vector<int> all_bins;
  for(int b = 0; b < NTIMEBINS; b++)
    all_bins.push_back(b);
  const TimeBinsCase cases[] = {
      {"all bins, all active", 1500, 400, all_bins, 1.0},
      {"all bins, some active", 1500, 400, all_bins, 0.5},
      {"few bins, none active", 900, 300, {3, 5, 7, 28}, 0.0},
      {"one bin", 300, 300, {12}, 1.0},
      {"no particles on some tasks", 0, 0, all_bins, 1.0},
  };

  for(const TimeBinsCase &c : cases)
    for(int round = 0; round < 3; round++)
      {
        SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
        // A seed per task and round, so the tasks hold different sets.
        std::mt19937 rng(1000 * ThisTask + round);
        // The counts vary by task. In the first case, task 1 has 1403 particles and min(1403, 369)
        // = 369 gas. In the last case, even tasks are empty and odd tasks hold 250 particles with
        // 100 gas.
        int numpart = c.numpart > 0 ? c.numpart - 97 * ThisTask : (ThisTask % 2 ? 250 : 0);
        int ngas = c.ngas > 0 ? std::min(numpart, c.ngas - 31 * ThisTask) : (ThisTask % 2 ? 100 : 0);
        make_particles(rng, numpart, ngas, c.bins);
        std::uniform_real_distribution<double> uniform(0, 1);
        for(int b = 0; b < NTIMEBINS; b++)
          TimeBinActive[b] = c.active_fraction >= 1 || uniform(rng) < c.active_fraction;

        /* stale bookkeeping from an earlier state must not survive */
        for(int b = 0; b < NTIMEBINS; b++)
          {
            // Garbage that reconstruct_timebins must overwrite in every bin. FirstActiveParticle =
            // 0 would leave a false chain head if it were not rebuilt.
            TimeBinCount[b] = 77;
            FirstInTimeBin[b] = LastInTimeBin[b] = 5;
            TimeBinSfr[b] = TimeBin_BH_Medd[b] = 3;
          }
        FirstActiveParticle = 0;

        reconstruct_timebins();
        expect_matches_recount();
      }
}

/* The active chain follows TimeBinActive whenever it is rebuilt, without a
 * new reconstruction of the lists. */
TEST_F(TimeBinsTest, ActiveChainFollowsTheActiveBins)
{
  std::mt19937 rng(ThisTask + 17);
  make_particles(rng, 1000, 200, {0, 1, 2, 3, 4, 5});
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  reconstruct_timebins();

  // Bitmasks over bins 0 to 5. Pattern 0 activates nothing, 0x3e activates bins 1 to 5 and 0x20
  // activates bin 5 alone.
  for(int pattern : {0, 1, 0x5, 0x3e, 0x20})
    {
      for(int b = 0; b < NTIMEBINS; b++)
        TimeBinActive[b] = (pattern >> b) & 1;
      // Rebuilds only the active chain from the bin lists made once above.
      make_list_of_active_particles();
      std::vector<int> expected, chain;
      for(int b = 0; b < NTIMEBINS; b++)
        if(TimeBinActive[b])
          for(int i = 0; i < NumPart; i++)
            if(P[i].TimeBin == b)
              expected.push_back(i);
      for(int i = FirstActiveParticle; i >= 0 && chain.size() <= (size_t) NumPart; i = NextActiveParticle[i])
        chain.push_back(i);
      EXPECT_EQ(chain, expected) << "pattern " << pattern;
      if(expected.empty())
        {
          // An empty chain must be marked by -1, not by a leftover head.
          EXPECT_EQ(FirstActiveParticle, -1);
        }
    }
}

}  // namespace
