/* The SPH density pass and the viscosity and diffusion switches: a lattice
 * holds the mean density and the desired neighbour number, linear velocity
 * fields give their divergence and curl, and on a clustered set with an
 * entropy step and particles on the box faces every sum equals a direct sum
 * over all pairs at the converged smoothing lengths, on every task count
 * and with an export table so small that it takes many passes.  The
 * coefficient update is checked against its rules case by case. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "box_util.h"
#include "proto.h"
#include "sph_support.h"

namespace {

class SphDensityEnvironment : public testing::Environment {
  void SetUp() override { sph_test_environment(); }
};
testing::Environment *const sph_density_env = testing::AddGlobalTestEnvironment(new SphDensityEnvironment);

const int LATTICE_N = 12;
const double LATTICE_MASS = 2.0;

double lattice_density(void)
{
  double spacing = All.BoxSize / LATTICE_N;
  return LATTICE_MASS / (spacing * spacing * spacing);
}

/* the velocity of a linear field around the box centre */
void linear_velocity(int i, const double A[3][3])
{
  for(int a = 0; a < 3; a++)
    {
      double v = 0;
      for(int b = 0; b < 3; b++)
        v += A[a][b] * (P[i].Pos[b] - 0.5 * All.BoxSize);
      SphP[i].VelPred[a] = v;
    }
}

/* far enough from the box faces that the field does not jump within the kernel */
bool interior(const GasState &g)
{
  for(int k = 0; k < 3; k++)
    if(fabs(g.pos[k] - 0.5 * All.BoxSize) > 0.5 * All.BoxSize - 1.5 * g.hsml)
      return false;
  return true;
}

/* The Wendland kernel's sum over a lattice exceeds the mean density by its
 * discreteness, 2.3 % at 48 neighbours and 0.4 % at 100: the lattice tests
 * ask for 100. */
struct ManyNeighbours {
  ManyNeighbours() { All.DesNumNgb = 100; }
  ~ManyNeighbours() { All.DesNumNgb = 48; }
};

TEST(SphDensity, LatticeHoldsTheMeanDensityAndTheNeighbourNumber)
{
  ManyNeighbours many;
  sph_load(sph_lattice(LATTICE_N, LATTICE_MASS), [](int i) { P[i].Hsml = 3.0; });
  density();
  std::vector<GasState> gas = gather_gas();
  ASSERT_EQ(gas.size(), (size_t) (LATTICE_N * LATTICE_N * LATTICE_N));

  for(const GasState &g : gas)
    {
      EXPECT_NEAR(g.density / lattice_density(), 1.0, 0.005) << "ID " << g.id;
      EXPECT_LE(fabs(g.numngb - All.DesNumNgb), All.MaxNumNgbDeviation) << "ID " << g.id;
      /* equal entropies weigh every neighbour alike */
      EXPECT_NEAR(g.weighted / g.density, 1.0, 1e-12);
      EXPECT_NEAR(g.pressure, pow(g.weighted, 5.0 / 3.0), 1e-12 * g.pressure);
      EXPECT_GE(g.bin, 0) << "the done mark is undone";
      EXPECT_NEAR(g.divvel, 0, 1e-12);
      EXPECT_NEAR(g.curl, 0, 1e-12);
    }
  /* every particle of a lattice sees the same neighbourhood */
  for(const GasState &g : gas)
    EXPECT_NEAR(g.hsml, gas[0].hsml, 1e-9 * gas[0].hsml);
}

TEST(SphDensity, LinearFieldsGiveTheirDivergenceAndCurl)
{
  const double shear[3][3] = {{0.3, 0.1, -0.2}, {0.05, -0.7, 0.4}, {0.15, -0.1, 0.1}};
  const double omega = 0.37; /* rotation about the z axis */
  const double rotation[3][3] = {{0, -omega, 0}, {omega, 0, 0}, {0, 0, 0}};
  ManyNeighbours many;

  for(int field = 0; field < 2; field++)
    {
      const double(*A)[3] = field == 0 ? shear : rotation;
      sph_load(sph_lattice(LATTICE_N, LATTICE_MASS), [&](int i) {
        P[i].Hsml = 3.0;
        linear_velocity(i, A);
      });
      density();
      std::vector<GasState> gas = gather_gas();

      double trace = A[0][0] + A[1][1] + A[2][2];
      /* the curl of A x: the antisymmetric part of A */
      double curl[3] = {A[2][1] - A[1][2], A[0][2] - A[2][0], A[1][0] - A[0][1]};
      double curl_norm = sqrt(curl[0] * curl[0] + curl[1] * curl[1] + curl[2] * curl[2]);

      int checked = 0;
      for(const GasState &g : gas)
        {
          if(!interior(g))
            continue;
          checked++;
          /* the kernel sums reproduce a linear field up to the lattice's
           * discreteness, the same that limits the density */
          if(field == 0)
            EXPECT_NEAR(g.divvel, trace, 0.01 * fabs(trace) + 1e-12) << "ID " << g.id;
          else
            {
              EXPECT_NEAR(g.divvel, 0, 1e-12) << "ID " << g.id;
              EXPECT_NEAR(g.curl, 2 * omega, 0.01 * 2 * omega) << "ID " << g.id;
            }
          EXPECT_NEAR(g.curl, curl_norm, 0.01 * curl_norm + 1e-12) << "ID " << g.id;
        }
      EXPECT_GT(checked, 20);
    }
}

