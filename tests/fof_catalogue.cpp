/* Group numbering, particle tags, host-halo temperatures and the times of
 * the group-catalogue list.  The fixture plants tight clumps of dark matter
 * with gas, stars and black holes far apart from each other, so the groups
 * and their members are known by construction: numbers must follow length
 * (descending) and then the smallest dark-matter ID, two clumps of equal
 * length included; a clump of 20 primaries, lone primaries and gas far from
 * every primary stay outside all groups.  The same on 1 and 3 tasks. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "domain_decomp_store.h"
#include "test_util.h"
#include "fof.h"
#include "gather_util.h"
#include "proto.h"
#include "tree_support.h"
#include "velta/velta_vars.h"

namespace {

// Backing storage for the global Sendcount_matrix pointer. It lives at namespace scope so the
// pointer set in the environment stays valid for every test in the program.
std::vector<int> sendcount_matrix_store;

// Runs once, before the first test, through the global test environment.
class CatalogueEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment_with_cooling("fof_catalogue_env");
    // These box globals are read from All.BoxSize, so they must follow the environment call above,
    // which sets it.
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    // One entry per pair of tasks, zeroed, e.g. 9 entries on 3 tasks.
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    Sendcount_matrix = sendcount_matrix_store.data();
  }
};
// A namespace-scope initializer registers the environment before main runs the tests; gtest owns
// the object from here on.
testing::Environment *const catalogue_env = testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

// load_fixture tunes the cosmology so the code derives exactly this linking length; the first test
// compares LinkL with it for equality.
const double LINKL = 1.0;
// Sentinel put into every HostHalo.Tvir_Mass before group finding; any gas, star or black hole
// outside all groups must still hold it afterwards.
const double UNTOUCHED = -7.0;

/* one planted clump: its members by ID */
struct Clump {
  std::vector<MyIDType> ids;
  // Zero means no primary seen yet; planted IDs start at 1000, so zero is never a real ID.
  MyIDType min_dm_id = 0;
  // Member counts indexed by particle type, compared with the group's LenType.
  int len_type[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  double mass = 0;
  // Set only when the clump has at least 32 primaries; secondaries do not count towards it.
  bool is_group = false;
};

struct Fixture {
  // Every planted particle in planting order, lone ones included; clumps holds only the seven
  // clumps, in the same order.
  std::vector<Proto> particles;
  std::vector<Clump> clumps;
};

/* Clumps of radius 0.35 on a coarse lattice (spacing 20, linking length 1),
 * secondaries inside them; IDs are a shuffled range so the order of the
 * labels has nothing to do with the order of planting. */
Fixture make_fixture(void)
{
  Fixture fx;
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> uni(0.0, 1.0);

  /* primaries and secondaries per clump: two clumps of equal total length
   * (40 + 10 and 45 + 5), one below the minimum of 32 primaries */
  const int ndm[] = {60, 40, 45, 33, 20, 90, 36};
  // Totals per clump are 85, 50, 50, 33, 50, 102 and 45; clump 4 also has 50 members, but with 20
  // primaries it is no group.
  const int nsec[] = {25, 10, 5, 0, 30, 12, 9};
  const int nclumps = 7;

  int total = 0;
  for(int c = 0; c < nclumps; c++)
    total += ndm[c] + nsec[c];
  // 415 clump members plus 12 gives 427 particles.
  total += 12; /* lone primaries and far gas */

  std::vector<MyIDType> ids(total);
  // IDs run from 1000 to 1426; each is used once because next_id only moves forward.
  std::iota(ids.begin(), ids.end(), (MyIDType) 1000);
  std::shuffle(ids.begin(), ids.end(), rng);
  size_t next_id = 0;

  // Plants one particle at a uniform random point inside a sphere and returns a copy of the stored
  // record.
  auto add = [&](int type, const double *centre, double radius) {
    Proto q;
    memset(&q, 0, sizeof q);
    q.type = type;
    // Rejection sampling: a point in the cube is kept only if it lies inside the sphere. With
    // radius 0 the first draw is (0,0,0), since 0 > 0 is false, so the particle sits exactly on
    // the centre.
    double d[3];
    do
      for(int k = 0; k < 3; k++)
        d[k] = radius * (2 * uni(rng) - 1);
    while(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > radius * radius);
    for(int k = 0; k < 3; k++)
      {
        q.pos[k] = centre[k] + d[k];
        q.vel[k] = uni(rng) - 0.5;
      }
    // Masses cycle through 0.5, 0.625, 0.75, 0.875, 1.0 by planting index, e.g. index 7 gives 7 %
    // 5 = 2, so 0.75.
    q.mass = 0.5 + 0.125 * (double) (fx.particles.size() % 5);
    q.timebin = 10;
    // A group number no test expects, so a particle whose GrNr is never rewritten fails the tag
    // check.
    q.grnr = 12345;
    q.id = ids[next_id++];
    fx.particles.push_back(q);
    return q;
  };

  for(int c = 0; c < nclumps; c++)
    {
      /* one clump sits across the box corner */
      double centre[3] = {10.0 + 20.0 * (c % 5), 10.0 + 20.0 * (c / 5), 30.0};
      // Points within 0.35 of 0.1 reach down to -0.25 and are folded to just below 100 further on,
      // so this group has to be linked across the periodic boundary.
      if(c == 3)
        centre[0] = centre[1] = centre[2] = 0.1;
      Clump cl;
      for(int n = 0; n < ndm[c] + nsec[c]; n++)
        {
          int type = PARTTYPE_DM;
          // Secondaries by position: n % 3 == 0 gives a star, else n % 7 == 0 a black hole, else
          // gas. For clump 0, n = 60 is a star, 70 a black hole and 61 gas.
          if(n >= ndm[c])
            type = n % 3 == 0 ? PARTTYPE_STAR : (n % 7 == 0 ? PARTTYPE_BH : PARTTYPE_GAS);
          Proto q = add(type, centre, 0.35);
          cl.ids.push_back(q.id);
          cl.len_type[type]++;
          cl.mass += q.mass;
          // Only primaries count towards the smallest ID, which is the group's MinID and the
          // tie-breaker of the ordering.
          if(type == PARTTYPE_DM && (cl.min_dm_id == 0 || q.id < cl.min_dm_id))
            cl.min_dm_id = q.id;
        }
      // Clump 4 has 50 members, as many as clumps 1 and 2, but only 20 primaries, so it stays
      // outside; the tests check this.
      cl.is_group = ndm[c] >= 32;
      fx.clumps.push_back(cl);
    }

  /* lone primaries and gas far (more than the largest search radius) from
   * every primary */
  for(int n = 0; n < 6; n++)
    {
      // Lone primaries 12 apart along x, more than the linking length, so no two link. The gas
      // sits at y = z = 60, at least 42 from every clump centre and 25 from its lone primary.
      double at[3] = {15.0 + 12.0 * n, 80.0, 75.0};
      add(PARTTYPE_DM, at, 0.0);
      double far[3] = {15.0 + 12.0 * n, 60.0, 60.0};
      add(PARTTYPE_GAS, far, 0.0);
    }

  // Folds coordinates into [0, 100). Only the corner clump has negative components, e.g. 0.1 - 0.3
  // = -0.2 becomes 99.8.
  for(Proto &q : fx.particles)
    for(int k = 0; k < 3; k++)
      q.pos[k] = fmod(q.pos[k] + 100.0, 100.0);
  return fx;
}

/* Loads the particles round-robin and sets a cosmology that makes the
 * linking length LINKL. */
void load_fixture(const Fixture &fx)
{
  // The same headroom is given to every particle class.
  int room = (int) fx.particles.size() + 100;
  bind_capacities(room, room, room, room);
  // Particle k goes to task 7k mod NTask. On 3 tasks, indices 0, 1, 2 go to tasks 0, 1, 2, so each
  // clump is split over tasks and must be linked across them.
  load_particles(fx.particles, [](size_t index, const Proto &) { return (int) ((index * 7) % NTask); });

  double mass = 0;
  int nprim = 0;
  for(const Proto &q : fx.particles)
    if(q.type == PARTTYPE_DM)
      {
        mass += q.mass;
        nprim++;
      }
  All.Hubble = 1.0;
  All.Omega0 = 1.0;
  All.OmegaLambda = 0.0;
  All.OmegaBaryon = 0.0;
  // Gives a critical density 3H²/(8πG) that, with Omega0 = 1, equals the mean primary mass over
  // (LINKL/0.2)³. The mean spacing is then LINKL/0.2 = 5, and 0.2 of it is LINKL.
  All.G = 3 * All.Hubble * All.Hubble * pow(LINKL / 0.2, 3) / (8 * M_PI * (mass / nprim));
  // Scale factor 0.5 means redshift 1, which is the z001p000 in the file names read back below.
  All.Time = 0.5;
  All.Ti_Current = 0;
  All.BufferSize = 16;
  All.TopNodeAllocFactor = std::max(All.TopNodeAllocFactor, 2.0);
  // The unit mass, HubbleParam and cf_Hz are also used by the first test to compute the expected
  // virial temperatures.
  All.UnitMass_in_g = 1.989e43;
  All.HubbleParam = 0.7;
  All.cf_Hz = 2.5e-18;

  // Gas is reached by its particle index, stars through MetID and black holes through BHID; these
  // are the same three routes gather_tags reads.
  for(int i = 0; i < N_gas; i++)
    SphP[i].HostHalo.Tvir_Mass = UNTOUCHED;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_STAR)
        MetP[P[i].MetID].HostHalo.Tvir_Mass = UNTOUCHED;
      if(P[i].Type == PARTTYPE_BH)
        BHP[P[i].BHID].HostHalo.Tvir_Mass = UNTOUCHED;
    }

  // Drops a tree left over from an earlier test before the decomposition reorders the particles.
  force_treefree();
  domain_Decomposition(1, 0);
}

