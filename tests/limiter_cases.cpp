/* The neighbour timestep limiter: a woken particle integrated under a
 * constant force ends its new step where the exact solution is; a table of
 * boundary cases; and a random clustered set in which every active gas
 * particle of one bin limits its neighbours, compared with a direct
 * application of the rules over all particles, so that every task count
 * (and a tiny export table) must give the same bins, step starts and flags. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "proto.h"
#include "tree_support.h"

namespace {

class LimiterEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    All.PM_Ti_begstep = All.PM_Ti_endstep = -1; /* no mesh steps here */
    All.BufferSize = 16;
    All.MinEgySpec = 0;
  }
};
testing::Environment *const limiter_env = testing::AddGlobalTestEnvironment(new LimiterEnvironment);

/* The state of one particle before the limiter. */
struct Initial {
  MyIDType id;
  int type;
  double pos[3];
  double hsml;
  int bin;
  integertime t0;
  int flag;              /* FlagFeedbackDtLimiter */
  integertime saved;     /* the gas record's Ti_begstep */
  double vel[3];
  double accel[3];       /* GravAccel */
  double hydro[3];       /* HydroAccel */
  double entropy, dtentropy;
};

Initial gas(MyIDType id, double x, double y, double z, double hsml, int bin, integertime t0)
{
  Initial s;
  memset(&s, 0, sizeof s);
  s.id = id;
  s.type = PARTTYPE_GAS;
  s.pos[0] = x;
  s.pos[1] = y;
  s.pos[2] = z;
  s.hsml = hsml;
  s.bin = bin;
  s.t0 = t0;
  s.entropy = 1.0;
  return s;
}

/* what a task holds of a particle after the limiter */
struct Result {
  MyIDType id;
  int task;
  int bin;
  integertime ti_begstep;
  int flag;
  integertime saved;
  double vel[3];
  double dp[3];
  double entropy;
};

void set_active_bins(integertime ti)
{
  TimeBinActive[0] = 1;
  for(int b = 1; b < NTIMEBINS; b++)
    TimeBinActive[b] = ti % ((integertime) 1 << b) == 0;
}

/* Loads the particles and filler dark matter at tick ti, decomposes, gives
 * every particle its state, builds the bin lists and the tree. */
void load(const std::vector<Initial> &setups, integertime ti, int filler)
{
  All.Ti_Current = ti;
  set_active_bins(ti);

  std::vector<Proto> all;
  std::map<MyIDType, const Initial *> by_id;
  for(const Initial &s : setups)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.id = s.id;
      q.type = s.type;
      q.timebin = s.bin;
      q.ti_current = ti;
      q.mass = 1.0 + 0.25 * (double) (s.id % 4);
      q.grnr = GRNR_NONE;
      for(int k = 0; k < 3; k++)
        {
          q.pos[k] = s.pos[k];
          q.vel[k] = s.vel[k];
        }
      all.push_back(q);
      by_id[s.id] = &s;
    }
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> uni(0.0, 100.0);
  for(int n = 0; n < filler; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.id = 700000000ULL + (MyIDType) n;
      q.type = PARTTYPE_DM;
      q.timebin = 2;
      q.ti_current = ti;
      q.mass = 1;
      q.grnr = GRNR_NONE;
      for(int k = 0; k < 3; k++)
        q.pos[k] = uni(rng);
      all.push_back(q);
    }

  tree_load_and_decompose(all);

  for(int i = 0; i < NumPart; i++)
    {
      auto it = by_id.find(P[i].ID);
      if(it == by_id.end())
        {
          P[i].Ti_begstep = ti - ti % 4;
          continue;
        }
      const Initial &s = *it->second;
      P[i].Hsml = s.hsml;
      P[i].TimeBin = s.bin;
      P[i].Ti_begstep = s.t0;
      for(int k = 0; k < 3; k++)
        {
          P[i].GravAccel[k] = s.accel[k];
          P[i].GravPM[k] = 0;
          P[i].dp[k] = 0;
        }
      if(s.type == PARTTYPE_GAS)
        {
          sph_particle_data &sph = SphP[i];
          sph.FlagFeedbackDtLimiter = (short) s.flag;
          sph.Ti_begstep = s.saved;
          sph.Entropy = sph.EntropyPred = s.entropy;
          sph.DtEntropy = s.dtentropy;
          sph.DivVel = 0;
          for(int k = 0; k < 3; k++)
            sph.HydroAccel[k] = s.hydro[k];
        }
    }

  reconstruct_timebins();
  force_treebuild(NumPart, nullptr);
}

