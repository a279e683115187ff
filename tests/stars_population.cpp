/* Stellar populations against independent references: the IMF and its
 * integrals against analytic integrals of a power law and fine numerical
 * integration, lifetimes against their formulas and inverses, elapsed time
 * against the age of a flat universe by numerical integration, the tables
 * every task holds against the analytic model of the synthetic tables, and
 * the release of populations and star particles against analytic integrals
 * and against itself split into many intervals.  Runs on 1 and 3 tasks, so
 * that the broadcast of the tables is checked on every task. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/yield_model.h"
#include "allvars.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_yields.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string standard_tables = std::string(PCX_BINARY_DIR) + "/yieldtables/";
const std::string proportional_tables = std::string(PCX_BINARY_DIR) + "/yieldtables_proportional/";
const std::string agb_without_neon_tables = std::string(PCX_BINARY_DIR) + "/yieldtables_agb_without_neon/";

// The natural logarithm of 10. It turns an integral over log10 m into one over ln m, as in the
// "above the table" and "adjacent bins" references below.
constexpr double LN10 = 2.302585092994046;

/* Simpson's rule with n (even) intervals */
double simpson(const std::function<double(double)> &f, double a, double b, int n = 20000)
{
  // h is the width of one interval and s starts with the two end points at weight 1. Interior
  // points then alternate weight 4 (odd i) and 2 (even i), which is why n must be even. With n = 2
  // this gives (f(a) + 4 f(mid) + f(b)) h / 3.
  double h = (b - a) / n, s = f(a) + f(b);
  for(int i = 1; i < n; i++)
    s += f(a + i * h) * (i % 2 ? 4 : 2);
  return s * h / 3;
}

/* integral of m^p over [a, b] */
double power_integral(double p, double a, double b)
{
  // For p = -1 the power formula would divide by zero, so the antiderivative ln m is used instead;
  // the 1e-12 band also catches exponents that land on -1 only up to rounding. For example, p = 0
  // over [0.1, 100] gives 99.9.
  return fabs(p + 1) < 1e-12 ? log(b / a) : (pow(b, p + 1) - pow(a, p + 1)) / (p + 1);
}

// The unnormalised reference IMF for the "Chabrier" model, by number per unit mass (dN/dm). Above
// 1 solar mass it is a power law of slope -2.3; at or below 1 it is a Gaussian in log10 m divided
// by m. ImfIsNormalisedToUnitMass divides it by its own mass integral to compare with the code's
// table.
double chabrier_shape(double m)
{
  if(m > 1)
    return 0.237912 * pow(m, -2.3);
  double x = log10(m) + 1.1023729087095586;
  return 0.852464 * exp(-x * x / 0.9521999999999998) / m;
}

// The tolerance scales with |expected|. With an expected value of exactly 0 the band shrinks to
// 1e-300, so only a value within 1e-300 of zero passes.
void expect_rel(double value, double expected, double tol, const std::string &what = "")
{
  EXPECT_NEAR(value, expected, tol * fabs(expected) + 1e-300) << what << " (relative tolerance " << tol << ")";
}

// A linear search of the model's species list by name. It returns the first match, or -1 when the
// name is absent.
int species_index(const char *name)
{
  for(size_t k = 0; k < yield_model::species.size(); k++)
    if(strcmp(yield_model::species[k], name) == 0)
      return k;
  return -1;
}

/* What velta_do_stellar_evolution adds up. */
struct release {
  // The fields start at zero and velta_do_stellar_evolution adds into them through pointers.
  // ManySmallReleasesAddUpToOneLargeRelease shows that the masses accumulate over calls, while the
  // supernova counts hold only the last call's value, so that test sums the counts itself.
  double metals[BG_NELEMENTS] = {0};
  double metal_mass = 0, iron_snia = 0, mass_agb = 0, metals_agb = 0, mass_snii = 0, metals_snii = 0,
         mass_snia = 0, metals_snia = 0, n_snia = 0, n_snii = 0;

  // Releases a population of unit initial mass, of age `age` and metallicity z, over the interval
  // dt. `initial` holds its element abundances by mass fraction in ElementNames order.
  // AStarParticleLosesWhatItsPopulationReleases scales the results by a star's initial mass.
  void add(double age, double dt, double z, const double *initial)
  {
    velta_do_stellar_evolution(age, dt, z, initial, metals, &metal_mass, &iron_snia, &mass_agb, &metals_agb,
                               &mass_snii, &metals_snii, &mass_snia, &metals_snia, &n_snia, &n_snii);
  }
  /* what a star loses: metals, hydrogen and helium */
  double total() const { return metal_mass + metals[0] + metals[1]; }
};

