/* Start-up of the yield tables: after the broadcast every task turns the
 * mass and metallicity axes of the type II and AGB tables to log10 and
 * resamples every yield, ejected mass and metal total onto the IMF bins, so
 * that a release needs no interpolation in mass.  The type II yields of each
 * tracked element are scaled by that element's factor. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gsl/gsl_interp.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_yields.h"

double *yield_mass_bin;

namespace {

constexpr double LOG_ZERO_METALLICITY = -20;

/* Resamples a per-star quantity given at the table's log10 masses onto the
 * bins: the quantity per unit stellar mass is interpolated linearly in
 * log10 m (held at its end values beyond the table) and multiplied by the
 * bin mass, so that a yield proportional to mass stays exactly so. */
void resample_onto_bins(const double *log_mass, int n, const double *per_star, double *bins)
{
  std::vector<double> per_unit_mass(n);
  for(int j = 0; j < n; j++)
    per_unit_mass[j] = per_star[j] / pow(10.0, log_mass[j]);

  gsl_interp *interp = gsl_interp_alloc(gsl_interp_linear, n);
  gsl_interp_accel *accel = gsl_interp_accel_alloc();
  gsl_interp_init(interp, log_mass, per_unit_mass.data(), n);

  for(int b = 0; b < N_IMF_BINS; b++)
    {
      const double x = yield_mass_bin[b];
      double v;
      if(x < log_mass[0])
        v = per_unit_mass[0];
      else if(x > log_mass[n - 1])
        v = per_unit_mass[n - 1];
      else
        v = gsl_interp_eval(interp, log_mass, per_unit_mass.data(), x, accel);
      bins[b] = pow(10.0, x) * v;
    }

  gsl_interp_accel_free(accel);
  gsl_interp_free(interp);
}

void allocate_resampled(struct YieldTypeII_and_AGB *table)
{
  table->SPH = allocate_table_row_sets("yields", table->N_Z, BG_NELEMENTS, N_IMF_BINS);
  table->Ejecta_SPH = allocate_table_rows("yields", table->N_Z, N_IMF_BINS);
  table->TotalMetals_SPH = allocate_table_rows("yields", table->N_Z, N_IMF_BINS);
}

void axes_to_log10(struct YieldTypeII_and_AGB *table)
{
  for(int j = 0; j < table->N_MASS; j++)
    table->Mass[j] = log10(table->Mass[j]);
  for(int i = 0; i < table->N_Z; i++)
    table->Metallicity[i] = table->Metallicity[i] > 0 ? log10(table->Metallicity[i]) : LOG_ZERO_METALLICITY;
}

double snii_factor(const char *element)
{
  const struct {
    const char *name;
    double factor;
  } factors[] = {{"Hydrogen", All.SNII_Factor_Hydrogen}, {"Helium", All.SNII_Factor_Helium},
                 {"Carbon", All.SNII_Factor_Carbon},     {"Nitrogen", All.SNII_Factor_Nitrogen},
                 {"Oxygen", All.SNII_Factor_Oxygen},     {"Neon", All.SNII_Factor_Neon},
                 {"Magnesium", All.SNII_Factor_Magnesium}, {"Silicon", All.SNII_Factor_Silicon},
                 {"Iron", All.SNII_Factor_Iron}};
  for(const auto &f : factors)
    if(strcmp(f.name, element) == 0)
      return f.factor;
  return 1;
}

/* A type II star may not return more than its own mass once the yields are
 * scaled; hydrogen and helium of the unprocessed ejecta count at the
 * primordial 3:1 ratio. */
void check_type_ii_mass_conservation(void)
{
  const int h = element_index("Hydrogen"), he = element_index("Helium");
  for(int i = 0; i < yieldsSNII.N_Z; i++)
    {
      const double z = pow(10.0, yieldsSNII.Metallicity[i]);
      for(int b = 0; b < N_IMF_BINS; b++)
        {
          const double ejecta = yieldsSNII.Ejecta_SPH[i][b];
          double total = z * ejecta + yieldsSNII.TotalMetals_SPH[i][b];
          if(h >= 0)
            total += (1 - z) * 0.75 * ejecta + yieldsSNII.SPH[i][h][b];
          if(he >= 0)
            total += (1 - z) * 0.25 * ejecta + yieldsSNII.SPH[i][he][b];
          if(total > pow(10.0, yield_mass_bin[b]))
            {
              if(ThisTask == 0)
                {
                  printf("Not conserving mass! Your type II scale factors are probably too high");
                  fflush(stdout);
                }
              endrun_collective(-2);
            }
        }
    }
}

}  // namespace