/* BufferSize of a table that holds the exports of the most demanding
 * target of the limiter and not many more, so that the table fills often */
double tiny_buffer(void)
{
  std::vector<data_index> table(100000);
  std::vector<data_nodelist> nodes(100000);
  std::vector<int> list(NumPart);
  DataIndexTable = table.data();
  DataNodeList = nodes.data();
  All.BunchSize = (int) table.size();

  int most = 1;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_GAS || P[i].TimeBin >= All.HighestOccupiedTimeBin - 2)
        continue;
      Nexport = 0;
      for(int t = 0; t < NTask; t++)
        Exportflag[t] = -1;
      int start = All.MaxPart;
      EXPECT_GE(ngb_treefind_variable_threads(P[i].Pos, P[i].Hsml, i, &start, 0, Exportflag, Exportnodecount,
                                              Exportindex, list.data()),
                0);
      most = std::max(most, Nexport);
    }
  int most_all;
  MPI_Allreduce(&most, &most_all, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return (most_all + 0.5) * 116 / (1024.0 * 1024.0);
}

std::string run_limiter(void)
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  timestep_limiter();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::map<MyIDType, Result> gather_results(void)
{
  std::vector<Result> local;
  for(int i = 0; i < NumPart; i++)
    {
      Result r;
      memset(&r, 0, sizeof r);
      r.id = P[i].ID;
      r.task = ThisTask;
      r.bin = P[i].TimeBin;
      r.ti_begstep = P[i].Ti_begstep;
      if(P[i].Type == PARTTYPE_GAS)
        {
          r.flag = SphP[i].FlagFeedbackDtLimiter;
          r.saved = SphP[i].Ti_begstep;
          r.entropy = SphP[i].Entropy;
        }
      for(int k = 0; k < 3; k++)
        {
          r.vel[k] = P[i].Vel[k];
          r.dp[k] = P[i].dp[k];
        }
      local.push_back(r);
    }
  std::vector<Result> all = gather_from_all_tasks(local);
  std::map<MyIDType, Result> out;
  for(const Result &r : all)
    out[r.id] = r;
  return out;
}

/* the chain holds the particle of this ID alone, on its task */
void chain_of(MyIDType id)
{
  FirstActiveParticle = -1;
  for(int i = 0; i < NumPart; i++)
    if(P[i].ID == id)
      {
        FirstActiveParticle = i;
        NextActiveParticle[i] = -1;
      }
}

/* A neighbour in bin 10 from tick 0 under constant forces and a constant
 * entropy rate gets its first half kick, is woken by a target in bin b at
 * tick tc, and gets the second half kick at the end of its new step.  Its
 * velocity and entropy must then be those of the exact solution over the
 * whole time, and dp must hold all its momentum change.  A strongly cooling
 * neighbour, whose first half kick only halved its entropy, must not gain
 * entropy from the wake-up. */
