/* Black-hole seeding in friends-of-friends groups: planted compact clumps
 * far apart, each a group of its own, at, one particle below and above the
 * seeding threshold, with a black hole already, without gas, across a box
 * face and at the centre of the box (where tasks meet).  The seeded set
 * must follow the rule, the converted particle of each group must be its
 * densest gas particle found by a direct search over the clump, and the new
 * black-hole records must carry every field; the layout rules must hold
 * after the next compaction, and a second pass must seed nothing.  A pass
 * at an output in the middle of the particles' steps leaves the run's own
 * motion as it was. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "fof.h"
#include "proto.h"
#include "test_util.h"
#include "tree_support.h"
#include "velta/velta_yields.h"

namespace {

std::vector<int> sendcount_matrix_store;

class SeedEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment_with_cooling("fof_seeding_env");
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    Sendcount_matrix = sendcount_matrix_store.data();
  }
};
testing::Environment *const seed_env = testing::AddGlobalTestEnvironment(new SeedEnvironment);

const double L = 2.5; /* linking length the cosmology below gives */
const double M_DM = 0.25, M_GAS = 0.1;

struct Clump {
  const char *what;
  double c[3];
  int ndm, ngas, nbh;
  bool seeds; /* with the threshold at exactly 50 dark-matter particles */
};
const Clump clumps[] = {
    {"at threshold", {20, 20, 20}, 50, 10, 0, true},   {"one below", {20, 70, 20}, 49, 10, 0, false},
    {"one above", {70, 20, 20}, 51, 10, 0, true},      {"with a black hole", {70, 70, 20}, 80, 10, 1, false},
    {"without gas", {20, 20, 70}, 80, 0, 0, false},    {"box centre", {50, 50, 50}, 70, 12, 0, true},
    {"across a face", {0.2, 80, 75}, 90, 10, 0, true}, {"heavy, BH", {80, 40, 80}, 200, 20, 2, false},
};

double density_of(MyIDType id)
{
  return 1.0 + 1e-3 * (double) ((id * 7919) % 100003);
}

/* particles of all clumps; clump index of every ID in *clump_of */
std::vector<Proto> make_particles(std::map<MyIDType, int> *clump_of)
{
  std::vector<Proto> all;
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  int nclumps = (int) (sizeof clumps / sizeof clumps[0]);
  for(int c = 0; c < nclumps; c++)
    {
      auto add = [&](int type, int n, double r) {
        for(int k = 0; k < n; k++)
          {
            Proto q;
            memset(&q, 0, sizeof q);
            q.type = type;
            for(int d = 0; d < 3; d++)
              {
                q.pos[d] = periodic_wrap(clumps[c].c[d] + r * uni(rng), 100.0);
                q.vel[d] = uni(rng);
              }
            q.mass = type == 1 ? M_DM : M_GAS;
            q.timebin = 8 + (int) (all.size() % 3);
            q.id = all.size() + 1;
            (*clump_of)[q.id] = c;
            all.push_back(q);
          }
      };
      add(1, clumps[c].ndm, 0.3 * L);
      add(0, clumps[c].ngas, 0.3 * L);
      add(5, clumps[c].nbh, 0.3 * L);
    }
  return all;
}

void load(const std::vector<Proto> &all, double masstable1, double massdmpart)
{
  int room = (int) all.size() + 100;
  bind_capacities(room, room, room, room);
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });

  int ndm = 0;
  for(const Proto &q : all)
    ndm += q.type == 1;
  All.Hubble = 1.0;
  All.Omega0 = 1.0;
  All.OmegaLambda = 0.0;
  All.OmegaBaryon = 0.5;
  /* LinkL = 0.2 (m/rho_dm)^(1/3) with rho_dm from Omega0 - OmegaBaryon */
  All.G = 0.5 * 3 * pow(L / 0.2, 3) / (8 * M_PI * M_DM);
  (void) ndm;
  All.Time = 0.5;
  All.HubbleParam = 0.7;
  All.UnitTime_in_s = 3.08568e19;
  All.Ti_Current = 0;
  All.BufferSize = 16;
  All.TopNodeAllocFactor = std::max(All.TopNodeAllocFactor, 2.0);
  All.MassTable[1] = masstable1;
  All.massDMpart = massdmpart;
  set_dark_matter_particle_mass();
  All.MinFoFMassForNewSeed = 25.0; /* dark-matter share 0.5: 50 particles */
  All.SeedBlackHoleMass = 1.5e-3;

  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == 0)
      SphP[i].Density = density_of(P[i].ID);

  force_treefree();
  domain_Decomposition(1, 0);
}

