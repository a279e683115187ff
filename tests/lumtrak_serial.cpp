/* The subhalo finder's local tree and its serial search on one task:
 * potentials against direct sums with the same softened kernel, the
 * k-nearest search against sorted brute-force distances, and a planted
 * group (a Plummer host across a box face, a bound Plummer satellite and a
 * hot shell) against an unbinding written here with direct-sum
 * potentials. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "allvars.h"
#include "box_util.h"
#include "domain_decomp_store.h"
#include "fof.h"
#include "lumtrak.h"
#include "plummer_util.h"
#include "proto.h"

namespace {

constexpr double BOX = 100.0;
constexpr double EPS = 0.01; /* softening of every type */

struct Part {
  double pos[3];
  double vel[3];
  double mass;
  int type;
  MyIDType id;
};

void serial_environment(void)
{
  static bool done = false;
  if(done)
    return;
  done = true;

  setup_decomposition_environment(256);
  All.BoxSize = BOX;
  boxSize = BOX;
  boxHalf = 0.5 * BOX;
  All.G = 1.0;
  All.ComovingIntegrationOn = 0;
  All.Time = 1.0;
  All.Hubble = 0.1;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e21;
  All.ErrTolThetaLumtrak = 0.7;
  All.DesLinkNgb = 20;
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
}

/* Loads parts into P in the given order (type and mass from the record,
 * gas records pointing at their own slots) with room for extra. */
void load(const std::vector<Part> &parts)
{
  int n = (int) parts.size();
  bind_capacities(n + 16, n + 16, 1, 1);
  for(int i = 0; i < n; i++)
    {
      memset(&P[i], 0, sizeof(P[i]));
      for(int k = 0; k < 3; k++)
        {
          P[i].Pos[k] = parts[i].pos[k];
          P[i].Vel[k] = parts[i].vel[k];
        }
      P[i].Mass = parts[i].mass;
      P[i].Type = parts[i].type;
      P[i].ID = parts[i].id;
      P[i].origindex = i;
      P[i].SubNr = GRNR_NONE;
      P[i].GrNr = GRNR_NONE;
    }
  NumPart = n;
}

std::vector<unbind_data> index_list(int n)
{
  std::vector<unbind_data> list(n);
  for(int i = 0; i < n; i++)
    list[i].index = i;
  return list;
}

/* the local tree for MaxPart particles, freed at the end of the scope */
struct LocalTree {
  LocalTree() { lumtrak_loctree_treeallocate((int) (All.MaxPart * 0.7) + 200, All.MaxPart); }
  ~LocalTree() { lumtrak_loctree_treefree(); }
};

std::vector<Part> uniform_set(int n, unsigned seed, double centre, double halfwidth)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(-halfwidth, halfwidth);
  std::vector<Part> parts(n);
  for(int i = 0; i < n; i++)
    {
      for(int k = 0; k < 3; k++)
        {
          parts[i].pos[k] = periodic_wrap(centre + uni(rng), BOX);
          parts[i].vel[k] = 0;
        }
      parts[i].mass = 0.25 * (1 + i % 5);
      parts[i].type = PARTTYPE_DM;
      parts[i].id = 1000 + i;
    }
  return parts;
}

double percentile(std::vector<double> v, double q)
{
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t) (q * v.size()))];
}

std::vector<double> direct_potentials(const std::vector<Part> &parts)
{
  std::vector<double> pot(parts.size(), 0);
  for(size_t i = 0; i < parts.size(); i++)
    for(size_t j = 0; j < parts.size(); j++)
      {
        double r = std::sqrt(periodic_distance2(parts[i].pos, parts[j].pos, BOX));
        pot[i] += parts[j].mass * spline_kernel_potential(r, 2.8 * EPS);
      }
  return pot;
}

/* Potentials of sets that lie inside the box, across a box face and with
 * a clump of coincident particles, against the direct sum. */
