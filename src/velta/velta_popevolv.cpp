/* Stellar-population numerics: the initial mass function on logarithmic mass
 * bins, integrals over it, stellar lifetimes and their inverse, cosmic time
 * between two expansion factors, and the mass and metals that a simple
 * stellar population returns to the gas through type Ia and type II
 * supernovae and AGB stars between two ages.  The start-up test that writes
 * the release of a one-solar-mass population lives here too. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <gsl/gsl_integration.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_yields.h"

// Builds a tabulated initial mass function on evenly spaced log10 mass bins and integrates number,
// mass or yield-weighted quantities over it with a trimmed trapezoid rule, using the shared
// scratch arrays stellar_yield and integrand. velta_init_imf must run first: it allocates the four
// global bin arrays declared here plus the scratch array, sets All.IMF_LifetimeMode and normalises
// the IMF. Lifetimes and their inverse, the dying mass, follow one of three models chosen by that
// mode. velta_do_stellar_evolution turns an age interval into a dying-mass interval and lets the
// type Ia, type II and AGB routines add releases per unit initial mass into the caller's
// accumulators. velta_stellar_evolution then scales these by the star's initial mass and removes
// the released mass from the particle.
double *imf_mass_bin_log10, *imf_mass_bin, *imf_by_number, *stellar_yield;

namespace {

// Scratch values written by integrate_imf only for the bins of the current call; entries outside
// that range keep whatever an earlier call left.
double *integrand;

// Converts a step in log10 m to one in ln m, since dm = ln(10) m d(log10 m).
constexpr double LN10 = 2.302585092994046;
constexpr double LOG10_8MSUN = 0.9030899869919435;
/* log10 of a metallicity of 0 */
constexpr double LOG_ZERO_METALLICITY = -20;

/* the piecewise Maeder & Meynet lifetimes: log10 t = a log10 m + c up to the
 * given mass */
const struct {
  // Pieces are scanned in increasing mass_max and the first that covers m wins; above 60 the
  // massive-star formula is used. Example: m = 2 gives log10 t = -3.7 * 0.301 + 1.35 = 0.236, so t
  // is about 1.72 Gyr.
  double mass_max, a, c;
} mm89_pieces[] = {{1.3, -0.6545, 1.0}, {3, -3.7, 1.35}, {7, -2.51, 0.77}, {15, -1.78, 0.17}, {60, -0.86, -0.94}};

const char *lifetime_model_line(void)
{
  // Any mode other than 0 or 1 gives the third text, so callers print it only after checking that
  // the mode lies in 0..2.
  switch(All.IMF_LifetimeMode)
    {
      case 0:
        return "Using Padovani & Matteucci 1993 life-times";
      case 1:
        return "Using Maeder & Meynet 1989 life-times";
      default:
        return "Using Portinari et. al 1998 life-times";
    }
}

// Declared noreturn so that the default branches of the lifetime switches need no value to return.
[[noreturn]] void lifetimes_not_defined(void)
{
  printf("stellar lifetimes not defined\n");
  fflush(stdout);
  endrun(-1);
}

/* lifetime of the massive stars of both analytic models, in Gyr */
double massive_star_lifetime(double m)
{
  // Example: m = 10 gives 1.2 * 0.01413 + 0.003, about 0.020 Gyr. dying_mass_msun inverts this as
  // ((t - 0.003) / 1.2)^(-1/1.85), which is where its exponent -0.5405... comes from.
  return 1.2 * pow(m, -1.85) + 0.003;
}

/* Cell and fraction of x on an increasing axis, clamped to its ends. */
void locate_on_axis(const double *axis, int n, double x, int *cell, double *frac)
{
  // Needs n >= 2. Inside the axis, the scan stops at the first c with x < axis[c+1]; for example
  // axis {0, 1, 3} and x = 2 give cell 1 and fraction 0.5.
  if(x <= axis[0])
    {
      *cell = 0;
      *frac = 0;
    }
  else if(x >= axis[n - 1])
    {
      *cell = n - 2;
      *frac = 1;
    }
  else
    {
      int c = 0;
      while(!(x < axis[c + 1]))
        c++;
      *cell = c;
      *frac = (x - axis[c]) / (axis[c + 1] - axis[c]);
    }
}

/* Mass of the stars of one lifetime row (log10 years, falling with mass)
 * that die at log10 age h. */
double dying_mass_of_row(const double *row, double h)
{
  const int n = Lifetimes.N_MASS;
  int c;
  double f;
  // An age beyond the longest lifetime in the row maps to the lowest tabulated mass, and an age
  // below the shortest lifetime maps to the highest.
  if(h >= row[0])
    {
      c = 0;
      f = 0;
    }
  else if(h <= row[n - 1])
    {
      c = n - 2;
      f = 1;
    }
  else
    {
      c = n - 2;
      // Scans down from the top cell and stops at the first c with row[c] >= h. Since row[c+1] < h
      // there, f lies in [0, 1) and grows toward the heavier mass.
      while(row[c] < h)
        c--;
      f = (h - row[c]) / (row[c + 1] - row[c]);
    }
  // The fraction is narrowed to float for interpol_1d_dbl.
  return interpol_1d_dbl(Lifetimes.Mass, c, (float) f);
}

// Returns the unnormalised number per unit mass, which velta_init_imf later divides by the mass
// integral. Any model name other than the two below ends the run.
double imf_shape(double m)
{
  /* the exponent's range is checked with the settings */
  if(strcmp(All.IMF_Model, "PowerLaw") == 0)
    return 1 / pow(m, All.IMF_Exponent);
  // Above 1 solar mass this is a power law; below, a lognormal in log10 m divided by m.
  if(strcmp(All.IMF_Model, "Chabrier") == 0)
    {
      if(m > 1)
        return 0.237912 * pow(m, -2.3);
      double x = log10(m) + 1.1023729087095586;
      return 0.852464 * exp(-x * x / 0.9521999999999998) / m;
    }
  printf("[init_imf]: wrong IMF model... check your parameter file!\n");
  printf("            valid models are: PowerLaw and Chabrier\n");
  fflush(stdout);
  endrun(-1);
}

