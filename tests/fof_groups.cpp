/* Friends-of-friends groups against an oracle made in the test: all pairs
 * of primaries within the linking length by brute force at their nearest
 * periodic image, connected components by union-find, each secondary given
 * to the component of its nearest primary when that lies strictly inside
 * the largest search radius, groups of at least 32 primaries kept.  The
 * partition, the labels, the owners and the group properties (direct sums
 * over each oracle group) must agree on any number of tasks, also with an
 * export table of a few records.  The fixture holds clumps across box faces
 * and corners, very dense clumps (whole tree nodes inside a linking
 * sphere), chains of 31 and 32 primaries across the box and a longer one
 * through the shares of three tasks, pairs of clumps
 * joined by one pair exactly at the linking length and a hair beyond it,
 * and secondaries exactly at and just inside the last search radius. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <array>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "box_util.h"
#include "fof.h"
#include "gather_util.h"
#include "proto.h"
#include "tree_support.h"
#include "velta/velta_cooling.h"
#include "velta/velta_yields.h"

namespace {

std::vector<int> sendcount_matrix_store;

class FofEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment_with_cooling("fof_groups_env");
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    Sendcount_matrix = sendcount_matrix_store.data();
  }
};
testing::Environment *const fof_env = testing::AddGlobalTestEnvironment(new FofEnvironment);

const double LINK_GUESS = 2.5;
const int PRIMARY = PARTTYPE_DM;

/* IDs of the particles the cases below look at, set by the fixture */
struct Probes {
  MyIDType bridge_a, bridge_b, bridge_c, bridge_d; /* ends of the joining pairs */
  MyIDType chain31_first, chain32_first;
  std::vector<MyIDType> chain32, long_chain;
  MyIDType at_last_radius, inside_last_radius, near_primary, first_doubling;
};

struct Fixture {
  std::vector<Proto> particles;
  Probes probes;
};

/* the largest search radius of the attachment, as the search keeps it */
double last_radius(double linkl)
{
  return 64.0 * (double) (float) (0.1 * linkl);
}

/* The fixture for linking length L; the particle count and masses do not
 * depend on L, so neither does the linking length the pass computes. */