/* every task's type-5 particles with their black-hole records */
struct BH {
  MyIDType id;
  int index, in_gas_block, back_link, timebin;
  double mass;
  bh_particle_data rec;
};

std::vector<BH> gather_black_holes(void)
{
  std::vector<BH> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == 5)
      {
        BH b;
        memset(&b, 0, sizeof b);
        b.id = P[i].ID;
        b.index = i;
        b.in_gas_block = i < N_gas;
        b.back_link = BHP[P[i].BHID].PID == (unsigned) i;
        b.timebin = P[i].TimeBin;
        b.mass = P[i].Mass;
        b.rec = BHP[P[i].BHID];
        local.push_back(b);
      }
  int n = (int) local.size() * (int) sizeof(BH);
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<BH> all(total / sizeof(BH));
  MPI_Allgatherv(local.data(), n, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, MPI_COMM_WORLD);
  std::sort(all.begin(), all.end(), [](const BH &a, const BH &b) { return a.id < b.id; });
  return all;
}

/* the densest gas particle of every seeding clump, by direct search */
std::set<MyIDType> expected_seeds(const std::vector<Proto> &all, const std::map<MyIDType, int> &clump_of)
{
  std::map<int, MyIDType> densest;
  for(const Proto &q : all)
    if(q.type == 0)
      {
        int c = clump_of.at(q.id);
        if(!clumps[c].seeds)
          continue;
        auto it = densest.find(c);
        if(it == densest.end() || density_of(q.id) > density_of(it->second))
          densest[c] = q.id;
      }
  std::set<MyIDType> ids;
  for(auto &e : densest)
    ids.insert(e.second);
  return ids;
}