/* The state of the clustered set: random velocities, an entropy step at
 * x = 50 and abundances that vary from particle to particle. */
void clustered_gas_state(int i)
{
  std::mt19937_64 rng(P[i].ID);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int k = 0; k < 3; k++)
    SphP[i].VelPred[k] = uni(rng) - 0.5;
  SphP[i].Entropy = P[i].Pos[0] < 50 ? 1.0 : 8.0;
  for(int k = 0; k < BG_NELEMENTS; k++)
    SphP[i].Metals[k] = uni(rng) * P[i].Mass * 0.1;
  SphP[i].IronFromSNIa = uni(rng) * 0.01;
  SphP[i].Metallicity = uni(rng) * 0.02;
  P[i].Hsml = 0.5 + 3 * uni(rng);
}

/* clustered gas and other types, with gas on the faces and at the corners */
std::vector<Proto> clustered_set(void)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 1500, 77);
  /* a uniform gas background keeps the smoothing lengths of the sparse gas
   * well below half the box */
  std::vector<Proto> background = sph_lattice(12, 0.5, 0.5, 70000000ULL);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(Proto &q : background)
    {
      for(int d = 0; d < 3; d++)
        q.pos[d] = All.BoxSize * uni(rng);
      all.push_back(q);
    }
  const double faces[][3] = {{0, 50, 50},     {99.999, 50, 50}, {50, 0, 50},  {50, 99.9, 50},   {50, 50, 0},
                             {50, 50, 99.95}, {0, 0, 0},        {99.9, 0, 0}, {0, 99.9, 99.9}, {99.95, 99.95, 99.95}};
  for(size_t k = 0; k < sizeof faces / sizeof faces[0]; k++)
    for(int c = 0; c < 5; c++)
      {
        Proto q = all[0];
        q.id = 80000000ULL + 10 * k + c;
        q.type = PARTTYPE_GAS;
        for(int d = 0; d < 3; d++)
          {
            double x = faces[k][d] + 0.8 * (c - 2) * (d == (int) (k % 3) ? 1 : 0.5);
            q.pos[d] = x - All.BoxSize * floor(x / All.BoxSize);
          }
        all.push_back(q);
      }
  return all;
}

/* the sums of gas particle g over every gas particle, at g's smoothing length */
struct DirectSums {
  double rho, dhsml, weighted, dhsml_pressure, div, rot[3], metals[BG_NELEMENTS], iron, metallicity;
  double scale_div, scale_rot, scale_dhsml, scale_dhsml_pressure; /* sums of the magnitudes of the signed terms */
  double r, div2u, scale_div2u, scale_r;
};

