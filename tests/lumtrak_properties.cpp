/* Subhalo properties from a bound particle set: a planted subhalo across
 * the box faces against sums written here from the definitions, the same
 * subhalo spread over the tasks (mode 1) against one task (mode 0),
 * apertures with particles exactly at their radii, the maximum circular
 * velocity of a sampled NFW halo, and the galaxy-formation sums of
 * synthetic gas, star and black-hole records with the particle array
 * reordered against the gas records. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "allvars.h"
#include "box_util.h"
#include "domain_decomp_store.h"
#include "lumtrak.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

namespace {

class PropertiesEnvironment : public testing::Environment {
  void SetUp() override
  {
    std::string dir = scratch_dir_path("lumtrak_props_np" + std::to_string(NTask));
    if(ThisTask == 0)
      {
        make_scratch_dir("lumtrak_props_np" + std::to_string(NTask));
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir));
      }
    // No task may read param.txt before task 0 has finished writing it.
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    set_velta_units();
    velta_init_chemistry();
    // All.Time must be set before the cosmological factors and cooling tables are taken for the
    // current time; the tables are loaded here only, at a = 0.5, even for tests that later change
    // All.Time.
    All.Time = 0.5;
    All.Ti_Current = 0;
    set_cosmo_factors_for_current_time();
    velta_init_cool();
    load_cooling_tables_for_current_time();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
  }
};
// Registered during static initialisation, so gtest runs SetUp once before the first test and owns
// the environment from then on.
testing::Environment *const props_env = testing::AddGlobalTestEnvironment(new PropertiesEnvironment);

// One particle as the tests plant it; pot, bnd and kin become its DM potential, binding and
// kinetic energies, and sfr becomes its gas record's star formation rate.
struct Part {
  double pos[3], vel[3], mass;
  int type;
  MyIDType id;
  double pot, bnd, kin;
  double sfr;
};

// H(a) = H0 sqrt(Omega0/a^3 + (1 - Omega0 - OmegaLambda)/a^2 + OmegaLambda), where the curvature
// term takes whatever density is left over; the tests add H times physical distance as Hubble
// flow.
double hubble_of_a(double a)
{
  return All.Hubble * std::sqrt(All.Omega0 / (a * a * a) + (1 - All.Omega0 - All.OmegaLambda) / (a * a) + All.OmegaLambda);
}

/* one physical kpc in internal length units */
double kpc(void)
{
  // 0.001 * 3.085678e24 cm is one kpc; the HubbleParam factor converts it to the h-scaled length
  // unit.
  return 0.001 * All.HubbleParam * 3.085678e24 / All.UnitLength_in_cm;
}

/* Loads the set into P with gas records at their own slots and one star
 * or black-hole record per such particle. */
void load(const std::vector<Part> &parts)
{
  int n = (int) parts.size();
  // All four capacities are n + 4, above the n gas slots and the at most n star or black-hole
  // records written below.
  bind_capacities(n + 4, n + 4, n + 4, n + 4);
  int nmet = 0, nbh = 0;
  for(int i = 0; i < n; i++)
    {
      // Zeroing first leaves every field not set below at zero, among them Potential and the MetID
      // or BHID of particles without such a record.
      memset(&P[i], 0, sizeof(P[i]));
      const Part &q = parts[i];
      for(int k = 0; k < 3; k++)
        {
          P[i].Pos[k] = q.pos[k];
          P[i].Vel[k] = q.vel[k];
        }
      P[i].Mass = q.mass;
      P[i].Type = q.type;
      P[i].ID = q.id;
      // origindex = i links the particle to gas record SphP[i]; it still finds that record after
      // the particle array is reordered.
      P[i].origindex = i;
      P[i].DM_Potential = q.pot;
      P[i].DM_BindingEnergy = q.bnd;
      P[i].DM_KineticEnergy = q.kin;
      // Every particle, whatever its type, gets a gas record at its own index, which matches N_gas
      // = n below.
      memset(&SphP[i], 0, sizeof(SphP[i]));
      SphP[i].Sfr = q.sfr;
      SphP[i].Entropy = 1e3;
      SphP[i].Density = SphP[i].WeightedDensity = 1e5;
      SphP[i].Metals[0] = 0.75 * q.mass;
      SphP[i].Metals[1] = 0.24 * q.mass;
      if(q.type == PARTTYPE_STAR)
        {
          memset(&MetP[nmet], 0, sizeof(MetP[nmet]));
          MetP[nmet].PID = i;
          // Birth scale factors lie in 0.2 to 0.299 (id 5012 gives 0.212), all before the a = 0.5
          // the tests use.
          MetP[nmet].StarBirthTime = 0.2 + 0.001 * (q.id % 100);
          MetP[nmet].InitialMass = 1.1 * q.mass;
          P[i].MetID = nmet++;
        }
      if(q.type == PARTTYPE_BH)
        {
          memset(&BHP[nbh], 0, sizeof(BHP[nbh]));
          BHP[nbh].PID = i;
          BHP[nbh].BH_Mass = 0.01 * q.mass;
          // The accretion rate cycles through 1e-3, 2e-3 and 3e-3 with the id modulo 3.
          BHP[nbh].BH_Mdot = 1e-3 * (1 + q.id % 3);
          P[i].BHID = nbh++;
        }
    }
  NumPart = n;
  N_gas = n;
}

