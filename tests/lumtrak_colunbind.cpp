/* Unbinding of the candidates of a group too large for one task.
 *
 * The distributed potential of a set spread over the tasks against direct
 * sums with the softened kernel written here; the collective unbinding of a
 * planted clump with a hot component against the serial unbinding of the
 * same particles on one task and against an unbinding written here on
 * direct-sum potentials; its edge cases (a set below DesLinkNgb, a set of
 * unbound members only, the choice of the centre); and the unbinding of
 * hand-made marked candidates gathered on their task. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "plummer_util.h"
#include "proto.h"
#include "tree_support.h"

namespace {

constexpr double BOX = 100.0;
/* softening of each type: gas, dark matter and stars differ */
const double EPS[PARTTYPE_COUNT] = {0.02, 0.01, 0.03, 0.03, 0.015, 0.01};

void set_softenings(void)
{
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      All.SofteningTable[t] = EPS[t];
      All.ForceSoftening[t] = 2.8 * EPS[t];
    }
}

class ColUnbindEnvironment : public testing::Environment {
  void SetUp() override
  {
    setup_decomposition_environment(256);
    boxSize = BOX;
    boxHalf = 0.5 * BOX;
    inverse_boxSize = 1.0 / BOX;
    All.G = 1.0;
    All.Hubble = 0.1;
    All.Omega0 = 0.3;
    All.OmegaLambda = 0.7;
    All.BufferSize = 4;
    set_softenings();
    std::mt19937_64 rng(4711);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
      RndTable[i] = uni(rng);
    GlobFlag = 0;
  }
};
testing::Environment *const colunbind_env = testing::AddGlobalTestEnvironment(new ColUnbindEnvironment);

/* the settings a test changes, set anew by each */
void settings(double theta, int comoving, double time, int desngb)
{
  All.ErrTolThetaLumtrak = theta;
  All.ComovingIntegrationOn = comoving;
  All.Time = time;
  All.DesLinkNgb = desngb;
  All.BufferSize = 4;
  set_softenings();
}

struct Body {
  MyIDType id;
  int type;
  double pos[3], vel[3];
  double mass;
  double u; /* specific internal energy of gas */
};

double expansion(void)
{
  return All.ComovingIntegrationOn ? All.Time : 1.0;
}

double hubble_rate(void)
{
  if(!All.ComovingIntegrationOn)
    return 0;
  double a = All.Time;
  return All.Hubble *
         std::sqrt(All.Omega0 / (a * a * a) + (1 - All.Omega0 - All.OmegaLambda) / (a * a) + All.OmegaLambda);
}

/* Specific potential of every member from all other members, with the
 * softening of the member whose potential it is, times G / a. */
std::map<MyIDType, double> direct_potentials(const std::vector<Body> &bodies, const std::set<MyIDType> &members)
{
  std::vector<const Body *> set;
  for(const Body &b : bodies)
    if(members.count(b.id))
      set.push_back(&b);
  std::map<MyIDType, double> pot;
  for(const Body *a : set)
    {
      double h = 2.8 * EPS[a->type], sum = 0;
      for(const Body *b : set)
        if(b != a)
          sum += b->mass * spline_kernel_potential(std::sqrt(periodic_distance2(a->pos, b->pos, BOX)), h);
      pot[a->id] = All.G / expansion() * sum;
    }
  return pot;
}

struct Energies {
  std::map<MyIDType, double> pot, kin, total;
};

/* Potentials from direct sums, kinetic energies about the bulk velocity
 * with the Hubble flow about the centre of mass (nearest images taken from
 * the member of lowest potential), and total specific energies. */
Energies reference_energies(const std::vector<Body> &bodies, const std::set<MyIDType> &members)
{
  Energies e;
  e.pot = direct_potentials(bodies, members);
  const Body *centre = nullptr;
  for(const Body &b : bodies)
    if(members.count(b.id) && (!centre || e.pot[b.id] < e.pot[centre->id]))
      centre = &b;

  double mt = 0, s[3] = {0, 0, 0}, v[3] = {0, 0, 0};
  for(const Body &b : bodies)
    if(members.count(b.id))
      {
        mt += b.mass;
        for(int k = 0; k < 3; k++)
          {
            s[k] += b.mass * nearest_image(b.pos[k] - centre->pos[k], BOX);
            v[k] += b.mass * b.vel[k];
          }
      }
  double cm[3];
  for(int k = 0; k < 3; k++)
    cm[k] = periodic_wrap(centre->pos[k] + s[k] / mt, BOX);

  const double a = expansion(), H = hubble_rate();
  for(const Body &b : bodies)
    if(members.count(b.id))
      {
        double u2 = 0;
        for(int k = 0; k < 3; k++)
          {
            double u = (b.vel[k] - v[k] / mt) / a + H * a * nearest_image(b.pos[k] - cm[k], BOX);
            u2 += u * u;
          }
        e.kin[b.id] = 0.5 * u2;
        e.total[b.id] = e.kin[b.id] + e.pot[b.id] + (b.type == PARTTYPE_GAS ? b.u : 0.0);
      }
  return e;
}