/* The columns of a type II or AGB table that bracket a metallicity, and the
 * weight of the upper one. */
void metallicity_columns(const struct YieldTypeII_and_AGB *table, double log_metallicity, int *lo, int *hi,
                         double *fz)
{
  const double *met = table->Metallicity;
  const int nz = table->N_Z;
  // The sentinel for zero metallicity selects column 0 alone.
  if(log_metallicity <= LOG_ZERO_METALLICITY)
    {
      *lo = *hi = 0;
      *fz = 0;
      return;
    }
  // Leaves i at the last column whose successor is not below the metallicity. hi is i + 1 capped
  // at the last column.
  int i = 0;
  while(i < nz - 1 && met[i + 1] < log_metallicity)
    i++;
  *lo = i;
  *hi = i + 1 < nz - 1 ? i + 1 : nz - 1;
  *fz = 0;
  // Outside the table range the weight stays 0, so the lower column is used alone. Example: axis
  // {-4, -3, -2} and -1 give lo = hi = 2, while -5 gives column 0. Inside, -2.5 gives lo 1, hi 2
  // and weight 0.5.
  if(log_metallicity >= met[0] && log_metallicity <= met[nz - 1])
    {
      double width = met[*hi] - met[*lo];
      if(width > 0)
        *fz = (log_metallicity - met[*lo]) / width;
    }
}

/* What one channel (type II or AGB) returns between two log10 masses. */
struct channel_release {
  double element[BG_NELEMENTS]; /* mass of each tracked element */
  double metals;                /* mass of all metals */
  double ejecta;                /* total mass returned */
};

/* Integrates the element, metal and ejected masses of a channel over the
 * IMF between two log10 masses, mixing its two metallicity columns.  An
 * element's mass is its share of the star's own material in the ejecta plus
 * the net yield. */
channel_release integrate_channel(const struct YieldTypeII_and_AGB *table, double log_min_mass, double log_max_mass,
                                  double log_metallicity, const double *initial_metals)
{
  // Tables are indexed [metallicity column][IMF bin], so they must share the IMF bins. Bins are
  // chosen by the same determine_imf_bins call that integrate_imf makes, so exactly the bins it
  // reads are filled.
  const double metallicity = pow(10.0, log_metallicity);
  int ilow, ihigh;
  determine_imf_bins(log_min_mass, log_max_mass, &ilow, &ihigh);
  int lo, hi;
  double fz;
  metallicity_columns(table, log_metallicity, &lo, &hi, &fz);
  const double wlo = 1 - fz, whi = fz;

  channel_release r;
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      // Mode 2 integrates stellar_yield times the IMF over mass, so each element's result is per
      // unit mass of the normalised population.
      for(int b = ilow; b <= ihigh; b++)
        stellar_yield[b] = wlo * (initial_metals[k] * table->Ejecta_SPH[lo][b] + table->SPH[lo][k][b]) +
                           whi * (initial_metals[k] * table->Ejecta_SPH[hi][b] + table->SPH[hi][k][b]);
      r.element[k] = integrate_imf(log_min_mass, log_max_mass, 0.0, 2);
    }

  // Total metals follow the same pattern, with the linear metallicity standing for the star's
  // initial metal fraction.
  for(int b = ilow; b <= ihigh; b++)
    stellar_yield[b] = wlo * (metallicity * table->Ejecta_SPH[lo][b] + table->TotalMetals_SPH[lo][b]) +
                       whi * (metallicity * table->Ejecta_SPH[hi][b] + table->TotalMetals_SPH[hi][b]);
  r.metals = integrate_imf(log_min_mass, log_max_mass, 0.0, 2);

  /* a net yield larger than the star's share of an element cannot be taken */
  for(int k = 0; k < BG_NELEMENTS; k++)
    if(r.element[k] < 0)
      r.element[k] = 0;
  if(r.metals < 0)
    r.metals = 0;

  // The ejected mass is not clipped and later serves as the target total in add_channel_release.
  for(int b = ilow; b <= ihigh; b++)
    stellar_yield[b] = wlo * table->Ejecta_SPH[lo][b] + whi * table->Ejecta_SPH[hi][b];
  r.ejecta = integrate_imf(log_min_mass, log_max_mass, 0.0, 2);
  return r;
}

int hydrogen_index(void)
{
  // The function-local static looks up the index only on the first call, and later calls reuse it.
  static int index = element_index("Hydrogen");
  return index;
}

int helium_index(void)
{
  static int index = element_index("Helium");
  return index;
}

/* Scales a channel so that it returns exactly its ejected mass (clipping and
 * interpolation break the balance of the tables) and adds it to the
 * outputs. */
void add_channel_release(const channel_release &r, double norm, double *metals_released, double *metal_mass_released,
                         double *mass_counter, double *metals_counter)
{
  // norm is the caller's metals + H + He. Example: ejecta 0.1, H 0.06, He 0.03 and metals 0.02
  // give norm 0.11 and f about 0.909, so every component shrinks by that factor.
  const double f = r.ejecta / norm;
  double mass = 0;
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      metals_released[k] += f * r.element[k];
      // The channel's mass counter gets the scaled sum over all tracked elements, while both metal
      // outputs get the scaled total metals.
      mass += r.element[k];
    }
  *metal_mass_released += f * r.metals;
  *mass_counter += f * mass;
  *metals_counter += f * r.metals;
}

}  // namespace

