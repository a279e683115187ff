/* A group processed by all tasks together against the serial search of the
 * same group on one task.  Every task first runs the serial search on the
 * whole group (the reference), then the group is spread over the tasks
 * beside particles of no group and processed collectively: the same
 * subhaloes, parents and members (lengths within 1%), the particles and
 * their gas records where they were, the arena and the parked top-level
 * arrays as before.  Planted groups: a Plummer host with a large and a
 * small satellite, a dense clump inside the large one, and a hot shell (on
 * 2-4 tasks the large satellite is unbound collectively, the small one and
 * the clump each on its own task; on one task all but the host on one
 * task), a hot cloud without any bound subhalo, and a chain of cold clumps
 * whose saddles all fall on the last task. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "allvars.h"
#include "box_util.h"
#include "domain_decomp_store.h"
#include "fof.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "plummer_util.h"
#include "proto.h"

namespace {

constexpr double BOX = 100.0;
constexpr double EPS = 0.01; /* softening of every type */
constexpr int DESLINKNGB = 20;

void environment(void)
{
  static bool done = false;
  if(done)
    return;
  done = true;

  setup_decomposition_environment(160);
  All.BoxSize = BOX;
  boxSize = BOX;
  boxHalf = 0.5 * BOX;
  inverse_boxSize = 1.0 / BOX;
  All.G = 1.0;
  All.ComovingIntegrationOn = 0;
  All.Time = 1.0;
  All.Hubble = 0.1;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e21;
  All.ErrTolTheta = 0.5;
  All.ErrTolThetaLumtrak = 0.5;
  All.BufferSize = 16;
  All.TopNodeAllocFactor = 2.0;
  All.DesLinkNgb = DESLINKNGB;
  All.DesNumNgb = 48;
  All.MinEgySpec = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      All.SofteningTable[t] = EPS;
      All.ForceSoftening[t] = 2.8 * EPS;
    }
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = uni(rng);
  GlobFlag = 0;
}

/* a group particle with the density and link-radius guess the finder's
 * density pass would have left */
struct Member {
  Proto q;
  double rho, hsml;
};

Proto dm_particle(MyIDType id, const double *pos, const double *vel, double mass)
{
  Proto q;
  memset(&q, 0, sizeof q);
  q.id = id;
  q.type = PARTTYPE_DM;
  q.grnr = 1;
  q.timebin = 10;
  for(int k = 0; k < 3; k++)
    {
      q.pos[k] = periodic_wrap(pos[k], BOX);
      q.vel[k] = vel[k];
    }
  q.mass = mass;
  for(int k = 0; k < 6; k++)
    q.cost[k] = 1;
  return q;
}

void add_plummer(std::vector<Member> &out, std::mt19937_64 &rng, int n, double mtot, double a, const double *centre,
                 const double *bulk, MyIDType id0)
{
  for(int i = 0; i < n; i++)
    {
      double dx[3], dv[3];
      plummer_draw(rng, mtot, a, dx, dv);
      double pos[3], vel[3];
      for(int k = 0; k < 3; k++)
        {
          pos[k] = centre[k] + dx[k];
          vel[k] = bulk[k] + dv[k];
        }
      out.push_back({dm_particle(id0 + i, pos, vel, mtot / n), 0, 0});
    }
}

/* densities from the distance of the 32nd nearest member */
void brute_force_densities(std::vector<Member> &g)
{
  int n = (int) g.size();
  std::vector<double> d2(n);
  for(int i = 0; i < n; i++)
    {
      for(int j = 0; j < n; j++)
        d2[j] = periodic_distance2(g[i].q.pos, g[j].q.pos, BOX);
      std::nth_element(d2.begin(), d2.begin() + 32, d2.end());
      g[i].hsml = std::sqrt(d2[32]);
      g[i].rho = 32 * g[i].q.mass / (4.0 / 3.0 * M_PI * std::pow(g[i].hsml, 3));
    }
}

/* what a search leaves of the group */
struct Outcome {
  int nsubs = -1;
  std::vector<subgroup_properties> subs;
  std::map<MyIDType, int> subnr; /* bound members only */
  double pos[3];
};

/* The reference: the whole group on this task alone, in density order,
 * through the serial search. */