/* One removal step: the members with positive energy above the energy a
 * quarter of the way down from the most unbound leave. */
std::set<MyIDType> remove_step(const std::set<MyIDType> &members, const std::map<MyIDType, double> &energy)
{
  std::vector<double> sorted;
  for(MyIDType id : members)
    sorted.push_back(energy.at(id));
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  double limit = sorted[(size_t) (0.25 * (double) sorted.size())];
  std::set<MyIDType> keep;
  for(MyIDType id : members)
    if(!(energy.at(id) > 0 && energy.at(id) > limit))
      keep.insert(id);
  return keep;
}

/* The unbinding with every energy recomputed by direct sums in every pass. */
std::set<MyIDType> reference_unbind(const std::vector<Body> &bodies, std::set<MyIDType> members)
{
  while(true)
    {
      std::set<MyIDType> keep = remove_step(members, reference_energies(bodies, members).total);
      bool removed = keep.size() < members.size();
      members = keep;
      if(!removed || (int) members.size() < All.DesLinkNgb)
        break;
    }
  return members;
}

std::set<MyIDType> ids_of(const std::vector<Body> &bodies)
{
  std::set<MyIDType> ids;
  for(const Body &b : bodies)
    ids.insert(b.id);
  return ids;
}

size_t symmetric_difference(const std::set<MyIDType> &a, const std::set<MyIDType> &b)
{
  size_t n = 0;
  for(MyIDType id : a)
    n += !b.count(id);
  for(MyIDType id : b)
    n += !a.count(id);
  return n;
}

double agreement(const std::set<MyIDType> &a, const std::set<MyIDType> &b)
{
  size_t common = 0;
  for(MyIDType id : a)
    common += b.count(id);
  return (double) common / (double) std::max<size_t>(1, std::max(a.size(), b.size()));
}

Proto proto_of(const Body &b)
{
  Proto q;
  memset(&q, 0, sizeof q);
  q.id = b.id;
  q.type = b.type;
  q.grnr = 0;
  q.timebin = 10;
  q.mass = b.mass;
  for(int k = 0; k < 3; k++)
    {
      q.pos[k] = b.pos[k];
      q.vel[k] = b.vel[k];
    }
  for(int k = 0; k < 6; k++)
    q.cost[k] = 1;
  return q;
}

/* the finder's fields that the loaders leave undefined */
void set_finder_fields(const std::vector<Body> &bodies)
{
  std::map<MyIDType, double> u;
  for(const Body &b : bodies)
    u[b.id] = b.u;
  for(int i = 0; i < NumPart; i++)
    {
      P[i].int_energy = u.at(P[i].ID);
      P[i].DM_Potential = 777.0;
      P[i].DM_BindingEnergy = 0;
      P[i].DM_KineticEnergy = 0;
    }
}

/* The bodies dealt round-robin to the tasks and decomposed; the tree
 * arrays stay allocated for the set's trees. */
void load_decomposed(const std::vector<Body> &bodies)
{
  std::vector<Proto> all;
  for(const Body &b : bodies)
    all.push_back(proto_of(b));
  tree_load_and_decompose(all);
  set_finder_fields(bodies);
}

std::vector<unbind_data> local_members(const std::set<MyIDType> &members)
{
  std::vector<unbind_data> list;
  for(int i = 0; i < NumPart; i++)
    if(members.count(P[i].ID))
      list.push_back({i});
  list.reserve(list.size() + 1);
  return list;
}

/* what a task holds of a particle after a computation */
struct Row {
  MyIDType id;
  int task;
  int position; /* in the member list, -1 for none */
  int bound;    /* among the members still bound */
  int type;
  double pot, kin, energy;
};

std::vector<Row> gather_rows(const std::vector<unbind_data> &list, int nbound)
{
  std::vector<int> position(NumPart, -1), bound(NumPart, 0);
  for(size_t k = 0; k < list.size(); k++)
    position[list[k].index] = (int) k;
  for(int k = 0; k < nbound; k++)
    bound[list[k].index] = 1;
  std::vector<Row> local;
  for(int i = 0; i < NumPart; i++)
    local.push_back(Row{P[i].ID, ThisTask, position[i], bound[i], P[i].Type, P[i].DM_Potential,
                        P[i].DM_KineticEnergy, P[i].DM_BindingEnergy});
  return gather_sorted_by_id(local);
}