TEST(LocalTree, PotentialsAgainstDirectSum)
{
  serial_environment();

  struct Case {
    const char *name;
    double centre, halfwidth;
    int ncoincident;
  };
  const Case cases[] = {{"inside", 50.0, 0.4, 0}, {"across a face", 0.1, 0.4, 0}, {"coincident", 99.95, 0.3, 40}};

  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::vector<Part> parts = uniform_set(400, 11, c.centre, c.halfwidth);
      for(int i = 0; i < c.ncoincident; i++)
        {
          Part q = parts[0];
          q.pos[0] = 99.975;
          q.pos[1] = 99.9;
          q.pos[2] = 0.05;
          q.id = 90000 + i;
          parts.push_back(q);
        }
      load(parts);
      LocalTree tree;
      std::vector<unbind_data> list = index_list(NumPart);
      lumtrak_loctree_findExtent(NumPart, list.data());

      /* every particle is threaded once; the root holds all the mass */
      int nodes = lumtrak_loctree_treebuild(NumPart, list.data());
      EXPECT_GT(nodes, 1);
      std::vector<int> seen(NumPart, 0);
      for(int no = All.MaxPart; no >= 0;)
        {
          if(no < All.MaxPart)
            {
              seen[no]++;
              no = Nextnode[no];
            }
          else
            no = Nodes[no].u.d.nextnode;
        }
      for(int i = 0; i < NumPart; i++)
        ASSERT_EQ(seen[i], 1) << "particle " << i;
      double mtot = 0;
      for(const Part &q : parts)
        mtot += q.mass;
      EXPECT_NEAR(Nodes[All.MaxPart].u.d.mass, mtot, 1e-12 * mtot);

      std::vector<double> ref = direct_potentials(parts);

      All.ErrTolThetaLumtrak = 0;
      lumtrak_loctree_treebuild(NumPart, list.data());
      for(int i = 0; i < NumPart; i++)
        ASSERT_NEAR(lumtrak_loctree_treeevaluate_potential(i), ref[i], 1e-12 * std::fabs(ref[i])) << "particle " << i;

      All.ErrTolThetaLumtrak = 0.7;
      std::vector<double> relerr;
      for(int i = 0; i < NumPart; i++)
        relerr.push_back(std::fabs(lumtrak_loctree_treeevaluate_potential(i) / ref[i] - 1));
      EXPECT_LT(percentile(relerr, 0.5), 3e-3);
      EXPECT_LT(percentile(relerr, 0.99), 2e-2);
    }
}

TEST(LocalTree, OneParticleAndCoincidentPairs)
{
  serial_environment();
  std::vector<Part> parts = uniform_set(1, 3, 20.0, 0.1);
  load(parts);
  LocalTree tree;
  std::vector<unbind_data> list = index_list(1);
  lumtrak_loctree_findExtent(1, list.data());
  EXPECT_EQ(RootLen, 0);
  EXPECT_EQ(lumtrak_loctree_treebuild(1, list.data()), 1);
  EXPECT_DOUBLE_EQ(lumtrak_loctree_treeevaluate_potential(0), -2.8 * P[0].Mass / (2.8 * EPS));

  /* two particles at one point end in different octants of a node far
   * below the softening */
  parts.push_back(parts[0]);
  parts[1].id++;
  load(parts);
  list = index_list(2);
  lumtrak_loctree_findExtent(2, list.data());
  lumtrak_loctree_treebuild(2, list.data());
  ASSERT_EQ(Father[0], Father[1]);
  EXPECT_LT(Nodes[Father[0]].len, 1e-3 * EPS);
  double expect = -2.8 * (P[0].Mass + P[1].Mass) / (2.8 * EPS);
  EXPECT_NEAR(lumtrak_loctree_treeevaluate_potential(0), expect, 1e-12 * std::fabs(expect));
}

/* The k nearest against sorted brute-force distances, across a face; a
 * tree with fewer particles than asked for yields all it holds. */
