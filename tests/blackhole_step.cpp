/* The black-hole step.  Accretion rates over a table of cases against the
 * rate formulas written out here, read back from the detail log; a whole
 * step with gas swallowing and mergers (a chain of three black holes on
 * three tasks, and pairs with a heavier, a lighter and an equal victim)
 * against conservation of mass, momentum, subgrid mass and reservoirs and
 * against a replay of the marking with the same random numbers; a second
 * step before compaction swallows nothing twice. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blackhole_support.h"
#include "box_util.h"
#include "gather_util.h"
#include "proto.h"

namespace {

testing::Environment *const bh_env = testing::AddGlobalTestEnvironment(new BlackHoleEnvironment);

/* ------------------------------------------------------------------------ */
/* accretion rates                                                           */

struct AccretionCase {
  const char *name;
  MyIDType id;
  int bin;
  double bh_mass, mass, density, csnd;
  double vel[3], gasvel[3], angmom[3];
};

/* Units of kpc, 1e10 Msun and km/s: G is about 43000, the Eddington rate
 * per unit mass about 31 per unit time, the density threshold 0.05. */
const AccretionCase ACCRETION_CASES[] = {
    {"no gas", 101, 5, 1e-4, 2e-4, 0, 0, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {"Bondi", 102, 5, 1e-4, 2e-4, 1.25e-4, 10, {3, -1, 2}, {1, 1, 1}, {0, 0, 0}},
    {"Eddington", 103, 6, 1e-4, 2e-4, 5e-3, 10, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {"viscous", 104, 4, 1e-4, 2e-4, 1.25e-4, 10, {0, 0, 0}, {0, 0, 0}, {0.03, 0.04, 0}},
    {"boosted", 105, 5, 1e-5, 2e-5, 1e-2, 30, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {"bin 0", 106, 0, 1e-4, 2e-4, 1.25e-4, 10, {0, 2, 0}, {0, 0, 0}, {0, 0, 0}},
};
const int NCASES = (int) (sizeof ACCRETION_CASES / sizeof ACCRETION_CASES[0]);

struct Expected {
  double mdot, mdot_edd, rho, v, t_visc, t_bondi, r_bondi, dt;
  bool capped, boosted, viscous;
};

/* the rates written out from the physics, with the constants in cgs */
Expected expected_accretion(const AccretionCase &c)
{
  const double G_cgs = 6.672e-8, mp = 1.6726e-24, clight = 2.9979e10, sigma_t = 6.65245e-25;
  const double eps = All.BH_Radiative_Efficiency;
  Expected e;
  e.rho = c.density * All.cf_a3inv;
  double dv2 = 0, l2 = 0;
  for(int k = 0; k < 3; k++)
    {
      dv2 += (c.vel[k] - c.gasvel[k]) * (c.vel[k] - c.gasvel[k]);
      l2 += c.angmom[k] * c.angmom[k];
    }
  e.v = sqrt(dv2) / All.cf_atime;
  double vphi = sqrt(l2) / All.cf_atime;
  double G = All.G, M = c.bh_mass, cs = c.csnd;
  e.r_bondi = G * M / (cs * cs);
  e.t_bondi = e.r_bondi / cs;
  e.t_visc = 2 * M_PI * pow(e.r_bondi * vphi, 3) / (1e-6 * All.BlackHoleViscousAlpha * G * G * M * M);
  /* Eddington luminosity over eps c^2, per unit mass, in 1/s, then per unit
   * time with the 1/h of the time unit */
  double edd_per_s = 4 * M_PI * G_cgs * mp / (eps * clight * sigma_t);
  e.mdot_edd = edd_per_s * All.UnitTime_in_s / All.HubbleParam * M;

  double bondi = 0;
  double denom = pow(cs * cs + e.v * e.v, 1.5);
  e.boosted = e.viscous = false;
  if(denom > 0)
    {
      bondi = 4 * M_PI * All.BlackHoleAccretionFactor * G * G * M * M * e.rho / denom;
      if(e.rho > All.PhysDensThresh)
        {
          bondi *= pow(e.rho / All.PhysDensThresh, All.BlackHoleAccretionSlope);
          e.boosted = true;
        }
      if(e.t_visc > e.t_bondi)
        {
          bondi *= e.t_bondi / e.t_visc;
          e.viscous = true;
        }
    }
  double cap = All.BlackHoleEddingtonFactor * e.mdot_edd;
  e.capped = bondi > cap;
  e.mdot = e.capped ? cap : bondi;
  e.dt = c.bin == 0 ? 0 : pow(2.0, c.bin) * All.Timebase_interval / (All.HubbleParam * All.cf_hubble_a);
  return e;
}

std::vector<Proto> accretion_particles(void)
{
  std::vector<Proto> all;
  for(int n = 0; n < NCASES; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_BH;
      q.id = ACCRETION_CASES[n].id;
      q.timebin = ACCRETION_CASES[n].bin;
      q.pos[0] = 10 + 15 * n;
      q.pos[1] = 30 + 7 * n;
      q.pos[2] = 80 - 11 * n;
      q.mass = ACCRETION_CASES[n].mass;
      for(int k = 0; k < 3; k++)
        q.vel[k] = ACCRETION_CASES[n].vel[k];
      all.push_back(q);
    }
  /* some dark matter, so that the tree is more than the black holes */
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 100.0);
  for(int n = 0; n < 300; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_DM;
      q.id = 1000 + (MyIDType) n;
      q.timebin = 5;
      for(int k = 0; k < 3; k++)
        q.pos[k] = uni(rng);
      q.mass = 1;
      all.push_back(q);
    }
  return all;
}

TEST(BlackHoleAccretion, RatesMassesAndLogsFollowTheFormulas)
{
  bh_test_settings();
  All.cf_atime = 0.5;
  All.cf_a3inv = 8;
  All.cf_hubble_a = 1.7;
  All.BlackHoleEddingtonFactor = 1;

  bh_load(accretion_particles(), [](int) {});
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      {
        const AccretionCase *c = nullptr;
        for(const AccretionCase &ac : ACCRETION_CASES)
          if(ac.id == P[i].ID)
            c = &ac;
        ASSERT_NE(c, nullptr);
        struct bh_particle_data *bh = &BHP[P[i].BHID];
        bh->BH_Mass = c->bh_mass;
        bh->BH_Density = c->density;
        bh->BH_SoundSpeed = c->csnd;
        bh->BH_CumlAccrMass = 0.5;
        bh->BH_Energy = 2.0;
        for(int k = 0; k < 3; k++)
          {
            bh->BH_SurroundingGasVel[k] = c->gasvel[k];
            bh->BH_SurroundingGasAngMomentum[k] = c->angmom[k];
          }
        P[i].Hsml = 1.0;
      }
  reconstruct_timebins();
  bh_open_logs();

  std::string out = capture_task0_output([]() { blackhole_accretion(); });

  /* the detail lines of every task: ID, time, subgrid and particle mass,
   * rate, density, sound speed, relative speed, position, gas velocity */
  std::map<MyIDType, std::vector<double>> details, timescales;
  for(const std::string &line : gather_lines(bh_read_log(FdBlackHolesDetails)))
    {
      std::istringstream in(line);
      unsigned long long id;
      std::vector<double> v(13);
      in >> id;
      for(double &x : v)
        in >> x;
      details[id] = v;
    }
  for(const std::string &line : gather_lines(bh_read_log(FdBlackHolesTimeScales)))
    {
      std::istringstream in(line);
      unsigned long long id;
      std::vector<double> v(7);
      if(!(in >> id))
        continue;
      for(double &x : v)
        in >> x;
      timescales[id] = v;
    }
  ASSERT_EQ((int) details.size(), NCASES);
  ASSERT_EQ((int) timescales.size(), NCASES);

  std::vector<BHState> bhs = gather_black_holes();
  ASSERT_EQ((int) bhs.size(), NCASES);

  double eps = All.BH_Radiative_Efficiency;
  double sum_mass = 0, sum_mdot = 0, sum_dynmass = 0, sum_medd = 0;
  bool seen_capped = false, seen_boosted = false, seen_viscous = false;
  for(int n = 0; n < NCASES; n++)
    {
      const AccretionCase &c = ACCRETION_CASES[n];
      SCOPED_TRACE(c.name);
      Expected e = expected_accretion(c);
      const BHState &b = bhs[n];
      ASSERT_EQ(b.id, c.id);

      EXPECT_NEAR(b.bh_mdot, e.mdot, 1e-12 * e.mdot);
      double grown = (1 - eps) * e.mdot * e.dt;
      EXPECT_NEAR(b.bh_mass, c.bh_mass + grown, 1e-12 * c.bh_mass);
      EXPECT_NEAR(b.cuml_accr, 0.5 + grown, 1e-12);
      double cspeed = 2.9979e10 / All.UnitVelocity_in_cm_per_s;
      EXPECT_NEAR(b.energy, 2.0 + All.BlackHoleFeedbackFactor * eps * e.mdot * e.dt * cspeed * cspeed, 1e-12 * 2);

      const std::vector<double> &d = details[c.id];
      EXPECT_EQ(d[0], 1.0) << "time";
      EXPECT_NEAR(d[1], b.bh_mass, 1e-5 * b.bh_mass);
      EXPECT_NEAR(d[2], c.mass, 1e-5 * c.mass);
      EXPECT_NEAR(d[3], e.mdot, 1e-5 * e.mdot);
      EXPECT_NEAR(d[4], e.rho, 1e-5 * e.rho);
      EXPECT_NEAR(d[5], c.csnd, 1e-5 * c.csnd);
      EXPECT_NEAR(d[6], e.v, 1e-5 * e.v);
      for(int k = 0; k < 3; k++)
        {
          EXPECT_NEAR(d[7 + k], b.pos[k], 1e-6);
          EXPECT_NEAR(d[10 + k], c.gasvel[k], 1e-5 * fabs(c.gasvel[k]));
        }

      const std::vector<double> &t = timescales[c.id];
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(t[1 + k], c.angmom[k], 1e-5 * fabs(c.angmom[k]));
      if(std::isfinite(e.t_visc))
        {
          EXPECT_NEAR(t[4], e.t_visc, 1e-5 * e.t_visc);
        }
      if(std::isfinite(e.t_bondi))
        {
          EXPECT_NEAR(t[5], e.t_bondi, 1e-5 * e.t_bondi);
          EXPECT_NEAR(t[6], e.r_bondi, 1e-5 * e.r_bondi);
        }

      seen_capped |= e.capped;
      seen_boosted |= e.boosted && !e.capped;
      seen_viscous |= e.viscous && !e.capped;
      if(c.density == 0)
        {
          EXPECT_EQ(b.bh_mdot, 0);
        }
      if(c.bin == 0)
        {
          EXPECT_EQ(b.bh_mass, c.bh_mass) << "no step, no growth";
        }

      sum_mass += b.bh_mass;
      sum_mdot += b.bh_mdot;
      sum_dynmass += c.mass;
      sum_medd += b.bh_mdot / b.bh_mass;
    }
  EXPECT_TRUE(seen_capped && seen_boosted && seen_viscous) << "every branch of the rate is covered";

  /* blackholes.txt: time, black holes, subgrid mass, rate, rate in Msun/yr,
   * particle mass, Eddington ratios summed */
  if(ThisTask == 0)
    {
      std::istringstream in(bh_read_log(FdBlackHoles));
      double time, mass, mdot, mdot_msun, dynmass, medd;
      int nbh;
      ASSERT_TRUE(in >> time >> nbh >> mass >> mdot >> mdot_msun >> dynmass >> medd);
      EXPECT_EQ(nbh, All.TotBHs);
      EXPECT_NEAR(mass, sum_mass, 1e-5 * sum_mass);
      EXPECT_NEAR(mdot, sum_mdot, 1e-5 * sum_mdot);
      EXPECT_NEAR(mdot_msun, sum_mdot * (All.UnitMass_in_g / 1.989e33) / (All.UnitTime_in_s / 3.155e7),
                  1e-5 * mdot_msun);
      EXPECT_NEAR(dynmass, sum_dynmass, 1e-5 * sum_dynmass);
      double edd_per_s = 4 * M_PI * 6.672e-8 * 1.6726e-24 / (All.BH_Radiative_Efficiency * 2.9979e10 * 6.65245e-25);
      EXPECT_NEAR(medd, sum_medd / (edd_per_s * All.UnitTime_in_s), 1e-5 * medd);
      EXPECT_NE(out.find("Beginning black-hole accretion"), std::string::npos);
    }
}

/* ------------------------------------------------------------------------ */
/* swallowing and mergers                                                    */

const MyIDType CHAIN_ID[3] = {500001, 500002, 500003};

/* merger pairs: the swallower has the larger ID; the victim is heavier,
 * lighter or of the same subgrid mass */
struct MergerPair {
  MyIDType victim, swallower;
  double victim_mass, swallower_mass;
  double pos[3];
};
const MergerPair PAIRS[] = {
    {600001, 600002, 30.0, 20.0, {15, 15, 15}},
    {600011, 600012, 20.0, 30.0, {15, 85, 15}},
    {600021, 600022, 25.0, 25.0, {85, 15, 85}},
};

bool near_pairs(const double *p, double dist)
{
  for(const MergerPair &pair : PAIRS)
    {
      double r2 = 0;
      for(int k = 0; k < 3; k++)
        {
          double d = nearest_image(p[k] - pair.pos[k], All.BoxSize);
          r2 += d * d;
        }
      if(r2 < dist * dist)
        return true;
    }
  return false;
}

int owner_of(const double *pos)
{
  double p[3];
  for(int k = 0; k < 3; k++)
    p[k] = pos[k] - floor(pos[k] / All.BoxSize) * All.BoxSize;
  return DomainTask[top_leaf_of_key(key_of_position(p))];
}

/* the owner of a point whose neighbourhood has the same owner, else -1:
 * a division that moves a little keeps it */
int firm_owner(const double *pos)
{
  const double margin = 1.0;
  int owner = owner_of(pos);
  for(int corner = 0; corner < 8; corner++)
    {
      double p[3];
      for(int k = 0; k < 3; k++)
        p[k] = pos[k] + ((corner >> k) & 1 ? margin : -margin);
      if(owner_of(p) != owner)
        return -1;
    }
  return owner;
}

/* Three points with spacing d along two axes (the ends sqrt(2) d apart),
 * owned by three different tasks of the present division, away from the
 * pairs and the faces of the box; `pick` chooses among the places found. */
void chain_positions(double d, int pick, double pos[3][3])
{
  std::vector<std::vector<double>> found;
  for(double x = 12; x < 88 && found.size() < 64; x += 1.5)
    for(double y = 12; y < 88 && found.size() < 64; y += 1.5)
      for(double z = 12; z < 88 && found.size() < 64; z += 1.5)
        {
          double c[3] = {x, y, z};
          if(near_pairs(c, 30))
            continue;
          int t2 = firm_owner(c);
          if(t2 < 0)
            continue;
          for(int a = 0; a < 3; a++)
            for(int b = a + 1; b < 3; b++)
              {
                double p1[3] = {x, y, z}, p3[3] = {x, y, z};
                p1[a] += d;
                p3[b] += d;
                int t1 = firm_owner(p1), t3 = firm_owner(p3);
                if(t1 >= 0 && t3 >= 0 && t1 != t2 && t3 != t2 && t1 != t3)
                  found.push_back({p1[0], p1[1], p1[2], x, y, z, p3[0], p3[1], p3[2]});
              }
        }
  ASSERT_FALSE(found.empty()) << "no place where three tasks meet";
  const std::vector<double> &f = found[(size_t) pick * 17 % found.size()];
  for(int n = 0; n < 3; n++)
    for(int k = 0; k < 3; k++)
      pos[n][k] = f[3 * n + k];
}

const double CHAIN_SPACING = 5.0;

std::vector<Proto> swallow_particles(const double chain[3][3])
{
  std::vector<Proto> all;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int n = 0; n < 3000; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = (MyIDType) n + 1;
      q.timebin = 5;
      for(int k = 0; k < 3; k++)
        {
          q.pos[k] = 100 * uni(rng);
          q.vel[k] = 2 * uni(rng) - 1;
        }
      q.mass = 0.5 + 0.25 * (double) (n % 3);
      all.push_back(q);
    }
  auto add_bh = [&](MyIDType id, const double *pos) {
    Proto q;
    memset(&q, 0, sizeof q);
    q.type = PARTTYPE_BH;
    q.id = id;
    q.timebin = 5;
    for(int k = 0; k < 3; k++)
      {
        q.pos[k] = pos[k];
        q.vel[k] = 0.2 - 0.1 * k;
      }
    q.mass = 4.0 + 0.5 * (double) (id % 7);
    all.push_back(q);
  };
  for(int n = 0; n < 3; n++)
    add_bh(CHAIN_ID[n], chain[n]);
  for(const MergerPair &pair : PAIRS)
    {
      add_bh(pair.victim, pair.pos);
      double p[3] = {pair.pos[0] + 0.5, pair.pos[1], pair.pos[2]};
      add_bh(pair.swallower, p);
    }
  return all;
}

/* above every gas potential, and different for every black hole */
double bh_potential(MyIDType id)
{
  return 1.0 + 1e-6 * (double) id;
}

double subgrid_mass(MyIDType id)
{
  for(const MergerPair &pair : PAIRS)
    {
      if(id == pair.victim)
        return pair.victim_mass;
      if(id == pair.swallower)
        return pair.swallower_mass;
    }
  return 12.0 + (double) (id % 5);
}

void swallow_settings(void)
{
  bh_test_settings();
  All.BlackHoleEddingtonFactor = 0; /* no growth: subgrid masses and reservoirs only move */
  All.SofteningTable[PARTTYPE_BH] = 4.0;
  All.BH_MaxMergingDistanceFactor = 1.5; /* neighbours of the chain (5 apart) merge, its ends do not */
  All.BH_MaxRepositionDistanceFactor = 2.5;
  All.OrigGasMass = 0.2; /* the limit of 20 lets the heaviest black holes stay */
}

void swallow_load(const std::vector<Proto> &all)
{
  bh_load(all, [](int i) {
    P[i].Potential = -1.0 - 0.01 * (double) (P[i].ID % 97) - 1e-6 * (double) P[i].ID;
    if(P[i].Type == PARTTYPE_BH)
      {
        struct bh_particle_data *bh = &BHP[P[i].BHID];
        bh->BH_Mass = subgrid_mass(P[i].ID);
        bh->BH_Energy = 1.0 + 0.001 * (double) (P[i].ID % 13);
        bh->BH_CumlNumSeeds = 1 + (int) (P[i].ID % 3);
        bh->BH_CumlAccrMass = 0.01 * (double) (P[i].ID % 11);
        bh->BH_MostMassiveProgenitorID = P[i].ID;
        P[i].Hsml = 5.0;
        P[i].Potential = bh_potential(P[i].ID);
      }
  });
  reconstruct_timebins();
}

/* The marking replayed over the gathered particles: the claims of gas by
 * every black hole with mass, the largest claimant holding the particle,
 * and the potential minimum around every black hole. */
struct Replay {
  std::map<MyIDType, MyIDType> gas_claim;
  std::map<MyIDType, std::vector<double>> minpot_pos;
};

Replay replay_marking(const std::vector<GasState> &gas, const std::vector<BHState> &bhs,
                      const std::map<MyIDType, BHState> &before)
{
  Replay r;
  double reach = All.BH_MaxRepositionDistanceFactor * All.SofteningTable[PARTTYPE_BH];
  for(const BHState &b : bhs)
    {
      const BHState &b0 = before.at(b.id);
      if(b0.mass <= 0)
        continue;
      double h = b.hsml;
      double minpot = 1e30;
      std::vector<double> minpos(b0.pos, b0.pos + 3);
      auto consider_minimum = [&](double r2, double pot, const double *pos, const double *vel) {
        double dv2 = 0;
        for(int k = 0; k < 3; k++)
          dv2 += (vel[k] - b0.vel[k]) * (vel[k] - b0.vel[k]);
        if(pot < minpot && r2 < reach * reach && 0.25 * b.csnd >= sqrt(dv2) / All.cf_atime)
          {
            minpot = pot;
            minpos.assign(pos, pos + 3);
          }
      };
      for(const GasState &g : gas)
        {
          if(g.mass <= 0)
            continue;
          double r2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double d = nearest_image(g.pos[k] - b0.pos[k], All.BoxSize);
              r2 += d * d;
            }
          if(r2 >= h * h)
            continue;
          consider_minimum(r2, g.potential, g.pos, g.vel);
          double deficit = b0.bh_mass - b0.mass;
          double p = 0;
          if(deficit > 0 && b.density > 0)
            p = wendland_w(sqrt(r2), h) * deficit / b.density;
          if(p > RndTable[g.id % RANDOM_TABLE_LENGTH])
            r.gas_claim[g.id] = std::max(r.gas_claim[g.id], b.id);
        }
      for(const auto &other : before)
        {
          const BHState &o = other.second;
          if(o.mass <= 0)
            continue;
          double r2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double d = nearest_image(o.pos[k] - b0.pos[k], All.BoxSize);
              r2 += d * d;
            }
          if(r2 < h * h)
            consider_minimum(r2, bh_potential(o.id), o.pos, o.vel);
        }
      r.minpot_pos[b.id] = minpot < 5e29 ? minpos : std::vector<double>();
    }
  return r;
}

