/* The power spectrum of run mode 5, read back from its file: a Poisson set
 * sits at the shot-noise level in both estimates, a single displaced-lattice
 * mode shows up at its wave number only, the columns relate as documented,
 * and a mode just below the upper wave number lands in the last bin. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

constexpr double BOX = 100.0;
constexpr int NBINS = 2000;

void init_once()
{
  static bool done = false;
  if(done)
    return;
  done = true;
  All.MaxMemSize = 256;
  All.BoxSize = BOX;
  All.G = 1.0;
  All.Time = 0.5;
  All.UnitLength_in_cm = 3.085678e24; /* Mpc */
  All.SofteningTable[1] = 0.001;
  mymalloc_init();
  pm_init_periodic();

  /* one directory per task count: the runs may share the working directory */
  if(ThisTask == 0)
    snprintf(All.OutputDir, sizeof(All.OutputDir), "%s",
             make_scratch_dir("pm_power_spectrum_np" + std::to_string(NTask)).c_str());
  MPI_Bcast(All.OutputDir, sizeof(All.OutputDir), MPI_CHAR, 0, MPI_COMM_WORLD);
}

struct Bin {
  double k, delta, shot, power, count, delta_unc, power_unc, reference, sumpower, volume;
};

struct Estimate {
  double time;
  int nbins;
  double totmass;
  std::string totnum;
  std::vector<Bin> bins;
};

/* an independent reader of the two blocks of the file */
std::vector<Estimate> read_powerspec(const std::string &path)
{
  std::ifstream in(path);
  std::vector<Estimate> blocks;
  for(int f = 0; f < 2; f++)
    {
      Estimate e;
      in >> e.time >> e.nbins >> e.totmass >> e.totnum;
      for(int b = 0; b < e.nbins && in; b++)
        {
          Bin x;
          in >> x.k >> x.delta >> x.shot >> x.power >> x.count >> x.delta_unc >> x.power_unc >> x.reference >>
              x.sumpower >> x.volume;
          e.bins.push_back(x);
        }
      if(in)
        blocks.push_back(e);
    }
  std::string rest;
  in >> rest;
  EXPECT_TRUE(rest.empty()) << "trailing text in " << path;
  return blocks;
}

/* particle k of the set on task k mod NTask */
void load(const std::vector<std::array<double, 3>> &pos)
{
  NumPart = 0;
  P = (particle_data *) mymalloc("P", (pos.size() / NTask + 1) * sizeof(particle_data));
  for(size_t k = ThisTask; k < pos.size(); k += NTask)
    {
      P[NumPart] = particle_data{};
      for(int a = 0; a < 3; a++)
        P[NumPart].Pos[a] = pos[k][a];
      P[NumPart].Mass = 1.0;
      P[NumPart].Type = k % 3 == 0 ? PARTTYPE_GAS : PARTTYPE_DM;
      NumPart++;
    }
}