/* the serial unbinding of the members, all particles loaded on this task */
std::set<MyIDType> serial_unbind(const std::vector<Body> &bodies, const std::set<MyIDType> &members)
{
  force_treefree(); /* the local tree takes the node arrays' place */
  int room = (int) bodies.size() + 16;
  bind_capacities(room, room, room, room);
  std::vector<Proto> all;
  for(const Body &b : bodies)
    all.push_back(proto_of(b));
  load_particles(all, [](size_t, const Proto &) { return ThisTask; });
  set_finder_fields(bodies);

  std::vector<unbind_data> list = local_members(members);
  lumtrak_loctree_treeallocate((int) (All.MaxPart * 0.7) + 200, All.MaxPart);
  lumtrak_loctree_findExtent((int) list.size(), list.data());
  int len_non_gas;
  int n = lumtrak_unbind(list.data(), (int) list.size(), &len_non_gas);
  lumtrak_loctree_treefree();

  std::set<MyIDType> bound;
  for(int k = 0; k < n; k++)
    bound.insert(P[list[k].index].ID);
  return bound;
}

/* ---- particle sets ---- */

std::vector<Body> uniform_background(int n, MyIDType id0, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, BOX);
  std::vector<Body> out;
  for(int i = 0; i < n; i++)
    {
      Body b;
      memset(&b, 0, sizeof b);
      b.id = id0 + i;
      b.type = PARTTYPE_DM;
      b.mass = 0.5;
      for(int k = 0; k < 3; k++)
        b.pos[k] = uni(rng);
      out.push_back(b);
    }
  return out;
}

/* a Plummer sphere of n particles in equilibrium, moving with bulk */
void add_plummer(std::vector<Body> &out, std::mt19937_64 &rng, int n, double mtot, double a, const double *centre,
                 const double *bulk, MyIDType id0)
{
  for(int i = 0; i < n; i++)
    {
      double dx[3], dv[3];
      plummer_draw(rng, mtot, a, dx, dv);
      Body b;
      memset(&b, 0, sizeof b);
      for(int k = 0; k < 3; k++)
        {
          b.pos[k] = periodic_wrap(centre[k] + dx[k], BOX);
          b.vel[k] = bulk[k] + dv[k];
        }
      b.mass = mtot / n;
      b.type = PARTTYPE_DM;
      b.id = id0 + i;
      out.push_back(b);
    }
}

/* A mixed clump across the box face x = 0 with a coincident pair. */
std::vector<Body> mixed_clump(int n, MyIDType id0, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(-0.6, 0.6);
  const int types[4] = {PARTTYPE_GAS, PARTTYPE_DM, PARTTYPE_STAR, PARTTYPE_BH};
  std::vector<Body> out;
  for(int i = 0; i < n; i++)
    {
      Body b;
      memset(&b, 0, sizeof b);
      b.id = id0 + i;
      b.type = types[i % 4];
      b.mass = 0.25 * (1 + i % 5);
      const double centre[3] = {99.8, 50.0, 0.3};
      double scale = i < n / 2 ? 0.2 : 1.0; /* a dense core and a halo */
      for(int k = 0; k < 3; k++)
        b.pos[k] = periodic_wrap(centre[k] + scale * uni(rng), BOX);
      out.push_back(b);
    }
  /* two members at one point: each counts the other at zero distance */
  for(int k = 0; k < 3; k++)
    out[n - 1].pos[k] = out[n - 2].pos[k];
  return out;
}

void expect_potentials(const std::vector<Row> &rows, const std::set<MyIDType> &which,
                       const std::map<MyIDType, double> &ref, double tol, const char *what)
{
  size_t seen = 0;
  for(const Row &r : rows)
    if(which.count(r.id))
      {
        seen++;
        double want = ref.at(r.id);
        ASSERT_NEAR(r.pot, want, tol * std::fabs(want)) << what << ": particle " << r.id;
      }
  EXPECT_EQ(seen, which.size()) << what;
}

/* ---- the distributed potential ---- */

/* Every member's potential from the set's particles of all tasks, with the
 * target's softening and without its own mass, against direct sums; the
 * particles outside the set neither get a potential nor contribute. */