std::map<MyIDType, BHState> by_id(const std::vector<BHState> &v)
{
  std::map<MyIDType, BHState> m;
  for(const BHState &b : v)
    m[b.id] = b;
  return m;
}

struct Totals {
  double mass, momentum[3], bh_mass, energy;
};

Totals totals_of(const std::vector<GasState> &gas, const std::vector<BHState> &bhs)
{
  Totals t = {0, {0, 0, 0}, 0, 0};
  for(const GasState &g : gas)
    {
      t.mass += g.mass;
      for(int k = 0; k < 3; k++)
        t.momentum[k] += g.mass * g.vel[k];
    }
  for(const BHState &b : bhs)
    {
      t.mass += b.mass;
      for(int k = 0; k < 3; k++)
        t.momentum[k] += b.mass * b.vel[k];
      t.bh_mass += b.bh_mass;
      t.energy += b.energy;
    }
  return t;
}

void expect_conserved(const Totals &a, const Totals &b)
{
  EXPECT_NEAR(b.mass, a.mass, 1e-12 * a.mass) << "gas and black-hole mass";
  double pscale = 0;
  for(int k = 0; k < 3; k++)
    pscale += fabs(a.momentum[k]);
  for(int k = 0; k < 3; k++)
    EXPECT_NEAR(b.momentum[k], a.momentum[k], 1e-12 * a.mass + 1e-12 * pscale) << "momentum " << k;
  EXPECT_NEAR(b.bh_mass, a.bh_mass, 1e-12 * a.bh_mass) << "subgrid mass";
  EXPECT_NEAR(b.energy, a.energy, 1e-12 * a.energy) << "reservoirs";
}