// The fixture shares process-wide state between tests: the global All and the IMF, lifetime and
// yield tables. SetUpTestSuite builds these once per process, load swaps models, and TearDown puts
// back the fixture's copy of All and, when needed, its tables.
class StarsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    // The directory name carries the task count, so runs on 1 and 3 tasks do not share files.
    std::string dir = "stars_population_np" + std::to_string(NTask);
    // Only task 0 clears the directory and writes the parameter file. The barrier then holds every
    // task back until the file exists, and only after that does each task read it.
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir + "/out/"));
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    set_velta_units();
    velta_init_chemistry();
    // This is set before All is copied into fixture, so every test, and every TearDown, starts
    // with this mode.
    All.SNIa_Mode = 2;
    // The snapshot of All that TearDown restores. Changes a test makes to All, such as channel
    // switches, cosmology or the comoving flag, therefore do not reach the next test.
    fixture = All;
    // The default model every test starts from: Chabrier IMF, PM93 lifetimes, the standard tables,
    // and type II factors as read from the parameters.
    load("Chabrier", 0, "PM93", standard_tables, false);
  }

  /* back to the fixture's IMF and tables, loaded anew only when a test
   * loaded others (every load takes arena blocks) */
  void TearDown() override
  {
    // All is restored first, so the reload below builds the tables with the fixture's type II
    // factors rather than the unit factors a test may have set.
    All = fixture;
    // The tables are reloaded only when a test swapped models. Each load takes arena blocks that
    // stay taken, so reloading after every test would grow the arena for nothing.
    if(changed)
      load("Chabrier", 0, "PM93", standard_tables, false);
    changed = false;
  }

  /* A new IMF and new tables (the arena keeps the old ones: it is a stack).
   * The IMF mass range stays that of the fixture, whose bin width
   * integrate_imf keeps. */
  static void load(const char *imf_model, double exponent, const char *lifetime_model, const std::string &tables,
                   bool unit_snii_factors)
  {
    // snprintf bounds each copy by the field's size, so a longer name or path is cut short instead
    // of overrunning the field.
    snprintf(All.IMF_Model, sizeof All.IMF_Model, "%s", imf_model);
    All.IMF_Exponent = exponent;
    snprintf(All.IMF_LifetimeModel, sizeof All.IMF_LifetimeModel, "%s", lifetime_model);
    snprintf(All.YieldTablePath, sizeof All.YieldTablePath, "%s", tables.c_str());
    // Sets all nine type II factors to 1, so the tables hold the unscaled yields of the files. The
    // proportional-table and release tests compare against these unscaled yields.
    if(unit_snii_factors)
      All.SNII_Factor_Hydrogen = All.SNII_Factor_Helium = All.SNII_Factor_Carbon = All.SNII_Factor_Nitrogen =
          All.SNII_Factor_Oxygen = All.SNII_Factor_Neon = All.SNII_Factor_Magnesium = All.SNII_Factor_Silicon =
              All.SNII_Factor_Iron = 1;
    // The IMF comes first because the yields are resampled onto its mass bins:
    // EveryTaskHoldsTheTablesOfTheModel checks that yield_mass_bin equals imf_mass_bin_log10 bin
    // by bin.
    velta_init_imf();
    velta_init_yields();
    // Tells TearDown that the fixture's model must be loaded again.
    changed = true;
  }

  // Static, so the copy taken once in SetUpTestSuite serves every test of the suite.
  static global_data_all_processes fixture;
  static bool changed;
};

global_data_all_processes StarsTest::fixture;
bool StarsTest::changed;

/* ---- IMF ---- */

TEST_F(StarsTest, ImfIsNormalisedToUnitMass)
{
  // The log10 ends of the IMF mass range. The first and last bins must land on them exactly, as
  // checked at the end of the loop.
  const double lo = log10(0.1), hi = log10(100.0);
  // The cases are three power-law slopes, including the flat slope 0, and the Chabrier shape.
  struct {
    const char *model;
    double exponent;
  } cases[] = {{"PowerLaw", 2.35}, {"PowerLaw", 1.3}, {"PowerLaw", 0}, {"Chabrier", 0}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.exponent));
      load(c.model, c.exponent, "PM93", standard_tables, false);
      std::function<double(double)> shape = [&](double m) {
        return strcmp(c.model, "Chabrier") == 0 ? chabrier_shape(m) : pow(m, -c.exponent);
      };
      /* mass and number of the unnormalised shape, by fine integration in ln m */
      double mass = simpson([&](double x) { return exp(2 * x) * shape(exp(x)); }, log(0.1), log(100.0));
      // In x = ln m, dm = m dx. The number integrand therefore has one factor e^x, while the mass
      // integrand above has a second one for the weight m.
      double number = simpson([&](double x) { return exp(x) * shape(exp(x)); }, log(0.1), log(100.0));
      // For power laws the Simpson references are first checked against closed forms. For slope
      // 2.35 the mass is (100^-0.35 - 0.1^-0.35) / -0.35, so a fault in the fine integration would
      // show here before it could hide one in the bins.
      if(strcmp(c.model, "PowerLaw") == 0)
        {
          expect_rel(mass, power_integral(1 - c.exponent, 0.1, 100), 1e-9, "reference mass");
          expect_rel(number, power_integral(-c.exponent, 0.1, 100), 1e-9, "reference number");
        }
      /* the trapezoid rule in log m on 200 bins: h^2/12 (d ln I / d ln m)^2,
       * up to 4e-4 for the flat power law whose mass integrand rises as m^2 */
      for(int i = 0; i < N_IMF_BINS; i += 37)
        expect_rel(imf_by_number[i], shape(imf_mass_bin[i]) / mass, 1e-3, "bin " + std::to_string(i));
      // Mode 1 integrates by mass and mode 0 by number. A mass integral of 1 over the whole range
      // is the normalisation to unit mass. The number over that range then equals number / mass of
      // the unnormalised shape.
      expect_rel(integrate_imf(lo, hi, 0, 1), 1.0, 1e-12, "mass integral");
      expect_rel(integrate_imf(lo, hi, 0, 0), number / mass, 1e-3, "number per unit mass");
      // The bin axis runs exactly from the lower to the upper end of the range.
      EXPECT_DOUBLE_EQ(imf_mass_bin_log10[0], lo);
      EXPECT_DOUBLE_EQ(imf_mass_bin_log10[N_IMF_BINS - 1], hi);
    }
}