TEST(LocalTree, NearestNeighbours)
{
  serial_environment();
  std::vector<Part> parts = uniform_set(300, 5, 99.8, 0.5);
  load(parts);
  LocalTree tree;
  std::vector<unbind_data> list = index_list(NumPart);
  lumtrak_loctree_findExtent(NumPart, list.data());
  lumtrak_loctree_treebuild(NumPart, list.data());

  for(int desngb : {1, 20, 64, 300, 500})
    for(int c : {0, 17, 150, 299})
      {
        std::vector<std::pair<double, int>> brute;
        for(int j = 0; j < NumPart; j++)
          brute.push_back({periodic_distance2(parts[c].pos, parts[j].pos, BOX), j});
        std::sort(brute.begin(), brute.end());
        int want = std::min(desngb, NumPart);

        for(double hguess : {1e-3, 0.05, 2.0})
          {
            double r = lumtrak_locngb_treefind(P[c].Pos, desngb, hguess);
            EXPECT_DOUBLE_EQ(r * r, brute[want - 1].first) << "desngb=" << desngb << " centre=" << c;
            std::set<int> got, expect;
            for(int j = 0; j < want; j++)
              {
                got.insert(R2list[j].index);
                expect.insert(brute[j].second);
              }
            EXPECT_EQ(got, expect);
            EXPECT_EQ(R2list[0].index, c) << "the centre particle itself comes first";
            for(int j = 1; j < want; j++)
              ASSERT_LE(R2list[j - 1].r2, R2list[j].r2);
          }
      }
}

/* ---- planted group ---- */

void add_plummer(std::vector<Part> &out, std::mt19937_64 &rng, int n, double mtot, double a, const double *centre,
                 const double *bulk, MyIDType id0)
{
  for(int i = 0; i < n; i++)
    {
      double dx[3], dv[3];
      plummer_draw(rng, mtot, a, dx, dv);
      Part p;
      for(int k = 0; k < 3; k++)
        {
          p.pos[k] = periodic_wrap(centre[k] + dx[k], BOX);
          p.vel[k] = bulk[k] + dv[k];
        }
      p.mass = mtot / n;
      p.type = PARTTYPE_DM;
      p.id = id0 + i;
      out.push_back(p);
    }
}

/* The removal rule of the finder with direct-sum potentials: every pass
 * computes all energies anew and removes the unbound particles of the
 * upper quarter of the energy distribution. */
std::set<MyIDType> reference_unbind(const std::vector<Part> &parts, std::vector<int> members)
{
  while((int) members.size() >= All.DesLinkNgb)
    {
      int n = (int) members.size();
      double mt = 0, v[3] = {0, 0, 0};
      for(int i : members)
        {
          mt += parts[i].mass;
          for(int k = 0; k < 3; k++)
            v[k] += parts[i].mass * parts[i].vel[k];
        }
      std::vector<double> e(n);
      for(int a = 0; a < n; a++)
        {
          const Part &pa = parts[members[a]];
          double pot = 0;
          for(int b = 0; b < n; b++)
            if(b != a)
              {
                double r = std::sqrt(periodic_distance2(pa.pos, parts[members[b]].pos, BOX));
                pot += parts[members[b]].mass * spline_kernel_potential(r, 2.8 * EPS);
              }
          double kin = 0;
          for(int k = 0; k < 3; k++)
            kin += 0.5 * std::pow(pa.vel[k] - v[k] / mt, 2);
          e[a] = kin + All.G * pot;
        }
      std::vector<double> sorted = e;
      std::sort(sorted.begin(), sorted.end(), std::greater<double>());
      double limit = sorted[(int) (0.25 * n)];
      std::vector<int> keep;
      for(int a = 0; a < n; a++)
        if(!(e[a] > 0 && e[a] > limit))
          keep.push_back(members[a]);
      if((int) keep.size() == n)
        break;
      members = keep;
    }
  std::set<MyIDType> ids;
  if((int) members.size() >= All.DesLinkNgb)
    for(int i : members)
      ids.insert(parts[i].id);
  return ids;
}

double agreement(const std::set<MyIDType> &a, const std::set<MyIDType> &b)
{
  size_t common = 0;
  for(MyIDType id : a)
    common += b.count(id);
  return (double) common / (double) std::max(a.size(), b.size());
}