// One particle's result. tvir stays 0 for dark matter, which has no host-halo record.
struct Tagged {
  MyIDType id;
  int type, grnr;
  double tvir;
};

// Callers only look particles up by ID, so they do not depend on where each record came from.
std::vector<Tagged> gather_tags(void)
{
  std::vector<Tagged> local;
  for(int i = 0; i < NumPart; i++)
    {
      Tagged t{P[i].ID, P[i].Type, P[i].GrNr, 0};
      if(P[i].Type == PARTTYPE_GAS)
        t.tvir = SphP[i].HostHalo.Tvir_Mass;
      else if(P[i].Type == PARTTYPE_STAR)
        t.tvir = MetP[P[i].MetID].HostHalo.Tvir_Mass;
      else if(P[i].Type == PARTTYPE_BH)
        t.tvir = BHP[P[i].BHID].HostHalo.Tvir_Mass;
      local.push_back(t);
    }
  return gather_sorted_by_id(local);
}

/* the groups of the fixture in catalogue order: length descending, then
 * smallest primary ID */
std::vector<const Clump *> expected_order(const Fixture &fx)
{
  std::vector<const Clump *> order;
  for(const Clump &c : fx.clumps)
    if(c.is_group)
      order.push_back(&c);
  std::sort(order.begin(), order.end(), [](const Clump *a, const Clump *b) {
    if(a->ids.size() != b->ids.size())
      return a->ids.size() > b->ids.size();
    return a->min_dm_id < b->min_dm_id;
  });
  return order;
}

