/* The periodic long-range force against independent references: a pair of
 * particles against the Ewald sum of the full periodic force minus the
 * short-range erfc part (summed here with a splitting parameter of its
 * own), a displaced lattice against linear theory, a uniform lattice that
 * must feel nothing, and the total momentum of a random set. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

/* one cell per unit length */
constexpr double BOX = PMGRID;

void init_once()
{
  static bool done = false;
  if(done)
    return;
  done = true;
  All.MaxMemSize = 256;
  All.BoxSize = BOX;
  All.G = 1.0;
  mymalloc_init();
  pm_init_periodic();
}

struct Particle {
  double pos[3];
  double mass;
};

/* particle k of the set lives on task k mod NTask, at local index k / NTask */
void load(const std::vector<Particle> &set)
{
  NumPart = 0;
  P = (particle_data *) mymalloc("P", (set.size() / NTask + 1) * sizeof(particle_data));
  for(size_t k = ThisTask; k < set.size(); k += NTask)
    {
      P[NumPart] = particle_data{};
      for(int a = 0; a < 3; a++)
        P[NumPart].Pos[a] = set[k].pos[a];
      P[NumPart].Mass = set[k].mass;
      NumPart++;
    }
}

/* what long_range_force does around the mesh: clear, then add */
void long_range_force_of_set(const std::vector<Particle> &set)
{
  load(set);
  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
      P[i].PM_Potential = 0;
    }
  pmforce_periodic(0, nullptr);
}

/* Long-range periodic acceleration at offset d from a unit mass (G = 1):
 * the Ewald sum of the full periodic force, with splitting parameter alpha
 * chosen for its own convergence, minus the short-range part
 * erfc(r / 2 r_s) + r / (r_s sqrt(pi)) exp(-r^2 / 4 r_s^2) summed over the
 * nearest images. */
void ewald_long_range_acceleration(const double d[3], double rs, double acc[3])
{
  const double L = BOX, alpha = 5.0 / L;
  double full[3] = {0, 0, 0}, shortrange[3] = {0, 0, 0};

  for(int nx = -3; nx <= 3; nx++)
    for(int ny = -3; ny <= 3; ny++)
      for(int nz = -3; nz <= 3; nz++)
        {
          double r[3] = {d[0] + nx * L, d[1] + ny * L, d[2] + nz * L};
          double rr = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
          double ewald = std::erfc(alpha * rr) + 2 * alpha * rr / std::sqrt(M_PI) * std::exp(-alpha * alpha * rr * rr);
          double split = std::erfc(rr / (2 * rs)) + rr / (rs * std::sqrt(M_PI)) * std::exp(-rr * rr / (4 * rs * rs));
          for(int a = 0; a < 3; a++)
            {
              full[a] -= r[a] / (rr * rr * rr) * ewald;
              shortrange[a] -= r[a] / (rr * rr * rr) * split;
            }
        }

  const int kmax = 12;
  for(int mx = -kmax; mx <= kmax; mx++)
    for(int my = -kmax; my <= kmax; my++)
      for(int mz = -kmax; mz <= kmax; mz++)
        {
          if(mx == 0 && my == 0 && mz == 0)
            continue;
          double k[3] = {2 * M_PI * mx / L, 2 * M_PI * my / L, 2 * M_PI * mz / L};
          double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
          double term = 4 * M_PI / (L * L * L) * std::exp(-k2 / (4 * alpha * alpha)) / k2 *
                        std::sin(k[0] * d[0] + k[1] * d[1] + k[2] * d[2]);
          for(int a = 0; a < 3; a++)
            full[a] -= term * k[a];
        }

  for(int a = 0; a < 3; a++)
    acc[a] = full[a] - shortrange[a];
}

/* Long-range potential at offset d from a unit mass, from its Fourier
 * series: -(4 pi / V) sum over k != 0 of exp(-k^2 r_s^2) cos(k d) / k^2. */