TEST(Limiter, WokenParticleIntegratesConstantForceExactly)
{
  struct Case {
    integertime tc;
    int bin;
    integertime t_new;
  };
  const Case cases[] = {{100, 2, 96}, {400, 2, 400}, {510, 1, 504}, {96, 5, 0}};

  for(const Case &c : cases)
    {
      SCOPED_TRACE("woken at tick " + std::to_string(c.tc) + " by bin " + std::to_string(c.bin));
      const double tb = All.Timebase_interval;

      Initial target = gas(11, 50, 50, 50, 2.0, c.bin, c.tc);
      Initial woken = gas(12, 51, 50, 50, 0.7, 10, 0);
      woken.vel[0] = 0.1;
      woken.vel[1] = -0.2;
      woken.vel[2] = 0.05;
      woken.accel[0] = 0.75;
      woken.accel[1] = -1.5;
      woken.accel[2] = 0.25;
      woken.hydro[0] = -0.5;
      woken.hydro[2] = 2.0;
      woken.entropy = 3.0;
      woken.dtentropy = 0.5;
      Initial cooling = gas(13, 50, 51, 50, 0.7, 10, 0);
      cooling.entropy = 2.0;
      cooling.dtentropy = -0.1 * 2.0 / tb;

      load({target, woken, cooling}, 0, 200);

      /* tick 0: the two neighbours start their long step */
      for(MyIDType id : {12, 13})
        {
          chain_of(id);
          do_first_halfstep_kick();
        }

      /* tick tc: the target's step begins and the limiter runs */
      All.Ti_Current = c.tc;
      set_active_bins(c.tc);
      for(int i = 0; i < NumPart; i++)
        if(P[i].ID == 11)
          P[i].Ti_begstep = c.tc;
      reconstruct_timebins();
      All.HighestOccupiedTimeBin = 10;
      std::string out = run_limiter();
      if(ThisTask == 0)
        {
          EXPECT_NE(out.find("Start time step limiter...\n"), std::string::npos) << out;
          EXPECT_NE(out.find("Limited the time-step of 2 inactive particles\nTime step limiter done.\n"),
                    std::string::npos)
              << out;
        }

      std::map<MyIDType, Result> r = gather_results();
      integertime s4 = (integertime) 1 << (c.bin + 2);
      ASSERT_EQ(r[12].bin, c.bin + 2);
      ASSERT_EQ(r[12].ti_begstep, c.t_new);
      ASSERT_EQ(r[12].flag, 2);
      ASSERT_EQ(r[12].saved, 0);
      EXPECT_LE(r[13].entropy, 2.0) << "a wake-up does not heat cooling gas";
      EXPECT_GE(r[13].entropy, 1.0);

      /* the end of the new step: the second half kick */
      integertime t_end = c.t_new + s4;
      All.Ti_Current = t_end;
      set_active_bins(t_end);
      chain_of(12);
      do_second_halfstep_kick();

      r = gather_results();
      const Result &w = r[12];
      double elapsed = t_end * tb;
      double mass = 1.0 + 0.25 * (12 % 4);
      for(int k = 0; k < 3; k++)
        {
          double exact = woken.vel[k] + (woken.accel[k] + woken.hydro[k]) * elapsed;
          EXPECT_NEAR(w.vel[k], exact, 1e-12) << "axis " << k;
          EXPECT_NEAR(w.dp[k], mass * (exact - woken.vel[k]), 1e-12) << "axis " << k;
        }
      EXPECT_NEAR(w.entropy, woken.entropy + woken.dtentropy * elapsed, 1e-12);
    }
}

/* A neighbour woken by a target in bin 2 restarts now, in bin 4, which is
 * active at this tick; a target in bin 1 that comes later in the chain must
 * wake it again, not take it for an active particle that has not been
 * kicked yet.  Its velocity at the end of the step must be exact. */
TEST(Limiter, SecondLimitOfAParticleWokenIntoAnActiveBin)
{
  const double tb = All.Timebase_interval;
  Initial first = gas(21, 40.5, 40, 40, 1.0, 2, 3184);
  Initial second = gas(22, 39.5, 40, 40, 1.0, 1, 3184);
  Initial woken = gas(23, 40, 40, 40, 0.3, 10, 3072);
  woken.vel[1] = 0.3;
  woken.accel[0] = 1.25;
  woken.accel[1] = -0.5;
  woken.hydro[2] = 0.75;
  load({first, second, woken}, 3072, 200);

  chain_of(23);
  do_first_halfstep_kick();

  All.Ti_Current = 3184;
  set_active_bins(3184);
  reconstruct_timebins();
  All.HighestOccupiedTimeBin = 10;

  /* the slower target first in the chain */
  FirstActiveParticle = -1;
  int prev = -1;
  for(MyIDType id : {21, 22})
    for(int i = 0; i < NumPart; i++)
      if(P[i].ID == id)
        {
          if(prev < 0)
            FirstActiveParticle = i;
          else
            NextActiveParticle[prev] = i;
          NextActiveParticle[i] = -1;
          prev = i;
        }
  run_limiter();

  std::map<MyIDType, Result> r = gather_results();
  ASSERT_EQ(r[23].bin, 3);
  ASSERT_EQ(r[23].ti_begstep, 3184);
  ASSERT_EQ(r[23].saved, 3072);

  All.Ti_Current = 3192;
  set_active_bins(3192);
  chain_of(23);
  do_second_halfstep_kick();

  r = gather_results();
  double elapsed = (3192 - 3072) * tb;
  for(int k = 0; k < 3; k++)
    EXPECT_NEAR(r[23].vel[k], woken.vel[k] + (woken.accel[k] + woken.hydro[k]) * elapsed, 1e-12) << "axis " << k;
}

/* Cases at the edges, each with its own tick: the distance equal to the
 * radius, a step that ends exactly at the limit, the restart on the old
 * start, a target too slow to limit, and a second wake-up. */