void velta_init_imf(void)
{
  // The five arrays have N_IMF_BINS entries each, and every other routine here reads them, so this
  // must be called before any of them.
  imf_mass_bin_log10 = (double *) mymalloc("imf", N_IMF_BINS * sizeof(double));
  imf_mass_bin = (double *) mymalloc("imf", N_IMF_BINS * sizeof(double));
  imf_by_number = (double *) mymalloc("imf", N_IMF_BINS * sizeof(double));
  stellar_yield = (double *) mymalloc("imf", N_IMF_BINS * sizeof(double));
  integrand = (double *) mymalloc("imf", N_IMF_BINS * sizeof(double));

  if(ThisTask == 0)
    printf("Setting lifetime model to %s\n", All.IMF_LifetimeModel);
  if(strcmp(All.IMF_LifetimeModel, "PM93") == 0)
    All.IMF_LifetimeMode = 0;
  else if(strcmp(All.IMF_LifetimeModel, "MM89") == 0)
    All.IMF_LifetimeMode = 1;
  else if(strcmp(All.IMF_LifetimeModel, "P98") == 0)
    All.IMF_LifetimeMode = 2;
  else
    {
      printf_at_collective_stop("[init]: wrong lifetime model... check your parameter file!\n");
      printf_at_collective_stop("        valid models are: PM93, MM89, P98\n");
      endrun_collective(-1);
    }

  const double lm_min = log10(All.IMF_MinMass_MSUN);
  // N_IMF_BINS - 1 equal steps in log10 mass, so the first and last bins sit exactly on the IMF
  // mass limits.
  const double dlm = (log10(All.IMF_MaxMass_MSUN) - lm_min) / (N_IMF_BINS - 1);
  for(int i = 0; i < N_IMF_BINS; i++)
    {
      imf_mass_bin_log10[i] = lm_min + i * dlm;
      imf_mass_bin[i] = pow(10.0, imf_mass_bin_log10[i]);
      imf_by_number[i] = imf_shape(imf_mass_bin[i]);
    }

  // The first integrate_imf call also fixes its static bin width, so the bins must already be set
  // here and must not change afterwards. Dividing by the mode-1 (mass) integral makes the IMF hold
  // one unit of mass.
  double norm = integrate_imf(log10(All.IMF_MinMass_MSUN), log10(All.IMF_MaxMass_MSUN), 0.0, 1);
  if(ThisTask == 0)
    printf("IMF normalization norm=%e\n", norm);
  for(int i = 0; i < N_IMF_BINS; i++)
    imf_by_number[i] /= norm;
}

void determine_imf_bins(double log_min_dying_mass, double log_max_dying_mass, int *ilow, int *ihigh)
{
  // Both limits are clamped to the table before the search, but integrate_imf trims with the
  // unclamped values.
  const double *b = imf_mass_bin_log10;
  const double x = fmin(b[N_IMF_BINS - 1], fmax(b[0], log_min_dying_mass));
  const double y = fmin(b[N_IMF_BINS - 1], fmax(b[0], log_max_dying_mass));

  // Stops at the first i with x <= b[i+1], so b[i] < x <= b[i+1] unless i is 0. Example: bins {0,
  // 0.1, 0.2, 0.3} and x = 0.15 give i = 1.
  int i = 0;
  while(i < N_IMF_BINS - 2 && x > b[i + 1])
    i++;
  // Stops at the first j >= 1 with y <= b[j]; y = 0.25 gives j = 3. When x <= y, j is at least i +
  // 1, which the end trimming in integrate_imf needs for the indices i+1 and j-1.
  int j = 1;
  while(j < N_IMF_BINS - 1 && y > b[j])
    j++;
  *ilow = i;
  *ihigh = j;
}

/* Trapezoid rule in log10 m over whole bins, with both ends trimmed to the
 * limits; a limit beyond the table extends the integral with the end value
 * of the integrand. */
double integrate_imf(double log_min_dying_mass, double log_max_dying_mass, double m2, int mode)
{
  // Set once from the first two bins, relying on the even spacing that velta_init_imf builds.
  static const double dlog = imf_mass_bin_log10[1] - imf_mass_bin_log10[0];

  int i, j;
  determine_imf_bins(log_min_dying_mass, log_max_dying_mass, &i, &j);

  for(int k = i; k <= j; k++)
    {
      const double phi = imf_by_number[k], m = imf_mass_bin[k];
      // Each integrand carries an extra factor m to pay for the d(log10 m) measure. Mode 0 thus
      // integrates number, mode 1 mass, and mode 2 stellar_yield times number. Mode 3 is the only
      // one that reads m2.
      switch(mode)
        {
          case 0:
            integrand[k] = phi * m;
            break;
          case 1:
            integrand[k] = phi * m * m;
            break;
          case 2:
            integrand[k] = stellar_yield[k] * phi * m;
            break;
          case 3:
            integrand[k] = 24 * (m2 / m) * (m2 / m) * phi / m;
            break;
          default:
            printf("invalid mode in integrate_imf = %d\n", mode);
            fflush(stdout);
            endrun(-1);
        }
    }

  // Full trapezoid over [b[i], b[j]] in units of one bin: all values once, minus half of each end.
  double sum = 0;
  for(int k = i; k <= j; k++)
    sum += integrand[k];
  sum -= 0.5 * integrand[i] + 0.5 * integrand[j];

  // d1 is the share of the first bin below the lower limit. The half of that bin nearer b[i]
  // belongs to integrand[i] and the rest to integrand[i+1]; for example d1 = 0.7 removes 0.5 of
  // the first value and 0.2 of the second. A limit below the table makes d1 negative, which adds
  // area at the end value.
  const double d1 = (log_min_dying_mass - imf_mass_bin_log10[i]) / dlog;
  if(d1 < 0.5)
    sum -= d1 * integrand[i];
  else
    sum -= 0.5 * integrand[i] + (d1 - 0.5) * integrand[i + 1];

  // d2 is the share of the last bin kept above b[j-1]. For example d2 = 0.3 removes half of
  // integrand[j] and 0.2 of integrand[j-1]. A limit beyond the table gives d2 > 1 and extends the
  // sum.
  const double d2 = (log_max_dying_mass - imf_mass_bin_log10[j - 1]) / dlog;
  if(d2 < 0.5)
    sum -= 0.5 * integrand[j] + (0.5 - d2) * integrand[j - 1];
  else
    sum -= (1 - d2) * integrand[j];

  // The bin width and ln(10) turn the sum over log10 m into an integral over mass.
  return sum * dlog * LN10;
}