TEST_F(StarsTest, PowerLawIntegralsByNumberMassAndYield)
{
  // The slope of the power law. norm is the mass of the unnormalised shape over 0.1 to 100, so
  // dividing by it gives values per unit mass formed.
  const double x = 2.35;
  load("PowerLaw", x, "PM93", standard_tables, false);
  const double norm = power_integral(1 - x, 0.1, 100);

  /* the number of type II progenitors per solar mass formed */
  expect_rel(integrate_imf(log10(8.0), 2, 0, 0), power_integral(-x, 8, 100) / norm, 2e-4, "8-100 Msun");

  struct {
    double m1, m2;
  } ranges[] = {{0.1, 100}, {0.13, 0.9}, {2.2, 37.3}, {0.5, 8}};
  for(const auto &r : ranges)
    {
      SCOPED_TRACE(std::to_string(r.m1) + " - " + std::to_string(r.m2));
      // The range ends mostly fall inside bins, not on bin edges.
      const double l1 = log10(r.m1), l2 = log10(r.m2);
      expect_rel(integrate_imf(l1, l2, 0, 0), power_integral(-x, r.m1, r.m2) / norm, 2e-4, "number");
      expect_rel(integrate_imf(l1, l2, 0, 1), power_integral(1 - x, r.m1, r.m2) / norm, 2e-4, "mass");
      // This fills the per-bin yield with 0.3 sqrt(m), so mode 2 integrates m^-2.35 times 0.3
      // m^0.5. That is 0.3 times the power integral of exponent 0.5 - x.
      for(int b = 0; b < N_IMF_BINS; b++)
        stellar_yield[b] = 0.3 * sqrt(imf_mass_bin[b]);
      expect_rel(integrate_imf(l1, l2, 0, 2), 0.3 * power_integral(0.5 - x, r.m1, r.m2) / norm, 2e-4, "yield");
      // The reference for mode 3 is 24 m2^2 times the integral of m^(-4-x), with m2 = 1.7.
      const double m2 = 1.7;
      /* the steepest integrand, m^-4.35 in log m */
      expect_rel(integrate_imf(l1, l2, m2, 3), 24 * m2 * m2 * power_integral(-4 - x, r.m1, r.m2) / norm, 5e-3,
                 "companion");
    }

  /* beyond the table the integrand keeps its end value (in log10 m) */
  const double end_value = imf_by_number[N_IMF_BINS - 1] * 100 * 100;
  // From 10^1.5 to 100 the power law holds. From 2 to 2.3, which is 0.3 dex beyond the table, the
  // mass integrand per log10 m stays at its last value: phi(100) times 100 squared times LN10.
  expect_rel(integrate_imf(1.5, 2.3, 0, 1),
             power_integral(1 - x, pow(10, 1.5), 100) / norm + end_value * 0.3 * LN10, 2e-4, "above the table");

  // An empty range integrates to exactly zero.
  EXPECT_NEAR(integrate_imf(0.37, 0.37, 0, 0), 0.0, 1e-15);
  /* inside one bin the integrand is taken at a bin mass: off by at most its
   * change over a bin (m^-1.35 over 0.015 dex, 5 %) */
  expect_rel(integrate_imf(0, log10(1.0001), 0, 0), power_integral(-x, 1, 1.0001) / norm, 0.05, "inside a bin");
  // Between two neighbouring bin masses the number integral must equal, to 1e-12, the trapezoid of
  // phi m in ln m. This shows the rule is the trapezoid in log10 m.
  const int k = 120;
  const double trapezoid = 0.5 *
                           (imf_by_number[k] * imf_mass_bin[k] + imf_by_number[k + 1] * imf_mass_bin[k + 1]) *
                           (imf_mass_bin_log10[k + 1] - imf_mass_bin_log10[k]) * LN10;
  expect_rel(integrate_imf(imf_mass_bin_log10[k], imf_mass_bin_log10[k + 1], 0, 0), trapezoid, 1e-12,
             "adjacent bins");
}

/* ---- lifetimes ---- */

TEST_F(StarsTest, LifetimesFollowTheirFormulas)
{
  load("Chabrier", 0, "PM93", standard_tables, false);
  EXPECT_NEAR(lifetime_in_Gyr(8, 0.02), 0.02861325481414491, 1e-15);
  // At 0.5 solar masses, PM93 gives exactly 160 Gyr.
  EXPECT_EQ(lifetime_in_Gyr(0.5, 0.02), 160);
  EXPECT_NEAR(lifetime_in_Gyr(2, 0.02), pow(10, (0.334 - sqrt(1.79 - 0.2232 * (7.764 - log10(2.0)))) / 0.1116),
              1e-14);
  // At ages of 0.003 and 0.001 Gyr the dying mass is the upper IMF mass, 100. Shorter ages stay
  // there.
  EXPECT_EQ(dying_mass_msun(0.003, 0.02), 100);
  EXPECT_EQ(dying_mass_msun(0.001, 0.02), 100);

  load("Chabrier", 0, "MM89", standard_tables, false);
  EXPECT_NEAR(lifetime_in_Gyr(8, 0.02), 0.03651739785551674, 1e-15);
  // MM89 follows a power law in log10 m at 2 solar masses, and 1.2 m^-1.85 + 0.003 Gyr at 80.
  EXPECT_NEAR(lifetime_in_Gyr(2, 0.02), pow(10, -3.7 * log10(2.0) + 1.35), 1e-14);
  EXPECT_NEAR(lifetime_in_Gyr(80, 0.02), 1.2 * pow(80, -1.85) + 0.003, 1e-15);
  EXPECT_EQ(dying_mass_msun(0.003, 0.02), 100);

  load("Chabrier", 0, "P98", standard_tables, false);
  // At every node of the P98 table the lifetime is the model's own value, to 1e-12.
  for(double z : yield_model::lifetime_metallicities)
    for(double m : yield_model::lifetime_masses)
      expect_rel(lifetime_in_Gyr(m, z), yield_model::lifetime_yr(m, z) / 1e9, 1e-12, "table node");
  /* between masses the log10 lifetime is linear in mass */
  const double m = 2.5, z = 0.02;
  // The reference takes 2 and 3 as neighbouring table masses. With these, m = 2.5 gives f = 0.5,
  // the midpoint of the two log10 lifetimes.
  const double f = (m - 2) / (3 - 2.0);
  expect_rel(lifetime_in_Gyr(m, z),
             pow(10, (1 - f) * log10(yield_model::lifetime_yr(2, z)) + f * log10(yield_model::lifetime_yr(3, z))) /
                 1e9,
             1e-12, "between masses");
  // An age of zero or below gives the upper mass.
  EXPECT_EQ(dying_mass_msun(0, 0.02), 100);
  EXPECT_EQ(dying_mass_msun(-1, 0.02), 100);
  /* beyond the metallicity axis the end rows alone */
  EXPECT_EQ(lifetime_in_Gyr(3.3, 1e-6), lifetime_in_Gyr(3.3, 0.0004));
  EXPECT_EQ(lifetime_in_Gyr(3.3, 0.2), lifetime_in_Gyr(3.3, 0.05));
  EXPECT_EQ(dying_mass_msun(0.7, 1e-6), dying_mass_msun(0.7, 0.0004));
  EXPECT_EQ(dying_mass_msun(0.7, 0.2), dying_mass_msun(0.7, 0.05));
}