Outcome serial_reference(std::vector<Member> g, const double *cm)
{
  std::stable_sort(g.begin(), g.end(), [](const Member &a, const Member &b) { return a.rho > b.rho; });
  int n = (int) g.size();
  bind_capacities(n + 16, n + 16, 1, 1);
  NumPart = N_gas = N_stars = N_BHs = 0;
  for(int i = 0; i < n; i++)
    {
      put_particle(NumPart++, g[i].q);
      P[i].DM_Density = g[i].rho;
      P[i].DM_Hsml = g[i].hsml;
      P[i].SubNr = GRNR_NONE;
      P[i].origindex = i;
    }

  std::vector<group_properties> groups(1);
  memset(groups.data(), 0, sizeof(group_properties));
  Group = groups.data();
  Ngroups = 1;
  groups[0].Len = n;
  groups[0].GrNr = 1;
  for(int k = 0; k < 3; k++)
    groups[0].CM[k] = cm[k];
  MaxNsubgroups = n / All.DesLinkNgb;
  Nsubgroups = 0;
  SubGroup = (subgroup_properties *) mymalloc("SubGroup", MaxNsubgroups * sizeof(subgroup_properties));
  lumtrak_loctree_treeallocate(4 * All.MaxPart + 200, All.MaxPart);
  lumtrak_process_group_serial(0, 0);
  lumtrak_loctree_treefree();
  GrNr = -1;

  Outcome o;
  o.nsubs = groups[0].Nsubs;
  o.subs.assign(SubGroup, SubGroup + Nsubgroups);
  for(int i = 0; i < NumPart; i++)
    if(P[i].SubNr != GRNR_NONE)
      o.subnr[P[i].ID] = P[i].SubNr;
  for(int k = 0; k < 3; k++)
    o.pos[k] = groups[0].Pos[k];
  myfree(SubGroup);
  Group = nullptr;
  Ngroups = 0;
  return o;
}

struct IdSub {
  MyIDType id;
  int subnr;
};

/* The group spread over the tasks by ID beside `others` (particles of no
 * group, some of them gas), decomposed as the group finder leaves the
 * domain, then processed collectively; checks what must come back
 * unchanged and returns the outcome, the same on every task. */