double fourier_long_range_potential(const double d[3], double rs)
{
  const double L = BOX;
  const int kmax = 20;
  double phi = 0;
  for(int mx = -kmax; mx <= kmax; mx++)
    for(int my = -kmax; my <= kmax; my++)
      for(int mz = -kmax; mz <= kmax; mz++)
        {
          if(mx == 0 && my == 0 && mz == 0)
            continue;
          double k[3] = {2 * M_PI * mx / L, 2 * M_PI * my / L, 2 * M_PI * mz / L};
          double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
          phi -= 4 * M_PI / (L * L * L) * std::exp(-k2 * rs * rs) / k2 * std::cos(k[0] * d[0] + k[1] * d[1] + k[2] * d[2]);
        }
  return phi;
}

TEST(PmPeriodicInit, SplitScaleAndCutOffFollowTheMeshCell)
{
  init_once();
  EXPECT_DOUBLE_EQ(All.Asmth[0], 1.25 * BOX / PMGRID);
  EXPECT_DOUBLE_EQ(All.Rcut[0], 4.5 * All.Asmth[0]);
}

struct PairCase {
  int dir[3]; /* direction in cells */
  int steps;  /* largest multiple of dir: about 10 cells away at most */
};

/* A mass-2 and a mass-1 particle one to about ten cells apart, along the
 * axes and the diagonals, each pair placed in random cells at sub-cell
 * offsets that sample the cell evenly.
 * The cloud-in-cell mesh force depends on where a pair sits within the
 * cells (by up to ~10% of the long-range force at one cell, less than 2%
 * from eight cells on); averaged over the placements it must match the
 * long-range force within 1% from 3.5 cells on (2.5% closer in), and the
 * potential within 1%. */
