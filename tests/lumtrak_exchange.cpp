/* The subhalo finder's exchanges: particles with their records out to
 * random tasks and back home, bare particle records out and back, and group
 * records dealt out by group number.  Every layout rule of the particle
 * arrays must hold after each exchange, and the multiset of particles and
 * records (fingerprints over every field that travels) must not change. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "domain_decomp_store.h"
#include "fof.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

class LumtrakExchangeEnvironment : public testing::Environment {
  void SetUp() override { setup_decomposition_environment(256); }
};
testing::Environment *const exchange_env = testing::AddGlobalTestEnvironment(new LumtrakExchangeEnvironment);

bool by_id(const Fingerprint &a, const Fingerprint &b)
{
  return a.id < b.id;
}

std::vector<Fingerprint> sorted_local(void)
{
  std::vector<Fingerprint> f = local_fingerprints();
  std::sort(f.begin(), f.end(), by_id);
  return f;
}

/* A clustered set with every kind of particle, loaded round robin into
 * arrays that could hold all of it on one task. */
void load_mixed_set(int n)
{
  std::vector<Proto> all = clustered_particles(777, n, 3, 30, 10, 3);
  int room = (int) all.size() + 8;
  bind_capacities(room, room, room, room);
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });
}

struct TargetRule {
  const char *what;
  std::function<int(const particle_data &, int home)> target; /* the destination chosen on task home */
};

TEST(LumtrakExchange, OutToTargetsAndBackHomeKeepsEveryParticleAndRecord)
{
  const TargetRule rules[] = {
      {"random targets", [](const particle_data &p, int) { return (int) (((p.ID * 2654435761u) >> 7) % (MyIDType) NTask); }},
      {"everything stays", [](const particle_data &, int home) { return home; }},
      {"all to the last task", [](const particle_data &, int) { return NTask - 1; }},
      {"task 0 keeps its own, the others send round",
       [](const particle_data &, int home) { return home == 0 ? 0 : (home + 1) % NTask; }},
  };
  for(const TargetRule &rule : rules)
    {
      SCOPED_TRACE(rule.what);
      load_mixed_set(1200);
      std::vector<Fingerprint> home = sorted_local();
      std::vector<Fingerprint> everything = gather_fingerprints(local_fingerprints());

      for(int i = 0; i < NumPart; i++)
        {
          P[i].targettask = (unsigned short) rule.target(P[i], ThisTask);
          P[i].origintask2 = (unsigned short) ThisTask;
        }
      lumtrak_exchange();

      ASSERT_EQ(layout_fault(), "");
      int misplaced = 0;
      for(int i = 0; i < NumPart; i++)
        misplaced += rule.target(P[i], P[i].origintask2) != ThisTask || P[i].targettask != ThisTask;
      EXPECT_EQ(misplaced, 0);
      EXPECT_EQ(gather_fingerprints(local_fingerprints()), everything);

      for(int i = 0; i < NumPart; i++)
        P[i].targettask = P[i].origintask2;
      lumtrak_exchange();

      ASSERT_EQ(layout_fault(), "");
      EXPECT_EQ(sorted_local(), home);
    }
}

TEST(LumtrakExchange, BareParticleRecordsGoOutAndComeBackWithoutTheirRecords)
{
  load_mixed_set(900);
  int n_gas = N_gas, n_stars = N_stars, n_bhs = N_BHs;
  std::vector<Fingerprint> home = sorted_local();
  std::vector<sph_particle_data> sph(SphP, SphP + N_gas);

  for(int i = 0; i < NumPart; i++)
    {
      P[i].targettask = (unsigned short) ((P[i].ID * 40503u + 11) % NTask);
      P[i].origintask = ThisTask;
      P[i].origindex = i;
    }
  lumtrak_distribute_particles(1);
  for(int i = 0; i < NumPart; i++)
    ASSERT_EQ(P[i].targettask, ThisTask);
  EXPECT_EQ(N_gas, n_gas);
  EXPECT_EQ(N_stars, n_stars);
  EXPECT_EQ(N_BHs, n_bhs);

  lumtrak_distribute_particles(2);
  for(int i = 0; i < NumPart; i++)
    ASSERT_EQ(P[i].origintask, ThisTask);

  /* back home the old order comes back by the saved positions, and with it
   * the links to the records that never moved */
  std::sort(P, P + NumPart, [](const particle_data &a, const particle_data &b) { return a.origindex < b.origindex; });
  for(int i = 0; i < NumPart; i++)
    ASSERT_EQ(P[i].origindex, i);
  EXPECT_EQ(layout_fault(), "");
  EXPECT_EQ(sorted_local(), home);
  EXPECT_EQ(0, memcmp(sph.data(), SphP, sph.size() * sizeof(sph_particle_data)));
}

TEST(LumtrakExchange, GroupsAreDealtOutByGroupNumber)
{
  const int counts[] = {0, 1, 7, 50};
  for(int total : counts)
    {
      SCOPED_TRACE(total);
      /* the groups start on arbitrary tasks; every task has room for all */
      std::vector<group_properties> store(total + 1);
      Group = store.data();
      Ngroups = 0;
      for(int g = 1; g <= total; g++)
        if((g * 7 + 3) % NTask == ThisTask)
          {
            group_properties &gr = Group[Ngroups++];
            memset(&gr, 0, sizeof gr);
            gr.GrNr = g;
            gr.Len = 1000 - g;
            gr.Mass = 0.5 * g;
            gr.CM[2] = g + 0.25;
          }

      lumtrak_distribute_groups();

      std::vector<int> mine;
      for(int i = 0; i < Ngroups; i++)
        {
          EXPECT_EQ((Group[i].GrNr - 1) % NTask, ThisTask);
          EXPECT_EQ(Group[i].Len, 1000 - Group[i].GrNr);
          EXPECT_EQ(Group[i].Mass, 0.5 * Group[i].GrNr);
          EXPECT_EQ(Group[i].CM[2], Group[i].GrNr + 0.25);
          mine.push_back(Group[i].GrNr);
        }
      std::vector<int> all = gather_from_all_tasks(mine);
      std::sort(all.begin(), all.end());
      std::vector<int> expected(total);
      for(int g = 0; g < total; g++)
        expected[g] = g + 1;
      EXPECT_EQ(all, expected);
      Group = nullptr;
    }
}

}  // namespace
