/* The short-range tree force against independent references: with every
 * node opened, the walk over all tasks equals a brute-force sum of the
 * erfc-truncated spline-softened pair forces to the accuracy of the
 * truncation tables (split scale by target type, the cube cut-off, exports
 * through small tables); the pairs beyond the cut-off count alike on both
 * sides of a box face (a twin lattice near the faces feels no force, and a
 * set moved across them feels what it felt before); softened pairs against
 * the enclosed mass of the spline density; a lone particle; the cost slots
 * and the distribution of the work onto particles; the timings record; the
 * retry when the import arrays do not fit. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "box_util.h"
#include "gravity_support.h"
#include "proto.h"
#include "test_util.h"

namespace {

class GravityEnvironment : public testing::Environment {
  void SetUp() override { gravity_test_environment(); }
};
testing::Environment *const gravity_env = testing::AddGlobalTestEnvironment(new GravityEnvironment);

int mesh_of_type(int type)
{
  return (type == 0 || type == 1 || type == 4) ? 1 : 0;
}

/* Brute-force short-range sums at particle t of the set (G = 1, own
 * contribution included).  Partners beyond `reach` along any axis are left
 * out of the sums and their largest possible contribution is added to
 * `beyond_acc` and `beyond_pot` instead; `scale_acc` and `scale_pot`
 * receive the sums of the magnitudes of the untruncated terms. */
struct BruteForce {
  double acc[3] = {0, 0, 0}, pot = 0;
  double scale_acc = 0, scale_pot = 0;
  double beyond_acc = 0, beyond_pot = 0;
};

BruteForce brute_force_shortrange(const std::vector<GravityResult> &all, size_t t, double reach)
{
  BruteForce b;
  const GravityResult &tp = all[t];
  double asmth = All.Asmth[mesh_of_type(tp.type)];

  for(const GravityResult &q : all)
    {
      double d[3];
      for(int k = 0; k < 3; k++)
        d[k] = nearest_image_by_rounding(q.pos[k] - tp.pos[k], All.BoxSize);
      double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      double u = r / (2 * asmth);
      if(u >= 3)
        continue;

      double h = std::max(All.ForceSoftening[tp.type], All.ForceSoftening[q.type]);
      double f, phi;
      softened_reference(r, h, &f, &phi);
      double fa = q.mass * f * shortrange_force_factor(u);
      double fp = q.mass * phi * shortrange_potential_factor(u);

      /* the tables err by a fraction of the untruncated term */
      b.scale_acc += q.mass * f * r;
      b.scale_pot += std::fabs(q.mass * phi);

      bool outside = std::fabs(d[0]) > reach || std::fabs(d[1]) > reach || std::fabs(d[2]) > reach;
      if(outside)
        {
          b.beyond_acc += fa * r;
          b.beyond_pot += std::fabs(fp);
          continue;
        }
      for(int k = 0; k < 3; k++)
        b.acc[k] += fa * d[k];
      b.pot += fp;
    }
  return b;
}

/* mean density of a gathered set in the box */
double mean_density(const std::vector<GravityResult> &all)
{
  double mass = 0;
  for(const GravityResult &q : all)
    mass += q.mass;
  return mass / (All.BoxSize * All.BoxSize * All.BoxSize);
}

/* What the finish of a computation adds to the sums of the walk (G = 1):
 * it takes out the walk's own contribution at distance 0, -2.8 m/h times
 * the first table entry, and what the meshes would bring besides the
 * periodic potential (no mesh runs here): the mean density's share of the
 * short-range sums, -4 pi rho_mean Asmth[0]^2, and the particle's own
 * long-range potential, -m/(sqrt(pi) r_s) with the split scale of its
 * type. */
double finish_addition(const GravityResult &g, double rho_mean)
{
  return g.mass / All.SofteningTable[g.type] * shortrange_table_potential[0] +
         4 * M_PI * rho_mean * All.Asmth[0] * All.Asmth[0] +
         g.mass / (std::sqrt(M_PI) * All.Asmth[mesh_of_type(g.type)]);
}

/* the sums of the walk, from the finished values (G = 1, no mesh) */
double walk_potential(const GravityResult &g, double rho_mean)
{
  return g.pot - finish_addition(g, rho_mean);
}

void load_set(const std::vector<Proto> &set)
{
  tree_load_and_decompose(set);
  make_all_active();
}