Fixture make_fixture(double L)
{
  Fixture fx;
  std::vector<Proto> &all = fx.particles;
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> uni(0.0, 1.0);

  auto add = [&](int type, double x, double y, double z, MyIDType id = 0) {
    Proto q;
    memset(&q, 0, sizeof q);
    q.type = type;
    q.pos[0] = periodic_wrap(x, 100.0);
    q.pos[1] = periodic_wrap(y, 100.0);
    q.pos[2] = periodic_wrap(z, 100.0);
    for(int k = 0; k < 3; k++)
      q.vel[k] = 10 * (uni(rng) - 0.5);
    q.mass = 0.25 * (double) (1 + all.size() % 7);
    q.timebin = 10;
    q.id = id;
    all.push_back(q);
    return all.size() - 1;
  };
  auto random_offset = [&](double radius, double *d) {
    do
      for(int k = 0; k < 3; k++)
        d[k] = radius * (2 * uni(rng) - 1);
    while(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > radius * radius);
  };
  auto secondary_type = [&]() {
    double r = uni(rng);
    return r < 0.6 ? PARTTYPE_GAS : (r < 0.95 ? PARTTYPE_STAR : PARTTYPE_BH);
  };

  /* regions kept free of background primaries: centre and radius */
  std::vector<std::array<double, 4>> reserved;

  /* clumps: centre, radius, primaries, secondaries; across a face, at a
   * corner, two very dense ones, and small ones below the minimum */
  struct Clump {
    double c[3], r;
    int nprim, nsec;
  };
  const Clump clumps[] = {{{30, 40, 60}, 1.5 * L, 120, 80},    {{70, 65, 25}, 2.0 * L, 90, 60},
                          {{0.4, 55, 45}, 1.2 * L, 100, 70},   {{99.5, 0.3, 99.7}, 1.5 * L, 80, 50},
                          {{50.2, 50.3, 20}, 0.15 * L, 250, 40}, {{12, 80, 75}, 0.1 * L, 200, 30},
                          {{80, 20, 80}, 0.8 * L, 25, 20},      {{20, 15, 35}, 0.8 * L, 31, 10}};
  for(const Clump &c : clumps)
    {
      for(int n = 0; n < c.nprim; n++)
        {
          double d[3];
          random_offset(c.r, d);
          add(PRIMARY, c.c[0] + d[0], c.c[1] + d[1], c.c[2] + d[2]);
        }
      for(int n = 0; n < c.nsec; n++)
        {
          double d[3];
          random_offset(c.r + 3 * L, d);
          add(secondary_type(), c.c[0] + d[0], c.c[1] + d[1], c.c[2] + d[2]);
        }
    }

  /* chains of 32 and 31 primaries at 0.9 L across the middle of the box */
  auto chain = [&](int n, const double *start, const double *dir, std::vector<MyIDType> *ids, MyIDType *first) {
    for(int k = 0; k < n; k++)
      {
        double s = 0.9 * L * k;
        size_t idx = add(PRIMARY, start[0] + s * dir[0], start[1] + s * dir[1], start[2] + s * dir[2]);
        if(k == 0)
          *first = idx;
        if(ids)
          ids->push_back(idx);
        if(k % 4 == 0)
          add(PARTTYPE_GAS, all[idx].pos[0] + 0.2 * L, all[idx].pos[1], all[idx].pos[2]);
        reserved.push_back({all[idx].pos[0], all[idx].pos[1], all[idx].pos[2], 3 * L});
      }
  };
  const double inv3 = 1 / sqrt(3.0);
  const double dir32[3] = {inv3, inv3, inv3}, start32[3] = {50 - 14 * L * inv3, 50 - 14 * L * inv3, 50 - 14 * L * inv3};
  const double dir31[3] = {inv3, -inv3, inv3}, start31[3] = {50 - 14 * L * inv3, 50 + 14 * L * inv3, 90 - 14 * L * inv3};
  chain(32, start32, dir32, &fx.probes.chain32, &fx.probes.chain32_first);
  chain(31, start31, dir31, nullptr, &fx.probes.chain31_first);
  /* and one along five edges of a cube of side 28 around the centre, so
   * that it passes through six of the eight octants (and so through the
   * shares of several tasks) while spanning less than half the box */
  MyIDType long_first;
  const int corners[6][3] = {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {1, 0, 1}};
  for(int e = 0; e < 5; e++)
    {
      double from[3], dir[3];
      for(int k = 0; k < 3; k++)
        {
          from[k] = 36.0 + 28.0 * corners[e][k];
          dir[k] = corners[e + 1][k] - corners[e][k];
        }
      chain((int) (28.0 / (0.9 * L)) + 1, from, dir, &fx.probes.long_chain, &long_first);
    }

  /* two pairs of clumps of 20 primaries on the face x = 0, each joined
   * only by its bridge pair: at exactly L, and one step of the floating
   * point beyond */
  auto bridged = [&](double y, double z, double gap, MyIDType *end_left, MyIDType *end_right) {
    *end_left = add(PRIMARY, 0.0, y, z);
    *end_right = add(PRIMARY, gap, y, z);
    for(int n = 0; n < 19; n++)
      {
        double d[3];
        random_offset(0.3 * L, d);
        add(PRIMARY, -0.05 * L - fabs(d[0]), y + d[1], z + d[2]);
        random_offset(0.3 * L, d);
        add(PRIMARY, gap + 0.05 * L + fabs(d[0]), y + d[1], z + d[2]);
      }
    reserved.push_back({0.5 * L, y, z, 4 * L});
  };
  bridged(10, 90, L, &fx.probes.bridge_a, &fx.probes.bridge_b);
  bridged(30, 90, nextafter(L, 2 * L), &fx.probes.bridge_c, &fx.probes.bridge_d);

  /* a compact group at the face y = 0 whose last primary sits on the face;
   * gas exactly at the last search radius from it and one step inside,
   * both farther from everything else */
  {
    const double R = last_radius(L);
    add(PRIMARY, 70.0, 0.0, 50.0);
    for(int n = 0; n < 39; n++)
      {
        double d[3];
        random_offset(0.25 * L, d);
        add(PRIMARY, 70.0 + d[0], -0.3 * L + d[1], 50.0 + d[2]);
      }
    fx.probes.at_last_radius = add(PARTTYPE_GAS, 70.0, R, 50.0);
    fx.probes.inside_last_radius = add(PARTTYPE_STAR, 70.0, R - 1e-12, 50.0);
    fx.probes.near_primary = add(PARTTYPE_BH, 70.0 + 0.05 * L, 0.0, 50.0);
    fx.probes.first_doubling = add(PARTTYPE_GAS, 70.0, 0.0, 50.0 + 0.15 * L);
    reserved.push_back({70.0, 0.0, 50.0, 3 * L});
    reserved.push_back({70.0, R, 50.0, R + L});
  }

  /* background primaries, low-resolution dark matter and stray secondaries */
  auto free_spot = [&](double *p) {
    for(const auto &r : reserved)
      {
        const double c[3] = {r[0], r[1], r[2]};
        if(periodic_distance2(p, c, 100.0) < r[3] * r[3])
          return false;
      }
    return true;
  };
  for(int n = 0; n < 1100;)
    {
      double p[3] = {100 * uni(rng), 100 * uni(rng), 100 * uni(rng)};
      if(!free_spot(p))
        continue;
      add(n % 10 == 0 ? (n % 20 == 0 ? PARTTYPE_LOWRES_NEAR : PARTTYPE_LOWRES_FAR)
                      : (n % 7 == 0 ? secondary_type() : PRIMARY),
          p[0], p[1], p[2]);
      n++;
    }

  /* IDs in random order, so that a group's smallest ID sits anywhere; the
   * probes' IDs are looked up by their index */
  std::vector<MyIDType> ids(all.size());
  std::iota(ids.begin(), ids.end(), (MyIDType) 1000);
  std::shuffle(ids.begin(), ids.end(), rng);
  for(size_t i = 0; i < all.size(); i++)
    all[i].id = ids[i] * 3;

  Probes &pr = fx.probes;
  for(MyIDType *p : {&pr.bridge_a, &pr.bridge_b, &pr.bridge_c, &pr.bridge_d, &pr.chain31_first, &pr.chain32_first,
                     &pr.at_last_radius, &pr.inside_last_radius, &pr.near_primary, &pr.first_doubling})
    *p = all[*p].id;
  for(MyIDType &p : pr.chain32)
    p = all[p].id;
  for(MyIDType &p : pr.long_chain)
    p = all[p].id;
  return fx;
}