TEST(FofCatalogue, NumbersOffsetsTagsAndHostHaloes)
{
  Fixture fx = make_fixture();
  load_fixture(fx);

  // Group finding and saving run on every task; only task 0's output is captured for the log
  // checks.
  std::string out = capture_task0_output([]() {
    fof_find_groups_and_properties();
    fof_save_groups(-1, 0);
  });
  EXPECT_EQ(LinkL, LINKL);

  std::vector<const Clump *> order = expected_order(fx);
  ASSERT_EQ(TotNgroups, (int) order.size());
  /* the two clumps of equal length are both groups and adjacent */
  ASSERT_GE(order.size(), 2u);

  /* the group records in task order follow the numbers 1, 2, ... */
  std::vector<group_properties> local(Group, Group + Ngroups);
  std::vector<group_properties> groups = gather_from_all_tasks(local);
  ASSERT_EQ(groups.size(), order.size());
  // Offsets are running sums of the lengths in catalogue order, e.g. 0, 102 and 187 for the first
  // three groups. OffsetType runs the same way per type.
  unsigned int offset = 0, offset_type[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  for(size_t g = 0; g < groups.size(); g++)
    {
      const group_properties &gr = groups[g];
      const Clump &cl = *order[g];
      EXPECT_EQ(gr.GrNr, (int) g + 1);
      EXPECT_EQ(gr.Len, (int) cl.ids.size()) << "group " << g + 1;
      EXPECT_EQ(gr.MinID, cl.min_dm_id) << "group " << g + 1;
      // A relative tolerance, because masses summed across tasks may add up in a different order.
      EXPECT_NEAR(gr.Mass, cl.mass, 1e-12 * cl.mass);
      EXPECT_EQ(gr.Offset, offset) << "group " << g + 1;
      offset += gr.Len;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        {
          EXPECT_EQ(gr.LenType[t], cl.len_type[t]);
          EXPECT_EQ(gr.OffsetType[t], offset_type[t]) << "group " << g + 1 << " type " << t;
          offset_type[t] += gr.LenType[t];
        }
    }

  /* every particle's number and host-halo temperature */
  std::map<MyIDType, int> number;
  std::map<MyIDType, double> tvir;
  for(size_t g = 0; g < order.size(); g++)
    for(MyIDType id : order[g]->ids)
      {
        number[id] = (int) g + 1;
        // Every member of a group, of any type, shares the temperature computed from its clump's
        // mass, converted to grams and divided by HubbleParam.
        tvir[id] = velta_compute_tvir_from_halomass(order[g]->mass * All.UnitMass_in_g / All.HubbleParam, All.cf_Hz);
      }
  // Counts every mismatch, but ++bad only runs after a mismatch, so failure messages stop after
  // the ninth while bad keeps counting.
  int bad = 0;
  for(const Tagged &t : gather_tags())
    {
      auto it = number.find(t.id);
      int want = it == number.end() ? GRNR_NONE : it->second;
      if(t.grnr != want && ++bad < 10)
        ADD_FAILURE() << "particle " << t.id << " has GrNr " << t.grnr << ", expected " << want;
      if(t.type == PARTTYPE_DM)
        continue;
      // Non-members must still hold the sentinel; with -7 the relative tolerance is 7e-12.
      double want_t = it == number.end() ? UNTOUCHED : tvir[t.id];
      if(fabs(t.tvir - want_t) > 1e-12 * fabs(want_t) && ++bad < 10)
        ADD_FAILURE() << "particle " << t.id << " of type " << t.type << " has Tvir " << t.tvir << ", expected "
                      << want_t;
    }
  EXPECT_EQ(bad, 0);

  // Built with %f exactly as the log line is, so the comparison is textual.
  double largest = 0, smallest = 1e300;
  for(const Clump *c : order)
    {
      largest = std::max(largest, c->mass);
      smallest = std::min(smallest, c->mass);
    }
  char line[200];
  snprintf(line, sizeof line, "LargestGroup = %f; SmallestGroup = %f\n", largest, smallest);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("start global sorting of group catalogues number -1\n"), std::string::npos);
      EXPECT_NE(out.find(line), std::string::npos) << out;
      EXPECT_NE(out.find("tagging gas particles with halo masses took = "), std::string::npos);
      EXPECT_EQ(out.find("Group catalogues globally sorted."), std::string::npos);
    }

  // Output is captured only to keep the release's log out of the test output.
  capture_task0_output([]() { fof_release_groups(); });
}