/* Densities from the distance of the 32nd nearest particle; the set is
 * then put in order of decreasing density, as the driver hands it over. */
void order_by_density(std::vector<Part> &parts, std::vector<double> &rho, std::vector<double> &hsml)
{
  int n = (int) parts.size();
  rho.assign(n, 0);
  hsml.assign(n, 0);
  std::vector<double> d2(n);
  for(int i = 0; i < n; i++)
    {
      for(int j = 0; j < n; j++)
        d2[j] = periodic_distance2(parts[i].pos, parts[j].pos, BOX);
      std::nth_element(d2.begin(), d2.begin() + 32, d2.end());
      hsml[i] = std::sqrt(d2[32]);
      rho[i] = 32 * parts[i].mass / (4.0 / 3.0 * M_PI * std::pow(hsml[i], 3));
    }
  std::vector<int> order(n);
  for(int i = 0; i < n; i++)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return rho[a] > rho[b]; });
  std::vector<Part> p2;
  std::vector<double> r2, h2;
  for(int i : order)
    {
      p2.push_back(parts[i]);
      r2.push_back(rho[i]);
      h2.push_back(hsml[i]);
    }
  parts = p2;
  rho = r2;
  hsml = h2;
}

/* One group of all loaded particles with number grnr, processed alone. */
struct OneGroup {
  std::vector<group_properties> groups;
  OneGroup(const std::vector<Part> &parts, const std::vector<double> &rho, const std::vector<double> &hsml, int grnr)
  {
    load(parts);
    groups.assign(1, group_properties());
    memset(groups.data(), 0, sizeof(group_properties));
    Group = groups.data();
    Ngroups = 1;
    groups[0].Len = NumPart;
    groups[0].GrNr = grnr;
    groups[0].Offset = 7;
    double mt = 0, s[3] = {0, 0, 0};
    for(int i = 0; i < NumPart; i++)
      {
        P[i].GrNr = grnr;
        P[i].DM_Density = rho[i];
        P[i].DM_Hsml = hsml[i];
        groups[0].LenType[P[i].Type]++;
        mt += P[i].Mass;
        for(int k = 0; k < 3; k++)
          s[k] += P[i].Mass * nearest_image(P[i].Pos[k] - P[0].Pos[k], BOX);
      }
    for(int t = 0, off = 7; t < PARTTYPE_COUNT; off += groups[0].LenType[t], t++)
      groups[0].OffsetType[t] = off;
    for(int k = 0; k < 3; k++)
      groups[0].CM[k] = periodic_wrap(P[0].Pos[k] + s[k] / mt, BOX);

    MaxNsubgroups = NumPart / All.DesLinkNgb;
    Nsubgroups = 0;
    SubGroup = (subgroup_properties *) mymalloc("SubGroup", MaxNsubgroups * sizeof(subgroup_properties));
  }
  ~OneGroup() { myfree(SubGroup); }
};