/* The table factors are piecewise constant over 0.003 in u: their error is
 * at most the largest slope (about 0.83 and 1.13) times 0.0015. */
constexpr double TABLE_TOLERANCE = 2.0e-3;

struct CutCase {
  const char *name;
  double rcut_in_asmth; /* cut-off radius in units of the split scale */
  int bunch;            /* export records per table; 0 for a roomy buffer */
};

TEST(GravityShortRange, EveryNodeOpenedEqualsBruteForceErfcSum)
{
  const CutCase cases[] = {
      {"cut-off beyond the table, roomy buffer", 6.0, 0},
      {"cut-off beyond the table, many passes", 6.0, 2000},
      {"cut-off at 4.5 split scales", 4.5, 0},
  };

  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 2000, 11);
  for(const CutCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      set_split_scales(3.0, c.rcut_in_asmth * 3.0, 1.5, c.rcut_in_asmth * 1.5);
      All.BufferSize = c.bunch > 0 ? (c.bunch + 0.5) * (176 + 44) / (1024.0 * 1024.0) : 64;

      load_set(set);
      open_every_node();
      run_gravity_tree();
      std::vector<GravityResult> all = gather_gravity_results(-1);
      ASSERT_EQ(all.size(), set.size());

      const double rho_mean = mean_density(all);
      int checked = 0;
      for(size_t t = 0; t < all.size(); t++)
        {
          const GravityResult &g = all[t];
          int mesh = mesh_of_type(g.type);
          /* the walk reaches every partner within the cut-off or the
           * table's end, whichever is farther: nothing is left over */
          BruteForce b = brute_force_shortrange(all, t, std::max(All.Rcut[mesh], 6 * All.Asmth[mesh]));
          ASSERT_EQ(b.beyond_acc, 0);
          double err_acc = 0;
          for(int k = 0; k < 3; k++)
            err_acc += (g.acc[k] - b.acc[k]) * (g.acc[k] - b.acc[k]);
          err_acc = std::sqrt(err_acc);
          double err_pot = std::fabs(walk_potential(g, rho_mean) - b.pot);

          ASSERT_LE(err_acc, TABLE_TOLERANCE * b.scale_acc + 1e-12)
              << "particle " << g.id << " of type " << g.type;
          ASSERT_LE(err_pot, TABLE_TOLERANCE * b.scale_pot + 1e-12)
              << "particle " << g.id << " of type " << g.type;
          checked++;
        }
      EXPECT_EQ(checked, (int) set.size());
    }
  set_split_scales(3.0, 13.5, 1.5, 6.75);
  All.BufferSize = 64;
}

/* Pairs against the enclosed mass of the spline density: the larger of the
 * two softenings applies; with a split scale much larger than the pair the
 * truncation factors are those of the first table entry. */
TEST(GravityShortRange, SoftenedPairsUseTheLargerSoftening)
{
  struct PairCase {
    const char *name;
    int type_a, type_b;
    double distance;
  };
  /* ForceSoftening of the types: 0.05, 0.05, 0.2, 0.4, 0.1, 0.02 */
  const PairCase cases[] = {
      {"inside the larger softening only", 5, 3, 0.1},
      {"equal softenings, inside", 1, 0, 0.03},
      {"inside the outer half of the kernel", 3, 3, 0.3},
      {"outside both softenings", 2, 4, 1.0},
  };

  set_split_scales(40.0, 180.0, 40.0, 180.0);
  for(const PairCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::vector<Proto> set = tree_particle_set(TreeSet::Random, 2, 5);
      set[0].type = c.type_a;
      set[1].type = c.type_b;
      set[0].mass = 1.5;
      set[1].mass = 0.75;
      const double base[3] = {41.3, 57.9, 49.2};
      for(int k = 0; k < 3; k++)
        {
          set[0].pos[k] = base[k];
          set[1].pos[k] = base[k] + (k == 0 ? 0.6 : k == 1 ? -0.48 : 0.64) * c.distance;
        }

      load_set(set);
      open_every_node();
      run_gravity_tree();
      std::vector<GravityResult> all = gather_gravity_results(-1);
      ASSERT_EQ(all.size(), 2u);

      double h = std::max(All.ForceSoftening[c.type_a], All.ForceSoftening[c.type_b]);
      double f, phi;
      softened_reference(c.distance, h, &f, &phi);
      for(int a = 0; a < 2; a++)
        {
          const GravityResult &g = all[a], &o = all[1 - a];
          for(int k = 0; k < 3; k++)
            {
              double expected = o.mass * f * (o.pos[k] - g.pos[k]);
              EXPECT_NEAR(g.acc[k], expected, 1e-5 * std::fabs(o.mass * f * c.distance));
            }
          double self_h = All.ForceSoftening[g.type];
          double u = c.distance / (2 * All.Asmth[mesh_of_type(g.type)]);
          double expected_pot = o.mass * phi * shortrange_potential_factor(u) + g.mass * (-2.8 / self_h);
          EXPECT_NEAR(walk_potential(g, mean_density(all)), expected_pot,
                      2e-3 * (std::fabs(o.mass * phi) + 2.8 * g.mass / self_h));
        }
    }
  set_split_scales(3.0, 13.5, 1.5, 6.75);
}