void velta_init_yields(void)
{
  if(ThisTask == 0)
    read_yield_tables();
  bcast_yield_table_dim();
  if(ThisTask != 0)
    allocate_yield_tables();
  bcast_yield_tables();

  yield_mass_bin = (double *) mymalloc("imf", N_IMF_BINS * sizeof(double));
  const double lm_min = log10(All.IMF_MinMass_MSUN);
  const double dlm = (log10(All.IMF_MaxMass_MSUN) - lm_min) / (N_IMF_BINS - 1);
  for(int b = 0; b < N_IMF_BINS; b++)
    yield_mass_bin[b] = lm_min + b * dlm;

  axes_to_log10(&yieldsSNII);
  axes_to_log10(&yieldsAGB);

  yieldsSNIa.SPH = (double *) mymalloc("yields", BG_NELEMENTS * sizeof(double));
  allocate_resampled(&yieldsSNII);
  allocate_resampled(&yieldsAGB);

  for(int e = 0; e < BG_NELEMENTS; e++)
    compute_yields(e);
  compute_ejecta();

  check_type_ii_mass_conservation();
}

void compute_yields(int SPH_element_index)
{
  static int first_call = 1;
  if(first_call)
    {
      first_call = 0;
      const double lm_min = log10(All.IMF_MinMass_MSUN), lm_max = log10(All.IMF_MaxMass_MSUN);
      integrate_imf(lm_min, lm_max, 0.0, 0);
      const double mass = integrate_imf(lm_min, lm_max, 0.0, 1);
      if(fabs(mass - 1) > 0.01)
        {
          printf_at_collective_stop("Error: IMF not properly initialized ");
          endrun_collective(911);
        }
    }

  const int e = SPH_element_index;
  const char *name = ElementNames[e];
  const double factor = snii_factor(name);
  const bool is_metal = strcmp(name, "Hydrogen") != 0 && strcmp(name, "Helium") != 0;
  if(ThisTask == 0)
    printf("Computing yield for %s\t index=%d\n", name, e);

  int k = get_element_index(yieldsSNIa.ElementName, yieldsSNIa.N_ELEMENTS, name);
  if(k < 0)
    {
      if(ThisTask == 0)
        printf("SNIa: element not found %s\n", name);
      fflush(stdout);
      endrun_collective(-2);
    }
  yieldsSNIa.SPH[e] = yieldsSNIa.Yield[k];

  k = get_element_index(yieldsSNII.ElementName, yieldsSNII.N_ELEMENTS, name);
  if(k < 0)
    {
      if(ThisTask == 0)
        printf("SNII: element not found %s\n", name);
      fflush(stdout);
      endrun_collective(-2);
    }
  for(int i = 0; i < yieldsSNII.N_Z; i++)
    {
      double *bins = yieldsSNII.SPH[i][e];
      resample_onto_bins(yieldsSNII.Mass, yieldsSNII.N_MASS, yieldsSNII.Yield[i][k], bins);
      /* the metal total follows a scaled metal; compute_ejecta adds the
       * table's own total to these corrections */
      if(is_metal)
        for(int b = 0; b < N_IMF_BINS; b++)
          yieldsSNII.TotalMetals_SPH[i][b] += (factor - 1) * bins[b];
      for(int b = 0; b < N_IMF_BINS; b++)
        bins[b] *= factor;
    }

  k = get_element_index(yieldsAGB.ElementName, yieldsAGB.N_ELEMENTS, name);
  if(k < 0)
    {
      if(ThisTask == 0)
        printf("AGB: element not found: %s\n", name);
      for(int i = 0; i < yieldsAGB.N_Z; i++)
        memset(yieldsAGB.SPH[i][e], 0, N_IMF_BINS * sizeof(double));
    }
  else
    for(int i = 0; i < yieldsAGB.N_Z; i++)
      resample_onto_bins(yieldsAGB.Mass, yieldsAGB.N_MASS, yieldsAGB.Yield[i][k], yieldsAGB.SPH[i][e]);
}

/* The resampled metal totals are added to what compute_yields put there:
 * the corrections for scaled type II metals must survive. */
void compute_ejecta(void)
{
  if(ThisTask == 0)
    printf("Computing ejecta\n");

  double bins[N_IMF_BINS];
  struct YieldTypeII_and_AGB *tables[] = {&yieldsSNII, &yieldsAGB};
  for(struct YieldTypeII_and_AGB *table : tables)
    for(int i = 0; i < table->N_Z; i++)
      {
        resample_onto_bins(table->Mass, table->N_MASS, table->Ejecta[i], table->Ejecta_SPH[i]);
        resample_onto_bins(table->Mass, table->N_MASS, table->TotalMetals[i], bins);
        for(int b = 0; b < N_IMF_BINS; b++)
          table->TotalMetals_SPH[i][b] += bins[b];
      }
}