double lifetime_in_Gyr(double mass, double metallicity)
{
  static int first_call = 1;
  // The model line is printed once, on the first call of this function.
  if(first_call)
    {
      first_call = 0;
      if(ThisTask == 0 && All.IMF_LifetimeMode >= 0 && All.IMF_LifetimeMode <= 2)
        printf("%s\n", lifetime_model_line());
    }

  const double m = mass;
  switch(All.IMF_LifetimeMode)
    {
      // Below 0.6 solar masses the lifetime is fixed at 160 Gyr, up to 6.6 it follows a curve
      // quadratic in log10 m, and above it the massive-star formula.
      case 0:
        if(m <= 0.6)
          return 160;
        if(m <= 6.6)
          return pow(10.0, (0.334 - sqrt(1.79 - 0.2232 * (7.764 - log10(m)))) / 0.1116);
        return massive_star_lifetime(m);
      case 1:
        for(const auto &piece : mm89_pieces)
          if(m <= piece.mass_max)
            return pow(10.0, piece.a * log10(m) + piece.c);
        return massive_star_lifetime(m);
      // Dyingtime holds log10 years indexed [metallicity][mass]. Both coordinates are clamped to
      // the table, and the result is turned into Gyr by dividing by 1e9.
      case 2:
        {
          int im, iz;
          double fm, fz;
          locate_on_axis(Lifetimes.Mass, Lifetimes.N_MASS, m, &im, &fm);
          locate_on_axis(Lifetimes.Metallicity, Lifetimes.N_Z, metallicity, &iz, &fz);
          return pow(10.0, interpol_2d_dbl(Lifetimes.Dyingtime, iz, im, fz, fm)) / 1e9;
        }
      default:
        lifetimes_not_defined();
    }
}

double dying_mass_msun(double age_of_star_in_Gyr, double metallicity)
{
  // Inverse of lifetime_in_Gyr under the same mode, and it prints the model line once on its own
  // first call.
  static int first_call = 1;
  if(first_call)
    {
      first_call = 0;
      if(ThisTask == 0 && All.IMF_LifetimeMode >= 0 && All.IMF_LifetimeMode <= 2)
        printf("%s\n", lifetime_model_line());
    }

  const double t = age_of_star_in_Gyr;
  double m;
  switch(All.IMF_LifetimeMode)
    {
      case 0:
        // Inverts the middle piece of mode 0 with age in log10 years. 1.338 - 0.1116 * 9 is about
        // 0.334, the constant the Gyr form of lifetime_in_Gyr uses.
        if(t > 0.03976531865906469)
          {
            // Ages before 3 Myr kill nothing lighter than the IMF maximum. Just after 3 Myr the
            // power law gives huge masses, which the final fmin caps.
            double s = 1.338 - 0.1116 * (log10(t) + 9);
            m = pow(10.0, 7.764 - (1.79 - s * s) / 0.2232);
          }
        else if(t > 0.003)
          m = pow((t - 0.003) / 1.2, -0.5405405405405405);
        else
          m = All.IMF_MaxMass_MSUN;
        break;
      // Branches run from the oldest to the youngest ages, and each inverts log10 t = a log10 m +
      // c as m = 10^((log10 t - c) / a).
      case 1:
        if(t >= 8.4097378)
          m = pow(10.0, (1.0 - log10(t)) / 0.6545);
        else if(t >= 0.35207776)
          m = pow(10.0, (1.35 - log10(t)) / 3.7);
        else if(t >= 0.050931493)
          m = pow(10.0, (0.77 - log10(t)) / 2.51);
        else if(t >= 0.010529099)
          m = pow(10.0, (0.17 - log10(t)) / 1.78);
        else if(t >= 0.0037734787)
          m = pow(10.0, -(log10(t) + 0.94) / 0.86);
        else if(t > 0.003)
          m = pow((t - 0.003) / 1.2, -0.54054053);
        else
          m = All.IMF_MaxMass_MSUN;
        break;
      case 2:
        {
          // A non-positive age has no logarithm and returns the maximum mass.
          if(t <= 0)
            return All.IMF_MaxMass_MSUN;
          const double h = log10(t * 1e9);
          int iz;
          double fz;
          locate_on_axis(Lifetimes.Metallicity, Lifetimes.N_Z, metallicity, &iz, &fz);
          // Each of the two bracketing metallicity rows is inverted separately and the masses are
          // mixed linearly. This needs at least two metallicity columns.
          const double m_lo = dying_mass_of_row(Lifetimes.Dyingtime[iz], h);
          const double m_hi = dying_mass_of_row(Lifetimes.Dyingtime[iz + 1], h);
          m = (1 - fz) * m_lo + fz * m_hi;
        }
        break;
      default:
        lifetimes_not_defined();
    }
  // Caps every model at the IMF maximum mass.
  return fmin(All.IMF_MaxMass_MSUN, m);
}

double velta_time_integ(double a, void *param)
{
  (void) param;
  // dt/da = 1/(a H(a)) with H in internal units. Curvature is whatever makes the density terms sum
  // to one, and there is no radiation term.
  const double curvature = 1 - All.Omega0 - All.OmegaLambda;
  const double hubble_a = All.Hubble * sqrt(All.Omega0 / (a * a * a) + curvature / (a * a) + All.OmegaLambda);
  return 1 / (a * hubble_a);
}

/* Time in Gyr from a0 to a1: expansion factors in a comoving run, internal
 * times otherwise. */