TEST_F(StarsTest, DyingMassOfTheLifetimeOfAStarIsItsMass)
{
  /* PM93 below 6.6 Msun inverts with 1.338 - 9 x 0.1116 = 0.3336 where the
   * lifetime has 0.334: a few 0.1 % in mass */
  struct {
    // Each case sets its own tolerance: PM93 below 6.6 solar masses only inverts to 1e-2, as the
    // comment above explains.
    const char *model;
    double metallicity, tolerance;
    std::vector<double> masses;
  } cases[] = {
      {"PM93", 0.02, 1e-2, {0.7, 1, 2, 4, 6}},
      {"PM93", 0.02, 1e-9, {7, 10, 20, 50, 90}},
      {"MM89", 0.02, 1e-7, {0.8, 1, 2, 5, 10, 30, 80}},
      {"P98", 0.0004, 1e-6, {0.7, 1.2, 2.5, 9, 33, 99}},
      {"P98", 0.008, 1e-6, {0.7, 1.2, 2.5, 9, 33, 99}},
      {"P98", 0.05, 1e-6, {0.7, 1.2, 2.5, 9, 33, 99}},
  };
  for(const auto &c : cases)
    {
      // Each case loads again, so its lifetime model is the one inverted.
      load("Chabrier", 0, c.model, standard_tables, false);
      for(double m : c.masses)
        expect_rel(dying_mass_msun(lifetime_in_Gyr(m, c.metallicity), c.metallicity), m, c.tolerance,
                   std::string(c.model) + " mass " + std::to_string(m));
    }
}

/* ---- elapsed time ---- */

/* time in Gyr between two expansion factors, by fine integration of
 * da / (a H(a)) */
double reference_elapsed_time(double a0, double a1, double omega_m, double omega_l, double h)
{
  // H0 in 1/s scaled by h. The integrand keeps the curvature term (1 - omega_m - omega_l) / a^2,
  // which is zero for the flat cases used here.
  const double hubble0 = 3.2407789e-18 * h;
  auto integrand = [&](double a) {
    return 1 / (a * hubble0 * sqrt(omega_m / (a * a * a) + (1 - omega_m - omega_l) / (a * a) + omega_l));
  };
  // 200000 intervals keep the reference far below the 1e-7 tolerance. Dividing by 3.155e16 turns
  // seconds into Gyr.
  return simpson(integrand, a0, a1, 200000) / 3.155e16;
}

TEST_F(StarsTest, ElapsedTimeIsTheAgeDifferenceOfTheCosmology)
{
  // The cases are a flat Lambda model over a long and an early range, a short interval of 0.01 in
  // a, and Einstein-de Sitter over two ranges.
  struct {
    double omega_m, omega_l, a0, a1;
  } cases[] = {{0.307, 0.693, 0.1, 1.0}, {0.307, 0.693, 0.0078125, 0.5}, {0.25, 0.75, 0.3, 0.31},
               {1.0, 0.0, 0.1, 1.0}, {1.0, 0.0, 0.02, 0.25}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(std::to_string(c.omega_m) + " " + std::to_string(c.a0) + " " + std::to_string(c.a1));
      All.Omega0 = c.omega_m;
      All.OmegaLambda = c.omega_l;
      double reference = reference_elapsed_time(c.a0, c.a1, c.omega_m, c.omega_l, All.HubbleParam);
      // Mode 1 (closed form) and mode 0 (integration) must both reach the reference. Equal
      // expansion factors give exactly 0, and so does mode 2.
      expect_rel(velta_get_elapsed_time(c.a0, c.a1, 1), reference, 1e-7, "closed form");
      expect_rel(velta_get_elapsed_time(c.a0, c.a1, 0), reference, 1e-7, "integration");
      EXPECT_EQ(velta_get_elapsed_time(c.a0, c.a0, 1), 0.0);
      EXPECT_EQ(velta_get_elapsed_time(c.a0, c.a1, 2), 0.0);
    }
  /* the matter-only age 2 / (3 H0) a^1.5 */
  All.Omega0 = 1;
  All.OmegaLambda = 0;
  // For Einstein-de Sitter, a0 = 0 to a1 = 1 is the whole age, 2 / (3 H0), turned from seconds
  // into Gyr.
  expect_rel(velta_get_elapsed_time(0, 1, 1), 2.0 / 3 / (3.2407789e-18 * All.HubbleParam) / 3.155e16, 1e-14,
             "Einstein-de Sitter age");

  /* without comoving integration the times are internal times */
  All.ComovingIntegrationOn = 0;
  // Without comoving integration, 0.25 to 1.75 is 1.5 internal time units. That is 1.5
  // UnitTime_in_s / h seconds, and every mode gives it.
  for(int mode : {0, 1, 2})
    expect_rel(velta_get_elapsed_time(0.25, 1.75, mode), 1.5 * All.UnitTime_in_s / All.HubbleParam / 3.155e16,
               1e-14, "mode " + std::to_string(mode));
}

/* ---- tables ---- */

/* The resampling rule, written out: the quantity per unit mass interpolated
 * linearly in log10 m, held at the ends, times the bin mass. */