/* model fields of the gas, star and black-hole records as functions of
 * the ID, distinct enough that every sum sees every particle */
void fill_model_fields(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      MyIDType id = P[i].ID;
      P[i].Potential = -0.5 * (double) (1 + id % 13);
      if(P[i].Type == PARTTYPE_GAS)
        {
          sph_particle_data &s = SphP[i];
          s.Density = 1.0 + 1e-3 * (double) ((id * 7919) % 100003);
          s.WeightedDensity = s.Density * (0.8 + 0.05 * (double) (id % 9));
          s.Sfr = id % 3 == 0 ? 0 : 0.01 * (double) (1 + id % 5);
          s.Entropy = 0.3 * (double) (1 + id % 17);
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              s.Metals[k] = 1e-3 * (k + 1) * (double) (1 + id % 11);
              s.MetalsSmoothed[k] = 2e-3 * (k + 1) * (double) (1 + id % 5);
            }
          s.Metallicity = 0.01 * (double) (1 + id % 7);
          s.MetallicitySmoothed = 0.02 * (double) (1 + id % 3);
          s.IronFromSNIa = 1e-4 * (double) (1 + id % 9);
          s.IronFromSNIaSmoothed = 2e-4 * (double) (1 + id % 4);
          s.MaximumTemperature = 1e4 * (double) (1 + id % 9);
          s.TimeMaximumTemperature = 0.1 * (double) (1 + id % 4);
        }
      else if(P[i].Type == PARTTYPE_STAR)
        {
          met_particle_data &s = MetP[P[i].MetID];
          s.InitialMass = 1.1 * P[i].Mass;
          s.StarBirthTime = 0.2 + 0.05 * (double) (id % 10);
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              s.Metals[k] = 3e-3 * (k + 1) * (double) (1 + id % 7);
              s.MetalsSmoothed[k] = 1e-3 * (k + 2) * (double) (1 + id % 6);
            }
          s.Metallicity = 0.015 * (double) (1 + id % 5);
          s.MetallicitySmoothed = 0.01 * (double) (1 + id % 8);
          s.IronFromSNIa = 3e-4 * (double) (1 + id % 6);
          s.IronFromSNIaSmoothed = 1e-4 * (double) (1 + id % 7);
          s.MaximumTemperature = 2e4 * (double) (1 + id % 5);
          s.TimeMaximumTemperature = 0.05 * (double) (1 + id % 9);
        }
      else if(P[i].Type == PARTTYPE_BH)
        {
          BHP[P[i].BHID].BH_Mass = 1e-3 * (double) (1 + id % 10);
          BHP[P[i].BHID].BH_Mdot = 1e-5 * (double) (1 + id % 4);
        }
    }
}

/* Loads the fixture round-robin; the cosmology makes the linking length
 * 0.2 (M/N / rho)^(1/3) come out near `linkl`. */
void load_fixture(const Fixture &fx, double linkl)
{
  const std::vector<Proto> &all = fx.particles;
  int room = (int) all.size() + 100;
  bind_capacities(room, room, room, room);
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });

  double mass = 0;
  int nprim = 0;
  for(const Proto &q : all)
    if(q.type == PRIMARY)
      {
        mass += q.mass;
        nprim++;
      }
  All.Hubble = 1.0;
  All.Omega0 = 1.0;
  All.OmegaLambda = 0.0;
  All.OmegaBaryon = 0.0;
  All.G = 3 * All.Hubble * All.Hubble * pow(linkl / 0.2, 3) / (8 * M_PI * (mass / nprim));
  All.Time = 0.5;
  All.HubbleParam = 0.7;
  All.UnitTime_in_s = 3.08568e19;
  All.Ti_Current = 0;
  All.BufferSize = 16;
  /* room for the top-level tree of a few thousand clustered particles at
   * once, rather than after a chain of retries */
  All.TopNodeAllocFactor = std::max(All.TopNodeAllocFactor, 2.0);

  fill_model_fields();

  force_treefree();
  domain_Decomposition(1, 0);
}

double linking_length_of_fixture(void)
{
  static double linkl = -1;
  if(linkl < 0)
    {
      load_fixture(make_fixture(LINK_GUESS), LINK_GUESS);
      capture_task0_output([]() {
        fof_find_groups_and_properties();
        fof_release_groups();
      });
      linkl = LinkL;
    }
  return linkl;
}

/* one particle as every task sees it after the pass */
struct Everyone {
  MyIDType id;
  int type, task, index;
  double mass, pos[3], vel[3], potential;
  double density, temperature, sfr, entropy, metals[BG_NELEMENTS], metals_smoothed[BG_NELEMENTS];
  double metallicity, metallicity_smoothed, iron, iron_smoothed, max_temp, max_temp_aexp;
  double initial_mass, birth_a, bh_mass, bh_mdot;
  MyIDType label;
  int label_task, in_group;
};