struct Expect {
  MyIDType id;
  int bin;
  integertime ti_begstep;
  int flag;
  integertime saved;
};

struct Scenario {
  const char *name;
  integertime ti;
  int highest_bin;
  std::vector<Initial> particles;
  std::vector<Expect> expect;
  int touched; /* -1: not checked */
};

Initial with_flag(Initial s, int flag, integertime saved)
{
  s.flag = flag;
  s.saved = saved;
  return s;
}

Initial as_star(Initial s)
{
  s.type = PARTTYPE_STAR;
  return s;
}

std::vector<Scenario> scenarios(void)
{
  /* at tick 3184 = 16 x 199 the bins 0 to 4 are active */
  Scenario a = {"tick 3184",
                3184,
                12,
                {
                    gas(1, 10, 10, 10, 1.0, 2, 3184),                           /* target, s4 = 16 */
                    gas(2, 11, 10, 10, 0.5, 10, 3072),                          /* exactly at the radius */
                    gas(3, 10, 10.75, 10, 0.5, 10, 3072),                       /* inside: woken */
                    gas(4, 10, 10, 10.5, 0.5, 6, 3136),                         /* ends at exactly 3184 + 16 */
                    gas(5, 9.5, 10, 10, 0.5, 8, 3072),                          /* ends later: woken */
                    as_star(gas(6, 10, 10.5, 10.5, 0.5, 10, 3072)),             /* never touched */
                    gas(20, 30, 30, 30, 1.0, 1, 3184),                          /* target, s4 = 8 */
                    gas(21, 30.5, 30, 30, 0.5, 4, 3184),                        /* active, bin capped */
                    gas(30, 50, 50, 50, 1.0, 3, 3184),                          /* target, s4 = 32 */
                    gas(31, 50.5, 50, 50, 0.5, 10, 3072),                       /* restarts at 3168 */
                    gas(40, 80, 80, 80, 1.0, 2, 3184),                          /* target */
                    with_flag(gas(41, 80.5, 80, 80, 0.5, 10, 3072), 2, 1024),   /* cut before: keeps 1024 */
                    with_flag(gas(42, 79.5, 80, 80, 0.5, 10, 3072), 1, 77),     /* feedback mark kept */
                },
                {
                    {2, 10, 3072, 0, 0},
                    {3, 4, 3184, 2, 3072},
                    {4, 6, 3136, 0, 0},
                    {5, 4, 3184, 2, 3072},
                    {6, 10, 3072, 0, 0},
                    {21, 3, 3184, 0, 0},
                    {31, 5, 3168, 2, 3072},
                    {41, 4, 3184, 2, 1024},
                    {42, 4, 3184, 3, 3072},
                },
                5};

  /* woken by a target in bin 3 and by one in bin 1, in either order */
  Scenario b = {"second wake-up",
                3184,
                12,
                {
                    gas(1, 70.5, 70, 70, 1.0, 3, 3184),
                    gas(2, 69.5, 70, 70, 1.0, 1, 3184),
                    gas(3, 70, 70, 70, 0.5, 10, 3072),
                },
                {{3, 3, 3184, 2, 3072}},
                -1};

  /* at tick 3172 = 3168 + 4 a step of bin 5 began 4 ticks ago: it restarts
   * at its own start */
  Scenario c = {"restart at the old start",
                3172,
                12,
                {
                    gas(1, 20, 20, 20, 1.0, 2, 3172),
                    gas(2, 20.5, 20, 20, 0.5, 5, 3168),
                },
                {{2, 4, 3168, 2, 3168}},
                1};

  /* a target in bin 2 with the highest occupied bin 4 does not limit */
  Scenario d = {"target too slow",
                3184,
                4,
                {
                    gas(1, 10, 10, 10, 1.0, 2, 3184),
                    gas(3, 10, 10.75, 10, 0.5, 10, 3072),
                },
                {{3, 10, 3072, 0, 0}},
                0};

  /* spheres across a face and an edge of the box */
  Scenario e = {"periodic",
                3184,
                12,
                {
                    gas(1, 0.25, 50, 50, 1.0, 2, 3184),
                    gas(2, 99.5, 50, 50, 0.5, 10, 3072),
                    gas(3, 99.25, 50, 50, 0.5, 10, 3072), /* exactly at the radius across the face */
                    gas(4, 99.75, 99.75, 20, 1.0, 2, 3184),
                    gas(5, 0.25, 0.25, 20, 0.5, 10, 3072),
                },
                {{2, 4, 3184, 2, 3072}, {3, 10, 3072, 0, 0}, {5, 4, 3184, 2, 3072}},
                2};

  return {a, b, c, d, e};
}