TEST(LumtrakPotential, DistributedPotentialAgainstDirectSums)
{
  std::vector<Body> bodies = mixed_clump(500, 1, 31);
  std::set<MyIDType> members = ids_of(bodies);
  std::vector<Body> background = uniform_background(2000, 100000, 32);
  bodies.insert(bodies.end(), background.begin(), background.end());

  struct Case {
    const char *name;
    double theta;
    double buffer_mb; /* small: many passes of the export loop */
  };
  const Case cases[] = {{"exact, many export passes", 0.0, 0.2}, {"opening angle 0.7", 0.7, 4}};
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      settings(c.theta, 0, 1.0, 20);
      load_decomposed(bodies);
      std::vector<unbind_data> list = local_members(members);
      force_treebuild((int) list.size(), list.data());
      All.BufferSize = c.buffer_mb;
      lumtrak_potential_compute((int) list.size(), list.data(), 0, 0.0);
      All.BufferSize = 4;

      std::vector<Row> rows = gather_rows(list, 0);
      std::map<MyIDType, double> ref = direct_potentials(bodies, members);
      if(c.theta == 0)
        expect_potentials(rows, members, ref, 1e-10, "exact");
      else
        {
          std::vector<double> relerr;
          for(const Row &r : rows)
            if(members.count(r.id))
              relerr.push_back(std::fabs(r.pot / ref.at(r.id) - 1));
          std::sort(relerr.begin(), relerr.end());
          EXPECT_LT(relerr[relerr.size() / 2], 3e-3);
          EXPECT_LT(relerr[(size_t) (0.99 * relerr.size())], 2e-2);
        }
      for(const Row &r : rows)
        if(!members.count(r.id))
          {
            ASSERT_EQ(r.pot, 777.0) << "particle " << r.id << " is no member";
          }
    }
}

/* A set whose members lie on only some tasks, in a comoving run (G / a),
 * recomputed in phase 1: only members above the weakly bound limit get new
 * potentials; one exactly at the limit keeps its old one. */
TEST(LumtrakPotential, PhaseOneAndMembersOnSomeTasks)
{
  settings(0.0, 1, 0.5, 20);
  std::vector<Body> bodies = mixed_clump(300, 1, 41);
  std::vector<Body> background = uniform_background(2000, 100000, 42);
  bodies.insert(bodies.end(), background.begin(), background.end());
  std::set<MyIDType> candidates;
  for(const Body &b : bodies)
    if(b.id < 100000 || b.id % 4 == 0)
      candidates.insert(b.id);
  load_decomposed(bodies);

  /* members: the clump and a quarter of the background (spread over all
   * tasks), of these the particles on the even tasks (on one task, all) */
  struct Holder {
    MyIDType id;
    int task;
  };
  std::vector<Holder> local;
  for(int i = 0; i < NumPart; i++)
    local.push_back({P[i].ID, ThisTask});
  std::vector<Holder> holders = gather_from_all_tasks(local);
  std::set<MyIDType> members;
  for(const Holder &h : holders)
    if(h.task % 2 == 0 && candidates.count(h.id))
      members.insert(h.id);
  if(NTask > 1)
    {
      ASSERT_LT(members.size(), candidates.size());
    }

  const double limit = 0.5;
  auto energy_of = [limit](MyIDType id) { return id % 3 == 0 ? -1.0 : (id % 3 == 1 ? limit : 2.0); };
  std::vector<unbind_data> list = local_members(members);
  for(const unbind_data &d : list)
    {
      P[d.index].DM_BindingEnergy = energy_of(P[d.index].ID);
      P[d.index].DM_Potential = 1000.0 + (double) P[d.index].ID;
    }

  force_treebuild((int) list.size(), list.data());
  lumtrak_potential_compute((int) list.size(), list.data(), 1, limit);

  std::vector<Row> rows = gather_rows(list, 0);
  std::map<MyIDType, double> ref = direct_potentials(bodies, members);
  std::set<MyIDType> recomputed, kept;
  for(MyIDType id : members)
    (energy_of(id) > limit ? recomputed : kept).insert(id);
  ASSERT_FALSE(recomputed.empty());
  expect_potentials(rows, recomputed, ref, 1e-10, "above the limit");
  for(const Row &r : rows)
    if(kept.count(r.id))
      {
        ASSERT_EQ(r.pot, 1000.0 + (double) r.id) << "particle " << r.id << " is not above the limit";
      }
}

/* ---- the collective unbinding ---- */

/* A Plummer clump across a box face with gas and stars, a hot component
 * passing through it and hot gas at rest in it. */