TEST(SerialSearch, PlantedSatelliteInAHostAcrossABoxFace)
{
  serial_environment();
  std::mt19937_64 rng(2024);
  std::vector<Part> parts;
  const double host_centre[3] = {0.5, 50.0, 50.0}, zero[3] = {0, 0, 0};
  add_plummer(parts, rng, 1500, 1.0, 1.0, host_centre, zero, 1);

  /* a satellite on a circular orbit at distance 3 */
  const double rs = 3.0, vc = std::sqrt(1.0 * rs * rs / std::pow(rs * rs + 1.0, 1.5));
  const double sat_centre[3] = {periodic_wrap(host_centre[0] + rs, BOX), 50.0, 50.0}, sat_bulk[3] = {0, vc, 0};
  add_plummer(parts, rng, 300, 0.2, 0.1, sat_centre, sat_bulk, 100001);

  /* a shell far above escape speed */
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int i = 0; i < 200; i++)
    {
      Part p;
      double r = 1.5 + uni(rng), ct = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), st = std::sqrt(1 - ct * ct);
      double dir[3] = {st * std::cos(phi), st * std::sin(phi), ct};
      double vesc = std::sqrt(2 * 1.2 / r);
      for(int k = 0; k < 3; k++)
        {
          p.pos[k] = periodic_wrap(host_centre[k] + r * dir[k], BOX);
          p.vel[k] = -3 * vesc * dir[k];
        }
      p.mass = 1.0 / 1500;
      p.type = PARTTYPE_DM;
      p.id = 200001 + i;
      parts.push_back(p);
    }

  std::vector<double> rho, hsml;
  order_by_density(parts, rho, hsml);

  OneGroup group(parts, rho, hsml, 5);
  {
    LocalTree tree;
    EXPECT_EQ(lumtrak_process_group_serial(0, 0), 0);
  }

  ASSERT_EQ(Group[0].Nsubs, 2);
  ASSERT_EQ(Nsubgroups, 2);
  const subgroup_properties &host = SubGroup[0], &sat = SubGroup[1];
  EXPECT_EQ(host.SubNr, 0);
  EXPECT_EQ(sat.SubNr, 1);
  EXPECT_EQ(host.SubParent, 0);
  EXPECT_EQ(sat.SubParent, 0) << "the satellite lies inside the whole group, subhalo 0";
  EXPECT_EQ(host.GrNr, 4);
  EXPECT_EQ(sat.GrNr, 4);
  EXPECT_EQ(host.Offset, 7u);
  EXPECT_EQ(sat.Offset, 7u + (unsigned) host.Len);
  EXPECT_EQ(sat.OffsetType[PARTTYPE_DM], host.OffsetType[PARTTYPE_DM] + (unsigned) host.LenType[PARTTYPE_DM]);
  EXPECT_EQ(host.LenType[PARTTYPE_DM], host.Len);
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(Group[0].Pos[k], host.Pos[k]);
  EXPECT_LT(periodic_distance2(host.Pos, host_centre, BOX), 0.3 * 0.3);
  EXPECT_LT(periodic_distance2(sat.Pos, sat_centre, BOX), 0.1 * 0.1);

  std::set<MyIDType> found_host, found_sat;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].SubNr == 0)
        found_host.insert(P[i].ID);
      else if(P[i].SubNr == 1)
        found_sat.insert(P[i].ID);
      else
        ASSERT_EQ(P[i].SubNr, GRNR_NONE);
      if(P[i].ID > 200000)
        {
          EXPECT_EQ(P[i].SubNr, GRNR_NONE) << "the hot shell is unbound";
        }
    }
  EXPECT_EQ((int) found_host.size(), host.Len);
  EXPECT_EQ((int) found_sat.size(), sat.Len);

  /* the satellite's bound core from its own particles; the host from all
   * that the satellite does not keep */
  std::vector<int> sat_members, rest;
  for(int i = 0; i < (int) parts.size(); i++)
    {
      if(parts[i].id > 100000 && parts[i].id < 200000)
        sat_members.push_back(i);
      if(!found_sat.count(parts[i].id))
        rest.push_back(i);
    }
  std::set<MyIDType> ref_sat = reference_unbind(parts, sat_members);
  std::set<MyIDType> ref_host = reference_unbind(parts, rest);
  EXPECT_GE(agreement(found_sat, ref_sat), 0.98);
  EXPECT_GE(agreement(found_host, ref_host), 0.98);
  /* bound outskirts of the satellite that its saddle did not reach may stay with the host */
  size_t sat_in_host = 0;
  for(MyIDType id : ref_sat)
    sat_in_host += found_host.count(id);
  EXPECT_LE(sat_in_host, ref_sat.size() / 50) << "the host excludes the satellite's particles";
}

/* Two satellites on opposite sides of the host: their candidates lie side
 * by side in the chain, each inside the whole group only. */