/* With no group every particle is outside, nothing is tagged and the
 * extremes are the empty ones. */
TEST(FofCatalogue, NoGroups)
{
  // Keeps particles with y of at least 59, which takes in the lone primaries at y = 80 and the far
  // gas at y = 60.
  Fixture fx = make_fixture();
  std::vector<Proto> lone;
  for(const Proto &q : fx.particles)
    if(q.pos[1] >= 59.0)
      lone.push_back(q);
  fx.particles = lone;
  fx.clumps.clear();
  load_fixture(fx);

  std::string out = capture_task0_output([]() {
    fof_find_groups_and_properties();
    fof_save_groups(-1, 0);
  });
  EXPECT_EQ(TotNgroups, 0);
  for(const Tagged &t : gather_tags())
    {
      EXPECT_EQ(t.grnr, GRNR_NONE);
      if(t.type != PARTTYPE_DM)
        {
          EXPECT_EQ(t.tvir, UNTOUCHED);
        }
    }
  char line[200];
  // The values printed for the largest and smallest group when there is none.
  snprintf(line, sizeof line, "LargestGroup = %f; SmallestGroup = %f\n", -1.0, 1e35);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find(line), std::string::npos) << out;
    }
  capture_task0_output([]() { fof_release_groups(); });
}

/* ------------------------------------------------------------------------ */
/* the catalogue files, read back here byte by byte and with the HDF5 API    */