Outcome collective_run(const std::vector<Member> &g, const std::vector<Proto> &others, const double *cm,
                       std::string *out)
{
  std::vector<Proto> all;
  std::map<MyIDType, const Member *> by_id;
  for(const Proto &q : others)
    all.push_back(q);
  for(const Member &m : g)
    {
      all.push_back(m.q);
      by_id[m.q.id] = &m;
    }
  int room = (int) all.size() + 100;
  bind_capacities(room, room, 1, 1);
  load_particles(all, [](size_t index, const Proto &q) { return (int) ((index * 7 + q.id) % NTask); });

  GrNr = -1;
  force_treefree();
  domain_Decomposition(1, 0);
  force_treefree();

  for(int i = 0; i < NumPart; i++)
    {
      P[i].SubNr = GRNR_NONE;
      P[i].DM_Density = by_id.count(P[i].ID) ? by_id[P[i].ID]->rho : 0;
      P[i].DM_Hsml = by_id.count(P[i].ID) ? by_id[P[i].ID]->hsml : 0;
      P[i].origintask2 = (unsigned short) ThisTask;
    }
  std::vector<Fingerprint> before = gather_fingerprints(local_fingerprints());
  std::set<MyIDType> others_here;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr != 1)
      others_here.insert(P[i].ID);

  /* the group record lives on its home task, task 0 for group 1 */
  std::vector<group_properties> groups(1);
  memset(groups.data(), 0, sizeof(group_properties));
  Group = groups.data();
  Ngroups = ThisTask == 0 ? 1 : 0;
  groups[0].Len = (int) g.size();
  groups[0].GrNr = 1;
  groups[0].Offset = 11;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    groups[0].OffsetType[t] = 11 + 3 * t;
  for(int k = 0; k < 3; k++)
    {
      groups[0].CM[k] = cm[k];
      groups[0].Pos[k] = -1;
    }
  MaxNsubgroups = ThisTask == 0 ? (int) g.size() / All.DesLinkNgb : 0;
  Nsubgroups = 0;
  SubGroup = (subgroup_properties *) mymalloc("SubGroup", sizemax(MaxNsubgroups, 1) * sizeof(subgroup_properties));

  size_t allocated = AllocatedBytes;
  struct topnode_data *topnodes = TopNodes;
  int ntopnodes = NTopnodes, *domaintask = DomainTask;
  double domainlen = DomainLen;

  GrNr = 1;
  testing::internal::CaptureStdout();
  lumtrak_process_group_collectively(3);
  std::string printed = testing::internal::GetCapturedStdout();
  if(out)
    *out = printed;
  GrNr = -1;

  EXPECT_EQ(AllocatedBytes, allocated) << "the arena as before";
  EXPECT_EQ(TopNodes, topnodes);
  EXPECT_EQ(DomainTask, domaintask);
  EXPECT_EQ(NTopnodes, ntopnodes);
  EXPECT_EQ(DomainLen, domainlen);
  EXPECT_EQ(tree_allocated_flag, 0);
  EXPECT_EQ(layout_fault(), "");
  for(int i = 0; i < NumPart; i++)
    EXPECT_EQ(P[i].origindex, i);
  EXPECT_EQ(gather_fingerprints(local_fingerprints()), before) << "every particle and record intact";
  /* particles of no group never leave their task */
  std::set<MyIDType> others_now;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr != 1)
      others_now.insert(P[i].ID);
  EXPECT_EQ(others_now, others_here);

  Outcome o;
  int nsubs = ThisTask == 0 ? groups[0].Nsubs : 0;
  MPI_Bcast(&nsubs, 1, MPI_INT, 0, MPI_COMM_WORLD);
  o.nsubs = nsubs;
  int nrec = Nsubgroups;
  MPI_Bcast(&nrec, 1, MPI_INT, 0, MPI_COMM_WORLD);
  o.subs.resize(nrec);
  if(ThisTask == 0 && nrec > 0)
    memcpy(o.subs.data(), SubGroup, nrec * sizeof(subgroup_properties));
  MPI_Bcast(o.subs.data(), nrec * (int) sizeof(subgroup_properties), MPI_BYTE, 0, MPI_COMM_WORLD);
  if(ThisTask == 0)
    for(int k = 0; k < 3; k++)
      o.pos[k] = groups[0].Pos[k];
  MPI_Bcast(o.pos, 3, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  EXPECT_EQ(Nsubgroups, ThisTask == 0 ? nrec : 0) << "records only on the home task";

  std::vector<IdSub> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].SubNr != GRNR_NONE)
      {
        EXPECT_EQ(P[i].GrNr, 1);
        local.push_back({P[i].ID, P[i].SubNr});
      }
  for(const IdSub &r : gather_from_all_tasks(local))
    o.subnr[r.id] = r.subnr;

  myfree(SubGroup);
  Group = nullptr;
  Ngroups = 0;
  domain_free();
  return o;
}

std::set<MyIDType> members_of(const Outcome &o, int s)
{
  std::set<MyIDType> ids;
  for(const auto &kv : o.subnr)
    if(kv.second == s)
      ids.insert(kv.first);
  return ids;
}

/* the same subhaloes with the same parents; lengths and members within 1% */
void expect_same_catalogue(const Outcome &col, const Outcome &ser)
{
  ASSERT_EQ(col.nsubs, ser.nsubs);
  ASSERT_EQ(col.subs.size(), ser.subs.size());
  for(size_t s = 0; s < ser.subs.size(); s++)
    {
      const subgroup_properties &a = col.subs[s], &b = ser.subs[s];
      EXPECT_EQ(a.SubNr, (int) s);
      EXPECT_EQ(a.GrNr, 0);
      EXPECT_EQ(a.SubParent, b.SubParent) << "subhalo " << s;
      EXPECT_NEAR(a.Len, b.Len, 0.01 * b.Len) << "subhalo " << s;
      EXPECT_EQ(a.LenType[PARTTYPE_DM], a.Len);
      EXPECT_EQ(a.Offset, s == 0 ? 11u : col.subs[s - 1].Offset + (unsigned) col.subs[s - 1].Len);
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        EXPECT_EQ(a.OffsetType[t], s == 0 ? 11u + 3 * t
                                          : col.subs[s - 1].OffsetType[t] + (unsigned) col.subs[s - 1].LenType[t]);
      EXPECT_LT(periodic_distance2(a.Pos, b.Pos, BOX), 0.02 * 0.02) << "subhalo " << s;
      EXPECT_NEAR(a.Mass, b.Mass, 0.01 * b.Mass) << "subhalo " << s;

      std::set<MyIDType> ca = members_of(col, (int) s), sb = members_of(ser, (int) s);
      EXPECT_EQ((int) ca.size(), a.Len);
      size_t common = 0;
      for(MyIDType id : ca)
        common += sb.count(id);
      EXPECT_GE((double) common, 0.99 * (double) std::max(ca.size(), sb.size())) << "subhalo " << s;
    }
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(col.pos[k], ser.nsubs > 0 ? col.subs[0].Pos[k] : ser.pos[k]);
}