std::vector<Body> planted_clump(std::set<MyIDType> *hot)
{
  std::mt19937_64 rng(2025);
  std::vector<Body> bodies;
  const double centre[3] = {0.2, 50.0, 50.0}, zero[3] = {0, 0, 0};
  add_plummer(bodies, rng, 300, 1.0, 0.3, centre, zero, 1);
  for(Body &b : bodies)
    {
      if(b.id % 7 == 0)
        {
          b.type = PARTTYPE_GAS;
          b.u = 0.01;
        }
      else if(b.id % 11 == 0)
        b.type = PARTTYPE_STAR;
    }

  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int i = 0; i < 70; i++)
    {
      Body b;
      memset(&b, 0, sizeof b);
      b.id = 10001 + i;
      b.mass = 1.0 / 300;
      double r = 0.2 + 0.8 * uni(rng), ct = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), st = std::sqrt(1 - ct * ct);
      double dir[3] = {st * std::cos(phi), st * std::sin(phi), ct};
      double vesc = std::sqrt(2 * 1.0 / r);
      if(i < 60)
        {
          b.type = PARTTYPE_DM;
          for(int k = 0; k < 3; k++)
            b.vel[k] = 4 * vesc * dir[(k + 1) % 3];
        }
      else
        {
          b.type = PARTTYPE_GAS;
          b.u = 20 * vesc * vesc;
        }
      for(int k = 0; k < 3; k++)
        b.pos[k] = periodic_wrap(centre[k] + r * dir[k], BOX);
      bodies.push_back(b);
      hot->insert(b.id);
    }
  return bodies;
}

/* The bound set of the planted clump: the same as the serial unbinding
 * of the particles on one task (exactly with exact potentials), close to
 * the unbinding with direct sums, every hot particle gone; the survivors
 * are the first entries of the list, their type counts in lentype, and the
 * last pass, which removed nothing, left exact potentials and energies. */
TEST(LumtrakColUnbind, PlantedClumpAgainstSerialAndDirectSums)
{
  std::set<MyIDType> hot;
  std::vector<Body> bodies = planted_clump(&hot);
  std::set<MyIDType> members = ids_of(bodies);
  std::vector<Body> background = uniform_background(2000, 100000, 33);
  bodies.insert(bodies.end(), background.begin(), background.end());

  struct Case {
    const char *name;
    double theta;
    int comoving;
    double time;
  };
  const Case cases[] = {{"exact potentials", 0.0, 0, 1.0}, {"opening angle 0.7, comoving", 0.7, 1, 0.5}};
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      settings(c.theta, c.comoving, c.time, 20);
      std::set<MyIDType> serial = serial_unbind(bodies, members);

      load_decomposed(bodies);
      std::vector<unbind_data> list = local_members(members);
      int lentype[PARTTYPE_COUNT];
      int num = lumtrak_col_unbind(list.data(), (int) list.size(), lentype);

      int counted[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
      for(int k = 0; k < num; k++)
        counted[P[list[k].index].Type]++;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        EXPECT_EQ(lentype[t], counted[t]) << "type " << t;

      std::vector<Row> rows = gather_rows(list, num);
      std::set<MyIDType> collective;
      for(const Row &r : rows)
        if(r.bound)
          collective.insert(r.id);
      std::set<MyIDType> reference = reference_unbind(bodies, members);

      EXPECT_GT(collective.size(), 250u);
      for(MyIDType id : hot)
        {
          EXPECT_FALSE(collective.count(id)) << "hot particle " << id;
          EXPECT_FALSE(serial.count(id)) << "hot particle " << id;
        }
      if(c.theta == 0)
        {
          EXPECT_EQ(collective, serial);
        }
      else
        {
          EXPECT_LE(symmetric_difference(collective, serial), std::max<size_t>(3, collective.size() / 100));
        }
      EXPECT_GE(agreement(collective, reference), 0.97);

      if(c.theta == 0)
        {
          Energies e = reference_energies(bodies, collective);
          expect_potentials(rows, collective, e.pot, 1e-9, "final potentials");
          for(const Row &r : rows)
            if(r.bound)
              {
                ASSERT_NEAR(r.kin, e.kin.at(r.id), 1e-9 * e.kin.at(r.id) + 1e-12) << "particle " << r.id;
                ASSERT_NEAR(r.energy, e.total.at(r.id), 1e-9 * std::fabs(e.pot.at(r.id))) << "particle " << r.id;
              }
        }
    }
}

/* A set below DesLinkNgb gets one whole pass: potentials of all members,
 * one removal step (the quarter rule keeps two of four hot members), and
 * no second pass. */