std::vector<char> file_bytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// memcpy reads a value at any byte offset without alignment demands; callers must keep offset +
// sizeof(T) within the vector.
template <class T> T at(const std::vector<char> &b, size_t offset)
{
  T v;
  memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

/* Sets the output settings, finds the groups, writes catalogue num (packed
 * as at the end of a pass) and returns every task's group records in task
 * order. */
std::vector<group_properties> write_catalogue(const std::string &dir, int format, int num, int mode)
{
  // Comoving integration is switched on only while writing and switched off again before
  // returning.
  strcpy(All.OutputDir, dir.c_str());
  All.FoFFormat = format;
  All.NumFilesWrittenInParallel = 1;
  All.SmallOutputTar = 1;
  All.ComovingIntegrationOn = 1;
  RestartFlag = 0;

  Fixture fx = make_fixture();
  load_fixture(fx);
  std::vector<group_properties> groups;
  capture_task0_output([&]() {
    fof_find_groups_and_properties();
    fof_save_groups(num, mode);
    fof_pack_snipshot_catalogue(num, mode);
    std::vector<group_properties> local(Group, Group + Ngroups);
    groups = gather_from_all_tasks(local);
    // Groups are released inside the capture, so every call starts from no groups.
    fof_release_groups();
  });
  All.ComovingIntegrationOn = 0;
  return groups;
}

// Only task 0 creates the directory; the barrier keeps the other tasks from going on before it
// exists. The task count is in the name, so runs on 1 and 3 tasks do not share files.
std::string scratch_for(const std::string &name)
{
  std::string dir;
  if(ThisTask == 0)
    dir = make_scratch_dir(name + "_np" + std::to_string(NTask));
  MPI_Barrier(MPI_COMM_WORLD);
  return scratch_dir_path(name + "_np" + std::to_string(NTask));
}

TEST(FofCatalogue, RedshiftTags)
{
  const struct {
    double z;
    int zint, zdec;
  } cases[] = {{2.0, 2, 0}, {0.49996, 0, 500}, {0.0, 0, 0}, {1 / 0.5 - 1, 1, 0}};
  for(const auto &c : cases)
    {
      int zint, zdec;
      get_redshift_tag(c.z, &zint, &zdec);
      EXPECT_EQ(zint, c.zint) << c.z;
      EXPECT_EQ(zdec, c.zdec) << c.z;
    }
}

/* The binary catalogue (format 1): sizes from the header counts, offsets
 * as the running sum of the lengths, the IDs of every group exactly the
 * planted clump's, sorted; the galaxy-formation blocks after the IDs. */
TEST(FofCatalogue, BinaryCatalogueReadsBack)
{
  std::string dir = scratch_for("fofcat_bin");
  std::vector<group_properties> groups = write_catalogue(dir, 1, 7, 0);
  Fixture fx = make_fixture();
  std::vector<const Clump *> order = expected_order(fx);
  ASSERT_EQ(groups.size(), order.size());
  if(ThisTask != 0)
    return;

  std::vector<MyIDType> all_ids;
  std::vector<int> lens;
  std::vector<unsigned> offsets;
  size_t g = 0;
  // Each task's ID file must record the IDs held by lower tasks, e.g. 100 and 150 on tasks 0 and 1
  // give 250 on task 2.
  long long send_offset = 0;
  for(int task = 0; task < NTask; task++)
    {
      std::string tab = dir + "/groups_007_z001p000/group_tab_007_z001p000." + std::to_string(task);
      std::string idf = dir + "/groups_007/group_ids_007." + std::to_string(task);
      std::vector<char> b = file_bytes(tab), ib = file_bytes(idf);
      ASSERT_GE(b.size(), 24u) << tab;
      ASSERT_GE(ib.size(), 28u) << idf;
      // Header, 24 bytes: groups here at 0, groups in total at 4, IDs here at 8, IDs in total as a
      // long long at 12, and task count at 20.
      int n = at<int>(b, 0), nids = at<int>(b, 8);
      EXPECT_EQ(at<int>(b, 4), (int) order.size());
      EXPECT_EQ(at<long long>(b, 12), TotNids);
      EXPECT_EQ(at<int>(b, 20), NTask);
      // Per group the table holds 92 bytes. Of these, the test reads length, offset, mass,
      // velocity and type lengths; 12 bytes between mass and velocity and 32 after the type
      // lengths are left unread.
      EXPECT_EQ(b.size(), 24u + 92u * n) << tab;
      // The ID file repeats the header, adds a 4-byte send offset and 8-byte IDs, then 82 blocks
      // of one float per group.
      EXPECT_EQ(ib.size(), 28u + 8u * nids + 82u * 4u * n) << idf;
      EXPECT_EQ(memcmp(b.data(), ib.data(), 24), 0);
      EXPECT_EQ(at<int>(ib, 24), send_offset);
      send_offset += nids;
      for(int i = 0; i < n; i++, g++)
        {
          ASSERT_LT(g, groups.size());
          lens.push_back(at<int>(b, 24 + 4 * i));
          offsets.push_back(at<unsigned>(b, 24 + 4 * n + 4 * i));
          EXPECT_EQ(at<float>(b, 24 + 8 * n + 4 * i), (float) order[g]->mass);
          for(int k = 0; k < 3; k++)
            EXPECT_EQ(at<float>(b, 24 + 24 * n + 12 * i + 4 * k), (float) (groups[g].Vel[k] * pow(All.Time, -1.5)));
          for(int t = 0; t < PARTTYPE_COUNT; t++)
            EXPECT_EQ(at<int>(b, 24 + 36 * n + 24 * i + 4 * t), order[g]->len_type[t]);
          /* first galaxy-formation block: the star formation rate */
          EXPECT_EQ(at<float>(ib, 28 + 8 * nids + 4 * i), (float) groups[g].Sfr);
          /* the stars' initial mass, block 1 + 27 + 27 + 3 */
          EXPECT_EQ(at<float>(ib, 28 + 8 * nids + 4 * (57 * n + i)), (float) groups[g].StarInitialMass);
        }
      // IDs are concatenated in task order, so a group's global offset indexes straight into this
      // list.
      for(int i = 0; i < nids; i++)
        all_ids.push_back(at<MyIDType>(ib, 28 + 8 * i));
    }
  ASSERT_EQ(lens.size(), order.size());
  EXPECT_EQ((long long) all_ids.size(), TotNids);
  unsigned offset = 0;
  for(size_t k = 0; k < order.size(); k++)
    {
      EXPECT_EQ(lens[k], (int) order[k]->ids.size()) << "group " << k + 1;
      EXPECT_EQ(offsets[k], offset) << "group " << k + 1;
      // Each group's IDs in the file must match its planted members in ascending order.
      std::vector<MyIDType> want = order[k]->ids;
      std::sort(want.begin(), want.end());
      ASSERT_LE(offset + lens[k], all_ids.size());
      std::vector<MyIDType> got(all_ids.begin() + offset, all_ids.begin() + offset + lens[k]);
      EXPECT_EQ(got, want) << "IDs of group " << k + 1;
      offset += lens[k];
    }
}

// Returns empty when the dataset is absent, so callers can tell a missing dataset by its size.
// Each dataset must have the stored class and size and all four unit attributes.
std::vector<char> read_dataset(hid_t file, const char *name, hid_t type, size_t size, H5T_class_t want_class)
{
  std::vector<char> out;
  if(H5Lexists(file, name, H5P_DEFAULT) <= 0)
    return out;
  hid_t d = H5Dopen2(file, name, H5P_DEFAULT);
  hid_t ft = H5Dget_type(d);
  EXPECT_EQ(H5Tget_class(ft), want_class) << name;
  EXPECT_EQ(H5Tget_size(ft), size) << name;
  hid_t sp = H5Dget_space(d);
  hssize_t n = H5Sget_simple_extent_npoints(sp);
  out.resize((size_t) n * size);
  H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
  for(const char *a : {"CGSConversionFactor", "h-scale-exponent", "aexp-scale-exponent", "VarDescription"})
    EXPECT_GT(H5Aexists(d, a), 0) << name << " " << a;
  H5Sclose(sp);
  H5Tclose(ft);
  H5Dclose(d);
  return out;
}

/* The HDF5 catalogue (format 3) holds the values of the binary one; a task
 * without groups has no group datasets; the snipshot catalogue is packed
 * with tar and its directory removed. */
TEST(FofCatalogue, Hdf5CatalogueMatchesBinaryAndPacks)
{
  std::string dir = scratch_for("fofcat_h5");
  // The binary and the HDF5 catalogue share number 3 and so one directory; both use the same
  // fixture and cosmology.
  write_catalogue(dir, 1, 3, 0);
  write_catalogue(dir, 3, 3, 0);
  write_catalogue(dir, 3, 4, 1);
  if(ThisTask != 0)
    return;

  for(int task = 0; task < NTask; task++)
    {
      std::vector<char> b = file_bytes(dir + "/groups_003_z001p000/group_tab_003_z001p000." + std::to_string(task));
      std::vector<char> ib = file_bytes(dir + "/groups_003/group_ids_003." + std::to_string(task));
      ASSERT_GE(b.size(), 24u);
      int n = at<int>(b, 0), nids = at<int>(b, 8);
      std::string h5 = dir + "/groups_003_z001p000/group_tab_003_z001p000." + std::to_string(task) + ".hdf5";
      hid_t file = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      ASSERT_GE(file, 0) << h5;

      int value;
      hid_t hg = H5Gopen2(file, "/Header", H5P_DEFAULT);
      hid_t a = H5Aopen(hg, "Ngroups", H5P_DEFAULT);
      H5Aread(a, H5T_NATIVE_INT, &value);
      EXPECT_EQ(value, n);
      H5Aclose(a);
      long long tot;
      // The attribute name is spelt as the writer stores it.
      a = H5Aopen(hg, "ToTNids", H5P_DEFAULT);
      H5Aread(a, H5T_NATIVE_LLONG, &tot);
      EXPECT_EQ(tot, TotNids);
      H5Aclose(a);
      H5Gclose(hg);
      hid_t fof = H5Gopen2(file, "/FOF", H5P_DEFAULT);
      a = H5Aopen(fof, "SendOffSetTask", H5P_DEFAULT);
      H5Aread(a, H5T_NATIVE_INT, &value);
      EXPECT_EQ(value, at<int>(ib, 24));
      H5Aclose(a);
      H5Gclose(fof);

      std::vector<char> len = read_dataset(file, "/FOF/GroupLength", H5T_NATIVE_INT, 4, H5T_INTEGER);
      std::vector<char> off = read_dataset(file, "/FOF/GroupOffset", H5T_NATIVE_INT, 4, H5T_INTEGER);
      std::vector<char> mass = read_dataset(file, "/FOF/Mass", H5T_NATIVE_FLOAT, 4, H5T_FLOAT);
      std::vector<char> vel = read_dataset(file, "/FOF/Velocity", H5T_NATIVE_FLOAT, 4, H5T_FLOAT);
      std::vector<char> lt = read_dataset(file, "/FOF/GroupLengthType", H5T_NATIVE_INT, 4, H5T_INTEGER);
      std::vector<char> sfr = read_dataset(file, "/FOF/StarFormationRate", H5T_NATIVE_FLOAT, 4, H5T_FLOAT);
      std::vector<char> fe = read_dataset(file, ("/FOF/Stars/SmoothedElementAbundance/" + std::string(ElementNames[8])).c_str(), H5T_NATIVE_FLOAT, 4,
                                          H5T_FLOAT);
      std::vector<char> ids = read_dataset(file, "/FOF/ParticleIDs", H5T_NATIVE_ULLONG, 8, H5T_INTEGER);
      EXPECT_GT(H5Lexists(file, "/FOF/NSF/ElementAbundance", H5P_DEFAULT), 0);
      // read_dataset yields nothing for a task without groups, so n = 0 makes both sides zero.
      EXPECT_EQ(len.size(), 4u * n) << "no dataset for an empty task";
      if(n > 0)
        {
          // Byte comparison works because both formats store the same 4-byte ints and floats.
          EXPECT_EQ(memcmp(len.data(), b.data() + 24, 4 * n), 0);
          EXPECT_EQ(memcmp(off.data(), b.data() + 24 + 4 * n, 4 * n), 0);
          EXPECT_EQ(memcmp(mass.data(), b.data() + 24 + 8 * n, 4 * n), 0);
          EXPECT_EQ(memcmp(vel.data(), b.data() + 24 + 24 * n, 12 * n), 0);
          EXPECT_EQ(memcmp(lt.data(), b.data() + 24 + 36 * n, 24 * n), 0);
          EXPECT_EQ(memcmp(sfr.data(), ib.data() + 28 + 8 * nids, 4 * n), 0);
          /* the last block of the ID file: stars, smoothed element 8 is
           * block 1 + 27 + 27 + 3 + 9 + 2 + 8 */
          EXPECT_EQ(memcmp(fe.data(), ib.data() + 28 + 8 * nids + 4 * n * 77, 4 * n), 0);
        }
      EXPECT_EQ(ids.size(), 8u * nids);
      if(nids > 0)
        {
          EXPECT_EQ(memcmp(ids.data(), ib.data() + 28, 8 * nids), 0);
        }
      H5Fclose(file);
    }

  /* the snipshot catalogue went into one archive with every task's file */
  std::string snip = dir + "/groups_snip_004_z001p000";
  EXPECT_FALSE(std::filesystem::exists(snip));
  std::string listing;
  // A zero status from pclose means tar could read the archive.
  FILE *p = popen(("tar -tf '" + snip + ".tar'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  while(fgets(line, sizeof line, p))
    listing += line;
  EXPECT_EQ(pclose(p), 0);
  for(int task = 0; task < NTask; task++)
    EXPECT_NE(listing.find("groups_snip_004_z001p000/group_snip_tab_004_z001p000." + std::to_string(task) + ".hdf5\n"),
              std::string::npos)
        << listing;
}

/* A tar that fails leaves the snipshot directory and its files alone. */
TEST(FofCatalogue, FailedPackingKeepsTheDirectory)
{
  std::string dir = scratch_for("fofcat_tar");
  // PATH is changed only on task 0, where the fake tar comes first; it is restored before the
  // checks.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  if(ThisTask == 0)
    {
      std::filesystem::create_directories(dir + "/bin");
      // A tar that always exits with status 2.
      write_file(dir + "/bin/tar", "#!/bin/sh\nexit 2\n");
      // owner_all includes execute permission, so the shell can run the script.
      std::filesystem::permissions(dir + "/bin/tar", std::filesystem::perms::owner_all);
      setenv("PATH", (dir + "/bin:" + path).c_str(), 1);
    }
  write_catalogue(dir, 3, 5, 1);
  if(ThisTask != 0)
    return;
  setenv("PATH", path.c_str(), 1);
  for(int task = 0; task < NTask; task++)
    EXPECT_TRUE(std::filesystem::exists(dir + "/groups_snip_005_z001p000/group_snip_tab_005_z001p000." +
                                        std::to_string(task) + ".hdf5"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/groups_snip_005_z001p000.tar"));
}

/* ------------------------------------------------------------------------ */
/* the times of the group-catalogue list                                     */

struct ListCase {
  const char *what;
  int comoving;
  std::vector<double> list;
  double now;      /* current time, as a tick through the same rule */
  int count_before;
  double want;     /* chosen time, or -1 for none */
  int count_after;
};

// Turns a time into a tick truncated toward zero: logarithmic from TimeBegin when comoving, linear
// otherwise. With TimeBegin 0.1 and TimeMax 1, a = 1 maps to TIMELINE_TICKS.
integertime tick_of(double a)
{
  return All.ComovingIntegrationOn ? (integertime) (log(a / All.TimeBegin) / All.Timebase_interval)
                                   : (integertime) ((a - All.TimeBegin) / All.Timebase_interval);
}

TEST(FofCatalogue, NextListOutputTime)
{
  // In every case count_after is the larger of count_before and the list position of the chosen
  // entry, e.g. 0.7 sits at position 2, so the count goes from 0 to 2.
  const ListCase cases[] = {
      {"unsorted: the earliest not before now", 1, {0.8, 0.3, 0.5, 0.3}, 0.2, 0, 0.3, 1},
      {"two on one tick: the first stays", 1, {0.4, 0.9, 0.4}, 0.2, 0, 0.4, 0},
      {"the counter never goes down", 1, {0.3, 0.6}, 0.5, 5, 0.6, 5},
      {"out of range entries are skipped", 1, {0.05, 1.5, 0.7}, 0.2, 0, 0.7, 2},
      {"an entry at the current tick counts", 1, {0.25, 0.6}, 0.6, 0, 0.6, 1},
      {"all in the past", 1, {0.2, 0.3}, 0.35, 1, -1, 1},
      {"all outside the run", 1, {0.01, 2.0}, 0.1, 0, -1, 0},
      {"not comoving", 0, {3.0, 1.5, 2.5}, 1.5, 0, 1.5, 1},
  };

  for(const ListCase &c : cases)
    {
      All.FoFOutputListOn = 1;
      All.ComovingIntegrationOn = c.comoving;
      All.TimeBegin = c.comoving ? 0.1 : 1.0;
      All.TimeMax = c.comoving ? 1.0 : 4.0;
      // The interval splits TimeBegin to TimeMax into TIMELINE_TICKS, so every valid time has a
      // tick.
      All.Timebase_interval = c.comoving ? (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS
                                         : (All.TimeMax - All.TimeBegin) / TIMELINE_TICKS;
      All.FoFOutputListLength = (int) c.list.size();
      std::copy(c.list.begin(), c.list.end(), All.FoFOutputListTimes);
      All.FoFOutputFileCount = c.count_before;

      // The current time goes through the same rule, so equal times give equal ticks.
      integertime now = tick_of(c.now);
      integertime got;
      std::string out = capture_task0_output([&]() { got = find_next_fofoutputtime(now); });
      if(c.want < 0)
        {
          EXPECT_EQ(got, TIMELINE_NEVER) << c.what;
          if(ThisTask == 0)
            {
              EXPECT_NE(out.find("There is no valid time for a further FOF/Lumtak file."), std::string::npos);
            }
        }
      else
        {
          EXPECT_EQ(got, tick_of(c.want)) << c.what;
          if(ThisTask == 0)
            {
              EXPECT_NE(out.find("Setting next time for fof output to Time_next="), std::string::npos);
            }
        }
      EXPECT_EQ(All.FoFOutputFileCount, c.count_after) << c.what;
    }

  /* a run of zero length (TimeMax = TimeBegin) has the one tick 0, and an
   * entry at its time falls on it */
  All.ComovingIntegrationOn = 1;
  All.TimeBegin = All.TimeMax = 0.5;
  // The log ratio is zero, so the interval is zero and tick_of would divide by it; the tick 0 is
  // passed directly.
  All.Timebase_interval = (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS;
  All.FoFOutputListLength = 2;
  All.FoFOutputListTimes[0] = 0.4;
  // 0.4 lies before TimeBegin and is skipped; 0.5, at position 1, is chosen, so the count becomes
  // 1.
  All.FoFOutputListTimes[1] = 0.5;
  All.FoFOutputFileCount = 0;
  integertime got = -1;
  capture_task0_output([&]() { got = find_next_fofoutputtime(0); });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(All.FoFOutputFileCount, 1);
  // Leaves comoving integration off for the tests that run afterwards.
  All.ComovingIntegrationOn = 0;
}

}  // namespace