TEST(SerialSearch, TwoSatellitesSideBySide)
{
  serial_environment();
  std::mt19937_64 rng(99);
  std::vector<Part> parts;
  const double host_centre[3] = {50.0, 50.0, 50.0}, zero[3] = {0, 0, 0};
  add_plummer(parts, rng, 1200, 1.0, 1.0, host_centre, zero, 1);
  const double rs = 3.0, vc = std::sqrt(rs * rs / std::pow(rs * rs + 1.0, 1.5));
  const double c1[3] = {50.0 + rs, 50.0, 50.0}, v1[3] = {0, vc, 0};
  const double c2[3] = {50.0 - rs, 50.0, 50.0}, v2[3] = {0, -vc, 0};
  add_plummer(parts, rng, 250, 0.2, 0.1, c1, v1, 100001);
  add_plummer(parts, rng, 200, 0.16, 0.1, c2, v2, 200001);

  std::vector<double> rho, hsml;
  order_by_density(parts, rho, hsml);
  OneGroup group(parts, rho, hsml, 1);
  {
    LocalTree tree;
    lumtrak_process_group_serial(0, 0);
  }

  ASSERT_EQ(Group[0].Nsubs, 3);
  ASSERT_EQ(Nsubgroups, 3);
  for(int s = 0; s < 3; s++)
    {
      EXPECT_EQ(SubGroup[s].SubNr, s);
      EXPECT_EQ(SubGroup[s].SubParent, 0);
    }
  EXPECT_GT(SubGroup[1].Len, SubGroup[2].Len) << "numbered by bound length";
  EXPECT_LT(periodic_distance2(SubGroup[1].Pos, c1, BOX), 0.1 * 0.1);
  EXPECT_LT(periodic_distance2(SubGroup[2].Pos, c2, BOX), 0.1 * 0.1);

  for(int s = 1; s <= 2; s++)
    {
      MyIDType lo = s == 1 ? 100000 : 200000;
      std::set<MyIDType> found;
      std::vector<int> members;
      for(int i = 0; i < NumPart; i++)
        if(P[i].SubNr == s)
          found.insert(P[i].ID);
      for(int i = 0; i < (int) parts.size(); i++)
        if(parts[i].id > lo && parts[i].id < lo + 100000)
          members.push_back(i);
      /* the smaller satellite loses a few bound outskirts to the host at its saddle */
      EXPECT_GE(agreement(found, reference_unbind(parts, members)), 0.95) << "satellite " << s;
    }
}

TEST(SerialSearch, TooFewBoundParticlesGiveNoSubhalo)
{
  serial_environment();
  /* 40 particles flying apart */
  std::vector<Part> parts = uniform_set(40, 9, 30.0, 0.05);
  for(Part &p : parts)
    for(int k = 0; k < 3; k++)
      p.vel[k] = 1.0e5 * (p.pos[k] - 30.0);
  std::vector<double> rho, hsml;
  for(int i = 0; i < 40; i++)
    {
      rho.push_back(100.0 - i);
      hsml.push_back(0.02);
    }
  OneGroup group(parts, rho, hsml, 3);
  {
    LocalTree tree;
    lumtrak_process_group_serial(0, 0);
  }
  EXPECT_EQ(Group[0].Nsubs, 0);
  EXPECT_EQ(Nsubgroups, 0);
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(Group[0].Pos[k], Group[0].CM[k]);
  for(int i = 0; i < NumPart; i++)
    EXPECT_EQ(P[i].SubNr, GRNR_NONE);
}