/* runs run mode 5's measurement; task 0 returns the blocks of the file */
std::vector<Estimate> measure(const std::vector<std::array<double, 3>> &pos, int num)
{
  load(pos);
  long long ntot[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  ntot[PARTTYPE_GAS] = (pos.size() + 2) / 3;
  ntot[PARTTYPE_DM] = pos.size() - ntot[PARTTYPE_GAS];
  calculate_power_spectra(num, ntot);
  myfree(P);
  MPI_Barrier(MPI_COMM_WORLD);

  std::vector<Estimate> blocks;
  if(ThisTask == 0)
    {
      char name[200];
      snprintf(name, sizeof(name), "%s/powerspec_%03d.txt", All.OutputDir, num);
      blocks = read_powerspec(name);
      EXPECT_EQ(blocks.size(), 2u);
    }
  return blocks;
}

/* the modes the mesh holds with 0 < k2 < (PMGRID/2)^2, counted by brute force */
long long count_mesh_modes(double kmin, double kmax, double scale)
{
  long long n = 0;
  for(int x = 0; x < PMGRID; x++)
    for(int y = 0; y < PMGRID; y++)
      for(int z = 0; z <= PMGRID / 2; z++)
        {
          int kx = x <= PMGRID / 2 ? x : x - PMGRID, ky = y <= PMGRID / 2 ? y : y - PMGRID;
          long long k2 = (long long) kx * kx + (long long) ky * ky + (long long) z * z;
          double k = scale * 2 * M_PI * std::sqrt((double) k2) / BOX;
          if(k2 > 0 && k2 < (PMGRID / 2) * (PMGRID / 2) && k >= kmin && k < kmax)
            n++;
        }
  return n;
}

TEST(PmPowerSpectrum, PoissonSetSitsAtTheShotNoiseLevel)
{
  init_once();
  const int npart = 20000;
  std::mt19937_64 rng(31337);
  std::uniform_real_distribution<double> unit(0.0, BOX);
  std::vector<std::array<double, 3>> pos(npart);
  for(auto &p : pos)
    p = {unit(rng), unit(rng), unit(rng)};

  std::vector<Estimate> blocks = measure(pos, 7);
  if(ThisTask != 0)
    return;
  ASSERT_EQ(blocks.size(), 2u);

  const double K0 = 2 * M_PI / BOX, K1 = 2 * M_PI / All.SofteningTable[1];
  const double binfac = NBINS / std::log(K1 / K0);
  for(int f = 0; f < 2; f++)
    {
      const Estimate &e = blocks[f];
      EXPECT_EQ(e.time, 0.5);
      EXPECT_EQ(e.nbins, NBINS);
      EXPECT_EQ(e.totmass, npart);
      EXPECT_EQ(e.totnum, "0000020000");
      ASSERT_EQ((int) e.bins.size(), NBINS);

      /* folded: the box folded 32 times per axis reaches 32 times larger k */
      double scale = f == 0 ? 32 : 1;
      long long modes = 0;
      double weighted = 0, weighted_corr = 0, nmodes_low = 0;
      for(int b = 0; b < NBINS; b++)
        {
          const Bin &x = e.bins[b];
          double kbin = std::exp((b + 0.5) / binfac + std::log(K0));
          double volume = 4 * M_PI * kbin * kbin * kbin / std::pow(2 * M_PI / BOX, 3);
          EXPECT_NEAR(x.k, kbin, 1e-5 * kbin);
          EXPECT_NEAR(x.volume, volume, 1e-5 * volume);
          EXPECT_NEAR(x.shot, volume / npart, 1e-5 * volume / npart);
          EXPECT_NEAR(x.delta, x.volume * x.power, 1e-5 * x.delta + 1e-300);
          EXPECT_NEAR(x.delta_unc, x.volume * x.power_unc, 1e-5 * x.delta_unc + 1e-300);
          if(x.count == 0)
            {
              EXPECT_EQ(x.power, 0);
              EXPECT_EQ(x.delta, 0);
              EXPECT_EQ(x.power_unc, 0);
            }
          modes += (long long) x.count;

          /* shot noise is flat: 1/N wherever the mesh resolves it well */
          if(x.count > 0 && x.k < scale * K0 * PMGRID / 4)
            {
              weighted += x.count * x.power_unc;
              weighted_corr += x.count * x.power;
              nmodes_low += x.count;
            }
        }
      EXPECT_EQ(modes, count_mesh_modes(K0, K1, scale)) << "estimate " << f;
      ASSERT_GT(nmodes_low, 500);
      /* the power of one mode scatters by 100%: a mean over n modes by 1/sqrt(n) */
      double tolerance = 4 / std::sqrt(nmodes_low);
      EXPECT_NEAR(weighted / nmodes_low * npart, 1.0, tolerance) << "estimate " << f;
      EXPECT_NEAR(weighted_corr / nmodes_low * npart, 1.0, tolerance) << "estimate " << f;
    }
}

/* A lattice of one particle per cell centre with displacements A sin(k q_x)
 * has the density contrast -k A cos(k x): power (k A / 2)^2 in the modes
 * (+-2, 0, 0) and nothing elsewhere.  Its bin also holds the modes (0, +-2,
 * 0) and (0, 0, 2), which carry no power. */
TEST(PmPowerSpectrum, SingleModeShowsAtItsWaveNumberOnly)
{
  init_once();
  const double h = BOX / PMGRID, A = 0.02 * h, k = 2 * 2 * M_PI / BOX;
  std::vector<std::array<double, 3>> pos;
  for(int x = 0; x < PMGRID; x++)
    for(int y = 0; y < PMGRID; y++)
      for(int z = 0; z < PMGRID; z++)
        {
          double q = (x + 0.5) * h;
          pos.push_back({q + A * std::sin(k * q), (y + 0.5) * h, (z + 0.5) * h});
        }

  std::vector<Estimate> blocks = measure(pos, 8);
  if(ThisTask != 0)
    return;
  ASSERT_EQ(blocks.size(), 2u);

  const Estimate &e = blocks[1];
  double expect = 2.0 / 5 * (k * A / 2) * (k * A / 2);
  int peak = -1;
  for(int b = 0; b < NBINS; b++)
    if(e.bins[b].count > 0 && (peak < 0 || e.bins[b].power_unc > e.bins[peak].power_unc))
      peak = b;
  ASSERT_GE(peak, 0);
  EXPECT_NEAR(e.bins[peak].k, k, 0.01 * k);
  EXPECT_EQ(e.bins[peak].count, 5);
  EXPECT_NEAR(e.bins[peak].power_unc, expect, 0.05 * expect);
  for(int b = 0; b < NBINS; b++)
    {
      if(b == peak)
        continue;
      EXPECT_LT(e.bins[b].power_unc, 1e-3 * expect) << "bin " << b << " at k=" << e.bins[b].k;
    }
}

/* For a mode just below the upper wave number K1, ln(k/K0) binfac can round
 * up to the number of bins; that mode belongs in the last bin.  Softenings
 * one ulp below BoxSize / sqrt(k2) put K1 just above the modes of k2; the
 * sweep measures the first few for which the rounding happens. */
TEST(PmPowerSpectrum, ModeJustBelowTheUpperWaveNumberIsCounted)
{
  init_once();
  const double saved = All.SofteningTable[1];
  std::vector<std::array<double, 3>> pos = {{1, 2, 3}, {40, 50, 60}, {70, 15, 99}};

  int measured = 0;
  for(long long k2 = 2; k2 < (PMGRID / 2) * (PMGRID / 2) && measured < 3; k2++)
    {
      const double K0 = 2 * M_PI / BOX;
      double soft = std::nextafter(BOX / std::sqrt((double) k2), 0.0);
      double K1 = K0 * BOX / soft, binfac = NBINS / (std::log(K1) - std::log(K0));
      double k = 2 * M_PI * std::sqrt((double) k2) / BOX;
      if(!(k < K1) || (int) (std::log(k / K0) * binfac) < NBINS)
        continue;
      if(count_mesh_modes(k, K1, 1) == 0) /* k2 is not a sum of three squares */
        continue;

      All.SofteningTable[1] = soft;
      std::vector<Estimate> blocks = measure(pos, 9);
      measured++;
      if(ThisTask == 0 && blocks.size() == 2)
        {
          long long modes = 0;
          for(const Bin &x : blocks[1].bins)
            modes += (long long) x.count;
          EXPECT_EQ(modes, count_mesh_modes(K0, K1, 1)) << "k2 " << k2;
          EXPECT_EQ(blocks[1].bins[NBINS - 1].count, count_mesh_modes(k, K1, 1)) << "k2 " << k2;
        }
    }
  All.SofteningTable[1] = saved;
  EXPECT_EQ(measured, 3) << "too few softenings reach the rounding edge";
}

}  // namespace
