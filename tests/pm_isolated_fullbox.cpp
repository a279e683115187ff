/* A high-resolution region that fills the periodic box, as in an ordinary
 * cosmological run where every particle is of a high-resolution type.  The
 * isolated mesh cannot see the periodic images: on it the box's mean
 * density would end at the faces, and the particles near them would take
 * forces many times the physical ones.  Such a region takes no isolated
 * mesh, so that the long-range force of a displaced lattice is the periodic
 * mesh's alone and follows linear theory. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <vector>

#include "pm_isolated_support.h"
#include "test_util.h"

namespace {

using namespace pm_isolated_test;

constexpr int LATTICE = 16;

/* lattice point of set member k */
void lattice_point(int k, double q[3])
{
  const double spacing = BOX / LATTICE;
  q[0] = (k / (LATTICE * LATTICE) + 0.5) * spacing;
  q[1] = ((k / LATTICE) % LATTICE + 0.5) * spacing;
  q[2] = (k % LATTICE + 0.5) * spacing;
}

/* A lattice of unit masses of type `type`, displaced along x by
 * amplitude sin(2 pi q_x / BOX) (a Zel'dovich plane wave), positions wrapped
 * into the box. */
std::vector<Particle> plane_wave(double amplitude, int type)
{
  std::vector<Particle> set;
  for(int k = 0; k < LATTICE * LATTICE * LATTICE; k++)
    {
      double q[3];
      lattice_point(k, q);
      double x = q[0] + amplitude * std::sin(2 * M_PI * q[0] / BOX);
      x = std::fmod(x + BOX, BOX);
      set.push_back({{x, q[1], q[2]}, 1.0, type, (MyIDType) (k + 1)});
    }
  return set;
}

struct WaveForce {
  double mode;      /* projection of the x acceleration on sin(k q_x), over 4 pi G rho A */
  double worst;     /* largest deviation of a particle from the mode's form, over 4 pi G rho A */
  double transverse; /* largest y or z acceleration, over 4 pi G rho A */
};

/* The acceleration in GravPM against the linear-theory force of the wave,
 * 4 pi G rho A sin(k q_x), scaled by `fraction` for the per-particle check.
 * Particle by particle the mesh's interpolation on a lattice of two cells'
 * spacing is good to some 6% of the wave's force; the forces that the end of
 * the mean density at the faces of an isolated mesh spanning the box would
 * make are several times the wave's. */
WaveForce measure(double amplitude, double fraction)
{
  const double rho = LATTICE * LATTICE * LATTICE / (BOX * BOX * BOX);
  const double scale = 4 * M_PI * All.G * rho * amplitude;
  double local[2] = {0, 0}, worst_local[2] = {0, 0};
  for(int i = 0; i < NumPart; i++)
    {
      double q[3];
      lattice_point((int) P[i].ID - 1, q);
      double s = std::sin(2 * M_PI * q[0] / BOX);
      local[0] += P[i].GravPM[0] * s;
      local[1] += s * s;
      worst_local[0] = std::max(worst_local[0], std::fabs(P[i].GravPM[0] / scale - fraction * s));
      worst_local[1] = std::max({worst_local[1], std::fabs(P[i].GravPM[1] / scale), std::fabs(P[i].GravPM[2] / scale)});
    }
  double sum[2], worst[2];
  MPI_Allreduce(local, sum, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(worst_local, worst, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return {sum[0] / sum[1] / scale, worst[0], worst[1]};
}

/* Dark matter of the high-resolution type (1) on a displaced lattice that
 * fills the box: the region takes the periodic split scale, the isolated
 * mesh adds nothing, and the long-range force is exp(-k^2 Asmth[0]^2) of the
 * linear-theory force, for the mode as a whole and particle by particle,
 * near the faces of the box as well as inside. */
TEST(PmIsolatedFullBox, PlaneWaveTakesOnlyThePeriodicLongRangeForce)
{
  init_meshes_once();
  const double k = 2 * M_PI / BOX;
  const double amplitude = 0.01 / k; /* displacement gradient 0.01 */
  load(plane_wave(amplitude, 1));
  long_range_init_regionsize();

  EXPECT_EQ(All.Asmth[1], All.Asmth[0]);
  EXPECT_EQ(All.Rcut[1], All.Rcut[0]);
  for(int a = 0; a < 3; a++)
    {
      EXPECT_LE(All.Xmintot[1][a], 0.5 * BOX / LATTICE) << "axis " << a;
      EXPECT_GE(All.Xmaxtot[1][a], BOX - 0.5 * BOX / LATTICE) << "axis " << a;
    }

  for(int i = 0; i < NumPart; i++)
    P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = P[i].PM_Potential = 5;
  long_range_force();

  const double expected = std::exp(-k * k * All.Asmth[0] * All.Asmth[0]);
  WaveForce f = measure(amplitude, expected);
  printf("long-range fraction of the linear force %g (expected %g), worst particle %g, transverse %g\n", f.mode,
         expected, f.worst, f.transverse);
  EXPECT_NEAR(f.mode, expected, 0.01 * expected);
  EXPECT_LT(f.worst, 0.1);
  EXPECT_LT(f.transverse, 0.01);

  /* the isolated mesh itself adds exactly nothing */
  std::vector<double> before(4 * NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      for(int a = 0; a < 3; a++)
        before[4 * i + a] = P[i].GravPM[a];
      before[4 * i + 3] = P[i].PM_Potential;
    }
  ASSERT_EQ(pmforce_nonperiodic(1), 0);
  for(int i = 0; i < NumPart; i++)
    {
      for(int a = 0; a < 3; a++)
        EXPECT_EQ(P[i].GravPM[a], before[4 * i + a]) << "particle " << P[i].ID << " axis " << a;
      EXPECT_EQ(P[i].PM_Potential, before[4 * i + 3]) << "particle " << P[i].ID;
    }
  myfree(P);
}

/* The same lattice of low-resolution dark matter (type 2) has no region
 * particles at all; with one high-resolution tracer of no mass in the middle
 * the region is a small cube that fits the box, keeps its isolated mesh,
 * and the lattice's force on the lattice is again the periodic mesh's: the
 * mesh of the small region does not disturb the particles outside it. */
TEST(PmIsolatedFullBox, SmallRegionInTheSameLatticeKeepsItsMesh)
{
  init_meshes_once();
  const double k = 2 * M_PI / BOX;
  const double amplitude = 0.01 / k;
  std::vector<Particle> set = plane_wave(amplitude, 2);
  set.push_back({{0.5 * BOX, 0.5 * BOX, 0.5 * BOX}, 0.0, 1, (MyIDType) 1000000});
  load(set);
  long_range_init_regionsize();
  EXPECT_LT(All.Asmth[1], All.Asmth[0]);

  long_range_force();
  /* leave the tracer out of the lattice measure */
  for(int i = 0; i < NumPart; i++)
    if(P[i].ID == 1000000)
      {
        P[i] = P[NumPart - 1];
        NumPart--;
        break;
      }
  const double expected = std::exp(-k * k * All.Asmth[0] * All.Asmth[0]);
  WaveForce f = measure(amplitude, expected);
  EXPECT_NEAR(f.mode, expected, 0.01 * expected);
  EXPECT_LT(f.worst, 0.1);
  EXPECT_LT(f.transverse, 0.01);
  myfree(P);
}

}  // namespace