TEST(LumtrakColUnbind, SmallSetGetsOnePass)
{
  settings(0.0, 0, 1.0, 20);
  std::vector<Body> bodies;
  for(int i = 0; i < 8; i++)
    {
      Body b;
      memset(&b, 0, sizeof b);
      b.id = 1 + i;
      b.type = PARTTYPE_DM;
      b.mass = 1;
      b.pos[0] = 30 + 0.05 * (i % 2);
      b.pos[1] = 30 + 0.05 * ((i / 2) % 2);
      b.pos[2] = 30 + 0.05 * (i / 4);
      if(i >= 4)
        b.vel[i - 4 < 3 ? i - 4 : 0] = 10.0 * (i - 3);
      bodies.push_back(b);
    }
  std::set<MyIDType> members = ids_of(bodies);
  std::vector<Body> background = uniform_background(2000, 1000, 7);
  bodies.insert(bodies.end(), background.begin(), background.end());

  load_decomposed(bodies);
  std::vector<unbind_data> list = local_members(members);
  int lentype[PARTTYPE_COUNT];
  int num = lumtrak_col_unbind(list.data(), (int) list.size(), lentype);

  std::vector<Row> rows = gather_rows(list, num);
  Energies e = reference_energies(bodies, members);
  std::set<MyIDType> expect = remove_step(members, e.total), got;
  for(const Row &r : rows)
    if(r.bound)
      got.insert(r.id);
  EXPECT_EQ(expect.size(), 6u);
  EXPECT_EQ(got, expect);
  expect_potentials(rows, members, e.pot, 1e-10, "the one pass");
}

/* With every member unbound no running count reaches zero, the weakly
 * bound limit is -1e30, and the phase-1 pass recomputes every potential
 * from the members that are left. */