DirectSums direct_sums(const GasState &g, const std::vector<GasState> &gas)
{
  DirectSums s;
  memset(&s, 0, sizeof s);
  double h = g.hsml;
  double u_i = 1.5 * g.pressure / g.weighted;
  for(const GasState &n : gas)
    {
      double d[3];
      for(int k = 0; k < 3; k++)
        d[k] = nearest_image(g.pos[k] - n.pos[k], All.BoxSize);
      double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if(r2 >= h * h)
        continue;
      double r = sqrt(r2);
      double w = wendland_w(r, h), dw = wendland_dw(r, h);
      double dwdh = 3 * w / h + (r / h) * dw;
      s.rho += n.mass * w;
      s.dhsml += -n.mass * dwdh;
      s.weighted += n.mass * n.y * w;
      s.dhsml_pressure += -n.mass * n.y * dwdh;
      double dwdh_abs = 3 * w / h + fabs((r / h) * dw);
      s.scale_dhsml += n.mass * dwdh_abs;
      s.scale_dhsml_pressure += n.mass * n.y * dwdh_abs;
      for(int k = 0; k < BG_NELEMENTS; k++)
        s.metals[k] += w * n.metals[k];
      s.iron += w * n.mass * n.iron;
      s.metallicity += w * n.mass * n.metallicity;
      if(r > 0)
        {
          double f = n.mass * dw / r;
          double dv[3];
          for(int k = 0; k < 3; k++)
            dv[k] = g.vel[k] - n.vel[k];
          s.div += -f * (d[0] * dv[0] + d[1] * dv[1] + d[2] * dv[2]);
          s.scale_div += fabs(f) * (fabs(d[0] * dv[0]) + fabs(d[1] * dv[1]) + fabs(d[2] * dv[2]));
          s.rot[0] += f * (d[2] * dv[1] - d[1] * dv[2]);
          s.rot[1] += f * (d[0] * dv[2] - d[2] * dv[0]);
          s.rot[2] += f * (d[1] * dv[0] - d[0] * dv[1]);
          s.scale_rot += fabs(f) * (fabs(d[0]) + fabs(d[1]) + fabs(d[2])) * (fabs(dv[0]) + fabs(dv[1]) + fabs(dv[2]));

          s.r += n.divvel > 0 ? n.mass * w : -n.mass * w;
          s.scale_r += n.mass * w;
          double u_j = 1.5 * n.pressure / n.weighted;
          double term = f * (u_i - u_j) / n.density;
          s.div2u += term;
          s.scale_div2u += fabs(term);
        }
    }
  return s;
}

void expect_rel(double value, double expected, double scale, const char *what, MyIDType id)
{
  EXPECT_LE(fabs(value - expected), 1e-12 * std::max(fabs(scale), 1e-300)) << what << " of ID " << id << ": " << value
                                                                           << " vs " << expected;
}

/* One pass of density and switches on the clustered set; compares every
 * finished sum with the direct sum, and returns the state. */
std::vector<GasState> clustered_pass_against_direct_sums(void)
{
  sph_load(clustered_set(), clustered_gas_state);
  density();
  std::vector<GasState> before_switches = gather_gas();
  viscosity_and_diffusion();
  std::vector<GasState> gas = gather_gas();

  int unconverged = 0;
  for(size_t n = 0; n < gas.size(); n++)
    {
      const GasState &g = gas[n];
      DirectSums s = direct_sums(g, before_switches);
      double h = g.hsml;

      expect_rel(g.density, s.rho, s.rho, "Density", g.id);
      double f = h / (3 * s.rho) * s.dhsml;
      double dhsml = f > -0.9 ? 1 / (1 + f) : 1;
      expect_rel(g.dhsml, dhsml, dhsml * dhsml * h / (3 * s.rho) * s.scale_dhsml + dhsml, "DhsmlDensityFactor", g.id);
      expect_rel(g.weighted, s.weighted / g.y, s.weighted / g.y, "WeightedDensity", g.id);
      double dp = s.dhsml_pressure * h / (3 * g.y * s.rho);
      expect_rel(g.dhsml_pressure, dp, s.scale_dhsml_pressure * h / (3 * g.y * s.rho), "DhsmlPressure", g.id);
      expect_rel(g.divvel, s.div / s.rho, s.scale_div / s.rho, "DivVel", g.id);
      double curl = sqrt(s.rot[0] * s.rot[0] + s.rot[1] * s.rot[1] + s.rot[2] * s.rot[2]) / s.rho;
      expect_rel(g.curl, curl, s.scale_rot / s.rho, "CurlVel", g.id);
      for(int k = 0; k < BG_NELEMENTS; k++)
        expect_rel(g.metals_smoothed[k], s.metals[k] * g.mass / s.rho, s.metals[k] * g.mass / s.rho,
                   "MetalsSmoothed", g.id);
      expect_rel(g.iron_smoothed, s.iron / s.rho, s.iron / s.rho, "IronFromSNIaSmoothed", g.id);
      expect_rel(g.metallicity_smoothed, s.metallicity / s.rho, s.metallicity / s.rho, "MetallicitySmoothed",
                 g.id);
      expect_rel(g.numngb, 4.188790204786 * h * h * h * s.rho / g.mass, g.numngb, "NumNgb", g.id);
      expect_rel(g.pressure, g.entropy_pred * pow(g.weighted, 5.0 / 3.0), g.pressure, "Pressure", g.id);

      double others = s.rho - g.mass * 3.342253804929802 / (h * h * h);
      expect_rel(g.r, s.r / others, s.scale_r / others, "R", g.id);
      EXPECT_LE(fabs(g.r), 1 + 1e-12);
      expect_rel(g.div2u, 2 * s.div2u, 2 * s.scale_div2u, "Div2U", g.id);

      if(fabs(g.numngb - All.DesNumNgb) > All.MaxNumNgbDeviation)
        unconverged++;
      EXPECT_GE(g.bin, 0);
      EXPECT_EQ(g.olddivvel, 0) << "the divergence before the pass";
    }
  /* only a bracket narrowed to 0.1 % ends an iteration outside the band */
  EXPECT_LE(unconverged, (int) gas.size() / 100);
  return gas;
}