double resampled(const std::vector<double> &masses, const std::function<double(double)> &per_star, double log_m)
{
  // masses must be ascending, since the walk below moves upward through them.
  const int n = masses.size();
  double v;
  // Outside the table the value per unit mass is held. A per-star quantity of 0.9 m therefore
  // gives 0.9 times the bin mass everywhere, which is what ResampledTables... checks.
  if(log_m <= log10(masses[0]))
    v = per_star(masses[0]) / masses[0];
  else if(log_m >= log10(masses[n - 1]))
    v = per_star(masses[n - 1]) / masses[n - 1];
  else
    {
      int j = 0;
      // Stops at the first j with log10(masses[j+1]) >= log_m, so log_m lies in (log10 masses[j],
      // log10 masses[j+1]].
      while(log10(masses[j + 1]) < log_m)
        j++;
      double l0 = log10(masses[j]), l1 = log10(masses[j + 1]);
      double f = (log_m - l0) / (l1 - l0);
      v = (1 - f) * per_star(masses[j]) / masses[j] + f * per_star(masses[j + 1]) / masses[j + 1];
    }
  // Converts the interpolated value per unit mass back to the amount for a star of the bin's mass,
  // 10^log_m.
  return pow(10, log_m) * v;
}

double snii_factor_of(int e)
{
  // The factors are in the order H, He, C, N, O, Ne, Mg, Si, Fe, and the test indexes them with
  // the same e as ElementNames.
  const double factors[BG_NELEMENTS] = {All.SNII_Factor_Hydrogen, All.SNII_Factor_Helium,
                                        All.SNII_Factor_Carbon,   All.SNII_Factor_Nitrogen,
                                        All.SNII_Factor_Oxygen,   All.SNII_Factor_Neon,
                                        All.SNII_Factor_Magnesium, All.SNII_Factor_Silicon,
                                        All.SNII_Factor_Iron};
  return factors[e];
}

TEST_F(StarsTest, EveryTaskHoldsTheTablesOfTheModel)
{
  using namespace yield_model;
  /* the type Ia yields of the tracked elements, the metal total as read */
  for(int e = 0; e < BG_NELEMENTS; e++)
    EXPECT_EQ(yieldsSNIa.SPH[e], snia_yield[species_index(ElementNames[e])]) << ElementNames[e];
  // The type Ia metal total is compared as read, not rebuilt from the element yields.
  EXPECT_EQ(yieldsSNIa.TotalMetals_SPH, snia_total_metals);

  /* lifetimes as log10 years, axes linear */
  ASSERT_EQ(Lifetimes.N_Z, (int) lifetime_metallicities.size());
  ASSERT_EQ(Lifetimes.N_MASS, (int) lifetime_masses.size());
  // The lifetime table holds log10 years, while both of its axes are plain masses and
  // metallicities.
  for(int i = 0; i < Lifetimes.N_Z; i++)
    for(int j = 0; j < Lifetimes.N_MASS; j++)
      EXPECT_NEAR(Lifetimes.Dyingtime[i][j], log10(lifetime_yr(lifetime_masses[j], lifetime_metallicities[i])),
                  1e-13);

  struct {
    const YieldTypeII_and_AGB *table;
    channel c;
    const std::vector<double> &masses, &metallicities;
  } channels[] = {{&yieldsSNII, SNII, snii_masses, snii_metallicities},
                  {&yieldsAGB, AGB, agb_masses, agb_metallicities}};
  for(const auto &ch : channels)
    {
      SCOPED_TRACE(ch.c == SNII ? "SNII" : "AGB");
      const YieldTypeII_and_AGB *t = ch.table;
      ASSERT_EQ(t->N_MASS, (int) ch.masses.size());
      ASSERT_EQ(t->N_Z, (int) ch.metallicities.size());
      ASSERT_EQ(t->N_ELEMENTS, (int) species.size());
      // The mass axis of each table is stored as log10 m.
      for(int j = 0; j < t->N_MASS; j++)
        EXPECT_DOUBLE_EQ(t->Mass[j], log10(ch.masses[j]));
      for(int i = 0; i < t->N_Z; i++)
        {
          const double z = ch.metallicities[i];
          // Metallicity 0 is stored as -20 instead of log10(0), which is minus infinity.
          EXPECT_DOUBLE_EQ(t->Metallicity[i], z > 0 ? log10(z) : -20);
          for(int b = 0; b < N_IMF_BINS; b++)
            {
              const double x = yield_mass_bin[b];
              // The yield bins are the IMF bins, so the release integrals can take both on one
              // axis.
              ASSERT_DOUBLE_EQ(x, imf_mass_bin_log10[b]);
              const double ejected = resampled(ch.masses, [&](double m) { return ejecta(ch.c, m, false); }, x);
              expect_rel(t->Ejecta_SPH[i][b], ejected, 1e-12, "ejecta");
              /* scaled type II metals carry the metal total with them */
              double metals = resampled(ch.masses, [&](double m) { return metal_yield(ch.c, m, z, false); }, x);
              for(int e = 0; e < BG_NELEMENTS; e++)
                {
                  const int k = species_index(ElementNames[e]);
                  const double f = ch.c == SNII ? snii_factor_of(e) : 1;
                  const double y = resampled(ch.masses, [&](double m) { return species_yield(ch.c, k, m, z, false); }, x);
                  EXPECT_NEAR(t->SPH[i][e][b], f * y, 1e-12 * fabs(y) + 1e-15) << ElementNames[e] << " bin " << b;
                  // Indices 0 and 1 (H and He) are not metals, so scaling them leaves the metal
                  // total unchanged. Every other element adds (f - 1) y. With f = 2 on oxygen, for
                  // example, the total gains one more y.
                  if(e >= 2)
                    metals += (f - 1) * y;
                }
              EXPECT_NEAR(t->TotalMetals_SPH[i][b], metals, 1e-12 * fabs(metals) + 1e-15) << "bin " << b;
            }
        }
    }
}

TEST_F(StarsTest, ResampledTablesOfProportionalYieldsAreProportionalToBinMass)
{
  // Unit factors keep the proportional yields exact, so every bin's ratio to its mass must be the
  // table's constant.
  load("Chabrier", 0, "PM93", proportional_tables, true);
  /* the bins below 6 and below 0.8 solar masses lie beyond the tables */
  for(int i = 0; i < yieldsSNII.N_Z; i++)
    for(int b = 0; b < N_IMF_BINS; b++)
      {
        const double m = pow(10, yield_mass_bin[b]);
        // Index 1 is helium. The hold rule keeps the ratio even in bins beyond the table.
        ASSERT_NEAR(yieldsSNII.Ejecta_SPH[i][b] / m, 0.9, 1e-14) << b;
        ASSERT_NEAR(yieldsSNII.SPH[i][1][b] / m, 0.04, 1e-14) << b;
      }
  for(int i = 0; i < yieldsAGB.N_Z; i++)
    for(int b = 0; b < N_IMF_BINS; b++)
      ASSERT_NEAR(yieldsAGB.Ejecta_SPH[i][b] / pow(10, yield_mass_bin[b]), 0.5, 1e-14) << b;
}