double velta_get_elapsed_time(double a0, double a1, int mode)
{
  // Internal time unit, divided by the Hubble parameter, converted from seconds to Gyr.
  const double internal_time_to_Gyr = All.UnitTime_in_s / All.HubbleParam / SEC_PER_GIGAYEAR;

  // Without comoving integration the arguments are already times and the mode is ignored.
  if(All.ComovingIntegrationOn == 0)
    return (a1 - a0) * internal_time_to_Gyr;

  if(mode == 0)
    {
      // Adaptive 41-point Gauss-Kronrod quadrature, with absolute tolerance 1/All.Hubble and
      // relative tolerance 1e-7. The workspace is allocated and freed on each call.
      const int workspace_size = 100000;
      gsl_integration_workspace *workspace = gsl_integration_workspace_alloc(workspace_size);
      gsl_function F;
      F.function = &velta_time_integ;
      F.params = nullptr;
      double result, abserr;
      gsl_integration_qag(&F, a0, a1, 1 / All.Hubble, 1.0e-7, workspace_size, GSL_INTEG_GAUSS41, workspace, &result,
                          &abserr);
      gsl_integration_workspace_free(workspace);
      return result * internal_time_to_Gyr;
    }

  if(mode == 1)
    {
      // Flatness is checked by exact floating-point equality.
      if(All.Omega0 + All.OmegaLambda != 1)
        {
          printf("[velta_get_elapsed_time] wrong mode = %d, universe is not flat!!!", mode);
          fflush(stdout);
          endrun(666);
        }
      /* age in units of 1/H0 of a flat universe; without a cosmological
       * constant it is the matter-only 2/3 a^1.5 (the general form would
       * divide by zero) */
      double t0, t1;
      if(All.OmegaLambda == 0)
        {
          t0 = 2.0 / 3 * pow(a0, 1.5);
          t1 = 2.0 / 3 * pow(a1, 1.5);
        }
      else
        {
          // t(a) = (2 / (3 sqrt(OmegaLambda))) asinh(x) with x = sqrt(r) a^1.5, written as ln(x +
          // sqrt(x^2 + 1)) since x^2 = r a^3.
          const double k = 2 / (3 * sqrt(All.OmegaLambda));
          const double r = All.OmegaLambda / All.Omega0;
          t0 = k * log(sqrt(r * a0 * a0 * a0 + 1) + sqrt(r) * pow(a0, 1.5));
          t1 = k * log(sqrt(r * a1 * a1 * a1 + 1) + sqrt(r) * pow(a1, 1.5));
        }
      // The difference in units of 1/H0 is divided by HUBBLE * HubbleParam and by seconds per Gyr.
      return (t1 - t0) / (HUBBLE * All.HubbleParam) / SEC_PER_GIGAYEAR;
    }

  // Any other mode gives zero elapsed time.
  return 0;
}

void get_particle_metal_content(int ip, double *initial_metals)
{
  // Only star particles (type 4) carry metal records. The result is mass fractions relative to the
  // star's initial mass.
  if(P[ip].Type != 4)
    {
      printf("Wrong particle type in get_particle_metal_content!\n");
      fflush(stdout);
      endrun(779);
    }
  /* A star of the initial conditions starts with a zeroed record: without
   * an initial mass it has no known abundances (0/0), and since its release
   * scales with that mass it releases nothing; its abundances are taken as 0
   * so that no NaN enters the release and the star's mass. */
  const struct met_particle_data *star = &MetP[P[ip].MetID];
  for(int k = 0; k < BG_NELEMENTS; k++)
    initial_metals[k] = star->InitialMass > 0 ? star->MetalsSmoothed[k] / star->InitialMass : 0;
}

void set_particle_metal_content(int ip, double mass_released)
{
  if(P[ip].Type != 4)
    {
      printf("Wrong particle type in set_particle_metal_content!\n");
      fflush(stdout);
      endrun(777);
    }
  struct met_particle_data *star = &MetP[P[ip].MetID];
  // Releasing more than the current mass stops the run after dumping the star's record.
  if(mass_released > P[ip].Mass)
    {
      printf("[set_particle_metal_content()] Released star mass > star mass: id=%ld, m_released=%e, p_mass=%e\n",
             (long) P[ip].ID, mass_released, (double) P[ip].Mass);
      printf("InitialMass %e\n", (double) star->InitialMass);
      printf("Metallicity %e\n", (double) star->Metallicity);
      for(int k = 0; k < BG_NELEMENTS; k++)
        printf("Mass fraction of %12s=%f\n", ElementNames[k], (double) (star->Metals[k] / P[ip].Mass));
      printf("Smoothed metallicity %e\n", (double) star->MetallicitySmoothed);
      for(int k = 0; k < BG_NELEMENTS; k++)
        printf("Smoothed mass fraction of %12s=%f\n", ElementNames[k],
               (double) (star->MetalsSmoothed[k] / star->InitialMass));
      printf("StarBirthTime %e\n", (double) star->StarBirthTime);
      printf("GasDensity %e\n", (double) star->BirthDensity);
      fflush(stdout);
      endrun(666);
    }
  // Metals shrink by the same factor as the mass, so the star's element fractions stay unchanged.
  // Example: mass 1.0 and release 0.1 give keep 0.9.
  const double keep = 1 - mass_released / P[ip].Mass;
  for(int k = 0; k < BG_NELEMENTS; k++)
    star->Metals[k] *= keep;
  P[ip].Mass *= keep;
}