int parse_count(const std::string &out, const std::string &label)
{
  size_t at = out.find("Accretion done: ");
  if(at == std::string::npos)
    return -1;
  int ngas = -1, nbh = -1;
  sscanf(out.c_str() + at, "Accretion done: %d gas particles swallowed, %d BH particles swallowed", &ngas, &nbh);
  return label == "gas" ? ngas : nbh;
}

TEST(BlackHoleSwallow, MergersAndGasConserveMassMomentumAndReservoirs)
{
  swallow_settings();

  /* Where three tasks meet depends a little on where the chain lies: a
   * place is looked for in the division of the last try until the chain
   * lies on three tasks. */
  double chain[3][3] = {{55, 50, 50}, {50, 50, 50}, {50, 55, 50}};
  std::vector<Proto> all;
  for(int attempt = 0;; attempt++)
    {
      all = swallow_particles(chain);
      swallow_load(all);
      std::set<int> owners;
      for(int n = 0; n < 3; n++)
        owners.insert(owner_of(chain[n]));
      if((int) owners.size() == std::min(NTask, 3))
        break;
      ASSERT_LT(attempt, 8) << "the chain lies on three tasks";
      chain_positions(CHAIN_SPACING, attempt, chain);
    }
  bh_open_logs();

  std::vector<GasState> gas0 = gather_gas_state();
  std::map<MyIDType, BHState> bh0 = by_id(gather_black_holes());
  Totals before = totals_of(gas0, gather_black_holes());

  std::string out = capture_task0_output([]() { velta_blackhole(); });
  EXPECT_EQ(FirstActiveBH, -1);

  std::vector<GasState> gas1 = gather_gas_state();
  std::vector<BHState> bh1v = gather_black_holes();
  std::map<MyIDType, BHState> bh1 = by_id(bh1v);
  expect_conserved(before, totals_of(gas1, bh1v));

  /* the chain: the largest ID swallows the middle one, the smallest one,
   * claimed by a black hole that was itself claimed, survives */
  const BHState &c1 = bh1[CHAIN_ID[0]], &c2 = bh1[CHAIN_ID[1]], &c3 = bh1[CHAIN_ID[2]];
  EXPECT_EQ(c2.swallow_id, CHAIN_ID[2]);
  EXPECT_EQ(c1.swallow_id, CHAIN_ID[1]);
  EXPECT_EQ(c2.mass, 0);
  EXPECT_EQ(c2.bh_mass, 0);
  EXPECT_EQ(c2.energy, 0);
  EXPECT_EQ(c2.bh_mdot, 0);
  EXPECT_GT(c1.mass, 0);
  EXPECT_EQ(c1.bh_mass, bh0[CHAIN_ID[0]].bh_mass);
  EXPECT_EQ(c1.energy, bh0[CHAIN_ID[0]].energy);
  EXPECT_NEAR(c3.bh_mass, bh0[CHAIN_ID[2]].bh_mass + bh0[CHAIN_ID[1]].bh_mass, 1e-12);
  EXPECT_NEAR(c3.energy, bh0[CHAIN_ID[2]].energy + bh0[CHAIN_ID[1]].energy, 1e-12);

  /* the progenitor rule: a heavier victim hands on its ID, seeds and
   * accreted mass and dates the merger; a lighter one leaves the swallower
   * its own ID; an equal one changes nothing */
  for(const MergerPair &pair : PAIRS)
    {
      SCOPED_TRACE(pair.swallower);
      const BHState &v0 = bh0[pair.victim], &s0 = bh0[pair.swallower];
      const BHState &v = bh1[pair.victim], &s = bh1[pair.swallower];
      EXPECT_EQ(v.swallow_id, pair.swallower);
      EXPECT_EQ(v.mass, 0);
      EXPECT_NEAR(s.bh_mass, pair.victim_mass + pair.swallower_mass, 1e-12);
      EXPECT_NEAR(s.energy, v0.energy + s0.energy, 1e-12);
      if(pair.victim_mass > pair.swallower_mass)
        {
          EXPECT_EQ(s.progenitor, pair.victim);
          EXPECT_EQ(s.seeds, s0.seeds + v0.seeds);
          EXPECT_NEAR(s.cuml_accr, s0.cuml_accr + v0.cuml_accr, 1e-12);
          EXPECT_EQ(s.time_last_merger, All.Time);
        }
      else
        {
          EXPECT_EQ(s.progenitor, pair.swallower);
          EXPECT_EQ(s.seeds, s0.seeds);
          EXPECT_EQ(s.cuml_accr, s0.cuml_accr);
          EXPECT_EQ(s.time_last_merger, s0.time_last_merger);
        }
    }
  /* the chain's middle member was lighter than its swallower */
  EXPECT_EQ(c3.progenitor, CHAIN_ID[2]);

  /* the swallowed gas is the replay's: claimed, and the claimant unclaimed */
  Replay replay = replay_marking(gas0, bh1v, bh0);
  int swallowed = 0, claimed = 0;
  std::map<MyIDType, double> gained;
  ASSERT_EQ(gas0.size(), gas1.size());
  for(size_t n = 0; n < gas1.size(); n++)
    {
      const GasState &g = gas1[n];
      SCOPED_TRACE(g.id);
      auto it = replay.gas_claim.find(g.id);
      MyIDType claimant = it == replay.gas_claim.end() ? 0 : it->second;
      EXPECT_EQ(g.swallow_id, claimant);
      bool eaten = claimant != 0 && bh1[claimant].swallow_id == 0;
      EXPECT_EQ(g.mass == 0, eaten);
      if(eaten)
        {
          swallowed++;
          gained[claimant] += gas0[n].mass;
        }
      claimed += claimant != 0;
    }
  EXPECT_GT(swallowed, 20);
  EXPECT_GT(claimed, swallowed) << "some gas is claimed by a claimed black hole and kept";
  if(ThisTask == 0)
    {
      EXPECT_EQ(parse_count(out, "gas"), swallowed);
      EXPECT_EQ(parse_count(out, "bh"), 1 + (int) (sizeof PAIRS / sizeof PAIRS[0]));
    }

  /* every black hole's particle mass: its own, its gas, its victims' */
  for(const BHState &b : bh1v)
    {
      if(b.mass == 0)
        continue;
      double want = bh0[b.id].mass + gained[b.id];
      for(const auto &v : bh0)
        if(bh1[v.first].swallow_id == b.id && bh1[v.first].mass == 0)
          want += v.second.mass;
      EXPECT_NEAR(b.mass, want, 1e-12 * want) << b.id;

      /* repositioned to the minimum of the replay when light enough */
      const std::vector<double> &minpos = replay.minpot_pos[b.id];
      bool moves = !minpos.empty() && bh0[b.id].bh_mass < 100 * All.OrigGasMass;
      for(int k = 0; k < 3; k++)
        EXPECT_EQ(b.pos[k], moves ? minpos[k] : bh0[b.id].pos[k]) << b.id;
    }

  /* the bins hold the black holes' sums again */
  double local[2] = {0, 0}, global[2];
  for(int bin = 0; bin < NTIMEBINS; bin++)
    {
      local[0] += TimeBin_BH_mass[bin];
      local[1] += TimeBin_BH_dynamicalmass[bin];
    }
  MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  Totals after = totals_of(gas1, bh1v);
  double bh_dyn = 0;
  for(const BHState &b : bh1v)
    bh_dyn += b.mass;
  EXPECT_NEAR(global[0], after.bh_mass, 1e-12 * after.bh_mass);
  EXPECT_NEAR(global[1], bh_dyn, 1e-12 * bh_dyn);

  /* the detail logs hold the merger messages of the evaluating tasks */
  std::vector<std::string> lines = gather_lines(bh_read_log(FdBlackHolesDetails));
  int swallow_lines = 0, intent_lines = 0, not_eligible = 0;
  for(const std::string &l : lines)
    {
      swallow_lines += l.find(" swallows ") != std::string::npos;
      intent_lines += l.find("has registered intent of swallowing") != std::string::npos;
      not_eligible += l.find("not eligible to swallow") != std::string::npos;
    }
  EXPECT_EQ(swallow_lines, 4);
  EXPECT_EQ(intent_lines, 5);
  EXPECT_GE(not_eligible, 1) << "the smaller partner of each pair is not eligible to swallow the larger";

  /* A second step before the compaction: the gas swallowed already keeps
   * its claim and zero mass and is not counted again. */
  std::vector<GasState> gas_mid = gather_gas_state();
  out = capture_task0_output([]() { velta_blackhole(); });
  std::vector<GasState> gas2 = gather_gas_state();
  std::vector<BHState> bh2v = gather_black_holes();
  expect_conserved(before, totals_of(gas2, bh2v));
  int newly = 0;
  for(size_t n = 0; n < gas2.size(); n++)
    newly += gas_mid[n].mass > 0 && gas2[n].mass == 0;
  if(ThisTask == 0)
    {
      EXPECT_EQ(parse_count(out, "gas"), newly);
    }
}

}  // namespace