TEST_F(StarsTest, AnAgbTableWithoutASpeciesGivesZeroYieldsOfIt)
{
  load("Chabrier", 0, "PM93", agb_without_neon_tables, false);
  // The test expects element_index to find neon, although the AGB table does not have it.
  const int neon = element_index("Neon");
  // The AGB table has one species less than the model.
  EXPECT_EQ(yieldsAGB.N_ELEMENTS, (int) yield_model::species.size() - 1);
  for(int i = 0; i < yieldsAGB.N_Z; i++)
    for(int b = 0; b < N_IMF_BINS; b++)
      ASSERT_EQ(yieldsAGB.SPH[i][neon][b], 0.0);
  // The type II table still carries neon, so the missing AGB species leaves the other channel
  // untouched.
  EXPECT_GT(yieldsSNII.SPH[1][neon][100], 0.0);
}

/* ---- release ---- */

/* The mass of stars formed between two masses per unit mass, for the
 * normalised power law of slope 2.35 between 0.1 and 100 solar masses. */
double power_law_mass_between(double m1, double m2)
{
  // The exponent -1.35 is 1 - 2.35, the mass integrand of the slope-2.35 law. Dividing by its
  // whole-range integral gives the mass fraction between m1 and m2.
  return power_integral(-1.35, m1, m2) / power_integral(-1.35, 0.1, 100);
}

double pm93_lifetime_of_8msun(void)
{
  // 1.2 times 8^-1.85, plus 0.003, is about 0.02862 Gyr. That matches the PM93 value for 8 solar
  // masses in LifetimesFollowTheirFormulas.
  return 1.2 * pow(8.0, -1.85) + 0.003;
}

TEST_F(StarsTest, TypeIaSupernovaeFollowTheirExponentialDelays)
{
  load("PowerLaw", 2.35, "PM93", proportional_tables, true);
  // With type II and AGB transfer off, only type Ia adds mass.
  All.SNII_MassTransferOn = All.AGB_MassTransferOn = 0;
  const double initial[BG_NELEMENTS] = {0.75, 0.25};
  for(double t : {0.05, 1.0, 13.0})
    {
      release r;
      r.add(0, t, 0.01, initial);
      // Type Ia start when the 8 solar mass stars die. Over 0 to t the count is the efficiency
      // times the drop of exp(-time / timescale) from that lifetime to t.
      const double n = All.SNIa_Efficiency * (exp(-pm93_lifetime_of_8msun() / All.SNIa_TimeScale) -
                                              exp(-t / All.SNIa_TimeScale));
      expect_rel(r.n_snia, n, 1e-12, "count");
      expect_rel(r.mass_snia, n * yield_model::snia_total_metals, 1e-12, "mass");
      expect_rel(r.metals_snia, n * yield_model::snia_total_metals, 1e-12, "metals");
      expect_rel(r.iron_snia, n * 0.74, 1e-12, "iron");
      expect_rel(r.metals[element_index("Silicon")], n * 0.15, 1e-12, "silicon");
      expect_rel(r.total(), n * yield_model::snia_total_metals, 1e-12, "total");
    }
  /* stars above 8 solar masses alone make none: the count is not touched */
  release r;
  r.n_snia = -1;
  r.add(0.005, 0.015, 0.01, initial);
  EXPECT_EQ(r.n_snia, -1);
  EXPECT_EQ(r.mass_snia, 0);
}

TEST_F(StarsTest, EachChannelReturnsExactlyItsEjectedMass)
{
  load("PowerLaw", 2.35, "PM93", proportional_tables, true);
  // Type Ia transfer is off, so each case holds one channel's release alone.
  All.SNIa_MassTransferOn = 0;
  const double z = 0.02; /* a metallicity column of both tables */
  double initial[BG_NELEMENTS] = {0};
  initial[element_index("Hydrogen")] = 0.70;
  initial[element_index("Helium")] = 0.28;
  initial[element_index("Oxygen")] = 0.012;
  initial[element_index("Iron")] = 0.008;

  /* the AGB table ends at 0.019, whose column serves every higher
   * metallicity */
  struct {
    const char *name;
    double age, dt;
    yield_model::channel c;
    double table_z;
  } cases[] = {{"SNII", 0.005, 0.015, yield_model::SNII, 0.02}, {"AGB", 1.0, 1.0, yield_model::AGB, 0.019}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.name);
      release r;
      r.add(c.age, c.dt, z, initial);
      // The dying mass falls with age. The interval's start therefore gives the upper mass and its
      // end the lower one.
      const double m_hi = dying_mass_msun(c.age, z), m_lo = dying_mass_msun(c.age + c.dt, z);
      const double formed = power_law_mass_between(m_lo, m_hi);
      // Per unit stellar mass, taken at m = 1, since the proportional tables have the same ejecta
      // fraction at every mass.
      const double e = yield_model::ejecta(c.c, 1, true);
      /* the channel's ejecta by the code's own integral, and analytically */
      expect_rel(r.total(), e * integrate_imf(log10(m_lo), log10(m_hi), 0, 1), 1e-12, "ejecta");
      expect_rel(r.total(), e * formed, 2e-4, "analytic ejecta");
      /* a star of this composition keeps the balance of the table: the
       * oxygen of its own material plus the net yield */
      const double y_o = yield_model::species_yield(c.c, species_index("Oxygen"), 1, c.table_z, true);
      expect_rel(r.metals[element_index("Oxygen")], (e * 0.012 + y_o) * formed, 2e-4, "oxygen");
      const double metals = yield_model::metal_yield(c.c, 1, c.table_z, true);
      expect_rel(r.metal_mass, (e * z + metals) * formed, 2e-4, "metals");
      double tracked = 0;
      for(int k = 0; k < BG_NELEMENTS; k++)
        tracked += r.metals[k];
      // The channel mass is the sum of the tracked elements, and the channel metals are the metal
      // mass.
      expect_rel(c.c == yield_model::SNII ? r.mass_snii : r.mass_agb, tracked, 1e-12, "channel mass");
      expect_rel(c.c == yield_model::SNII ? r.metals_snii : r.metals_agb, r.metal_mass, 1e-12, "channel metals");
      if(c.c == yield_model::SNII)
        expect_rel(r.n_snii, power_integral(-2.35, m_lo, m_hi) / power_integral(-1.35, 0.1, 100), 2e-4, "count");
    }

  /* metallicity 0 takes the first type II column alone */
  release r;
  const double primordial[BG_NELEMENTS] = {0.75, 0.25};
  r.add(0.005, 0.015, 0, primordial);
  // The interval runs from age 0.005 to 0.02. The lower mass comes from 0.02 and the upper from
  // 0.005.
  const double formed = power_law_mass_between(dying_mass_msun(0.02, 0), dying_mass_msun(0.005, 0));
  expect_rel(r.metal_mass, yield_model::metal_yield(yield_model::SNII, 1, 0, true) * formed, 2e-4, "Z = 0");
}