/* A lumpy subhalo of all types around a centre near a box corner, with
 * energies that make the first particle the deepest in potential and the
 * second the most bound. */
std::vector<Part> planted_subhalo(int n, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  // The centre sits close to the corner where the low x, high y and low z faces meet, so a spread
  // wider than these gaps puts particles across the faces and periodic_wrap moves them to the far
  // side.
  const double centre[3] = {0.01, All.BoxSize - 0.02, 0.005};
  // 60 physical kpc divided by the scale factor gives the comoving spread of positions.
  const double scale = 60 * kpc() / All.Time;
  const int types[] = {PARTTYPE_GAS, PARTTYPE_DM, PARTTYPE_DM, PARTTYPE_DM, PARTTYPE_STAR, PARTTYPE_STAR,
                       PARTTYPE_GAS, PARTTYPE_BH, PARTTYPE_DM, PARTTYPE_STAR};
  std::vector<Part> parts(n);
  for(int i = 0; i < n; i++)
    {
      Part &p = parts[i];
      double r = scale * std::pow(uni(rng), 0.7);
      for(int k = 0; k < 3; k++)
        {
          // Odd-index particles are shifted +0.3 scale along x and even ones -0.1 scale, so the
          // set forms two lumps rather than one sphere.
          p.pos[k] =
              periodic_wrap(centre[k] + r * gauss(rng) / 1.7 + (i % 2 ? 0.3 : -0.1) * scale * (k == 0), All.BoxSize);
          // Velocities carry a bulk part of 15, 30 and 45 along x, y and z, plus 0, 5 or 10 by
          // index modulo 3, on top of a Gaussian spread of 40.
          p.vel[k] = 40 * gauss(rng) + 15 * (k + 1) + (i % 3) * 5;
        }
      p.mass = 0.5 + uni(rng);
      // Types repeat with period ten: gas at 0 and 6, stars at 4, 5 and 9, a black hole at 7 and
      // dark matter elsewhere, so every other type slot stays empty.
      p.type = types[i % 10];
      p.id = 5000 + 3 * (MyIDType) i;
      // Ordinary potentials lie in [-150, -100] and binding energies pot + kin in [-150, -80], so
      // the -1000 and -5000 set below are unique minima and fall on two different particles.
      p.pot = -100 - 50 * uni(rng);
      p.kin = 20 * uni(rng);
      p.bnd = p.pot + p.kin;
      // Only gas whose index is divisible by 4 forms stars: indices 20j give 0.01, and 20j + 16
      // give 0.02 because 16 mod 5 = 1.
      p.sfr = p.type == PARTTYPE_GAS && i % 4 == 0 ? 0.01 * (1 + i % 5) : 0;
    }
  parts[0].pot = -1000;
  parts[1].bnd = -5000;
  return parts;
}

// Selects each local particle once as the subhalo, with index i for particle i; other fields stay
// value-initialised.
std::vector<unbind_data> all_of(int n)
{
  std::vector<unbind_data> d(n);
  for(int i = 0; i < n; i++)
    d[i].index = i;
  return d;
}

// Relative difference scaled by the larger magnitude, e.g. rel(1, 1.1) = 0.1/1.1 ≈ 0.091; two
// zeros give 0 instead of dividing by zero.
double rel(double a, double b)
{
  double s = std::max(std::fabs(a), std::fabs(b));
  return s > 0 ? std::fabs(a - b) / s : 0;
}

/* The half-mass radius of type t along a distance: the distance of the
 * particle at which the running mass, in order of that distance, reaches
 * half the type's mass. */
double half_mass_radius(const std::vector<Part> &parts, const std::vector<double> &dist, int t)
{
  std::vector<int> idx;
  double mt = 0;
  for(size_t i = 0; i < parts.size(); i++)
    if(parts[i].type == t)
      {
        idx.push_back((int) i);
        mt += parts[i].mass;
      }
  // A type without particles gets radius 0, as the tests expect for empty types.
  if(idx.empty())
    return 0;
  // The stable sort keeps index order among equal distances, so ties always resolve the same way.
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return dist[a] < dist[b]; });
  double c = 0;
  for(int i : idx)
    {
      c += parts[i].mass;
      // The 1 - 1e-12 slack stops on a running sum that lands a rounding error short of exactly
      // half. Example: masses 1, 1, 2 at distances 1, 2, 3 give half = 2, reached at the second
      // particle, so the radius is 2.
      if(c >= 0.5 * mt * (1 - 1e-12))
        return dist[i];
    }
  return -1;
}