TEST(LumtrakColUnbind, AllUnboundRecomputesEveryPotential)
{
  settings(0.0, 0, 1.0, 20);
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<Body> bodies;
  for(int i = 0; i < 28; i++)
    {
      Body b;
      memset(&b, 0, sizeof b);
      b.id = 1 + i;
      b.type = PARTTYPE_DM;
      b.mass = 0.001;
      for(int k = 0; k < 3; k++)
        {
          b.pos[k] = 60 + 20 * uni(rng);
          b.vel[k] = 5 * uni(rng);
        }
      bodies.push_back(b);
    }
  std::set<MyIDType> members = ids_of(bodies);

  load_decomposed(bodies);
  std::vector<unbind_data> list = local_members(members);
  int nlocal = (int) list.size(), nmin;
  MPI_Allreduce(&nlocal, &nmin, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  ASSERT_GE(nmin, 2) << "every task holds at least two members";

  int lentype[PARTTYPE_COUNT];
  int num = lumtrak_col_unbind(list.data(), (int) list.size(), lentype);
  std::vector<Row> rows = gather_rows(list, num);

  Energies first = reference_energies(bodies, members);
  for(const auto &kv : first.total)
    ASSERT_GT(kv.second, 0) << "particle " << kv.first << " is bound";
  std::set<MyIDType> second_set = remove_step(members, first.total);
  ASSERT_EQ(second_set.size(), 21u);
  Energies second = reference_energies(bodies, second_set);
  std::set<MyIDType> expect = remove_step(second_set, second.total), got;
  for(const Row &r : rows)
    if(r.bound)
      got.insert(r.id);
  EXPECT_EQ(got, expect);
  EXPECT_EQ(got.size(), 16u);
  expect_potentials(rows, second_set, second.pot, 1e-10, "second pass");
  std::set<MyIDType> left_first;
  for(MyIDType id : members)
    if(!second_set.count(id))
      left_first.insert(id);
  expect_potentials(rows, left_first, first.pot, 1e-10, "first pass");
}

/* The centre is the member of lowest potential, on the lowest task holding
 * that value; it shows in the Hubble flow of a comoving run when the set
 * spans more than half the box, so that nearest images depend on it.  Two
 * members tie exactly (all terms are exact binary numbers); unequal masses
 * make one of them the deeper. */
TEST(LumtrakColUnbind, CentreIsTheLowestPotentialOnTheLowestTask)
{
  int across_tasks = 0, deeper_above = 0;
  struct Masses {
    double a, b;
  };
  for(Masses m : {Masses{360, 360}, Masses{720, 360}, Masses{360, 720}})
    for(double shift : {0.0, 15.0, 30.0, 45.0, 60.0, 75.0})
      {
        SCOPED_TRACE("masses " + std::to_string(m.a) + " " + std::to_string(m.b) + " shift " + std::to_string(shift));
        settings(0.0, 1, 1.0, 20);
        /* softening 1 (support 2.8) for these: all pairs are Newtonian and
         * the self term is exactly -m */
        All.SofteningTable[PARTTYPE_DM] = 1.0;
        All.ForceSoftening[PARTTYPE_DM] = 2.8;

        std::vector<Body> bodies(3);
        const double xyz[3][3] = {{16, 40, 40}, {52, 40, 40}, {84, 64, 40}}; /* |AB| = 36, |AC| = |BC| = 40 */
        const double mass[3] = {m.a, m.b, 360};
        for(int j = 0; j < 3; j++)
          {
            memset(&bodies[j], 0, sizeof(Body));
            bodies[j].id = 1 + j;
            bodies[j].type = PARTTYPE_DM;
            bodies[j].mass = mass[j];
            for(int k = 0; k < 3; k++)
              bodies[j].pos[k] = periodic_wrap(xyz[j][k] + (k == 0 ? shift : 0.5 * shift), BOX);
          }
        std::set<MyIDType> members = ids_of(bodies);

        load_decomposed(bodies);
        std::vector<unbind_data> list = local_members(members);
        int lentype[PARTTYPE_COUNT];
        int num = lumtrak_col_unbind(list.data(), (int) list.size(), lentype);
        std::vector<Row> rows = gather_rows(list, num);
        std::vector<Row> set;
        for(const Row &r : rows)
          if(members.count(r.id))
            set.push_back(r);
        ASSERT_EQ(set.size(), 3u);

        /* the exact potentials */
        const double expect_pot[3] = {-m.b / 36 - 9, -m.a / 36 - 9, -(m.a + m.b) / 40};
        for(int j = 0; j < 3; j++)
          ASSERT_EQ(set[j].pot, expect_pot[j]) << "member " << j;

        /* the expected centre: lowest potential, then lowest task, then
         * first in the task's list */
        int centre = 0;
        for(int j = 1; j < 3; j++)
          {
            const Row &a = set[j], &b = set[centre];
            if(a.pot < b.pot || (a.pot == b.pot && (a.task < b.task || (a.task == b.task && a.position < b.position))))
              centre = j;
          }
        if(m.a == m.b && set[0].task != set[1].task)
          across_tasks++;
        /* a shallower member on a lower task must not send its position too */
        if(m.a != m.b && set[1 - centre].task < set[centre].task)
          deeper_above++;

        auto kinetic = [&](int c, int j) {
          double mt = 0, s[3] = {0, 0, 0};
          for(int i = 0; i < 3; i++)
            {
              mt += bodies[i].mass;
              for(int k = 0; k < 3; k++)
                s[k] += bodies[i].mass * nearest_image(bodies[i].pos[k] - bodies[c].pos[k], BOX);
            }
          double u2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double cm = periodic_wrap(bodies[c].pos[k] + s[k] / mt, BOX);
              double u = hubble_rate() * nearest_image(bodies[j].pos[k] - cm, BOX);
              u2 += u * u;
            }
          return 0.5 * u2;
        };
        int other = centre == 0 ? 1 : 0;
        for(int j = 0; j < 3; j++)
          EXPECT_NEAR(set[j].kin, kinetic(centre, j), 1e-12 * kinetic(centre, j)) << "member " << j;
        ASSERT_GT(std::fabs(kinetic(other, 0) - kinetic(centre, 0)), 0.01 * kinetic(centre, 0))
            << "the two candidate centres must give different flows";
        EXPECT_EQ(num, (int) list.size()) << "nothing is removed";
      }
  if(NTask > 1)
    {
      EXPECT_GT(across_tasks, 0) << "no tie between two tasks was tested";
      EXPECT_GT(deeper_above, 0) << "no minimum above a lower task's member was tested";
    }
}

/* ---- candidates gathered on their task ---- */

struct MarkedGroup {
  int submark;
  int count;
  bool cold;
  int bound_inner; /* of these, how many are bound to an inner subhalo already */
};

/* Particles sorted by submark as they arrive: cold clumps far apart and hot
 * particles, with gas and stars among them. */