TEST(SphDensity, ClusteredSumsEqualDirectSumsAlsoWithATinyExportTable)
{
  std::vector<GasState> normal = clustered_pass_against_direct_sums();

  /* a table of about 1500 records: dozens of passes per iteration on several tasks */
  double saved = All.BufferSize;
  All.BufferSize = 1.0;
  std::vector<GasState> tiny = clustered_pass_against_direct_sums();
  All.BufferSize = saved;

  ASSERT_EQ(normal.size(), tiny.size());
  for(size_t n = 0; n < normal.size(); n++)
    {
      EXPECT_EQ(normal[n].hsml, tiny[n].hsml) << "ID " << normal[n].id;
      EXPECT_NEAR(normal[n].density, tiny[n].density, 1e-12 * normal[n].density);
    }
}

TEST(SphDensity, EntropyStepWeighsTheNeighboursByTheirEntropy)
{
  /* two halves of a lattice with entropies 1 and 32: far from the step the
   * weighted density is the density; at the step it is the density with
   * the other side's neighbours weighted by the ratio of Y = A^(3/5) */
  sph_load(sph_lattice(LATTICE_N, LATTICE_MASS), [](int i) {
    P[i].Hsml = 3.0;
    SphP[i].Entropy = P[i].Pos[0] < 50 ? 1.0 : 32.0;
  });
  density();
  std::vector<GasState> gas = gather_gas();
  for(const GasState &g : gas)
    {
      double w_same = 0, w_other = 0;
      for(const GasState &n : gas)
        {
          double d[3];
          for(int k = 0; k < 3; k++)
            d[k] = nearest_image(g.pos[k] - n.pos[k], All.BoxSize);
          double w = n.mass * wendland_w(sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), g.hsml);
          if((n.pos[0] < 50) == (g.pos[0] < 50))
            w_same += w;
          else
            w_other += w;
        }
      double ratio = (g.pos[0] < 50) ? 8.0 : 1.0 / 8.0; /* 32^(3/5) = 8 */
      double expected = w_same + ratio * w_other;
      EXPECT_NEAR(g.weighted, expected, 1e-12 * expected) << "ID " << g.id;
      if(w_other == 0)
        {
          EXPECT_NEAR(g.weighted, g.density, 1e-12 * g.density);
        }
    }
}

TEST(SphDensity, NeighboursThatAllDivergeOrAllConvergeGiveROfPlusOrMinusOne)
{
  for(int sign = -1; sign <= 1; sign += 2)
    {
      sph_load(sph_lattice(8, LATTICE_MASS), [](int i) { P[i].Hsml = 5.0; });
      density();
      for(int i = 0; i < N_gas; i++)
        SphP[i].DivVel = sign * 0.5;
      viscosity_and_diffusion();
      for(const GasState &g : gather_gas())
        EXPECT_NEAR(g.r, sign, 1e-12) << "ID " << g.id;
    }
}

/* The coefficient update of one particle, given its state. */
struct SwitchCase {
  const char *name;
  int bin;
  double divvel, olddivvel, curl, r;
  double alpha, diff, div2u;
};