TEST(SubhaloProperties, PlantedSubhaloAcrossTheBoxFaces)
{
  // Set again because other tests change the scale factor.
  All.Time = 0.5;
  std::vector<Part> parts = planted_subhalo(500, 42);
  load(parts);
  std::vector<unbind_data> d = all_of(NumPart);
  sub_properties sp;
  memset(&sp, 0, sizeof sp);
  velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &sp, 0);

  const double a = All.Time, H = hubble_of_a(a);
  const double *c = parts[0].pos;
  // The centre is copied exactly from the deepest-potential particle and the ID from the most
  // bound one, so both compare with equality.
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(sp.Pos[k], c[k]);
  EXPECT_EQ(sp.MostBoundID, parts[1].id);

  double M = 0, Mt[6] = {0, 0, 0, 0, 0, 0}, S[3] = {0, 0, 0}, W[3] = {0, 0, 0}, sfr = 0;
  for(const Part &p : parts)
    {
      M += p.mass;
      Mt[p.type] += p.mass;
      sfr += p.sfr;
      for(int k = 0; k < 3; k++)
        {
          // Offsets go to the nearest periodic image of the centre, so particles wrapped across a
          // face count as neighbours; the centre of mass is the centre plus the mean offset,
          // wrapped back into [0, BoxSize).
          S[k] += p.mass * nearest_image(p.pos[k] - c[k], boxSize);
          W[k] += p.mass * p.vel[k];
        }
    }
  EXPECT_NEAR(sp.Mass, M, 1e-12 * M);
  for(int t = 0; t < 6; t++)
    EXPECT_NEAR(sp.MassType[t], Mt[t], 1e-12 * M);
  EXPECT_NEAR(sp.Sfr, sfr, 1e-12);
  double cm[3], vcom[3];
  for(int k = 0; k < 3; k++)
    {
      cm[k] = periodic_wrap(c[k] + S[k] / M, All.BoxSize);
      vcom[k] = W[k] / M;
      EXPECT_NEAR(sp.CM[k], cm[k], 1e-12);
      EXPECT_GE(sp.CM[k], 0);
      EXPECT_LT(sp.CM[k], All.BoxSize);
      // The expected peculiar velocity is the mass-weighted mean of the stored velocities divided
      // by a.
      EXPECT_NEAR(sp.Vel[k], vcom[k] / a, 1e-10);
    }

  /* dispersions, spins and inertia */
  double disp[6] = {0, 0, 0, 0, 0, 0}, L[5][3] = {}, I[9] = {};
  double sfmass = 0, nsfmass = 0;
  std::vector<double> r(parts.size()), proj[3];
  for(int k = 0; k < 3; k++)
    proj[k].resize(parts.size());
  for(size_t i = 0; i < parts.size(); i++)
    {
      const Part &p = parts[i];
      double dx[3], v[3], x[3];
      for(int k = 0; k < 3; k++)
        {
          // dx is the physical offset from the centre, used for radii and inertia; x and v are the
          // physical offset and velocity relative to the centre of mass, and v includes the Hubble
          // flow of H times physical distance.
          dx[k] = a * nearest_image(p.pos[k] - c[k], boxSize);
          double dcm = nearest_image(p.pos[k] - cm[k], boxSize);
          x[k] = a * dcm;
          v[k] = (p.vel[k] - vcom[k]) / a + H * a * dcm;
        }
      // Per-type sums of m v^2; the expected dispersion is sqrt(sum / (3 M_type)), a
      // one-dimensional value.
      disp[p.type] += p.mass * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      double l[3] = {p.mass * (x[1] * v[2] - x[2] * v[1]), p.mass * (x[2] * v[0] - x[0] * v[2]),
                     p.mass * (x[0] * v[1] - x[1] * v[0])};
      // Slot 0 is the total spin and takes every particle; gas adds to slot 1 and to slot 2 if
      // star forming or slot 3 if not; stars add to slot 4. Each slot is then divided by the mass
      // of the same set.
      int which[3] = {0, -1, -1};
      if(p.type == PARTTYPE_GAS)
        {
          which[1] = 1;
          which[2] = p.sfr > 0 ? 2 : 3;
          (p.sfr > 0 ? sfmass : nsfmass) += p.mass;
        }
      if(p.type == PARTTYPE_STAR)
        which[1] = 4;
      for(int w : which)
        if(w >= 0)
          for(int k = 0; k < 3; k++)
            L[w][k] += l[k];
      // The inertia tensor is an unnormalised sum of m dx_j dx_k about the centre, not about the
      // centre of mass.
      for(int j = 0; j < 3; j++)
        for(int k = 0; k < 3; k++)
          I[3 * j + k] += p.mass * dx[j] * dx[k];
      r[i] = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2]);
      // proj[k] is the distance seen along axis k, with component k dropped.
      proj[0][i] = std::sqrt(dx[1] * dx[1] + dx[2] * dx[2]);
      proj[1][i] = std::sqrt(dx[0] * dx[0] + dx[2] * dx[2]);
      proj[2][i] = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1]);
    }
  EXPECT_LT(rel(sp.VelDisp, std::sqrt(disp[1] / (3 * Mt[1]))), 1e-12);
  EXPECT_LT(rel(sp.StellarVelDisp, std::sqrt(disp[4] / (3 * Mt[4]))), 1e-12);
  EXPECT_EQ(sp.StellarVelDispHalfProj, 0);
  const double divisor[5] = {M, Mt[0], sfmass, nsfmass, Mt[4]};
  const double *spins[5] = {sp.Spin, sp.GasSpin, sp.SFSpin, sp.NSFSpin, sp.StarSpin};
  for(int w = 0; w < 5; w++)
    for(int k = 0; k < 3; k++)
      EXPECT_NEAR(spins[w][k], L[w][k] / divisor[w], 1e-10 * std::fabs(L[w][k] / divisor[w]) + 1e-14) << w;
  for(int j = 0; j < 9; j++)
    EXPECT_NEAR(sp.InertiaTensor[j], I[j], 1e-10 * std::fabs(I[0]));

  for(int t = 0; t < 6; t++)
    {
      SCOPED_TRACE(t);
      // Compared exactly, since the expected radius is one particle's distance and not an
      // interpolation.
      EXPECT_EQ(sp.HalfMassRad[t], half_mass_radius(parts, r, t));
      double pr = 0;
      // The projected radius is the mean over the three viewing axes, and 0 for a type without
      // mass.
      if(Mt[t] > 0)
        pr = (half_mass_radius(parts, proj[0], t) + half_mass_radius(parts, proj[1], t) +
              half_mass_radius(parts, proj[2], t)) /
             3;
      EXPECT_NEAR(sp.HalfMassProjRad[t], pr, 1e-14);
    }
  EXPECT_EQ(sp.HalfMassRad[2], 0) << "a type without mass";
  EXPECT_EQ(sp.HalfMassProjRad[3], 0);

  /* mass within twice the half-mass radius, the outermost aperture */
  for(int t = 0; t < 6; t++)
    {
      double twice = 0, ap = 0;
      for(size_t i = 0; i < parts.size(); i++)
        if(parts[i].type == t)
          {
            // Both bounds are strict, so a particle exactly at twice the half-mass radius or at
            // 100 kpc is left out; Aperture[9] is the 100 kpc aperture.
            if(r[i] < 2 * sp.HalfMassRad[t])
              twice += parts[i].mass;
            if(r[i] < 100 * kpc())
              ap += parts[i].mass;
          }
      EXPECT_NEAR(sp.MassTwiceHalfMassRad[t], twice, 1e-12 * M);
      EXPECT_NEAR(sp.Aperture[9].mass[t], ap, 1e-12 * M);
    }
}