/* A particle alone: no force, and its own contribution to the walk,
 * -2.8 m/h times the first table entry (erfc at the middle of the first
 * interval), is taken out exactly.  Without a mesh what remains is what
 * the mesh would take away: the share of the mean density in the
 * short-range sum and the particle's own long-range potential. */
TEST(GravityShortRange, LoneParticle)
{
  std::vector<Proto> set = tree_particle_set(TreeSet::Random, 1, 9);
  set[0].type = 2;
  load_set(set);
  open_every_node();
  run_gravity_tree();
  std::vector<GravityResult> all = gather_gravity_results(-1);
  ASSERT_EQ(all.size(), 1u);
  const GravityResult &g = all[0];
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(g.acc[k], 0.0);
  double box3 = All.BoxSize * All.BoxSize * All.BoxSize;
  double mesh_share =
      4 * M_PI * g.mass / box3 * All.Asmth[0] * All.Asmth[0] + g.mass / (std::sqrt(M_PI) * All.Asmth[0]);
  EXPECT_NEAR(g.pot, mesh_share, 1e-12 * g.mass / All.SofteningTable[2]);
}

/* A fresh start gives every dark-matter particle of a lattice a gas twin
 * half a diagonal away: two interleaved cubic lattices, in which every
 * particle is a centre of symmetry of the periodic set, so that its force
 * vanishes exactly and all particles of a type have the same potential.
 * With the split scale chosen here, the twin pairs one and a half spacings
 * apart along one axis and half a spacing along the others, and the pairs
 * of a type a spacing apart along the diagonal, lie beyond the cut-off Rcut
 * but within the reach of the truncation table.  The particles' extent
 * stops short of the box faces, so the tree's cells do not continue across
 * them.  Pairs across a face must count as they count inside; when they did
 * not, the twins within two planes of a face drifted towards the middle of
 * the box.  Every position and difference is exact here, so that the
 * symmetric pair forces cancel to rounding. */