TEST(SphSwitches, CoefficientUpdateFollowsItsRules)
{
  const SwitchCase cases[] = {
      /* dt = 0: a coefficient below the floor jumps to it, one above stays */
      {"bin 0, below the floor", 0, -1.0, 0.0, 0.0, -1.0, 0.01, 0.5, 3.0},
      {"bin 0, above the floor", 0, -1.0, 0.0, 0.0, -1.0, 1.5, 2.5, 3.0},
      /* no compression at all: pure shear decays towards the floor */
      {"pure shear", 6, 0.0, 0.0, 2.0, 0.0, 1.5, 0.3, 0.0},
      /* compression that grows raises the target at once */
      {"rising compression", 6, -2.0, -0.5, 0.1, -0.5, 0.05, 0.0, 0.0},
      /* compression that eases gives no shock strength */
      {"falling compression", 6, -0.5, -2.0, 0.1, -0.5, 1.0, 0.0, 0.0},
      /* a strong energy gradient drives the diffusion to its ceiling */
      {"diffusion clamped above", 8, 0.1, 0.1, 0.0, 0.0, 0.05, 0.9, 1.0e6},
      /* a negative coefficient is clamped to the floor */
      {"diffusion clamped below", 6, 0.1, 0.1, 0.0, 0.0, 0.05, -0.5, 0.0},
  };
  const int ncases = sizeof cases / sizeof cases[0];

  /* one local particle per case on task 0, placed far apart */
  std::vector<Proto> all;
  for(int c = 0; c < ncases; c++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.id = 100 + c;
      q.type = PARTTYPE_GAS;
      q.grnr = GRNR_NONE;
      q.timebin = cases[c].bin;
      q.ti_current = All.Ti_Current;
      q.pos[0] = q.pos[1] = q.pos[2] = 5 + 10 * c;
      q.mass = 1;
      all.push_back(q);
    }
  sph_load(all, [](int) {});

  const double pressure = 2.0, weighted = 0.5, h = 1.5;
  for(int i = 0; i < N_gas; i++)
    {
      const SwitchCase &c = cases[P[i].ID - 100];
      P[i].TimeBin = c.bin;
      P[i].Hsml = h;
      SphP[i].DivVel = c.divvel;
      SphP[i].OldDivVel = c.olddivvel;
      SphP[i].CurlVel = c.curl;
      SphP[i].R = c.r;
      SphP[i].ArtViscParam = c.alpha;
      SphP[i].ArtDiffParam = c.diff;
      SphP[i].Div2U = c.div2u;
      SphP[i].Pressure = pressure;
      SphP[i].WeightedDensity = weighted;
    }
  viscosity_and_diffusion_coefficients();

  const double amin = All.ArtBulkViscConstMin, amax = All.ArtBulkViscConst;
  const double sound = sqrt(5.0 / 3.0 * pressure / weighted), u = 1.5 * pressure / weighted;
  const double tau = h * 5.163976923219925 / sound;
  for(int i = 0; i < N_gas; i++)
    {
      const SwitchCase &c = cases[P[i].ID - 100];
      double dt = c.bin ? (double) (1 << c.bin) * All.Timebase_interval : 0;
      double alpha = SphP[i].ArtViscParam, diff = SphP[i].ArtDiffParam;
      SCOPED_TRACE(c.name);

      if(c.bin == 0)
        {
          EXPECT_EQ(alpha, std::max(c.alpha, amin));
          EXPECT_EQ(diff, std::min(std::max(c.diff, All.ArtDiffConstMin), All.ArtDiffConst));
          continue;
        }
      double shock = 2 * pow(1 - c.r, 4) * c.divvel;
      double xi = shock * shock + c.curl * c.curl > 0 ? shock * shock / (shock * shock + c.curl * c.curl) : 0;
      double strength = std::max(-(c.divvel - c.olddivvel) / dt, 0.0);
      double hc2 = pow(h * 0.5163976923219925, 2);
      double target = std::max(amin, amax * hc2 * xi * strength / (hc2 * xi * strength + sound * sound));
      double expected = c.alpha < target ? target : target + (c.alpha - target) * exp(-dt / tau);
      EXPECT_NEAR(alpha, expected, 1e-12 * expected);
      EXPECT_GE(alpha, amin);

      double d = c.diff + dt * (-(c.diff - All.ArtDiffConstMin) / tau +
                               0.01 * h * 0.5163976923219925 * fabs(c.div2u) / sqrt(u));
      d = std::min(std::max(d, All.ArtDiffConstMin), All.ArtDiffConst);
      EXPECT_NEAR(diff, d, 1e-12);
    }

  /* the physical reading of the table */
  for(int i = 0; i < N_gas; i++)
    {
      std::string name = cases[P[i].ID - 100].name;
      if(name == "pure shear" || name == "falling compression")
        {
          EXPECT_LT(SphP[i].ArtViscParam, cases[P[i].ID - 100].alpha) << name << " decays";
          EXPECT_GT(SphP[i].ArtViscParam, amin) << name << " decays, not jumps";
        }
      if(name == "rising compression")
        {
          EXPECT_GT(SphP[i].ArtViscParam, 0.5) << "a growing compression raises the viscosity at once";
        }
      if(name == "diffusion clamped above")
        {
          EXPECT_EQ(SphP[i].ArtDiffParam, All.ArtDiffConst);
        }
      if(name == "diffusion clamped below")
        {
          EXPECT_EQ(SphP[i].ArtDiffParam, All.ArtDiffConstMin);
        }
    }
}

}  // namespace