TEST_F(StarsTest, ManySmallReleasesAddUpToOneLargeRelease)
{
  const double initial[BG_NELEMENTS] = {0.74, 0.25, 0.002, 0.0005, 0.005, 0.0008, 0.0005, 0.0005, 0.001};
  release whole, parts;
  // One release over 0 to 13 Gyr, against 130 releases of 0.1 Gyr below.
  whole.add(0, 13, 0.01, initial);
  double n_snia = 0, n_snii = 0;
  for(int k = 0; k < 130; k++)
    {
      parts.add(k * 0.1, 0.1, 0.01, initial);
      // The counts are summed here because each call leaves only its own interval's count.
      n_snia += parts.n_snia;
      n_snii += parts.n_snii;
    }
  expect_rel(parts.total(), whole.total(), 1e-9, "mass");
  expect_rel(parts.mass_snia, whole.mass_snia, 1e-9, "type Ia mass");
  expect_rel(n_snia, whole.n_snia, 1e-12, "type Ia count");
  expect_rel(n_snii, whole.n_snii, 1e-9, "type II count");
  // Metals and single elements are held to 1e-3, looser than the total mass, the type Ia mass and
  // the counts.
  expect_rel(parts.metal_mass, whole.metal_mass, 1e-3, "metals");
  for(int k = 0; k < BG_NELEMENTS; k++)
    expect_rel(parts.metals[k], whole.metals[k], 1e-3, ElementNames[k]);
}

TEST_F(StarsTest, YoungStarsAndClosedChannelsReleaseNothing)
{
  const double initial[BG_NELEMENTS] = {0.75, 0.25};
  release young;
  // Under the fixture's PM93 lifetimes, ages up to 0.003 Gyr give the upper mass, so nothing dies
  // before 0.002 Gyr.
  young.add(0, 0.002, 0.01, initial);
  EXPECT_EQ(young.total(), 0);
  EXPECT_EQ(young.n_snii, 0);

  // With every transfer channel off, no mass is released, but the type Ia count is still computed.
  All.SNIa_MassTransferOn = All.SNII_MassTransferOn = All.AGB_MassTransferOn = 0;
  release closed;
  closed.add(0, 5, 0.01, initial);
  EXPECT_EQ(closed.total(), 0);
  EXPECT_EQ(closed.mass_snii + closed.mass_agb + closed.mass_snia + closed.metals_snii, 0);
  EXPECT_GT(closed.n_snia, 0);
}

TEST_F(StarsTest, AStarParticleLosesWhatItsPopulationReleases)
{
  load("PowerLaw", 2.35, "PM93", proportional_tables, true);
  // P and MetP are pointed at one record each. They are set back to nullptr at the end, so they do
  // not outlive the vectors.
  std::vector<particle_data> p(1);
  std::vector<met_particle_data> met(1);
  P = p.data();
  MetP = met.data();
  // All other fields start at zero.
  memset(P, 0, sizeof(particle_data));
  memset(MetP, 0, sizeof(met_particle_data));
  const double abundances[BG_NELEMENTS] = {0.70, 0.28, 0.004, 0.001, 0.008, 0.002, 0.001, 0.001, 0.003};
  P[0].Type = 4;
  // MetID 0 links the particle to MetP[0].
  P[0].MetID = 0;
  P[0].Mass = 2e-3;
  // The current mass, 2e-3, is below the initial mass, 3e-3. The release scales with the initial
  // mass, while the remaining metals follow the current mass.
  MetP[0].InitialMass = 3e-3;
  MetP[0].MetallicitySmoothed = 0.02;
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      // Smoothed metals are per initial mass, and particle metals per current mass.
      MetP[0].MetalsSmoothed[k] = abundances[k] * MetP[0].InitialMass;
      MetP[0].Metals[k] = abundances[k] * P[0].Mass;
    }

  release pop;
  // The same age, interval, metallicity and abundances for a population of unit mass, as the
  // reference.
  pop.add(0.01, 0.5, 0.02, abundances);

  double metals[BG_NELEMENTS], metal_mass, iron, m_agb, z_agb, m_snii, z_snii, m_snia, z_snia, n_snia;
  velta_stellar_evolution(0.01, 0.5, 0, metals, &metal_mass, &iron, &m_agb, &z_agb, &m_snii, &z_snii, &m_snia,
                          &z_snia, &n_snia);
  const double m0 = MetP[0].InitialMass;
  for(int k = 0; k < BG_NELEMENTS; k++)
    expect_rel(metals[k], pop.metals[k] * m0, 1e-6, ElementNames[k]);
  expect_rel(metal_mass, pop.metal_mass * m0, 1e-6, "metals");
  expect_rel(m_snii, pop.mass_snii * m0, 1e-6, "type II mass");
  expect_rel(m_agb, pop.mass_agb * m0, 1e-6, "AGB mass");
  expect_rel(iron, pop.iron_snia * m0, 1e-6, "type Ia iron");
  // The count is per solar mass. The internal mass m0 is turned into grams by UnitMass_in_g / h,
  // and then into solar masses by 1.989e33 g.
  expect_rel(n_snia, pop.n_snia * m0 * All.UnitMass_in_g / All.HubbleParam / 1.989e33, 1e-6, "type Ia count");

  const double released = pop.total() * m0;
  // The star loses exactly what its population releases, metals, H and He alike.
  expect_rel(P[0].Mass, 2e-3 - released, 1e-6, "star mass");
  for(int k = 0; k < BG_NELEMENTS; k++)
    expect_rel(MetP[0].Metals[k], abundances[k] * P[0].Mass, 1e-5, ElementNames[k]);
  P = nullptr;
  MetP = nullptr;
}