void centre_of_mass(const std::vector<Member> &g, double *cm)
{
  double mt = 0, s[3] = {0, 0, 0};
  for(const Member &m : g)
    {
      mt += m.q.mass;
      for(int k = 0; k < 3; k++)
        s[k] += m.q.mass * nearest_image(m.q.pos[k] - g[0].q.pos[k], BOX);
    }
  for(int k = 0; k < 3; k++)
    cm[k] = periodic_wrap(g[0].q.pos[k] + s[k] / mt, BOX);
}

/* particles of no group: uniform, every third one gas */
std::vector<Proto> outsiders(int n, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, BOX);
  std::vector<Proto> out;
  for(int i = 0; i < n; i++)
    {
      double pos[3] = {uni(rng), uni(rng), uni(rng)}, vel[3] = {1, 2, 3};
      Proto q = dm_particle(900000 + i, pos, vel, 0.001);
      q.grnr = GRNR_NONE;
      if(i % 3 == 0)
        q.type = PARTTYPE_GAS;
      out.push_back(q);
    }
  return out;
}

TEST(CollectiveGroup, HostWithTwoSatellitesMatchesTheSerialSearch)
{
  environment();
  std::mt19937_64 rng(2024);
  std::vector<Member> g;
  const double host_centre[3] = {0.5, 50.0, 50.0}, zero[3] = {0, 0, 0};
  add_plummer(g, rng, 1500, 1.0, 1.0, host_centre, zero, 1);
  /* satellites on circular orbits on either side of the host, across its box face */
  const double rs = 3.0, vc = std::sqrt(rs * rs / std::pow(rs * rs + 1.0, 1.5));
  const double c1[3] = {host_centre[0] + rs, 50.0, 50.0}, v1[3] = {0, vc, 0};
  const double c2[3] = {host_centre[0] - rs, 50.0, 50.0}, v2[3] = {0, -vc, 0};
  add_plummer(g, rng, 300, 0.2, 0.1, c1, v1, 100001);
  add_plummer(g, rng, 80, 0.05, 0.05, c2, v2, 200001);
  /* a dense clump orbiting inside the large satellite: a subhalo of the satellite */
  const double rc = 0.2, vcc = std::sqrt(0.2 * rc * rc / std::pow(rc * rc + 0.01, 1.5));
  const double c3[3] = {c1[0], c1[1] + rc, c1[2]}, v3[3] = {v1[0] - vcc, v1[1], v1[2]};
  add_plummer(g, rng, 40, 0.02, 0.008, c3, v3, 250001);
  /* a shell far above escape speed */
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int i = 0; i < 200; i++)
    {
      double r = 1.5 + uni(rng), ct = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), st = std::sqrt(1 - ct * ct);
      double dir[3] = {st * std::cos(phi), st * std::sin(phi), ct}, pos[3], vel[3];
      double vesc = std::sqrt(2 * 1.25 / r);
      for(int k = 0; k < 3; k++)
        {
          pos[k] = host_centre[k] + r * dir[k];
          vel[k] = -3 * vesc * dir[k];
        }
      g.push_back({dm_particle(300001 + i, pos, vel, 1.0 / 1500), 0, 0});
    }
  brute_force_densities(g);
  double cm[3];
  centre_of_mass(g, cm);

  Outcome ser = serial_reference(g, cm);
  ASSERT_EQ(ser.nsubs, 4) << "host, two satellites and the clump inside one";

  std::string printed;
  Outcome col = collective_run(g, outsiders(400, 5), cm, &printed);
  expect_same_catalogue(col, ser);
  EXPECT_EQ(col.subs[0].SubParent, 0);
  EXPECT_EQ(col.subs[1].SubParent, 0);
  EXPECT_EQ(col.subs[2].SubParent, 0);
  EXPECT_EQ(col.subs[3].SubParent, 1) << "the clump lies in the large satellite";
  EXPECT_LT(periodic_distance2(col.subs[1].Pos, c1, BOX), 0.1 * 0.1);
  EXPECT_LT(periodic_distance2(col.subs[2].Pos, c2, BOX), 0.1 * 0.1);
  EXPECT_LT(periodic_distance2(col.subs[3].Pos, c3, BOX), 0.02 * 0.02);
  for(const auto &kv : col.subnr)
    EXPECT_LT(kv.first, 300001u) << "the hot shell is unbound";

  if(ThisTask == 0)
    {
      EXPECT_NE(printed.find("\ncollectively doing halo 1, num=3\n"), std::string::npos) << printed;
      EXPECT_NE(printed.find("\nfound 4 bound substructures in FoF group of length 2120\n"), std::string::npos)
          << printed;
      /* the small satellite and the clump fit one task on every task
       * count, the large satellite only when there is one task */
      EXPECT_NE(printed.find("unbinding of independent ones took"), std::string::npos) << printed;
      size_t collective = 0;
      for(size_t at = printed.find("collective unbinding of nr="); at != std::string::npos;
          at = printed.find("collective unbinding of nr=", at + 1))
        collective++;
      EXPECT_EQ(collective >= 2, NTask > 1) << printed;
    }
}