void velta_stellar_evolution(double age_of_star_in_Gyr_begstep, double dtime_in_Gyr, int ip, double *metals_released,
                             double *metal_mass_released, double *iron_from_snia, double *mass_from_agb,
                             double *metals_from_agb, double *mass_from_snii, double *metals_from_snii,
                             double *mass_from_snia, double *metals_from_snia, double *Number_of_SNIa)
{
  // Converted once at the first call, so the unit settings must already be in place.
  static const double internal_mass_to_msun = All.UnitMass_in_g / All.HubbleParam / SOLAR_MASS;

  *Number_of_SNIa = 0;
  double initial_metals[BG_NELEMENTS];
  get_particle_metal_content(ip, initial_metals);
  // The channel routines add into these outputs, so they must start at zero. The SNIa count is
  // assigned, not added.
  for(int k = 0; k < BG_NELEMENTS; k++)
    metals_released[k] = 0;
  *metal_mass_released = *iron_from_snia = 0;
  *mass_from_agb = *metals_from_agb = 0;
  *mass_from_snii = *metals_from_snii = 0;
  *mass_from_snia = *metals_from_snia = 0;

  const struct met_particle_data *star = &MetP[P[ip].MetID];
  double number_of_snii = 0;
  // The results come per unit initial mass of the population. The SNII count is not passed back.
  velta_do_stellar_evolution(age_of_star_in_Gyr_begstep, dtime_in_Gyr, star->MetallicitySmoothed, initial_metals,
                             metals_released, metal_mass_released, iron_from_snia, mass_from_agb, metals_from_agb,
                             mass_from_snii, metals_from_snii, mass_from_snia, metals_from_snia, Number_of_SNIa,
                             &number_of_snii);

  // Mass outputs are scaled by the initial mass. The SNIa count also needs the mass in solar
  // masses, because the IMF rates are per solar mass.
  const double initial_mass = star->InitialMass;
  for(int k = 0; k < BG_NELEMENTS; k++)
    metals_released[k] *= initial_mass;
  double *masses[] = {metal_mass_released, iron_from_snia,   mass_from_agb,  metals_from_agb,
                      mass_from_snii,      metals_from_snii, mass_from_snia, metals_from_snia};
  for(double *mass : masses)
    *mass *= initial_mass;
  *Number_of_SNIa *= initial_mass * internal_mass_to_msun;

  // A negative element is set to zero and its amount taken out of the total metal mass, which
  // raises that total by its size.
  for(int k = 0; k < BG_NELEMENTS; k++)
    if(metals_released[k] < 0)
      {
        printf("Metal mass released of %s for particle %d is negative! %f\n", ElementNames[k], ip,
               metals_released[k]);
        *metal_mass_released -= metals_released[k];
        metals_released[k] = 0;
      }
  if(*metal_mass_released < 0)
    {
      printf("Total metal mass released is negative! %f\n", *metal_mass_released);
      *metal_mass_released = 0;
    }

  // The mass removed is metals plus hydrogen plus helium, the same sum the channels use as their
  // norm.
  set_particle_metal_content(ip, *metal_mass_released + metals_released[hydrogen_index()] +
                                     metals_released[helium_index()]);
}

void velta_do_stellar_evolution(double age_of_star_in_Gyr_begstep, double dtime_in_Gyr, double metallicity,
                                const double *initial_metals, double *metals_released, double *metal_mass_released,
                                double *iron_from_snia, double *mass_from_agb, double *metals_from_agb,
                                double *mass_from_snii, double *metals_from_snii, double *mass_from_snia,
                                double *metals_from_snia, double *Number_of_SNIa, double *Number_of_SNII)
{
  static int first_call = 1;
  if(first_call)
    {
      first_call = 0;
      const double lm_min = log10(All.IMF_MinMass_MSUN), lm_max = log10(All.IMF_MaxMass_MSUN);
      // With the IMF normalised by mass, Mtot should come out as 1 and Ntot as the number of stars
      // per unit mass.
      const double ntot = integrate_imf(lm_min, lm_max, 0.0, 0);
      const double mtot = integrate_imf(lm_min, lm_max, 0.0, 1);
      if(ThisTask == 0)
        printf("[stellar_evolution] Test of normalisation of mass function. Ntot = %g\t Mtot = %g\n", ntot, mtot);
    }

  const double age = age_of_star_in_Gyr_begstep;
  // Dying mass falls with age, so the start of the step gives the upper mass limit and the end
  // gives the lower one.
  const double log_max_mass = log10(dying_mass_msun(age, metallicity));
  const double log_min_mass = log10(dying_mass_msun(age + dtime_in_Gyr, metallicity));

  if(log_min_mass > log_max_mass)
    {
      printf("[stellar_evolution] well, this should not happen, really %g, %g, %g, %g\n", log_max_mass, log_min_mass,
             age, age + dtime_in_Gyr);
      fflush(stdout);
      endrun(911);
    }
  // An empty mass interval leaves the outputs as the caller passed them. This happens, for
  // example, when both ages are still capped at the maximum mass.
  if(log_min_mass == log_max_mass)
    return;

  // A non-positive metallicity becomes the sentinel that makes metallicity_columns use column 0.
  const double log_metallicity = metallicity > 0 ? log10(metallicity) : LOG_ZERO_METALLICITY;

  // Type Ia events only occur once the interval reaches below 8 solar masses. evolve_SNIa then
  // works out its own time window.
  if(log_min_mass < LOG10_8MSUN)
    evolve_SNIa(log_min_mass, log_max_mass, dtime_in_Gyr, age, metallicity, metals_released, metal_mass_released,
                iron_from_snia, mass_from_snia, metals_from_snia, Number_of_SNIa, 0);

  evolve_SNII(log_min_mass, log_max_mass, log_metallicity, initial_metals, metals_released, metal_mass_released,
              mass_from_snii, metals_from_snii, Number_of_SNII);
  evolve_AGB(log_min_mass, log_max_mass, log_metallicity, initial_metals, metals_released, mass_from_agb,
             metals_from_agb, metal_mass_released);
}

/* Type Ia supernovae follow an exponential delay-time distribution that
 * starts when the 8-solar-mass stars die. */