/* ---- the stellar-evolution files ---- */

std::vector<std::vector<double>> read_columns(const std::string &path, std::string *header)
{
  // The first line is kept as the header, with its newline added back. Each later line becomes a
  // row of doubles, and a blank line gives an empty row.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  *header = line + "\n";
  std::vector<std::vector<double>> rows;
  while(std::getline(in, line))
    {
      std::istringstream words(line);
      std::vector<double> row;
      double v;
      while(words >> v)
        row.push_back(v);
      rows.push_back(row);
    }
  return rows;
}

TEST_F(StarsTest, StellarEvolutionFilesAddUpChannelByChannel)
{
  std::string dir = std::string("stars_population_np") + std::to_string(NTask) + "/out/";
  // The call must leave the transfer switches as it found them, as the three checks below show.
  velta_test_stellar_evolution();
  EXPECT_EQ(All.SNIa_MassTransferOn, fixture.SNIa_MassTransferOn);
  EXPECT_EQ(All.SNII_MassTransferOn, fixture.SNII_MassTransferOn);
  EXPECT_EQ(All.AGB_MassTransferOn, fixture.AGB_MassTransferOn);
  // Every task finishes the call before task 0 reads the files and the others return.
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask != 0)
    return;

  const std::string names[4] = {"StellarEvolutionIa.txt", "StellarEvolutionII.txt", "StellarEvolutionAGB.txt",
                                "StellarEvolutionTotal.txt"};
  // The column counts of the type Ia, type II, AGB and total files.
  const size_t widths[4] = {13, 13, 12, 19};
  std::vector<std::vector<double>> rows[4];
  std::string headers[4];
  for(int f = 0; f < 4; f++)
    {
      rows[f] = read_columns(dir + names[f], &headers[f]);
      // There are 131 lines, for 0 to 13 Gyr in steps of 0.1.
      ASSERT_EQ(rows[f].size(), 131u) << names[f];
      for(size_t l = 0; l < rows[f].size(); l++)
        {
          ASSERT_EQ(rows[f][l].size(), widths[f]) << names[f] << " line " << l;
          EXPECT_NEAR(rows[f][l][0], 0.1 * l, 1e-6);
          if(l > 0)
            {
              // Columns 1 to 11 are cumulative, so they never fall from one line to the next.
              for(size_t c = 1; c < 12; c++)
                EXPECT_GE(rows[f][l][c], rows[f][l - 1][c]) << names[f] << " line " << l << " column " << c;
            }
        }
    }
  EXPECT_EQ(headers[0],
            "# time[Gyr] | total mass | metal mass: total | H | He | C | N  | O  | Ne | Mg | Si | Fe |  Number of "
            "Type Ia per solar mass\n");
  EXPECT_EQ(headers[3],
            "# time[Gyr] | total mass | metal mass: total | H | He | C | N  | O  | Ne | Mg | Si | Fe | per solar "
            "mass (m,z)_AGB (m,z)_SNII (m,z,M_fe)_SNIa\n");

  for(size_t l = 0; l < 131; l++)
    {
      SCOPED_TRACE("line " + std::to_string(l));
      const auto &ia = rows[0][l], &ii = rows[1][l], &agb = rows[2][l], &total = rows[3][l];
      /* each channel's loss is its metals, hydrogen and helium */
      double lost = 0;
      for(const auto *ch : {&ia, &ii, &agb})
        lost += (*ch)[2] + (*ch)[3] + (*ch)[4];
      expect_rel(total[1], lost, 3e-6, "total mass");
      expect_rel(total[2], ia[2] + ii[2] + agb[2], 3e-6, "metal mass");
      for(int c = 3; c < 12; c++)
        EXPECT_NEAR(total[c], ia[c] + ii[c] + agb[c], 3e-6 * total[c] + 1e-12) << "column " << c;
      // Per the header, the total file holds the AGB mass in column 12, the type II mass in column
      // 14 and the type Ia mass in column 16.
      expect_rel(total[12], agb[1], 1e-6, "AGB mass");
      expect_rel(total[14], ii[1], 1e-6, "type II mass");
      expect_rel(total[16], ia[1], 1e-6, "type Ia mass");
    }

  /* the first type Ia interval counts from the death of the 8 Msun stars */
  const double first = All.SNIa_Efficiency * (exp(-0.02861325481414491 / All.SNIa_TimeScale) -
                                              exp(-0.1 / All.SNIa_TimeScale));
  // The first row counts from the 8 solar mass lifetime, about 0.0286 Gyr, up to 0.1 Gyr.
  expect_rel(rows[0][0][12], first, 1e-6, "first type Ia count");
  /* once the dying mass is below the type II range no type II explodes */
  EXPECT_GT(rows[1][0][12], 0);
  // After the first 0.1 Gyr the dying mass is below the type II range, so each later row counts
  // none.
  for(size_t l = 1; l < 131; l++)
    EXPECT_EQ(rows[1][l][12], 0) << l;
}

}  // namespace