std::vector<Everyone> gather_everyone(void)
{
  std::set<MyIDType> kept;
  for(int g = 0; g < NgroupsExt; g++)
    kept.insert(FOF_GList[g].MinID);

  std::vector<Everyone> local(NumPart);
  for(int n = 0; n < NumPart; n++)
    {
      int i = FOF_PList[n].Pindex;
      Everyone &e = local[n];
      memset(&e, 0, sizeof e);
      e.id = P[i].ID;
      e.type = P[i].Type;
      e.task = ThisTask;
      e.index = i;
      e.mass = P[i].Mass;
      e.potential = P[i].Potential;
      for(int k = 0; k < 3; k++)
        {
          e.pos[k] = P[i].Pos[k];
          e.vel[k] = P[i].Vel[k];
        }
      if(P[i].Type == PARTTYPE_GAS)
        {
          const sph_particle_data &s = SphP[i];
          e.density = s.Density;
          e.temperature = velta_get_temperature(i);
          e.sfr = s.Sfr;
          e.entropy = s.Entropy;
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              e.metals[k] = s.Metals[k];
              e.metals_smoothed[k] = s.MetalsSmoothed[k];
            }
          e.metallicity = s.Metallicity;
          e.metallicity_smoothed = s.MetallicitySmoothed;
          e.iron = s.IronFromSNIa;
          e.iron_smoothed = s.IronFromSNIaSmoothed;
          e.max_temp = s.MaximumTemperature;
          e.max_temp_aexp = s.TimeMaximumTemperature;
        }
      else if(P[i].Type == PARTTYPE_STAR)
        {
          const met_particle_data &s = MetP[P[i].MetID];
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              e.metals[k] = s.Metals[k];
              e.metals_smoothed[k] = s.MetalsSmoothed[k];
            }
          e.metallicity = s.Metallicity;
          e.metallicity_smoothed = s.MetallicitySmoothed;
          e.iron = s.IronFromSNIa;
          e.iron_smoothed = s.IronFromSNIaSmoothed;
          e.max_temp = s.MaximumTemperature;
          e.max_temp_aexp = s.TimeMaximumTemperature;
          e.initial_mass = s.InitialMass;
          e.birth_a = s.StarBirthTime;
        }
      else if(P[i].Type == PARTTYPE_BH)
        {
          e.bh_mass = BHP[P[i].BHID].BH_Mass;
          e.bh_mdot = BHP[P[i].BHID].BH_Mdot;
        }
      e.label = FOF_PList[n].MinID;
      e.label_task = (int) FOF_PList[n].MinIDTask;
      e.in_group = kept.count(e.label) ? 1 : 0;
    }
  return gather_sorted_by_id(local);
}

/* the oracle: for every particle the label of its group, 0 for none */
std::vector<MyIDType> oracle_labels(const std::vector<Everyone> &all, double linkl)
{
  const size_t n = all.size();
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::function<size_t(size_t)> root = [&](size_t i) {
    while(parent[i] != i)
      i = parent[i] = parent[parent[i]];
    return i;
  };

  std::vector<size_t> primaries;
  for(size_t i = 0; i < n; i++)
    if(all[i].type == PRIMARY)
      primaries.push_back(i);

  for(size_t a = 0; a < primaries.size(); a++)
    for(size_t b = a + 1; b < primaries.size(); b++)
      if(periodic_distance2(all[primaries[a]].pos, all[primaries[b]].pos, 100.0) <= linkl * linkl)
        parent[root(primaries[a])] = root(primaries[b]);

  std::map<size_t, MyIDType> min_id;
  std::map<size_t, int> count;
  for(size_t i : primaries)
    {
      size_t r = root(i);
      count[r]++;
      if(!min_id.count(r) || all[i].id < min_id[r])
        min_id[r] = all[i].id;
    }

  std::vector<MyIDType> label(n, 0);
  for(size_t i : primaries)
    if(count[root(i)] >= 32)
      label[i] = min_id[root(i)];

  const double rmax = last_radius(linkl);
  for(size_t i = 0; i < n; i++)
    {
      int t = all[i].type;
      if(t != PARTTYPE_GAS && t != PARTTYPE_STAR && t != PARTTYPE_BH)
        continue;
      double best = rmax * rmax;
      size_t nearest = n;
      for(size_t j : primaries)
        {
          double r2 = periodic_distance2(all[i].pos, all[j].pos, 100.0);
          if(r2 < best)
            {
              best = r2;
              nearest = j;
            }
        }
      if(nearest < n)
        label[i] = label[nearest];
    }
  return label;
}

/* the direct sums of one oracle group, finished like the pass finishes */
struct Expected {
  int len = 0, lentype[PARTTYPE_COUNT] = {0};
  double masstype[PARTTYPE_COUNT] = {0}, mass = 0, cm[3] = {0}, vel[3] = {0}, bh_mass = 0, bh_mdot = 0;
  double maxdens = 0;
  MyIDType densest = 0;
  double sfr = 0, sfmass = 0, nsfmass = 0, starmass = 0, star_initial = 0, birth_z = 0, age = 0;
  double entropy_sf = 0, entropy_nsf = 0, temperature_sf = 0, temperature_nsf = 0;
  double phase[3][2 * BG_NELEMENTS + 7] = {{0}};
};

void add_to_phase(double *s, const Everyone &e)
{
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      s[k] += e.metals[k];
      s[BG_NELEMENTS + k] += e.metals_smoothed[k];
    }
  double *r = s + 2 * BG_NELEMENTS;
  r[0] += e.metallicity * e.mass;
  r[1] += e.metallicity_smoothed * e.mass;
  /* the records hold the iron from SNIa as fractions of the particle's mass */
  r[2] += e.iron * e.mass;
  r[3] += e.iron_smoothed * e.mass;
  r[4] += e.max_temp * e.mass;
  r[5] += e.max_temp_aexp * e.mass;
  r[6] += e.potential * e.mass;
}