void evolve_SNIa(double log_min_dying_mass, double log_max_dying_mass, double dt_in_Gyr,
                 double age_of_star_in_Gyr_begstep, double metallicity, double *metals_released,
                 double *metal_mass_released, double *iron_from_snia, double *mass_from_snia, double *metals_from_snia,
                 double *Number_of_SNIa, int mode)
{
  (void) log_min_dying_mass;
  (void) mode;
  static const int i_iron = element_index("Iron");

  double t0 = age_of_star_in_Gyr_begstep, dt = dt_in_Gyr;
  // If the step straddles the death of the 8-solar-mass stars, the window is cut to start at that
  // lifetime and run to the end of the step.
  if(log_max_dying_mass > LOG10_8MSUN)
    {
      const double t8 = lifetime_in_Gyr(8.0, metallicity);
      dt = age_of_star_in_Gyr_begstep + dt_in_Gyr - t8;
      t0 = t8;
    }

  // Only SNIa mode 2 is accepted; any other mode stops the run.
  if(All.SNIa_Mode != 2)
    {
      printf("SNIa mode not defined yet %d\n", All.SNIa_Mode);
      fflush(stdout);
      endrun(4);
    }

  const double tau = All.SNIa_TimeScale;
  // The rate is integrated over stellar age, so a window [t0, t0 + dt] gives eff * (e^(-t0/tau) -
  // e^(-(t0+dt)/tau)). Example: tau = 2 Gyr, t0 = 0 and dt = 0.1 give about 0.0488 eff.
  const double number = All.SNIa_Efficiency * (exp(-t0 / tau) - exp(-(t0 + dt) / tau));
  *Number_of_SNIa = number;

  // All type Ia ejecta count as metals, so mass and metals gain the same amount. When the switch
  // is off, the three channel outputs are assigned zero rather than left as passed.
  if(All.SNIa_MassTransferOn == 1)
    {
      for(int k = 0; k < BG_NELEMENTS; k++)
        metals_released[k] += number * yieldsSNIa.SPH[k];
      *mass_from_snia += number * yieldsSNIa.TotalMetals_SPH;
      *metals_from_snia += number * yieldsSNIa.TotalMetals_SPH;
      *metal_mass_released += number * yieldsSNIa.TotalMetals_SPH;
      *iron_from_snia += number * yieldsSNIa.SPH[i_iron];
    }
  else
    {
      *iron_from_snia = 0;
      *mass_from_snia = 0;
      *metals_from_snia = 0;
    }
}

void evolve_SNII(double log_min_mass, double log_max_mass, double log_metallicity, const double *initial_metals,
                 double *metals_released, double *metal_mass_released, double *mass_from_snii, double *metals_from_snii,
                 double *Number_of_SNII)
{
  *Number_of_SNII = 0;

  // Clips the dying-mass interval to the type II mass range. An empty overlap leaves the count at
  // zero and touches nothing else.
  const double lo = fmax(log_min_mass, log10(All.SNII_MinMass_MSUN));
  const double hi = fmin(log_max_mass, log10(All.SNII_MaxMass_MSUN));
  if(hi <= lo)
    return;

  *Number_of_SNII = integrate_imf(lo, hi, 0.0, 0);

  // The count and the yields are computed even when mass transfer is off, and only the count is
  // kept then.
  const channel_release r = integrate_channel(&yieldsSNII, lo, hi, log_metallicity, initial_metals);

  if(All.SNII_MassTransferOn != 1)
    {
      *mass_from_snii = 0;
      *metals_from_snii = 0;
      return;
    }

  // metals + H + He is taken as the channel's total. A non-positive value would make the scale
  // factor in add_channel_release meaningless, so the run stops.
  const double norm = r.metals + r.element[hydrogen_index()] + r.element[helium_index()];
  if(norm <= 0)
    {
      printf("[evolve_SNII] wrong normalization: norm0 = %e, norm1 = %e, log_min_mass = %e, log_max_mass = %e\n",
             r.ejecta, norm, lo, hi);
      fflush(stdout);
      endrun(666);
    }
  add_channel_release(r, norm, metals_released, metal_mass_released, mass_from_snii, metals_from_snii);
}

void evolve_AGB(double log_min_mass, double log_max_mass, double log_metallicity, const double *initial_metals,
                double *metals_released, double *mass_from_agb, double *metals_from_agb, double *metal_mass_released)
{
  // When off, the function returns at once and leaves every output untouched.
  if(All.AGB_MassTransferOn == 0)
    return;

  const double lo = log_min_mass;
  // AGB stars are those below the type II minimum mass, down to the lower dying mass.
  const double hi = fmin(log_max_mass, log10(All.SNII_MinMass_MSUN));
  if(hi <= lo)
    return;

  const channel_release r = integrate_channel(&yieldsAGB, lo, hi, log_metallicity, initial_metals);

  const double norm = r.metals + r.element[hydrogen_index()] + r.element[helium_index()];
  if(norm <= 0)
    {
      printf("[evolve_AGB] wrong normalization!!!! norm1 = %e\n", norm);
      fflush(stdout);
      endrun(666);
    }
  add_channel_release(r, norm, metals_released, metal_mass_released, mass_from_agb, metals_from_agb);
}