TEST(SerialSearch, GroupFoundAfterOtherParticles)
{
  serial_environment();
  /* a cold clump behind particles of another group: the search starts at
   * Offs and returns the first particle of the group */
  std::vector<Part> parts = uniform_set(60, 13, 70.0, 0.02);
  const double centre[3] = {70.0, 70.0, 70.0};
  std::sort(parts.begin(), parts.end(),
            [&](const Part &a, const Part &b) {
              return periodic_distance2(a.pos, centre, BOX) < periodic_distance2(b.pos, centre, BOX);
            });
  std::vector<double> rho, hsml;
  for(int i = 0; i < 60; i++)
    {
      rho.push_back(1.0 / (1e-4 + periodic_distance2(parts[i].pos, centre, BOX)));
      hsml.push_back(0.01);
    }
  OneGroup group(parts, rho, hsml, 2);
  Group[0].Len = 50;
  for(int i = 0; i < 10; i++)
    P[i].GrNr = 1;
  LocalTree tree;
  EXPECT_EQ(lumtrak_process_group_serial(0, 3), 10);
  EXPECT_EQ(Group[0].Nsubs, 1);
  EXPECT_EQ(SubGroup[0].Len, 50) << "a cold clump is bound whole";
  for(int i = 0; i < 10; i++)
    EXPECT_EQ(P[i].SubNr, GRNR_NONE);
}

/* Unbinding a cold set keeps everything in one pass and leaves the
 * potentials of the direct sum (G = 1, the self term cancelled). */
TEST(Unbinding, ColdSetKeepsAllWithDirectSumPotentials)
{
  serial_environment();
  std::vector<Part> parts = uniform_set(120, 21, 40.0, 0.05);
  load(parts);
  LocalTree tree;
  std::vector<unbind_data> list = index_list(NumPart);
  lumtrak_loctree_findExtent(NumPart, list.data());
  All.ErrTolThetaLumtrak = 0;
  int len_non_gas = -1;
  int n = lumtrak_unbind(list.data(), NumPart, &len_non_gas);
  All.ErrTolThetaLumtrak = 0.7;
  EXPECT_EQ(n, NumPart);
  EXPECT_EQ(len_non_gas, NumPart);

  std::vector<double> ref = direct_potentials(parts);
  for(int i = 0; i < NumPart; i++)
    {
      double self = parts[i].mass * spline_kernel_potential(0, 2.8 * EPS);
      EXPECT_NEAR(P[i].DM_Potential, ref[i] - self, 1e-10 * std::fabs(ref[i]));
      EXPECT_EQ(P[i].DM_BindingEnergy, P[i].DM_Potential);
      EXPECT_EQ(P[i].DM_KineticEnergy, 0);
    }
}

/* ---- numbering and parents of hand-built candidates ---- */

TEST(SerialSearch, NumberingAndParents)
{
  serial_environment();
  struct Row {
    int rank, len, bound;
    int subnr, parent; /* expected */
  };
  /* the whole group; A with B inside; C (unbound) right after A with D
   * inside; E after C; F and G of equal bound length inside E */
  std::vector<Row> rows = {
      {0, 100, 60, 0, 0},  /* whole */
      {10, 30, 25, 2, 0},  /* A */
      {15, 10, 21, 4, 2},  /* B in A */
      {40, 20, 0, 7, 0},   /* C, starts where A ends */
      {45, 10, 22, 3, 0},  /* D in C, C unbound: parent is the whole group */
      {60, 40, 30, 1, 0},  /* E */
      {62, 8, 21, 5, 1},   /* F in E, same bound length as B: later rank */
      {75, 8, 21, 6, 1},   /* G in E */
  };
  std::vector<cand_dat> cand(rows.size());
  for(size_t c = 0; c < rows.size(); c++)
    {
      memset(&cand[c], 0, sizeof(cand_dat));
      cand[c].head = (int) c;
      cand[c].rank = rows[c].rank;
      cand[c].len = rows[c].len;
      cand[c].bound_length = rows[c].bound;
    }
  /* creation order is not rank order */
  std::reverse(cand.begin(), cand.end());
  lumtrak_serial_number_candidates(cand.data(), (int) cand.size());

  for(size_t c = 0; c < cand.size(); c++)
    {
      EXPECT_EQ(cand[c].subnr, (int) c) << "sorted by subhalo number";
      const Row &row = rows[cand[c].head];
      EXPECT_EQ(cand[c].subnr, row.subnr) << "candidate " << cand[c].head;
      EXPECT_EQ(cand[c].parent, row.parent) << "candidate " << cand[c].head;
    }
}

}  // namespace