std::map<MyIDType, Expected> expected_groups(const std::vector<Everyone> &all, const std::vector<MyIDType> &label)
{
  std::map<MyIDType, std::vector<size_t>> members;
  for(size_t i = 0; i < all.size(); i++)
    if(label[i])
      members[label[i]].push_back(i);

  std::map<MyIDType, Expected> out;
  for(auto &m : members)
    {
      Expected &x = out[m.first];
      /* positions relative to the group's smallest-ID primary */
      const Everyone *ref = nullptr;
      for(size_t i : m.second)
        if(all[i].id == m.first)
          ref = &all[i];
      for(size_t i : m.second)
        {
          const Everyone &e = all[i];
          x.len++;
          x.lentype[e.type]++;
          x.masstype[e.type] += e.mass;
          x.mass += e.mass;
          for(int k = 0; k < 3; k++)
            {
              x.cm[k] += e.mass * nearest_image(e.pos[k] - ref->pos[k], 100.0);
              x.vel[k] += e.mass * e.vel[k];
            }
          if(e.type == PARTTYPE_BH)
            {
              x.bh_mass += e.bh_mass;
              x.bh_mdot += e.bh_mdot;
            }
          if(e.type == PARTTYPE_GAS)
            {
              if(e.density > x.maxdens)
                {
                  x.maxdens = e.density;
                  x.densest = e.id;
                }
              x.sfr += e.sfr;
              if(e.sfr > 0)
                {
                  x.sfmass += e.mass;
                  x.entropy_sf += e.entropy * e.mass;
                  x.temperature_sf += e.temperature * e.mass;
                  add_to_phase(x.phase[0], e);
                }
              else
                {
                  x.nsfmass += e.mass;
                  x.entropy_nsf += e.entropy * e.mass;
                  x.temperature_nsf += e.temperature * e.mass;
                  add_to_phase(x.phase[1], e);
                }
            }
          if(e.type == PARTTYPE_STAR)
            {
              x.starmass += e.mass;
              x.star_initial += e.initial_mass;
              x.birth_z += e.initial_mass * (1 / e.birth_a - 1);
              x.age += e.initial_mass * velta_get_elapsed_time(e.birth_a, All.Time, 1);
              add_to_phase(x.phase[2], e);
            }
        }
      for(int k = 0; k < 3; k++)
        {
          x.vel[k] /= x.mass;
          x.cm[k] = periodic_wrap(x.cm[k] / x.mass + ref->pos[k], 100.0);
        }
      const double phase_mass[3] = {x.sfmass, x.nsfmass, x.starmass};
      for(int p = 0; p < 3; p++)
        if(phase_mass[p] > 0)
          for(double &v : x.phase[p])
            v /= phase_mass[p];
      if(x.sfmass > 0)
        {
          x.entropy_sf /= x.sfmass;
          x.temperature_sf /= x.sfmass;
        }
      if(x.nsfmass > 0)
        {
          x.entropy_nsf /= x.nsfmass;
          x.temperature_nsf /= x.nsfmass;
        }
      if(x.star_initial > 0)
        {
          x.birth_z /= x.star_initial;
          x.age /= x.star_initial;
        }
    }
  return out;
}

void phase_of(const group_properties &g, int p, double *v)
{
  const MyDouble *metals[3] = {g.SFMetals, g.NSFMetals, g.StarMetals};
  const MyDouble *smoothed[3] = {g.SFMetalsSmoothed, g.NSFMetalsSmoothed, g.StarMetalsSmoothed};
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      v[k] = metals[p][k];
      v[BG_NELEMENTS + k] = smoothed[p][k];
    }
  double *r = v + 2 * BG_NELEMENTS;
  const double rest[3][7] = {
      {g.SFMetalMass, g.SFMetalMassSmoothed, g.SFIronFromSNIa, g.SFIronFromSNIaSmoothed, g.MassWeightedMaxTemp_sf,
       g.MassWeightedMaxTempAExp_sf, g.MassWeightedPotential_sf},
      {g.NSFMetalMass, g.NSFMetalMassSmoothed, g.NSFIronFromSNIa, g.NSFIronFromSNIaSmoothed,
       g.MassWeightedMaxTemp_nsf, g.MassWeightedMaxTempAExp_nsf, g.MassWeightedPotential_nsf},
      {g.StarMetalMass, g.StarMetalMassSmoothed, g.StarIronFromSNIa, g.StarIronFromSNIaSmoothed,
       g.MassWeightedMaxTemp_stars, g.MassWeightedMaxTempAExp_stars, g.MassWeightedPotential_stars}};
  for(int k = 0; k < 7; k++)
    r[k] = rest[p][k];
}

void expect_close(double got, double want, const char *what, MyIDType group)
{
  EXPECT_LE(fabs(got - want), 1e-12 * std::max(1.0, fabs(want))) << what << " of group " << group;
}