/* A cloud flying apart keeps no subhalo: the group is placed at its
 * centre of mass, as the serial search places it. */
TEST(CollectiveGroup, GroupWithoutBoundSubhaloIsPlacedAtItsCentreOfMass)
{
  environment();
  std::mt19937_64 rng(31);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<Member> g;
  const double centre[3] = {30.0, 60.0, 99.9};
  for(int i = 0; i < 120; i++)
    {
      double pos[3], vel[3];
      for(int k = 0; k < 3; k++)
        {
          pos[k] = centre[k] + 0.3 * gauss(rng);
          vel[k] = 1.0e4 * (pos[k] - centre[k]);
        }
      g.push_back({dm_particle(5000 + i, pos, vel, 0.01), 0, 0});
    }
  brute_force_densities(g);
  double cm[3];
  centre_of_mass(g, cm);

  Outcome ser = serial_reference(g, cm);
  ASSERT_EQ(ser.nsubs, 0);
  Outcome col = collective_run(g, outsiders(60, 6), cm, nullptr);
  EXPECT_EQ(col.nsubs, 0);
  EXPECT_TRUE(col.subs.empty());
  EXPECT_TRUE(col.subnr.empty());
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(col.pos[k], cm[k]);
}

/* Thirty cold clumps in a row joined by single particles of the lowest
 * density: every saddle lies in the last task's stretch of the density
 * order, far more candidates than that task's share of the group. */
TEST(CollectiveGroup, SaddlesAllOnOneTaskDoNotOverflowTheCandidateTable)
{
  environment();
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<Member> g;
  const int nclumps = 30;
  const double zero[3] = {0, 0, 0};
  MyIDType id = 1;
  for(int c = 0; c < nclumps; c++)
    {
      double x0 = 20.0 + c;
      /* the last clump is the largest, so no saddle weighs two lists of equal length */
      int nmembers = c == nclumps - 1 ? 30 : 25;
      for(int i = 0; i < nmembers; i++)
        {
          double d[3];
          do
            for(int k = 0; k < 3; k++)
              d[k] = 0.1 * uni(rng);
          while(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 0.01);
          double pos[3] = {x0 + d[0], 40.0 + d[1], 40.0 + d[2]};
          double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          g.push_back({dm_particle(id++, pos, zero, 0.01), 1000.0 - 100.0 * r + 0.01 * c, 0.2});
        }
      /* tips towards the neighbours, less dense than the clump */
      for(int side = -1; side <= 1; side += 2)
        {
          double pos[3] = {x0 + 0.25 * side, 40.0, 40.0};
          g.push_back({dm_particle(id++, pos, zero, 0.01), 500.0 + 0.01 * c + side, 0.3});
        }
      if(c + 1 < nclumps)
        {
          double pos[3] = {x0 + 0.5, 40.0, 40.0};
          g.push_back({dm_particle(id++, pos, zero, 0.01), 1.0 + 0.01 * c, 0.5});
        }
    }
  double cm[3];
  centre_of_mass(g, cm);

  Outcome ser = serial_reference(g, cm);
  ASSERT_EQ(ser.nsubs, nclumps) << "every clump but the host's is a subhalo, the host with the bridges the last";
  std::string printed;
  Outcome col = collective_run(g, {}, cm, &printed);
  expect_same_catalogue(col, ser);
  if(ThisTask == 0)
    {
      EXPECT_NE(printed.find("\ntotal number of subhalo candidates=30\n"), std::string::npos) << printed;
    }
}

} // namespace