TEST(PmPeriodicForce, PairForceMatchesEwaldLongRangeForce)
{
  init_once();
  const PairCase cases[] = {{{1, 0, 0}, 10}, {{0, 1, 0}, 10}, {{0, 0, -1}, 10}, {{1, 1, 0}, 7},
                            {{0, 1, -1}, 7}, {{1, 1, 1}, 5},  {{-1, 1, 1}, 5}};
  /* placements: a random cell and the sub-cell offsets of a 3^3 grid */
  const int placements = 27;
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<int> cell(0, PMGRID - 1);
  for(const PairCase &c : cases)
    for(int n = 1; n <= c.steps; n++)
      {
        double d[3];
        for(int a = 0; a < 3; a++)
          d[a] = n * c.dir[a];
        double ref[3];
        ewald_long_range_acceleration(d, All.Asmth[0], ref);
        double refnorm2 = ref[0] * ref[0] + ref[1] * ref[1] + ref[2] * ref[2];
        const double zero[3] = {0, 0, 0};
        double pot_pair = fourier_long_range_potential(d, All.Asmth[0]);
        double pot_self = fourier_long_range_potential(zero, All.Asmth[0]);
        double distance = n * std::sqrt((double) (c.dir[0] * c.dir[0] + c.dir[1] * c.dir[1] + c.dir[2] * c.dir[2]));
        double worst_allowed = distance >= 8 ? 0.02 : 0.10;
        /* closer than 3.5 cells (2.8 r_s) the mesh force falls short by up
         * to about 2% */
        double mean_allowed = distance < 3.5 ? 0.025 : 0.01;

        /* per particle of mass m: its acceleration is (3 - m) times the pair
         * force towards the other one; sums of the ratios to the reference */
        double local[4] = {0, 0, 0, 0}; /* force ratio, potential ratio, count, worst error */
        for(int k = 0; k < placements; k++)
          {
            double base[3], other[3];
            for(int a = 0; a < 3; a++)
              {
                int sub = a == 0 ? k / 9 : a == 1 ? (k / 3) % 3 : k % 3;
                base[a] = cell(rng) + (sub + 0.5) / 3;
                other[a] = base[a] + d[a];
                other[a] -= BOX * std::floor(other[a] / BOX);
              }
            std::vector<Particle> set = {{{base[0], base[1], base[2]}, 2.0}, {{other[0], other[1], other[2]}, 1.0}};
            long_range_force_of_set(set);

            for(int i = 0; i < NumPart; i++)
              {
                /* the mass-1 particle sits at +d from the mass-2 one */
                double m_other = 3 - P[i].Mass, sign = P[i].Mass == 1.0 ? 1 : -1;
                double expect[3], err = 0, along = 0;
                for(int a = 0; a < 3; a++)
                  {
                    expect[a] = sign * m_other * ref[a];
                    err += (P[i].GravPM[a] - expect[a]) * (P[i].GravPM[a] - expect[a]);
                    along += P[i].GravPM[a] * expect[a];
                  }
                double expect2 = m_other * m_other * refnorm2;
                double pot_expect = m_other * pot_pair + P[i].Mass * pot_self;
                local[0] += along / expect2;
                local[1] += P[i].PM_Potential / pot_expect;
                local[2] += 1;
                local[3] = std::max(local[3], std::sqrt(err / expect2));
              }
            myfree(P);
          }

        double all[3], worst;
        MPI_Allreduce(local, all, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        MPI_Allreduce(&local[3], &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        std::string where = "separation " + std::to_string(n) + " x (" + std::to_string(c.dir[0]) + "," +
                            std::to_string(c.dir[1]) + "," + std::to_string(c.dir[2]) + ")";
        EXPECT_EQ(all[2], 2 * placements);
        EXPECT_NEAR(all[0] / all[2], 1.0, mean_allowed) << where;
        EXPECT_NEAR(all[1] / all[2], 1.0, 0.01) << where;
        EXPECT_LT(worst, worst_allowed) << where;
      }
}

/* A mesh on which every cell holds the same mass has only the zero mode,
 * which the solver clears: no force and no potential anywhere. */
TEST(PmPeriodicForce, UniformLatticeFeelsNothing)
{
  init_once();
  std::vector<Particle> set;
  for(int x = 0; x < PMGRID; x++)
    for(int y = 0; y < PMGRID; y++)
      for(int z = 0; z < PMGRID; z++)
        set.push_back({{(double) x, (double) y, (double) z}, 1.0});
  long_range_force_of_set(set);

  /* scale: the pair force of two unit masses four cells apart */
  const double scale = 1.0 / 16;
  for(int i = 0; i < NumPart; i++)
    {
      for(int a = 0; a < 3; a++)
        ASSERT_LT(std::fabs(P[i].GravPM[a]), 1e-4 * scale) << "particle " << i;
      ASSERT_LT(std::fabs(P[i].PM_Potential), 1e-4 * scale) << "particle " << i;
    }
  myfree(P);
}

/* A plane wave of displacements x = q + A sin(k q_x) on a lattice is a
 * density wave -A k cos(k x); linear theory gives the acceleration
 * 4 pi G rho A sin(k q_x) exp(-k^2 r_s^2) along x.  The lattice sits at the
 * cell centres: near the nodes the cloud-in-cell deposit of a displaced
 * particle changes direction with the sign of its displacement, which adds
 * a harmonic of its own. */
TEST(PmPeriodicForce, DisplacedLatticeFollowsLinearTheory)
{
  init_once();
  const double A = 0.01, k = 2 * M_PI * 2 / BOX, rho = 1.0;
  std::vector<Particle> set;
  for(int x = 0; x < PMGRID; x++)
    for(int y = 0; y < PMGRID; y++)
      for(int z = 0; z < PMGRID; z++)
        set.push_back({{x + 0.5 + A * std::sin(k * (x + 0.5)), y + 0.5, z + 0.5}, 1.0});
  long_range_force_of_set(set);

  double amplitude = 4 * M_PI * rho * A * std::exp(-k * k * All.Asmth[0] * All.Asmth[0]);
  for(int i = 0; i < NumPart; i++)
    {
      /* the lattice position q_x is the nearest integer */
      double q = std::floor(P[i].Pos[0]) + 0.5;
      ASSERT_NEAR(P[i].GravPM[0], amplitude * std::sin(k * q), 0.01 * amplitude) << "particle at q=" << q;
      ASSERT_NEAR(P[i].GravPM[1], 0, 1e-4 * amplitude);
      ASSERT_NEAR(P[i].GravPM[2], 0, 1e-4 * amplitude);
    }
  myfree(P);
}

/* Assignment and interpolation with the same window and a difference
 * operator that is odd conserve momentum: the mass-weighted sum of the mesh
 * accelerations vanishes, also when particles lie off the nodes and outside
 * the box. */
TEST(PmPeriodicForce, TotalMomentumIsConserved)
{
  init_once();
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Particle> set;
  for(int k = 0; k < 3000; k++)
    {
      /* a clustered set: half of it in a small blob */
      double c = k % 2 ? 0.1 * BOX : BOX;
      set.push_back({{c * unit(rng), c * unit(rng), c * unit(rng)}, 0.5 + unit(rng)});
    }
  set.push_back({{-0.3, BOX + 0.2, 4.0}, 1.0});
  long_range_force_of_set(set);

  double local[6] = {0, 0, 0, 0, 0, 0}, sum[6];
  for(int i = 0; i < NumPart; i++)
    for(int a = 0; a < 3; a++)
      {
        local[a] += P[i].Mass * P[i].GravPM[a];
        local[3 + a] += P[i].Mass * std::fabs(P[i].GravPM[a]);
      }
  MPI_Allreduce(local, sum, 6, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for(int a = 0; a < 3; a++)
    {
      EXPECT_GT(sum[3 + a], 0);
      EXPECT_LT(std::fabs(sum[a]), 1e-5 * sum[3 + a]) << "axis " << a;
    }
  myfree(P);
}

/* A particle that has drifted out of the box feels the force of its image
 * inside it. */
TEST(PmPeriodicForce, PositionsOutsideTheBoxActLikeTheirImages)
{
  init_once();
  const double inside[3] = {31.5, 0.25, 17.75}, outside[3] = {-0.5, BOX + 0.25, 17.75 - BOX};
  double acc[2][3], pot[2];
  for(int pass = 0; pass < 2; pass++)
    {
      const double *p = pass ? outside : inside;
      std::vector<Particle> set = {{{p[0], p[1], p[2]}, 1.0}, {{3.3, 2.1, 18.4}, 2.0}};
      long_range_force_of_set(set);
      double local[4] = {0, 0, 0, 0};
      for(int i = 0; i < NumPart; i++)
        if(P[i].Mass == 1.0)
          {
            for(int a = 0; a < 3; a++)
              local[a] = P[i].GravPM[a];
            local[3] = P[i].PM_Potential;
          }
      double all[4];
      MPI_Allreduce(local, all, 4, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      for(int a = 0; a < 3; a++)
        acc[pass][a] = all[a];
      pot[pass] = all[3];
      myfree(P);
    }
  /* offset of the unit mass from the mass-2 particle */
  double d[3] = {31.5 - 3.3 - BOX, 0.25 - 2.1, 17.75 - 18.4}, ref[3];
  ewald_long_range_acceleration(d, All.Asmth[0], ref);
  for(int a = 0; a < 3; a++)
    {
      EXPECT_NEAR(acc[1][a], acc[0][a], 1e-6 * std::fabs(ref[a]) + 1e-9);
      /* off the nodes the particle feels a little of itself: a looser bound */
      EXPECT_NEAR(acc[0][a], 2 * ref[a], 0.05 * std::sqrt(ref[0] * ref[0] + ref[1] * ref[1] + ref[2] * ref[2]));
    }
  EXPECT_NEAR(pot[1], pot[0], 1e-6 * std::fabs(pot[0]));
}

}  // namespace