int count_occurrences_of(const std::string &text, const std::string &what)
{
  int n = 0;
  for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

/* The pass on the fixture (already loaded) against the oracle; returns
 * what task 0 printed. */
std::string check_pass_against_oracle(const Fixture &fx, double linkl)
{
  std::string out = capture_task0_output([]() { fof_find_groups_and_properties(); });
  EXPECT_EQ(LinkL, linkl);

  std::vector<Everyone> all = gather_everyone();
  std::vector<MyIDType> label = oracle_labels(all, linkl);

  std::map<MyIDType, int> task_of;
  std::map<MyIDType, size_t> index_of;
  for(size_t i = 0; i < all.size(); i++)
    {
      task_of[all[i].id] = all[i].task;
      index_of[all[i].id] = i;
    }

  /* the partition, with labels and owners */
  std::set<MyIDType> oracle_groups;
  int mismatches = 0;
  for(size_t i = 0; i < all.size(); i++)
    {
      const Everyone &e = all[i];
      if(label[i])
        oracle_groups.insert(label[i]);
      MyIDType got = e.in_group ? e.label : 0;
      if(got != label[i] && ++mismatches <= 10)
        ADD_FAILURE() << "particle " << e.id << " (type " << e.type << ", task " << e.task << ") has group " << got
                      << ", the oracle says " << label[i];
      if(got && e.label_task != task_of[e.label])
        ADD_FAILURE() << "label " << e.label << " names task " << e.label_task << ", its particle is on task "
                      << task_of[e.label];
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(TotNgroups, (int) oracle_groups.size());
  EXPECT_EQ(All.TotNgroups, TotNgroups);
  EXPECT_NE(out.find("Total number of groups with at least 32 particles: " + std::to_string(oracle_groups.size())),
            std::string::npos);

  /* the cases the fixture was built for */
  const Probes &pr = fx.probes;
  auto group_of = [&](MyIDType id) { return label[index_of.at(id)]; };
  EXPECT_NE(group_of(pr.bridge_a), 0u) << "two clumps of 20 joined exactly at the linking length form a group";
  EXPECT_EQ(group_of(pr.bridge_a), group_of(pr.bridge_b));
  EXPECT_EQ(group_of(pr.bridge_c), 0u) << "clumps joined a hair beyond the linking length stay apart";
  EXPECT_EQ(group_of(pr.bridge_d), 0u);
  EXPECT_NE(group_of(pr.chain32_first), 0u);
  EXPECT_EQ(group_of(pr.chain31_first), 0u);
  EXPECT_NE(group_of(pr.near_primary), 0u);
  EXPECT_NE(group_of(pr.first_doubling), 0u);
  EXPECT_NE(group_of(pr.inside_last_radius), 0u);
  EXPECT_EQ(group_of(pr.at_last_radius), 0u);
  if(NTask > 1)
    {
      std::vector<int> per_task(NTask, 0);
      for(MyIDType id : pr.chain32)
        per_task[task_of.at(id)]++;
      EXPECT_LT(*std::max_element(per_task.begin(), per_task.end()), 32) << "the chain of 32 lies on one task";
      std::set<int> tasks_of_chain;
      for(MyIDType id : pr.long_chain)
        tasks_of_chain.insert(task_of.at(id));
      EXPECT_GE((int) tasks_of_chain.size(), std::min(NTask, 3)) << "the long chain runs over three tasks";
      EXPECT_NE(group_of(pr.long_chain[0]), 0u);
      EXPECT_EQ(group_of(pr.long_chain[0]), group_of(pr.long_chain.back()));
    }

  /* the properties of every group, gathered from their owners */
  std::vector<group_properties> mine(Group, Group + Ngroups);
  std::vector<group_properties> groups = gather_from_all_tasks(mine);
  for(const group_properties &g : mine)
    EXPECT_EQ(g.MinIDTask, (MyIDType) ThisTask);
  for(int k = 1; k < Ngroups; k++)
    EXPECT_LT(Group[k - 1].MinID, Group[k].MinID);

  /* the weights matter only if the gas temperatures differ */
  std::set<double> temperatures;
  for(const Everyone &e : all)
    if(e.type == PARTTYPE_GAS)
      {
        EXPECT_TRUE(std::isfinite(e.temperature) && e.temperature > 0) << "gas " << e.id;
        temperatures.insert(e.temperature);
      }
  EXPECT_GT(temperatures.size(), 10u);

  std::map<MyIDType, Expected> expected = expected_groups(all, label);
  EXPECT_EQ(groups.size(), expected.size());
  for(const group_properties &g : groups)
    {
      if(!expected.count(g.MinID))
        {
          ADD_FAILURE() << "group " << g.MinID << " is not an oracle group";
          continue;
        }
      const Expected &x = expected.at(g.MinID);
      EXPECT_EQ(g.Len, x.len);
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        {
          EXPECT_EQ(g.LenType[t], x.lentype[t]) << "type " << t << " of group " << g.MinID;
          expect_close(g.MassType[t], x.masstype[t], "MassType", g.MinID);
        }
      expect_close(g.Mass, x.mass, "Mass", g.MinID);
      for(int k = 0; k < 3; k++)
        {
          EXPECT_GE(g.CM[k], 0.0);
          EXPECT_LT(g.CM[k], 100.0);
          EXPECT_LE(fabs(nearest_image(g.CM[k] - x.cm[k], 100.0)), 1e-12 * 100) << "CM of group " << g.MinID;
          expect_close(g.Vel[k], x.vel[k], "Vel", g.MinID);
        }
      expect_close(g.BH_Mass, x.bh_mass, "BH_Mass", g.MinID);
      expect_close(g.BH_Mdot, x.bh_mdot, "BH_Mdot", g.MinID);
      EXPECT_EQ(g.MaxDens, x.maxdens) << g.MinID;
      if(x.densest == 0)
        {
          EXPECT_EQ(g.index_maxdens, -1);
          EXPECT_EQ(g.task_maxdens, -1);
        }
      else
        {
          const Everyone &d = all[index_of.at(x.densest)];
          EXPECT_EQ(g.task_maxdens, d.task) << g.MinID;
          EXPECT_EQ(g.index_maxdens, d.index) << g.MinID;
        }
      expect_close(g.Sfr, x.sfr, "Sfr", g.MinID);
      expect_close(g.SFMass, x.sfmass, "SFMass", g.MinID);
      expect_close(g.NSFMass, x.nsfmass, "NSFMass", g.MinID);
      expect_close(g.StarMass, x.starmass, "StarMass", g.MinID);
      expect_close(g.StarInitialMass, x.star_initial, "StarInitialMass", g.MinID);
      expect_close(g.InitialMassWeightedStellarBirthZ, x.birth_z, "BirthZ", g.MinID);
      expect_close(g.InitialMassWeightedStellarAge, x.age, "StellarAge", g.MinID);
      expect_close(g.MassWeightedEntropy_sf, x.entropy_sf, "Entropy_sf", g.MinID);
      expect_close(g.MassWeightedEntropy_nsf, x.entropy_nsf, "Entropy_nsf", g.MinID);
      expect_close(g.MassWeightedTemperature_sf, x.temperature_sf, "Temperature_sf", g.MinID);
      expect_close(g.MassWeightedTemperature_nsf, x.temperature_nsf, "Temperature_nsf", g.MinID);
      for(int p = 0; p < 3; p++)
        {
          double v[2 * BG_NELEMENTS + 7];
          phase_of(g, p, v);
          for(int k = 0; k < 2 * BG_NELEMENTS + 7; k++)
            expect_close(v[k], x.phase[p][k], ("phase " + std::to_string(p) + " sum " + std::to_string(k)).c_str(),
                         g.MinID);
        }
    }

  capture_task0_output([]() { fof_release_groups(); });
  return out;
}

TEST(FofGroups, PartitionAndPropertiesMatchTheOracle)
{
  double linkl = linking_length_of_fixture();
  Fixture fx = make_fixture(linkl);
  load_fixture(fx, LINK_GUESS);
  check_pass_against_oracle(fx, linkl);
}

/* A table of 64 records, not much more than the exports of one search
 * with the largest attachment radius: the passes of both loops end early,
 * targets are redone, and the linking takes many passes per iteration. */
TEST(FofGroups, TinyExportTableGivesTheSameGroups)
{
  double linkl = linking_length_of_fixture();
  Fixture fx = make_fixture(linkl);
  load_fixture(fx, LINK_GUESS);
  All.BufferSize = 64.5 * 228 / (1024.0 * 1024.0);
  std::string out = check_pass_against_oracle(fx, linkl);
  All.BufferSize = 16;
  /* one line per pass of the attachment, one per further iteration: with
   * exports, some iteration took more than one pass */
  if(NTask > 1)
    {
      EXPECT_GT(count_occurrences_of(out, "still finding nearest..."),
                count_occurrences_of(out, "fof-nearest iteration") + 1);
    }
}

/* The whole pass gives back every block it took, on every task, and leaves
 * the full tree over all particles behind.  The domain and tree arrays are
 * taken anew by the pass (and may grow), so they are given back before and
 * after it: what remains must be what was there. */
TEST(FofGroups, ArenaAndTreeAfterThePass)
{
  double linkl = linking_length_of_fixture();
  load_fixture(make_fixture(linkl), LINK_GUESS);
  force_treefree();
  domain_free();

  size_t before = AllocatedBytes;
  std::string table_before = capture_task0_output([]() { dump_memory_table(); });
  std::string out = capture_task0_output([]() { fof_fof(-1, 0); });

  EXPECT_EQ(TreeReconstructFlag, 0);
  EXPECT_GT(All.TotNgroups, 0);

  /* the root of the rebuilt tree holds the mass of every particle */
  double mass = 0, total;
  for(int i = 0; i < NumPart; i++)
    mass += P[i].Mass;
  MPI_Allreduce(&mass, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(Nodes[All.MaxPart].u.d.mass, total);

  force_treefree();
  domain_free();
  EXPECT_EQ(AllocatedBytes, before);
  EXPECT_EQ(capture_task0_output([]() { dump_memory_table(); }), table_before);

  for(const char *line : {"\nBegin to compute FoF group catalogues...", "\nComoving linking length: ",
                          "Start linking particles", "have done ", "Local groups found.",
                          "done finding nearest dm-particle", "Finished computing FoF groups."})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

/* A node of two unlinked primaries a and b (opposite corners, farther
 * apart than the linking length) lies wholly inside the linking sphere of
 * a primary r across a task border.  The first search from r labels both;
 * a later one, after r's label fell, must reach both again, or b keeps the
 * old label and the group splits.  r heads a chain of 40 primaries that
 * makes the group, whose next member is too far from the node to mend
 * b's label.  The node is a cell of the local tree next to a face
 * between top leaves of two tasks, with a first in the node's walk order
 * or b first. */
void add_split_site(std::vector<Proto> &all, const double *corner, double s, double L, bool a_first,
                    MyIDType id_a, MyIDType id_b, MyIDType id_chain)
{
  auto put = [&](MyIDType id, double x, double y, double z) {
    Proto q;
    memset(&q, 0, sizeof q);
    q.type = PRIMARY;
    q.id = id;
    q.mass = 0.25 * (double) (1 + all.size() % 7);
    q.timebin = 10;
    q.pos[0] = periodic_wrap(x, 100.0);
    q.pos[1] = periodic_wrap(y, 100.0);
    q.pos[2] = periodic_wrap(z, 100.0);
    all.push_back(q);
  };
  double c[3];
  for(int k = 0; k < 3; k++)
    c[k] = corner[k] + 0.5 * s;
  double sign = a_first ? -1 : 1;
  put(id_a, c[0] + sign * 0.48 * s, c[1] + sign * 0.48 * s, c[2] + sign * 0.48 * s);
  put(id_b, c[0] - sign * 0.48 * s, c[1] - sign * 0.48 * s, c[2] - sign * 0.48 * s);
  for(int n = 0; n < 40; n++)
    put(id_chain + 3 * (MyIDType) n, c[0] + 0.6 * s + 0.9 * L * n, c[1], c[2]);
}

/* the task that owns the top leaf holding a point, after a decomposition */
int owner_of(const double *pos)
{
  return DomainTask[top_leaf_of_key(key_of_position(pos))];
}

TEST(FofGroups, ImportedSearchesKeepGroupsWhole)
{
  if(NTask < 2)
    GTEST_SKIP() << "needs a border between tasks";

  /* a sparse lattice, no two of its particles linked */
  std::vector<Proto> background;
  for(int i = 0; i < 12 * 12 * 12; i++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PRIMARY;
      q.id = 1000000 + 3 * (MyIDType) i;
      q.mass = 0.25 * (double) (1 + i % 7);
      q.timebin = 10;
      q.pos[0] = (i % 12 + 0.5) * 100.0 / 12;
      q.pos[1] = (i / 12 % 12 + 0.5) * 100.0 / 12;
      q.pos[2] = (i / 144 + 0.5) * 100.0 / 12;
      background.push_back(q);
    }
  /* two particles at the corners fix the key cube, whatever else is added */
  for(int k = 0; k < 2; k++)
    {
      Proto q = background[k];
      q.id = 5000000 + (MyIDType) k;
      for(double &x : q.pos)
        x = k ? 99.9999 : 0.0;
      background.push_back(q);
    }
  Fixture fx;
  fx.particles = background;
  load_fixture(fx, 2.0);

  /* the tree's cells of side s: a linking length of 1.6 s lets a cell
   * fit into a sphere whose centre lies outside it */
  const double s = DomainLen / 64, L = 1.6 * s;
  double corner0[3] = {DomainCorner[0], DomainCorner[1], DomainCorner[2]};

  /* Sites: cells whose +x face is a border between tasks, away from the
   * lattice and from each other.  Adding them moves borders, so which of
   * them still straddle one is seen after the pass. */
  std::vector<std::array<double, 3>> sites;
  for(int ix = 0; ix < 63 && sites.size() < 24; ix++)
    for(int iy = 2; iy < 62 && sites.size() < 24; iy += 3)
      for(int iz = 2; iz < 62 && sites.size() < 24; iz += 5)
        {
          double corner[3] = {corner0[0] + ix * s, corner0[1] + iy * s, corner0[2] + iz * s};
          double inside[3] = {corner[0] + 0.5 * s, corner[1] + 0.5 * s, corner[2] + 0.5 * s};
          double across[3] = {inside[0] + s, inside[1], inside[2]};
          if(owner_of(inside) == owner_of(across))
            continue;
          bool clear = true;
          for(const Proto &q : background)
            if(periodic_distance2(q.pos, inside, 100.0) < 4 * L * L)
              clear = false;
          for(const auto &other : sites)
            if(periodic_distance2(other.data(), corner, 100.0) < 36 * L * L)
              clear = false;
          if(clear)
            sites.push_back({corner[0], corner[1], corner[2]});
        }

  fx.particles = background;
  for(size_t k = 0; k < sites.size(); k++)
    add_split_site(fx.particles, sites[k].data(), s, L, k % 2 == 0, 100 + 3 * k, 900000 + 3 * k, 2000 + 1000 * k);
  load_fixture(fx, L);

  capture_task0_output([]() { fof_find_groups_and_properties(); });
  std::vector<Everyone> all = gather_everyone();
  std::vector<MyIDType> label = oracle_labels(all, LinkL);

  std::map<MyIDType, size_t> index_of;
  for(size_t i = 0; i < all.size(); i++)
    index_of[all[i].id] = i;
  int straddling[2] = {0, 0};
  for(size_t k = 0; k < sites.size(); k++)
    {
      const Everyone &a = all[index_of.at(100 + 3 * k)], &b = all[index_of.at(900000 + 3 * k)];
      const Everyone &r = all[index_of.at(2000 + 1000 * k)];
      if(a.task != b.task || a.task == r.task || periodic_distance2(a.pos, b.pos, 100.0) <= LinkL * LinkL)
        continue;
      straddling[k % 2]++;
      EXPECT_EQ(label[index_of.at(a.id)], a.id);
      EXPECT_EQ(b.in_group ? b.label : 0, a.id) << "b of site " << k << ", a " << (k % 2 == 0 ? "first" : "last");
      EXPECT_EQ(a.in_group ? a.label : 0, a.id);
    }
  EXPECT_GT(straddling[0], 0) << "no site with a first across a border";
  EXPECT_GT(straddling[1], 0) << "no site with b first across a border";
  for(size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(all[i].in_group ? all[i].label : 0, label[i]) << "particle " << all[i].id;

  capture_task0_output([]() { fof_release_groups(); });
}

}  // namespace