TEST(Limiter, BoundaryTable)
{
  for(const Scenario &s : scenarios())
    for(int tiny : {0, 1})
      {
        SCOPED_TRACE(std::string(s.name) + (tiny ? ", tiny table" : ""));
        load(s.particles, s.ti, 300);
        All.HighestOccupiedTimeBin = s.highest_bin;
        All.BufferSize = 16;
        if(tiny)
          All.BufferSize = tiny_buffer();
        std::string out = run_limiter();

        std::map<MyIDType, Result> r = gather_results();
        for(const Expect &e : s.expect)
          {
            SCOPED_TRACE("particle " + std::to_string(e.id));
            const Result &got = r.at(e.id);
            EXPECT_EQ(got.bin, e.bin);
            EXPECT_EQ(got.ti_begstep, e.ti_begstep);
            EXPECT_EQ(got.flag, e.flag);
            EXPECT_EQ(got.saved, e.saved);
          }
        if(s.touched >= 0 && ThisTask == 0)
          {
            EXPECT_NE(out.find("Limited the time-step of " + std::to_string(s.touched) + " inactive particles\n"),
                      std::string::npos)
                << out;
          }
      }
}

/* Which branch of the timestep assignment runs the limiter. */
TEST(Limiter, RunByTheTimestepAssignmentWhenBinsSpreadMoreThanTwo)
{
  for(int highest : {4, 5})
    {
      load({gas(1, 10, 10, 10, 1.0, 2, 3184), gas(3, 10, 10.75, 10, 0.5, 10, 3072)}, 3184, 100);
      FirstActiveParticle = -1; /* nobody asks for a new step */
      All.HighestOccupiedTimeBin = highest;
      All.HighestActiveTimeBin = 2;
      All.MaxSizeTimestep = 1;
      fflush(stdout);
      testing::internal::CaptureStdout();
      find_timesteps();
      fflush(stdout);
      std::string out = testing::internal::GetCapturedStdout();
      ASSERT_EQ(All.LowestOccupiedTimeBin, 2);
      if(ThisTask == 0 && highest == 4)
        {
          EXPECT_NE(out.find("Skip time-step limiter: HighestOccupiedTimeBin=4, LowestOccupiedTimeBin=2\n"),
                    std::string::npos)
              << out;
          EXPECT_EQ(out.find("Start time step limiter"), std::string::npos);
        }
      if(ThisTask == 0 && highest == 5)
        {
          EXPECT_NE(out.find("Start time step limiter...\n"), std::string::npos) << out;
          EXPECT_EQ(out.find("Skip time-step limiter"), std::string::npos);
        }
    }
}

/* A clustered set: the active gas is in bin 2, the inactive gas in bins 3
 * to 8 on steps that began at the last multiple of their length, some of
 * it cut short before.  The expected state follows from the rules applied
 * over all pairs directly. */
std::vector<Initial> random_set(integertime ti)
{
  std::vector<Proto> protos = tree_particle_set(TreeSet::Clustered, 3000, 4711);
  std::vector<Initial> out;
  for(const Proto &q : protos)
    {
      Initial s = gas(q.id, q.pos[0], q.pos[1], q.pos[2], 0, 0, 0);
      s.type = q.type == PARTTYPE_GAS ? PARTTYPE_GAS : q.type;
      unsigned long long h = q.id * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 29;
      bool active = s.type == PARTTYPE_GAS && h % 3 == 0;
      s.bin = active ? 2 : 3 + (int) ((h >> 8) % 6);
      integertime len = (integertime) 1 << s.bin;
      s.t0 = ti - ti % len;
      s.hsml = active ? 1.0 + 0.02 * (double) ((h >> 16) % 100) : 0.3;
      for(int k = 0; k < 3; k++)
        {
          s.vel[k] = q.vel[k];
          s.accel[k] = 0.5 * ((double) ((h >> (20 + 4 * k)) % 16) - 7.5);
          s.hydro[k] = 0.25 * ((double) ((h >> (32 + 4 * k)) % 16) - 7.5);
        }
      s.entropy = 1.0 + 0.1 * (double) (h % 7);
      s.dtentropy = 0.01 * ((double) ((h >> 44) % 9) - 4.0);
      if(s.type == PARTTYPE_GAS && !active && (h >> 50) % 4 == 0)
        {
          s.flag = 2;
          s.saved = s.t0 - 512;
        }
      out.push_back(s);
    }
  return out;
}