TEST(FofSeeding, DensestGasOfMassiveGroupsBecomesABlackHole)
{
  std::map<MyIDType, int> clump_of;
  std::vector<Proto> all = make_particles(&clump_of);
  std::set<MyIDType> want = expected_seeds(all, clump_of);
  ASSERT_EQ(want.size(), 4u);
  std::set<MyIDType> old_bhs;
  for(const Proto &q : all)
    if(q.type == 5)
      old_bhs.insert(q.id);

  /* the mass the type-1 particles hold, whether the mass table gives it
   * or not; the parameter, set so that using it would change the seeded
   * set, stands only for particles of different masses */
  const double cases[][2] = {{M_DM, 1e3}, {0.0, 1e3}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c[0]);
      load(all, c[0], c[1]);

      std::string out = capture_task0_output([]() { fof_find_groups_and_properties(); });
      ASSERT_NEAR(LinkL, L, 1e-9 * L);
      int remote = 0;
      for(int g = 0; g < Ngroups; g++)
        remote += Group[g].index_maxdens >= 0 && Group[g].task_maxdens != ThisTask;
      int remote_tot = 0;
      MPI_Allreduce(&remote, &remote_tot, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      if(NTask > 1)
        {
          EXPECT_GT(remote_tot, 0) << "no group whose densest gas lies on another task";
        }

      std::vector<int> sph_before(TimeBinCountSph, TimeBinCountSph + NTIMEBINS);
      int nbh_before = N_BHs, converted_before = Stars_converted;
      int totbh_before = All.TotBHs;
      long long totgas_before = All.TotN_gas;
      std::vector<int> local_before(NumPart);
      for(int i = 0; i < NumPart; i++)
        local_before[i] = P[i].Type;

      out = capture_task0_output([]() { fof_make_black_holes(); });
      if(ThisTask == 0)
        {
          EXPECT_NE(out.find("\nMaking 4 new black hole particles\n\n"), std::string::npos) << out;
        }
      EXPECT_EQ(All.TotBHs, totbh_before + 4);
      EXPECT_EQ(All.TotN_gas, totgas_before - 4);

      /* local counts and the consecutive records of this task */
      int made = 0;
      std::vector<int> sph_drop(NTIMEBINS, 0);
      for(int i = 0; i < NumPart; i++)
        if(local_before[i] == 0 && P[i].Type == 5)
          {
            made++;
            sph_drop[P[i].TimeBin]++;
            EXPECT_GE((int) P[i].BHID, nbh_before);
            EXPECT_LT((int) P[i].BHID, N_BHs);
          }
      EXPECT_EQ(N_BHs, nbh_before + made);
      EXPECT_EQ(Stars_converted, converted_before + made);
      for(int b = 0; b < NTIMEBINS; b++)
        EXPECT_EQ(TimeBinCountSph[b], sph_before[b] - sph_drop[b]) << "bin " << b;

      std::vector<BH> bhs = gather_black_holes();
      std::set<MyIDType> seen;
      for(const BH &b : bhs)
        {
          seen.insert(b.id);
          EXPECT_TRUE(b.back_link) << b.id;
          if(old_bhs.count(b.id))
            continue;
          SCOPED_TRACE(b.id);
          EXPECT_TRUE(b.in_gas_block);
          EXPECT_EQ(b.mass, M_GAS);
          EXPECT_EQ(b.timebin, 8 + (int) ((b.id - 1) % 3));
          EXPECT_EQ(b.rec.BH_Mass, (MyFloat) 1.5e-3);
          EXPECT_EQ(b.rec.BH_Mdot, 0);
          EXPECT_EQ(b.rec.BH_Energy, 0);
          EXPECT_EQ(b.rec.BH_BirthTime, (MyFloat) 0.5);
          EXPECT_EQ(b.rec.BH_TimeLastMerger, 0);
          EXPECT_EQ(b.rec.BH_MostMassiveProgenitorID, b.id);
          EXPECT_EQ(b.rec.BH_CumlAccrMass, 0);
          EXPECT_EQ(b.rec.BH_CumlNumSeeds, 1);
        }
      std::set<MyIDType> want_all = old_bhs;
      want_all.insert(want.begin(), want.end());
      EXPECT_EQ(seen, want_all);

      /* the next compaction moves the new black holes out of the gas block */
      capture_task0_output([]() { fof_release_groups(); });
      EXPECT_EQ(layout_fault(), "");
      EXPECT_EQ(Stars_converted, 0);
      for(const BH &b : gather_black_holes())
        {
          EXPECT_FALSE(b.in_gas_block) << b.id;
          EXPECT_TRUE(b.back_link) << b.id;
        }

      /* every seeded group now holds a black hole: nothing more */
      out = capture_task0_output([]() {
        fof_find_groups_and_properties();
        fof_make_black_holes();
        fof_release_groups();
      });
      if(ThisTask == 0)
        {
          EXPECT_NE(out.find("\nMaking 0 new black hole particles\n\n"), std::string::npos) << out;
        }
      EXPECT_EQ(gather_black_holes().size(), want_all.size());
    }
}

/* A catalogue pass of a fresh run may write its files: binary catalogues
 * into a scratch directory of the name. */
void write_catalogues_into_scratch(const std::string &name)
{
  std::string dir = ThisTask == 0 ? make_scratch_dir(name) : scratch_dir_path(name);
  MPI_Barrier(MPI_COMM_WORLD);
  snprintf(All.OutputDir, sizeof All.OutputDir, "%s/", dir.c_str());
  All.FoFFormat = 1;
  All.NumFilesWrittenInParallel = 1;
  RestartFlag = 0;
}