/* The same subhalo spread over the tasks agrees with one task holding it. */
TEST(SubhaloProperties, SpreadOverTasksAgreesWithOneTask)
{
  All.Time = 0.5;
  std::vector<Part> parts = planted_subhalo(600, 7);
  load(parts);
  std::vector<unbind_data> d = all_of(NumPart);
  sub_properties one, spread;
  memset(&one, 0, sizeof one);
  memset(&spread, 0, sizeof spread);
  // Every task holds the whole set, so mode 0 gives each task the full single-task result.
  velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &one, 0);

  // Each task takes every NTask-th particle starting at its own rank, so over all tasks each
  // particle is used exactly once and mode 1 has to combine the shares.
  std::vector<unbind_data> mine;
  for(int i = 0; i < NumPart; i++)
    if(i % NTask == ThisTask)
      mine.push_back(d[i]);
  velta_lumtrak_determine_sub_halo_properties(mine.data(), (int) mine.size(), &spread, 1);

  EXPECT_EQ(spread.MostBoundID, one.MostBoundID);
  // Compares every double from Mass to the end of the record, read as a flat array; the bound is
  // absolute for values up to 1 and relative above that.
  const double *x = (const double *) &one.Mass, *y = (const double *) &spread.Mass;
  size_t nd = (sizeof(sub_properties) - offsetof(sub_properties, Mass)) / sizeof(double);
  for(size_t j = 0; j < nd; j++)
    EXPECT_LE(std::fabs(x[j] - y[j]), 1e-10 * std::max(1.0, std::fabs(x[j]))) << "double " << j;

  /* every task ends with the same record */
  sub_properties first = spread;
  // Broadcasting task 0's record and comparing bytes checks that every task holds an identical
  // result, not just a close one.
  MPI_Bcast(&first, sizeof first, MPI_BYTE, 0, MPI_COMM_WORLD);
  EXPECT_EQ(memcmp(&first, &spread, sizeof first), 0);

  /* a task without particles takes part and contributes nothing */
  std::vector<unbind_data> only0;
  // Task 0 supplies all particles and every other task passes an empty list, yet each still joins
  // the call in mode 1.
  if(ThisTask == 0)
    only0 = d;
  sub_properties lone;
  memset(&lone, 0, sizeof lone);
  velta_lumtrak_determine_sub_halo_properties(only0.data(), (int) only0.size(), &lone, 1);
  for(size_t j = 0; j < nd; j++)
    EXPECT_LE(std::fabs(((double *) &lone.Mass)[j] - x[j]), 1e-10 * std::max(1.0, std::fabs(x[j]))) << j;
}