TEST(GravityShortRange, TwinLatticeAcrossTheBoxFacesFeelsNoForce)
{
  const int n = 8;
  const double spacing = All.BoxSize / n; /* 12.5 */
  const double asmth = 4.0, rcut = 4.5 * asmth, reach = 6 * asmth;
  /* the pairs that the cut-off test alone would leave to the tree's layout */
  ASSERT_GT(0.5 * spacing * std::sqrt(11.0), rcut);
  ASSERT_LT(0.5 * spacing * std::sqrt(11.0), reach);
  ASSERT_GT(spacing * std::sqrt(3.0), rcut);
  ASSERT_LT(spacing * std::sqrt(3.0), reach);

  /* offsets of the gas lattice in spacings: near the lower faces, and so
   * that the dark matter wraps across them */
  const double offsets[] = {0.125, 0.75};

  set_split_scales(3.0, 13.5, asmth, rcut);
  for(double offset : offsets)
    {
      SCOPED_TRACE(testing::Message() << "gas lattice at offset " << offset << " of a spacing");
      std::vector<Proto> set = tree_particle_set(TreeSet::Random, 2 * n * n * n, 31);
      size_t p = 0;
      for(int i = 0; i < n; i++)
        for(int j = 0; j < n; j++)
          for(int l = 0; l < n; l++)
            {
              const int cell[3] = {i, j, l};
              Proto &gas = set[p++], &dm = set[p++];
              gas.type = PARTTYPE_GAS;
              dm.type = PARTTYPE_DM;
              gas.mass = 0.75;
              dm.mass = 4.25;
              for(int k = 0; k < 3; k++)
                {
                  gas.pos[k] = (cell[k] + offset) * spacing;
                  dm.pos[k] = std::fmod((cell[k] + offset + 0.5) * spacing, All.BoxSize);
                }
            }

      load_set(set);
      open_every_node();
      run_gravity_tree();
      std::vector<GravityResult> all = gather_gravity_results(-1);
      ASSERT_EQ(all.size(), set.size());

      const double rho_mean = mean_density(all);
      double pot_of_type[2] = {0, 0};
      bool seen[2] = {false, false};
      for(size_t t = 0; t < all.size(); t++)
        {
          const GravityResult &g = all[t];
          BruteForce b = brute_force_shortrange(all, t, 2 * All.BoxSize);
          for(int k = 0; k < 3; k++)
            ASSERT_LE(std::fabs(g.acc[k]), 1e-9 * b.scale_acc)
                << "particle " << g.id << " of type " << g.type << " at (" << g.pos[0] << ", " << g.pos[1] << ", "
                << g.pos[2] << "), axis " << k;
          if(!seen[g.type])
            {
              seen[g.type] = true;
              pot_of_type[g.type] = walk_potential(g, rho_mean);
              /* the brute-force sum leaves the same pairs out on every side */
              EXPECT_NEAR(pot_of_type[g.type], b.pot, TABLE_TOLERANCE * b.scale_pot);
            }
          ASSERT_NEAR(walk_potential(g, rho_mean), pot_of_type[g.type], 1e-9 * b.scale_pot)
              << "particle " << g.id << " of type " << g.type << " at (" << g.pos[0] << ", " << g.pos[1] << ", "
              << g.pos[2] << ")";
        }
    }
  set_split_scales(3.0, 13.5, 1.5, 6.75);
}

/* The box has no place of its own: a clustered set moved by a vector (and
 * wrapped into the box) feels the same short-range forces, although the
 * faces now cut it elsewhere and the tree divides it differently.  With
 * every node opened only the pairs beyond the cut-off could tell the two
 * apart, had the walk counted those by the tree's layout. */
TEST(GravityShortRange, ForcesDoNotDependOnWhereTheBoxFacesCut)
{
  const double shift[3] = {37.25, 61.5, 83.75};
  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 2000, 17);
  std::vector<Proto> moved = set;
  for(Proto &q : moved)
    for(int k = 0; k < 3; k++)
      q.pos[k] = std::fmod(q.pos[k] + shift[k], All.BoxSize);

  std::vector<GravityResult> results[2];
  const std::vector<Proto> *sets[2] = {&set, &moved};
  for(int s = 0; s < 2; s++)
    {
      load_set(*sets[s]);
      open_every_node();
      run_gravity_tree();
      results[s] = gather_gravity_results(-1);
      ASSERT_EQ(results[s].size(), set.size());
    }

  const double rho_mean = mean_density(results[0]);
  int band_pairs = 0; /* pairs between the cut-off and the table's end */
  for(size_t t = 0; t < set.size(); t++)
    {
      const GravityResult &a = results[0][t], &b = results[1][t];
      ASSERT_EQ(a.id, b.id);
      BruteForce ref = brute_force_shortrange(results[0], t, 2 * All.BoxSize);
      for(int k = 0; k < 3; k++)
        ASSERT_NEAR(a.acc[k], b.acc[k], 1e-9 * ref.scale_acc) << "particle " << a.id << " of type " << a.type
                                                              << " at (" << a.pos[0] << ", " << a.pos[1] << ", "
                                                              << a.pos[2] << "), axis " << k;
      ASSERT_NEAR(walk_potential(a, rho_mean), walk_potential(b, rho_mean), 1e-9 * ref.scale_pot)
          << "particle " << a.id;

      const double rcut = All.Rcut[mesh_of_type(a.type)], reach = 6 * All.Asmth[mesh_of_type(a.type)];
      for(const GravityResult &q : results[0])
        {
          double r2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double d = nearest_image_by_rounding(q.pos[k] - a.pos[k], All.BoxSize);
              r2 += d * d;
            }
          if(r2 > rcut * rcut && r2 < reach * reach)
            band_pairs++;
        }
    }
  /* the set does test those pairs */
  EXPECT_GT(band_pairs, 1000);
}