TEST(FofSeeding, OnlyTheOnTheFlyPassSeeds)
{
  std::map<MyIDType, int> clump_of;
  std::vector<Proto> all = make_particles(&clump_of);
  size_t nbh = 0;
  for(const Proto &q : all)
    nbh += q.type == 5;

  write_catalogues_into_scratch("fof_seeding");

  load(all, M_DM, 0);
  /* an output without subhaloes: the finder is not what this looks at */
  DumpFlag = 2;
  std::string out = capture_task0_output([]() { fof_fof(3, 0); });
  DumpFlag = 1;
  EXPECT_EQ(out.find("new black hole particles"), std::string::npos) << out;
  EXPECT_EQ(gather_black_holes().size(), nbh);

  load(all, M_DM, 0);
  out = capture_task0_output([]() { fof_fof(-1, 0); });
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("\nMaking 4 new black hole particles\n\n"), std::string::npos) << out;
    }
  EXPECT_EQ(gather_black_holes().size(), nbh + 4);
  EXPECT_EQ(layout_fault(), "");
}

/* The finder at an output sees the velocities of the output's time, but the
 * run goes on with its own: particles that the step has not drifted yet
 * reach the output's time with the velocity they carry from the middle of
 * their step, as a drift without any pass would move them, and every
 * velocity is the run's own again afterwards. */
TEST(FofSeeding, AnOutputPassLeavesTheRunsMotionAsItWas)
{
  std::map<MyIDType, int> clump_of;
  std::vector<Proto> all = make_particles(&clump_of);

  write_catalogues_into_scratch("fof_seeding_motion");

  const int comoving = All.ComovingIntegrationOn;
  const double timebase = All.Timebase_interval;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  const integertime now = 96;

  /* every particle in the middle of a step of 256 ticks from tick 0, with
   * accelerations that make its velocity at `now` differ from the one it
   * carries; every other particle was drifted to `now` by the step */
  auto prepare = [&]() {
    load(all, M_DM, 0);
    All.Ti_Current = now;
    All.PM_Ti_begstep = 0;
    All.PM_Ti_endstep = 512;
    SecondHalfKickDone = 1;
    for(int i = 0; i < NumPart; i++)
      {
        P[i].TimeBin = 8;
        P[i].Ti_begstep = 0;
        for(int k = 0; k < 3; k++)
          {
            P[i].GravAccel[k] = 40.0 * (k + 1) * (P[i].ID % 2 ? 1 : -1);
            P[i].GravPM[k] = 10.0;
          }
        if(P[i].ID % 2)
          drift_particle(i, now);
      }
  };

  struct Motion {
    MyIDType id;
    double pos[3], vel[3];
  };
  auto gather_motion = [&]() {
    std::vector<Motion> local;
    for(int i = 0; i < NumPart; i++)
      local.push_back({P[i].ID, {P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]}, {P[i].Vel[0], P[i].Vel[1], P[i].Vel[2]}});
    return gather_sorted_by_id(local);
  };

  prepare();
  move_particles(now);
  do_box_wrapping();
  std::vector<Motion> want = gather_motion();

  prepare();
  DumpFlag = 2;
  capture_task0_output([]() { fof_fof(3, 1); });
  DumpFlag = 1;
  std::vector<Motion> got = gather_motion();

  ASSERT_EQ(got.size(), want.size());
  for(size_t n = 0; n < got.size(); n++)
    {
      ASSERT_EQ(got[n].id, want[n].id);
      for(int k = 0; k < 3; k++)
        {
          EXPECT_NEAR(nearest_image(got[n].pos[k] - want[n].pos[k], 100.0), 0, 1e-12) << "ID " << got[n].id;
          EXPECT_EQ(got[n].vel[k], want[n].vel[k]) << "ID " << got[n].id;
        }
    }

  All.ComovingIntegrationOn = comoving;
  All.Timebase_interval = timebase;
  All.Ti_Current = 0;
}

}  // namespace