/* Masses of 1e12 each: the per-type sums over the tasks differ from the
 * total by rounding far above any fixed tolerance, yet the radii come out
 * as on one task. */
TEST(SubhaloProperties, LargeMassesSpreadOverTasks)
{
  All.Time = 0.5;
  std::vector<Part> parts = planted_subhalo(600, 19);
  // Scaling by 1e12 keeps the shape but makes rounding in the summed masses large in absolute
  // terms, so only relative tolerances are used.
  for(Part &p : parts)
    p.mass *= 1e12;
  load(parts);
  std::vector<unbind_data> d = all_of(NumPart), mine;
  for(int i = 0; i < NumPart; i++)
    if(i % NTask == ThisTask)
      mine.push_back(d[i]);
  sub_properties one, spread;
  memset(&one, 0, sizeof one);
  memset(&spread, 0, sizeof spread);
  velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &one, 0);
  velta_lumtrak_determine_sub_halo_properties(mine.data(), (int) mine.size(), &spread, 1);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      EXPECT_LT(rel(spread.HalfMassRad[t], one.HalfMassRad[t]), 1e-10) << t;
      EXPECT_LT(rel(spread.HalfMassProjRad[t], one.HalfMassProjRad[t]), 1e-10) << t;
      EXPECT_LT(rel(spread.MassType[t], one.MassType[t]), 1e-12) << t;
    }
}

/* Particles exactly at an aperture radius count from the next aperture
 * on; at 100 kpc and beyond in none. */
TEST(SubhaloProperties, AperturesAtTheirRadii)
{
  // At a = 1 physical and comoving lengths coincide, so R1 equals kpc().
  All.Time = 1.0;
  const double R1 = 0.001 * All.HubbleParam * 3.085678e24 / All.UnitLength_in_cm;
  const double apt[10] = {1, 3, 5, 10, 20, 30, 40, 50, 70, 100};
  std::vector<Part> parts;
  auto add = [&](double x, int type, double mass) {
    Part p{};
    p.pos[0] = x;
    p.pos[1] = 0;
    p.pos[2] = 0;
    p.mass = mass;
    p.type = type;
    p.id = 10 + parts.size();
    p.pot = -1;
    parts.push_back(p);
  };
  add(0, PARTTYPE_DM, 1); /* the centre */
  // A potential of -10 against -1 elsewhere makes the particle at the origin the centre.
  parts[0].pot = -10;
  for(int k = 0; k < 10; k++)
    {
      // Dark matter of mass 2^k sits exactly on radius k, with a star of mass 2 just inside it;
      // distinct powers of two keep every sum exact and show which particles were counted.
      add(apt[k] * R1, PARTTYPE_DM, 1 << k);
      add(apt[k] * R1 * 0.999, PARTTYPE_STAR, 2);
    }
  // Beyond the outermost aperture, so it counts in none.
  add(150 * R1, PARTTYPE_DM, 3000);
  for(Part &p : parts)
    p.pos[0] = periodic_wrap(p.pos[0], All.BoxSize);
  load(parts);
  std::vector<unbind_data> d = all_of(NumPart);
  sub_properties sp;
  memset(&sp, 0, sizeof sp);
  velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &sp, 0);

  for(int k = 0; k < 10; k++)
    {
      /* the centre plus the particles at the radii of the smaller apertures */
      double dm = 1 + (double) ((1 << k) - 1);
      EXPECT_EQ(sp.Aperture[k].mass[PARTTYPE_DM], dm) << "aperture " << k;
      EXPECT_EQ(sp.Aperture[k].mass[PARTTYPE_STAR], 2.0 * (k + 1)) << "aperture " << k;
      EXPECT_EQ(sp.Aperture[k].sfr, 0);
    }
}