/* ------------------------------------------------------------------------ */
/* work accounting                                                           */

std::string read_text(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GravityCosts, ParticleCostsAddUpToTheInteractionsAndTheRecordIsWritten)
{
  std::string dir = scratch_dir_path("gravity_costs");
  if(ThisTask == 0)
    make_scratch_dir("gravity_costs");
  MPI_Barrier(MPI_COMM_WORLD);
  std::string log = dir + "/timings.txt";
  if(ThisTask == 0)
    FdTimings = fopen(log.c_str(), "w");

  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 1500, 21);
  for(int k = 0; k < COST_SLOTS; k++)
    All.LevelToTimeBin[k] = 0;
  All.HighestActiveTimeBin = 10;
  All.HighestOccupiedTimeBin = 12;
  All.ErrTolTheta = 0.5;
  All.TotNumOfForces = 0;
  load_set(set);

  /* A roomy table first.  With a small one the walks that find it full are
   * repeated in the next pass after they have counted their partners, so
   * the particles then hold more than the interactions of the completed
   * walks. */
  for(int call = 0; call < 2; call++)
    {
      SCOPED_TRACE(call == 0 ? "roomy export table" : "small export table");
      All.BufferSize = call == 0 ? 64 : (2000 + 0.5) * (176 + 44) / (1024.0 * 1024.0);
      std::string out = capture_task0_output([] { run_gravity_tree(); });
      ASSERT_GE(TakeLevel, 0);
      EXPECT_EQ(All.LevelToTimeBin[TakeLevel], 10);

      double local = 0, total = 0, interactions = 0;
      for(int i = 0; i < NumPart; i++)
        {
          EXPECT_GE(P[i].GravCost[TakeLevel], 1.0f) << "every particle meets itself";
          local += P[i].GravCost[TakeLevel];
        }
      MPI_Allreduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      MPI_Allreduce(&Costtotal, &interactions, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      if(call == 0)
        EXPECT_NEAR(total, interactions, 1e-5 * interactions);
      else
        EXPECT_GE(total, interactions * (1 - 1e-5));

      const char *label = "relative error in the total number of tree-gravity interactions = ";
      size_t at = out.find(label);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_NEAR(atof(out.c_str() + at + strlen(label)), (interactions - total) / interactions, 1e-5);
    }
  EXPECT_EQ(All.TotNumOfForces, 2 * (long long) set.size());

  if(ThisTask == 0)
    {
      fclose(FdTimings);
      FdTimings = nullptr;
      std::vector<std::string> lines;
      std::istringstream in(read_text(log));
      for(std::string line; std::getline(in, line);)
        lines.push_back(line);
      ASSERT_EQ(lines.size(), 14u) << read_text(log);
      const char *prefixes[7] = {"Step= 0  t= 1  dt= 0 ", "Nf= 0000001500  total-Nf= 000000",
                                 "work-load balance: ",   "particle-load balance: ",
                                 "max. nodes: ",          "part/sec=",
                                 ""};
      for(int rec = 0; rec < 2; rec++)
        for(int l = 0; l < 7; l++)
          EXPECT_EQ(lines[7 * rec + l].compare(0, strlen(prefixes[l]), prefixes[l]), 0) << lines[7 * rec + l];
      EXPECT_NE(lines[1].find("total-Nf= 0000001500"), std::string::npos) << lines[1];
      EXPECT_NE(lines[8].find("total-Nf= 0000003000"), std::string::npos) << lines[8];
      EXPECT_TRUE(lines[6].empty() && lines[13].empty());

      /* one pass with the roomy table; the small one needs several when
       * particles are exported */
      int roomy_passes = atoi(lines[1].c_str() + lines[1].find("iter= ") + 6);
      int small_passes = atoi(lines[8].c_str() + lines[8].find("iter= ") + 6);
      EXPECT_EQ(roomy_passes, 1) << lines[1];
      if(NTask > 1)
        EXPECT_GT(small_passes, 1) << lines[8];
      else
        EXPECT_EQ(small_passes, 1) << lines[8];
    }
  All.BufferSize = 64;
}