void load_marked(const std::vector<MarkedGroup> &groups)
{
  force_treefree();
  int n = 0;
  for(const MarkedGroup &g : groups)
    n += g.count;
  bind_capacities(n + 16, n + 16, n + 16, n + 16);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  NumPart = 0;
  for(size_t gi = 0; gi < groups.size(); gi++)
    for(int j = 0; j < groups[gi].count; j++)
      {
        const MarkedGroup &g = groups[gi];
        int i = NumPart++;
        memset(&P[i], 0, sizeof P[i]);
        P[i].ID = 1000 * (MyIDType) (gi + 1) + j;
        P[i].Type = j % 5 == 1 ? PARTTYPE_GAS : (j % 5 == 2 ? PARTTYPE_STAR : PARTTYPE_DM);
        P[i].Mass = 1;
        P[i].int_energy = P[i].Type == PARTTYPE_GAS ? 0.01 : 0;
        P[i].submark = g.submark;
        P[i].origintask = ThisTask;
        for(int k = 0; k < 3; k++)
          P[i].Pos[k] = 10 + 8 * (double) gi + 0.3 * uni(rng);
        bool hot = !g.cold || j >= g.count - 6;
        if(g.cold && g.count < 20)
          hot = false;
        if(hot)
          for(int k = 0; k < 3; k++)
            P[i].Vel[k] = 100 * uni(rng);
        if(j < g.bound_inner)
          P[i].origintask |= 1 << 30;
      }
}

/* Each marked candidate is unbound from its own particles (those bound to
 * an inner subhalo excepted); candidates not marked this cycle, with a
 * negative mark or without particles here are passed over. */
TEST(LumtrakUnbindIndependent, MarkedCandidatesOnTheirTask)
{
  settings(0.7, 0, 1.0, 20);
  const int unmarked = 1 << 30;
  /* the 46 of mark 2: 40 cold, the last 6 hot, the first 5 bound already */
  load_marked({{-1, 3, true, 0}, {2, 46, true, 5}, {4, 10, true, 0}, {6, 12, true, 0}, {unmarked, 5, true, 0}});
  std::vector<int> mark_before(NumPart);
  for(int i = 0; i < NumPart; i++)
    mark_before[i] = P[i].submark;

  lumtrak_loctree_treeallocate((int) (All.MaxPart * 0.7) + 200, All.MaxPart);
  std::vector<unbind_data> all(NumPart);
  for(int i = 0; i < NumPart; i++)
    all[i].index = i;
  lumtrak_loctree_findExtent(NumPart, all.data());

  /* nsub, parent, in an order the function sorts */
  const int table[6][2] = {{9, 0}, {2, 0}, {-3, 0}, {6, 0}, {4, 1}, {8, -1}};
  std::vector<lumtrak_collective::cand_dat> cand(6);
  for(int k = 0; k < 6; k++)
    {
      memset(&cand[k], 0, sizeof cand[k]);
      cand[k].nsub = table[k][0];
      cand[k].parent = table[k][1];
      cand[k].bound_length = -77;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        cand[k].lentype[t] = -1;
    }
  lumtrak_collective::candidates = cand.data();
  lumtrak_unbind_independent_ones(6);
  lumtrak_loctree_treefree();

  for(int k = 1; k < 6; k++)
    ASSERT_LT(cand[k - 1].nsub, cand[k].nsub) << "the candidates are in nsub order";
  std::map<int, lumtrak_collective::cand_dat> by_nsub;
  for(const auto &c : cand)
    by_nsub[c.nsub] = c;

  /* mark 2: the 35 cold ones not bound before stay, the others are unmarked */
  int expect_lentype[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  for(int i = 0; i < NumPart; i++)
    {
      SCOPED_TRACE("particle " + std::to_string(i));
      int j = (int) (P[i].ID % 1000);
      switch(mark_before[i])
        {
          case 2:
            if(j >= 5 && j < 40)
              {
                EXPECT_EQ(P[i].submark, 2);
                expect_lentype[P[i].Type]++;
              }
            else
              EXPECT_EQ(P[i].submark, unmarked);
            break;
          case 6: /* too few to make a subhalo */
            EXPECT_EQ(P[i].submark, unmarked);
            break;
          default: /* marks of no candidate of this cycle stay */
            EXPECT_EQ(P[i].submark, mark_before[i]);
        }
    }
  EXPECT_EQ(by_nsub[2].bound_length, 35);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      EXPECT_EQ(by_nsub[2].lentype[t], expect_lentype[t]) << "type " << t;
      EXPECT_EQ(by_nsub[6].lentype[t], 0) << "type " << t;
    }
  EXPECT_GT(expect_lentype[PARTTYPE_GAS], 0);
  EXPECT_GT(expect_lentype[PARTTYPE_STAR], 0);
  EXPECT_EQ(by_nsub[6].bound_length, 0);
  for(int nsub : {-3, 4, 8, 9})
    {
      EXPECT_EQ(by_nsub[nsub].bound_length, -77) << "candidate " << nsub << " is passed over";
      EXPECT_EQ(by_nsub[nsub].lentype[0], -1) << "candidate " << nsub << " is passed over";
    }
}

}  // namespace