/* Vmax outside the six innermost particles; of two equal largest values
 * of M/r the one at the larger radius.  Radii are multiples of 1/16, so
 * the offsets are exact. */
TEST(SubhaloProperties, CircularVelocityOfFewParticles)
{
  All.Time = 1.0;
  struct Case {
    std::vector<double> r;
    double vmax2, rad;
  };
  // Each case gives radii and the expected largest enclosed count over radius with its radius.
  // With six particles none is considered, giving 0 and 0. In the last case 0.9375 gives 7/0.9375
  // ≈ 7.47, and 1.0 and 1.125 both give 8, so the larger radius wins.
  const Case cases[] = {
      {{0, 0.125, 0.25, 0.375, 0.5, 0.625}, 0, 0},
      /* the sixth particle (6 / 0.625 = 9.6) would be higher but is skipped */
      {{0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75}, 7 / 0.75, 0.75},
      /* 8 / 1 = 9 / 1.125 */
      {{0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.9375, 1.0, 1.125}, 8, 1.125},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.r.size());
      std::vector<Part> parts;
      for(size_t i = 0; i < c.r.size(); i++)
        {
          Part p{};
          // Particles lie on a line along x from 1.0; offsets that are multiples of 1/16 stay
          // exact after adding 1.0.
          p.pos[0] = 1.0 + c.r[i];
          p.mass = 1;
          p.type = PARTTYPE_DM;
          p.id = 1 + i;
          // Potentials rise with index, so particle 0 is the centre.
          p.pot = -1.0 + 0.01 * i;
          parts.push_back(p);
        }
      load(parts);
      std::vector<unbind_data> d = all_of(NumPart);
      sub_properties sp;
      memset(&sp, 0, sizeof sp);
      velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &sp, 0);
      EXPECT_EQ(sp.VmaxRad, c.rad);
      // Vmax is sqrt(G max M/r), where M is the count within r for unit masses; the tolerance
      // scales with Vmax, so the empty case must come out exactly 0.
      EXPECT_NEAR(sp.Vmax, std::sqrt(All.G * c.vmax2), 1e-12 * sp.Vmax);
    }
}

/* An NFW halo of concentration 10: the circular velocity peaks at 2.163
 * scale radii. */
TEST(SubhaloProperties, MaximumCircularVelocityOfAnNfwHalo)
{
  All.Time = 1.0;
  const int n = 20000;
  const double rs = 0.05, conc = 10, mtot = 100;
  // m(x) = ln(1+x) - x/(1+x) is the NFW enclosed-mass shape, with x in scale radii.
  auto m = [](double x) { return std::log(1 + x) - x / (1 + x); };
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<Part> parts(n);
  const double centre[3] = {6.0, 6.0, 6.0};
  for(int i = 0; i < n; i++)
    {
      // Inverse-transform sampling: a uniform fraction of m(conc) is inverted by 60 bisection
      // steps on [0, conc], which truncates the halo at conc scale radii.
      double target = uni(rng) * m(conc), lo = 0, hi = conc;
      for(int it = 0; it < 60; it++)
        {
          double mid = 0.5 * (lo + hi);
          (m(mid) < target ? lo : hi) = mid;
        }
      double r = 0.5 * (lo + hi) * rs;
      // Uniform cos theta and uniform phi give isotropic directions.
      double ct = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), st = std::sqrt(1 - ct * ct);
      double dir[3] = {st * std::cos(phi), st * std::sin(phi), ct};
      Part &p = parts[i];
      for(int k = 0; k < 3; k++)
        {
          p.pos[k] = centre[k] + r * dir[k];
          p.vel[k] = 0;
        }
      p.mass = mtot / n;
      p.type = PARTTYPE_DM;
      p.id = 1 + i;
      // Potential grows with radius, so the innermost sample becomes the centre.
      p.pot = -1 + r;
    }
  load(parts);
  std::vector<unbind_data> d = all_of(NumPart);
  sub_properties sp;
  memset(&sp, 0, sizeof sp);
  velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &sp, 0);

  // x = 2.16258 maximises m(x)/x; vmax^2 = G M(<x rs)/(x rs) with M(<r) = mtot m(x)/m(conc).
  const double xmax = 2.16258;
  double vmax = std::sqrt(All.G * mtot * m(xmax) / m(conc) / (xmax * rs));
  // The tolerances allow for sampling noise; the peak is flat, so its radius is checked more
  // loosely than its height.
  EXPECT_NEAR(sp.Vmax / vmax, 1.0, 0.02);
  EXPECT_NEAR(sp.VmaxRad / rs, xmax, 0.35);
}