namespace {

/* the accumulated release of the start-up test population */
struct population_release {
  // The fields mirror the outputs of velta_do_stellar_evolution and are accumulated over the
  // test's steps.
  double metals_released[BG_NELEMENTS];
  double metal_mass_released, iron_from_snia;
  double mass_from_snia, metals_from_snia, mass_from_snii, metals_from_snii, mass_from_agb, metals_from_agb;
  double Number_of_SNIa, Number_of_SNII;
};

// Selects the column set that write_stellar_evolution_line writes.
enum stellar_evolution_file { FILE_SNIA, FILE_SNII, FILE_AGB, FILE_TOTAL };

// Each line starts with the step's start time and the channel's mass and metals, followed by every
// element. The supernova files end with the event count.
void write_stellar_evolution_line(FILE *fd, enum stellar_evolution_file which, double t, const population_release &r)
{
  switch(which)
    {
      case FILE_SNIA:
        fprintf(fd, "%f %e %e ", t, r.mass_from_snia, r.metals_from_snia);
        for(int k = 0; k < BG_NELEMENTS; k++)
          fprintf(fd, "%e  ", r.metals_released[k]);
        fprintf(fd, "%e \n", r.Number_of_SNIa);
        break;
      case FILE_SNII:
        fprintf(fd, "%f %e %e ", t, r.mass_from_snii, r.metals_from_snii);
        for(int k = 0; k < BG_NELEMENTS; k++)
          fprintf(fd, "%e ", r.metals_released[k]);
        fprintf(fd, "%e \n", r.Number_of_SNII);
        break;
      case FILE_AGB:
        fprintf(fd, "%f %e %e ", t, r.mass_from_agb, r.metals_from_agb);
        for(int k = 0; k < BG_NELEMENTS; k++)
          fprintf(fd, "%e ", r.metals_released[k]);
        fprintf(fd, "\n");
        break;
      case FILE_TOTAL:
        {
          // Same total as the mass velta_stellar_evolution removes from a star.
          const double total =
              r.metal_mass_released + r.metals_released[hydrogen_index()] + r.metals_released[helium_index()];
          fprintf(fd, "%f %e %e ", t, total, r.metal_mass_released);
          for(int k = 0; k < BG_NELEMENTS; k++)
            fprintf(fd, "%e ", r.metals_released[k]);
          fprintf(fd, " %e %e %e %e %e %e %e", r.mass_from_agb, r.metals_from_agb, r.mass_from_snii,
                  r.metals_from_snii, r.mass_from_snia, r.metals_from_snia, r.iron_from_snia);
          fprintf(fd, "\n");
        }
        break;
    }
}

}  // namespace

/* Follows a population of one solar mass with metallicity 0.01 from birth to
 * 13 Gyr, channel by channel and in total, so that every run documents the
 * stellar-evolution model it used. */
void velta_test_stellar_evolution(void)
{
  if(ThisTask != 0)
    return;

  // The order of the names matches the element columns in the headers. slot[0] and slot[1] later
  // receive the hydrogen and helium abundances.
  static const char *const tracked[BG_NELEMENTS] = {"Hydrogen", "Helium",    "Carbon",  "Nitrogen", "Oxygen",
                                                    "Neon",     "Magnesium", "Silicon", "Iron"};
  int slot[BG_NELEMENTS];
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      slot[k] = element_index(tracked[k]);
      if(slot[k] < 0)
        {
          printf("velta_test_stellar_evolution: error: element %d is not tracked\n", k);
          fflush(stdout);
          endrun(-22);
        }
    }

  // The loop rewrites these global switches for each file, so they are saved here and restored
  // after the loop.
  const int keep_snia = All.SNIa_MassTransferOn, keep_snii = All.SNII_MassTransferOn,
            keep_agb = All.AGB_MassTransferOn;

  static const struct {
    enum stellar_evolution_file which;
    const char *name;
    int snia, snii, agb;
    const char *header;
  } files[] = {
      {FILE_SNIA, "StellarEvolutionIa.txt", 1, 0, 0,
       "# time[Gyr] | total mass | metal mass: total | H | He | C | N  | O  | Ne | Mg | Si | Fe |  Number of Type Ia "
       "per solar mass\n"},
      {FILE_SNII, "StellarEvolutionII.txt", 0, 1, 0,
       "# time[Gyr] | total mass | metal mass: total | H | He | C | N  | O  | Ne | Mg | Si | Fe |  Number of Type II "
       "[er solar mass\n"},
      {FILE_AGB, "StellarEvolutionAGB.txt", 0, 0, 1,
       "# time[Gyr] | total mass | metal mass: total | H | He | C | N  | O  | Ne | Mg | Si | Fe | per solar mass\n"},
      {FILE_TOTAL, "StellarEvolutionTotal.txt", 1, 1, 1,
       "# time[Gyr] | total mass | metal mass: total | H | He | C | N  | O  | Ne | Mg | Si | Fe | per solar mass "
       "(m,z)_AGB (m,z)_SNII (m,z,M_fe)_SNIa\n"},
  };

  // Each file runs with only its own channels enabled, the total file with all three.
  for(const auto &file : files)
    {
      All.SNIa_MassTransferOn = file.snia;
      All.SNII_MassTransferOn = file.snii;
      All.AGB_MassTransferOn = file.agb;

      // The accumulators start at zero for each file and the initial composition is hydrogen and
      // helium only.
      population_release r;
      memset(&r, 0, sizeof(r));
      double initial_metals[BG_NELEMENTS] = {0};
      initial_metals[slot[0]] = All.InitAbundance_Hydrogen;
      initial_metals[slot[1]] = All.InitAbundance_Helium;

      const std::string fname = std::string(All.OutputDir) + file.name;
      FILE *fd = fopen(fname.c_str(), "w");
      if(!fd)
        {
          printf("error in opening file '%s'\n", fname.c_str());
          fflush(stdout);
          endrun(1);
        }
      fprintf(fd, "%s", file.header);

      // Steps of 0.1 Gyr from birth until t reaches 13, about 130 lines. Masses accumulate across
      // steps, while evolve_SNIa and evolve_SNII overwrite the counts with each step's value.
      const double dt = 0.1, metallicity = 0.01;
      double t = 0;
      do
        {
          velta_do_stellar_evolution(t, dt, metallicity, initial_metals, r.metals_released, &r.metal_mass_released,
                                     &r.iron_from_snia, &r.mass_from_agb, &r.metals_from_agb, &r.mass_from_snii,
                                     &r.metals_from_snii, &r.mass_from_snia, &r.metals_from_snia, &r.Number_of_SNIa,
                                     &r.Number_of_SNII);
          // The time written is the start of the step, while the release already covers up to t +
          // dt.
          write_stellar_evolution_line(fd, file.which, t, r);
          t += dt;
        }
      while(t < 13.0);
      fclose(fd);
    }

  All.SNIa_MassTransferOn = keep_snia;
  All.SNII_MassTransferOn = keep_snii;
  All.AGB_MassTransferOn = keep_agb;
}