TEST(Limiter, SameResultOnEveryTaskCountAndTableSize)
{
  const integertime ti = 3076; /* 3072 + 4: bins 0 to 2 active */
  const integertime s4 = 16;
  std::vector<Initial> setups = random_set(ti);

  /* the rules applied over all pairs */
  std::map<MyIDType, Expect> expect;
  std::map<MyIDType, double> kick_ticks;
  for(const Initial &j : setups)
    {
      if(j.type != PARTTYPE_GAS || j.bin == 2)
        continue;
      bool reached = false;
      for(const Initial &i : setups)
        if(i.type == PARTTYPE_GAS && i.bin == 2 &&
           nearest_of_27_images_distance2(i.pos, j.pos, All.BoxSize) < i.hsml * i.hsml)
          reached = true;
      integertime len = (integertime) 1 << j.bin;
      if(reached && j.t0 + len > ti + s4)
        {
          integertime t_new = j.t0 + (ti - j.t0) / s4 * s4;
          expect[j.id] = {j.id, 4, t_new, j.flag | 2, j.flag & 2 ? j.saved : j.t0};
          kick_ticks[j.id] = (double) ((t_new + s4 / 2) - (j.t0 + len / 2));
        }
      else
        expect[j.id] = {j.id, j.bin, j.t0, j.flag, j.saved};
    }
  ASSERT_GT(kick_ticks.size(), 30u) << "the set must wake many particles";

  for(int tiny : {0, 1})
    {
      SCOPED_TRACE(tiny ? "tiny table" : "roomy table");
      load(setups, ti, 0);
      All.HighestOccupiedTimeBin = 8;
      All.BufferSize = 16;
      if(tiny)
        All.BufferSize = tiny_buffer();

      std::map<MyIDType, int> task_before;
      for(const auto &kv : gather_results())
        task_before[kv.first] = kv.second.task;

      std::string out = run_limiter();
      std::map<MyIDType, Result> r = gather_results();

      for(const auto &kv : expect)
        {
          const Expect &e = kv.second;
          const Result &got = r.at(e.id);
          ASSERT_EQ(got.bin, e.bin) << "ID " << e.id;
          ASSERT_EQ(got.ti_begstep, e.ti_begstep) << "ID " << e.id;
          ASSERT_EQ(got.flag, e.flag) << "ID " << e.id;
          ASSERT_EQ(got.saved, e.saved) << "ID " << e.id;
        }

      /* the kick of the woken, and nothing for the rest */
      for(const Initial &s : setups)
        {
          const Result &got = r.at(s.id);
          double ticks = kick_ticks.count(s.id) ? kick_ticks[s.id] : 0.0;
          double mass = 1.0 + 0.25 * (double) (s.id % 4);
          for(int k = 0; k < 3; k++)
            {
              double dv = (s.accel[k] + s.hydro[k]) * ticks * All.Timebase_interval;
              ASSERT_NEAR(got.vel[k], s.vel[k] + dv, 1e-12) << "ID " << s.id;
              ASSERT_NEAR(got.dp[k], mass * dv, 1e-11) << "ID " << s.id;
            }
          if(s.type == PARTTYPE_GAS)
            {
              ASSERT_NEAR(got.entropy, s.entropy + s.dtentropy * ticks * All.Timebase_interval, 1e-12)
                  << "ID " << s.id;
            }
        }

      if(ThisTask == 0)
        {
          EXPECT_NE(out.find("Limited the time-step of " + std::to_string(kick_ticks.size()) + " inactive particles\n"),
                    std::string::npos)
              << out;
        }

      /* on several tasks some particles must have been limited only by
       * targets of other tasks */
      if(NTask > 1)
        {
          int only_remote = 0;
          for(const auto &kv : kick_ticks)
            {
              const Initial *j = nullptr;
              for(const Initial &s : setups)
                if(s.id == kv.first)
                  j = &s;
              bool local = false;
              for(const Initial &i : setups)
                if(i.type == PARTTYPE_GAS && i.bin == 2 &&
                   nearest_of_27_images_distance2(i.pos, j->pos, All.BoxSize) < i.hsml * i.hsml &&
                   task_before[i.id] == task_before[j->id])
                  local = true;
              only_remote += !local;
            }
          EXPECT_GT(only_remote, 0) << "no neighbour pair was split between tasks";
        }
    }
}

}  // namespace