/* Galaxy-formation sums of synthetic records, with the particle array in
 * another order than the gas records. */
TEST(SubhaloProperties, ModelSumsWithReorderedParticles)
{
  All.Time = 0.5;
  // Cosmological factors are taken again at a = 0.5 before any temperature is computed.
  set_cosmo_factors_for_current_time();
  std::vector<Part> parts = planted_subhalo(60, 3);
  load(parts);
  const double a3inv = 1 / (All.Time * All.Time * All.Time);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  // Gas fields are randomised per record so the sums weight distinct values; Potential is the
  // particle's own potential, separate from DM_Potential.
  for(int i = 0; i < NumPart; i++)
    {
      sph_particle_data &g = SphP[i];
      g.Entropy = 1e3 * (1 + uni(rng));
      g.WeightedDensity = g.Density = 1e5 * (1 + uni(rng));
      g.Metallicity = 0.02 * uni(rng);
      g.MetallicitySmoothed = 0.02 * uni(rng);
      g.Metals[0] = 0.75 * P[i].Mass;
      g.Metals[1] = 0.24 * P[i].Mass;
      g.Metals[8] = 1e-3 * P[i].Mass;
      g.MetalsSmoothed[8] = 2e-3 * P[i].Mass;
      g.IronFromSNIa = 1e-4 * (1 + uni(rng));
      g.MetalsFromSNII = 2e-3 * (1 + uni(rng));
      g.MassFromSNII = 0.05;
      g.MaximumTemperature = 1e5 * (1 + uni(rng));
      g.TimeMaximumTemperature = 0.3;
      P[i].Potential = -3.0 - uni(rng);
    }
  bool ic_star = false;
  for(int s = 0; s < NumPart; s++)
    if(P[s].Type == PARTTYPE_STAR)
      {
        met_particle_data &st = MetP[P[s].MetID];
        st.Metallicity = 0.01;
        st.IronFromSNIa = 2e-4 * (1 + uni(rng));
        st.MetalsSmoothed[2] = 3e-3 * P[s].Mass;
        /* one star of the initial conditions: a zeroed record, without
         * initial mass or birth time, beside the stars born in the run */
        if(!ic_star)
          {
            // With zero initial mass this star adds nothing to the initial-mass-weighted sums, and
            // birthz skips it below.
            st.InitialMass = st.StarBirthTime = st.MetalsSmoothed[2] = 0;
            ic_star = true;
          }
      }
  ASSERT_TRUE(ic_star);

  /* temperatures with every particle at its own gas record */
  std::vector<double> T(NumPart, 0);
  // Temperatures are taken while particle i still matches gas record i, stored by record index,
  // and read later through origindex.
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS)
      T[i] = velta_get_temperature(i);

  /* reverse the particle array; origindex keeps the way to the records */
  std::reverse(P, P + NumPart);
  for(int i = 0; i < NumPart; i++)
    EXPECT_EQ(P[i].origindex, NumPart - 1 - i);
  // After the reversal, star records must point back to their particles' new slots.
  for(int s = 0; s < NumPart; s++)
    if(P[s].Type == PARTTYPE_STAR)
      MetP[P[s].MetID].PID = s;

  std::vector<unbind_data> d = all_of(NumPart);
  sub_properties sp;
  memset(&sp, 0, sizeof sp);
  velta_lumtrak_determine_sub_halo_properties(d.data(), NumPart, &sp, 0);

  double sfm = 0, nsfm = 0, sfT = 0, nsfT = 0, therm = 0, kin = 0, tot = 0, sfiron = 0, nsfiron = 0, snii = 0;
  double sfpot = 0, starpot = 0, sniimetals = 0;
  double starm = 0, stariron = 0, starinit = 0, age = 0, birthz = 0, starsm2 = 0, bh = 0, bhdot = 0, sfw = 0, sfr = 0;
  for(int i = 0; i < NumPart; i++)
    {
      const particle_data &p = P[i];
      const sph_particle_data &g = SphP[p.origindex];
      kin += p.Mass * p.DM_KineticEnergy;
      tot += p.Mass * p.DM_KineticEnergy + 0.5 * p.Mass * p.DM_Potential;
      if(p.Type == PARTTYPE_GAS)
        {
          // u = A rho^(gamma-1)/(gamma-1) with gamma = 5/3, where a^-3 makes the density physical.
          double u = g.Entropy / (2.0 / 3.0) * std::pow(g.WeightedDensity * a3inv, 2.0 / 3.0);
          therm += p.Mass * u;
          snii += g.MassFromSNII;
          sniimetals += p.Mass * g.MetalsFromSNII;
          if(g.Sfr > 0)
            {
              sfm += p.Mass;
              sfpot += p.Mass * p.Potential;
              sfT += p.Mass * T[p.origindex];
              sfiron += p.Mass * g.IronFromSNIa;
              sfw += g.Sfr * g.Metallicity;
              sfr += g.Sfr;
            }
          else
            {
              nsfm += p.Mass;
              nsfT += p.Mass * T[p.origindex];
              nsfiron += p.Mass * g.IronFromSNIa;
            }
        }
      if(p.Type == PARTTYPE_STAR)
        {
          const met_particle_data &st = MetP[p.MetID];
          starm += p.Mass;
          starpot += p.Mass * p.Potential;
          stariron += p.Mass * st.IronFromSNIa;
          starinit += st.InitialMass;
          // Age and birth redshift 1/a - 1 are weighted by initial mass, so the zeroed star has
          // weight 0.
          age += st.InitialMass * velta_get_elapsed_time(st.StarBirthTime, All.Time, 1);
          // Without this guard, birth time 0 would give 0 * inf, which is NaN.
          if(st.InitialMass > 0)
            birthz += st.InitialMass * (1 / st.StarBirthTime - 1);
          starsm2 += st.MetalsSmoothed[2];
        }
      if(p.Type == PARTTYPE_BH)
        {
          bh += BHP[p.BHID].BH_Mass;
          bhdot += BHP[p.BHID].BH_Mdot;
        }
    }
  ASSERT_GT(sfm, 0);
  ASSERT_GT(nsfm, 0);
  EXPECT_LT(rel(sp.SFMass, sfm), 1e-12);
  EXPECT_LT(rel(sp.NSFMass, nsfm), 1e-12);
  EXPECT_LT(rel(sp.SFMassWeightedTemperature, sfT), 1e-6);
  EXPECT_LT(rel(sp.NSFMassWeightedTemperature, nsfT), 1e-6);
  EXPECT_LT(rel(sp.ThermalEnergy, therm), 1e-10);
  EXPECT_LT(rel(sp.KineticEnergy, kin), 1e-12);
  EXPECT_LT(rel(sp.TotalEnergy, tot), 1e-12);
  EXPECT_LT(rel(sp.BH_Mass, bh), 1e-6);
  EXPECT_LT(rel(sp.BH_Mdot, bhdot), 1e-6);

  subgroup_properties sg;
  memset(&sg, 0, sizeof sg);
  // The expected record values are these sums divided by the phase mass, the total star-formation
  // rate or the stellar initial mass.
  velta_lumtrak_properties_to_struct(&sp, &sg);
  /* iron from SNIa and the metals from each channel are fractions of the
   * particles' masses: the record holds the phase's mass-weighted iron
   * fraction and its metal mass from each channel */
  EXPECT_LT(rel(sg.SubSFIronFromSNIa, sfiron / sfm), 1e-6);
  EXPECT_LT(rel(sg.SubNSFIronFromSNIa, nsfiron / nsfm), 1e-6);
  EXPECT_LT(rel(sg.SubStarIronFromSNIa, stariron / starm), 1e-6);
  EXPECT_LT(rel(sg.SubSFMassWeightedTemperature, sfT / sfm), 1e-6);
  EXPECT_LT(rel(sg.SubSFWeightedMetallicity, sfw / sfr), 1e-6);
  EXPECT_LT(rel(sg.SubSFMassFromSNII + sg.SubNSFMassFromSNII, snii), 1e-6);
  EXPECT_LT(rel(sg.SubSFMetalsFromSNII + sg.SubNSFMetalsFromSNII, sniimetals), 1e-6);
  EXPECT_LT(rel(sg.SubInitialMassWeightedStellarAge, age / starinit), 1e-6);
  // The zeroed star must not turn the birth redshift into NaN or infinity.
  EXPECT_TRUE(std::isfinite(sg.SubInitialMassWeightedStellarBirthZ));
  EXPECT_LT(rel(sg.SubInitialMassWeightedStellarBirthZ, birthz / starinit), 1e-6);
  EXPECT_LT(rel(sg.SubStarMetalsSmoothed[2], starsm2 / starinit), 1e-6);
  EXPECT_LT(rel(sg.SubSFMassWeightedPotential, sfpot / sfm), 1e-12);
  EXPECT_LT(rel(sg.SubStarMassWeightedPotential, starpot / starm), 1e-12);
  // Fields the conversion copies unchanged compare exactly.
  EXPECT_EQ(sg.SubStarInitialMass, sp.StarInitialMass);
  EXPECT_EQ(sg.Mass, sp.Mass);
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(sg.Pos[k], sp.Pos[k]);
}

}  // namespace