/* The cost-slot choice over a run of steps. */
TEST(GravityCosts, SlotChoice)
{
  struct SlotCase {
    const char *name;
    int levels_before[COST_SLOTS];
    int active_bin, occupied_bin;
    bool large_step;
    int takelevel;
    int levels_after[COST_SLOTS];
  };
  const SlotCase cases[] = {
      {"small step frees its bin's slot", {0, 0, 7, 9, 0, 0}, 7, 9, false, -1, {0, 0, 0, 9, 0, 0}},
      {"a slot for the bin is reused", {5, 6, 7, 8, 9, 4}, 8, 9, true, 3, {5, 6, 7, 8, 9, 4}},
      {"bins that left the range are freed first", {2, 9, 3, 8, 11, 0}, 10, 11, true, 0, {10, 9, 0, 8, 11, 0}},
      {"a new bin takes the lowest free slot", {9, 0, 8, 0, 0, 0}, 7, 10, true, 1, {9, 7, 8, 0, 0, 0}},
      {"no slot left far below the occupied bins", {14, 13, 12, 11, 10, 9}, 3, 14, true, -1, {14, 13, 12, 11, 10, 9}},
  };

  std::vector<Proto> set = tree_particle_set(TreeSet::Random, 300, 3);
  load_set(set);
  for(const SlotCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      for(int k = 0; k < COST_SLOTS; k++)
        All.LevelToTimeBin[k] = c.levels_before[k];
      All.HighestActiveTimeBin = c.active_bin;
      All.HighestOccupiedTimeBin = c.occupied_bin;
      All.TreeDomainUpdateFrequency = c.large_step ? 0.01 : 1.0;
      for(int i = 0; i < NumPart; i++)
        for(int k = 0; k < COST_SLOTS; k++)
          P[i].GravCost[k] = 1000;

      capture_task0_output([] { run_gravity_tree(); });
      EXPECT_EQ(TakeLevel, c.takelevel);
      for(int k = 0; k < COST_SLOTS; k++)
        EXPECT_EQ(All.LevelToTimeBin[k], c.levels_after[k]) << "slot " << k;
      /* the measured slot is measured anew, the others keep their costs */
      for(int i = 0; i < NumPart; i++)
        for(int k = 0; k < COST_SLOTS; k++)
          if(k == TakeLevel)
            ASSERT_LT(P[i].GravCost[k], 1000.0f);
          else
            ASSERT_EQ(P[i].GravCost[k], 1000.0f);
    }
  All.TreeDomainUpdateFrequency = 0.01;
}

/* When the import arrays of a pass do not fit, every task returns -1 with
 * the arena as before, and the retry with a smaller table gives the same
 * forces as a run with room to spare. */
TEST(GravityRetry, ImportArraysThatDoNotFitAreRetried)
{
  if(NTask == 1)
    GTEST_SKIP() << "one task imports nothing";

  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 2000, 31);
  All.ErrTolTheta = 0.5;
  load_set(set);
  run_gravity_tree();
  std::vector<GravityResult> reference = gather_gravity_results(-1);

  /* leave free only the export tables, the sort's scratch block and a
   * little more, so that the records of a pass cannot fit */
  All.BufferSize = (2000 + 0.5) * (176 + 44) / (1024.0 * 1024.0);
  int bunch = (int) (All.BufferSize * 1024 * 1024 / (176 + 44));
  size_t keep = (size_t) bunch * (12 + 32 + 12) + 4096;
  size_t squeeze = FreeBytes > keep + 64 ? FreeBytes - keep - 64 : 0;
  void *ballast = mymalloc("ballast", squeeze);
  size_t arena_before = AllocatedBytes;

  TreeReconstructFlag = 0;
  int status = 0;
  std::string out = capture_task0_output([&] { status = gravity_tree(0); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(AllocatedBytes, arena_before);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find(" not enough memory in gravtree: requred = "), std::string::npos) << out;
    }
  myfree(ballast);

  All.BufferSize = 64;
  capture_task0_output([&] { status = gravity_tree(1); });
  EXPECT_EQ(status, 0);
  std::vector<GravityResult> retried = gather_gravity_results(-1);
  ASSERT_EQ(retried.size(), reference.size());
  for(size_t n = 0; n < retried.size(); n++)
    for(int k = 0; k < 3; k++)
      ASSERT_NEAR(retried[n].acc[k], reference[n].acc[k], 1e-10 * (std::fabs(reference[n].acc[k]) + 1e-3));
}

}  // namespace
