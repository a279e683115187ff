/* Stellar populations of the galaxy-formation model: the initial mass
 * function on its logarithmic mass bins, stellar lifetimes, the yield and
 * lifetime tables as every task holds them, and the mass and metals a
 * population returns to the gas as it ages.
 *
 * Units: solar masses, Gyr and linear metal mass fractions, except where a
 * name says log10.  Yield tables hold their values per star as read; the
 * arrays whose names end in _SPH are resampled onto the IMF bins. */
#ifndef PCX_VELTA_YIELDS_H
#define PCX_VELTA_YIELDS_H

#include "velta_vars.h"

/* logarithmic mass bins of the IMF and of every resampled yield */
constexpr int N_IMF_BINS = 200;

/* IMF arrays, N_IMF_BINS values each: log10 and linear bin mass, the IMF by
 * number normalised to unit mass, and the per-bin quantity that callers of
 * integrate_imf in mode 2 fill first */
extern double *imf_mass_bin_log10, *imf_mass_bin, *imf_by_number, *stellar_yield;

/* log10 bin masses of the resampled yields (the IMF bins) */
extern double *yield_mass_bin;

struct YieldTypeIa {
  int N_ELEMENTS;
  char **ElementName;
  double *Yield;          /* solar masses of each species per supernova */
  double *SPH;            /* Yield of each tracked element, in the order of ElementNames */
  double TotalMetals_SPH; /* solar masses of all metals per supernova */
};

struct YieldTypeII_and_AGB {
  int N_ELEMENTS, N_MASS, N_Z;
  char **ElementName;
  double *Mass;              /* initial stellar masses (log10 after start-up) */
  double *Metallicity;       /* metal mass fractions (log10 after start-up, -20 for 0) */
  double **Ejecta;           /* [Z][mass]: mass ejected per star */
  double **Ejecta_SPH;       /* [Z][bin] */
  double ***Yield;           /* [Z][species][mass]: net yield per star */
  double ***SPH;             /* [Z][tracked element][bin] */
  double **TotalMetals;      /* [Z][mass]: net metal yield per star */
  double **TotalMetals_SPH;  /* [Z][bin] */
};

struct Lifetime_Table {
  int N_MASS, N_Z;
  double *Mass;        /* solar masses, linear */
  double *Metallicity; /* linear */
  double **Dyingtime;  /* [Z][mass]: log10 of the lifetime in years */
};

extern struct YieldTypeIa yieldsSNIa;
extern struct YieldTypeII_and_AGB yieldsSNII, yieldsAGB;
extern struct Lifetime_Table Lifetimes;

/* IMF, lifetimes and cosmic time (velta_popevolv.cpp) */
void velta_init_imf(void);
double integrate_imf(double log_min_dying_mass, double log_max_dying_mass, double m2, int mode);
void determine_imf_bins(double log_min_dying_mass, double log_max_dying_mass, int *ilow, int *ihigh);
double lifetime_in_Gyr(double mass, double metallicity);
double dying_mass_msun(double age_of_star_in_Gyr, double metallicity);
double velta_get_elapsed_time(double a0, double a1, int mode);
double velta_time_integ(double a, void *param);

/* mass and metal release (velta_popevolv.cpp) */
void velta_stellar_evolution(double age_of_star_in_Gyr_begstep, double dtime_in_Gyr, int ip, double *metals_released,
                             double *metal_mass_released, double *iron_from_snia, double *mass_from_agb,
                             double *metals_from_agb, double *mass_from_snii, double *metals_from_snii,
                             double *mass_from_snia, double *metals_from_snia, double *Number_of_SNIa);
void velta_do_stellar_evolution(double age_of_star_in_Gyr_begstep, double dtime_in_Gyr, double metallicity,
                                const double *initial_metals, double *metals_released, double *metal_mass_released,
                                double *iron_from_snia, double *mass_from_agb, double *metals_from_agb,
                                double *mass_from_snii, double *metals_from_snii, double *mass_from_snia,
                                double *metals_from_snia, double *Number_of_SNIa, double *Number_of_SNII);
void evolve_SNIa(double log_min_dying_mass, double log_max_dying_mass, double dt_in_Gyr,
                 double age_of_star_in_Gyr_begstep, double metallicity, double *metals_released,
                 double *metal_mass_released, double *iron_from_snia, double *mass_from_snia, double *metals_from_snia,
                 double *Number_of_SNIa, int mode);
void evolve_SNII(double log_min_mass, double log_max_mass, double log_metallicity, const double *initial_metals,
                 double *metals_released, double *metal_mass_released, double *mass_from_snii, double *metals_from_snii,
                 double *Number_of_SNII);
void evolve_AGB(double log_min_mass, double log_max_mass, double log_metallicity, const double *initial_metals,
                double *metals_released, double *mass_from_agb, double *metals_from_agb, double *metal_mass_released);
void get_particle_metal_content(int ip, double *initial_metals);
void set_particle_metal_content(int ip, double mass_released);
void velta_test_stellar_evolution(void);

/* yield tables (velta_yield_tables.cpp, velta_init_yields.cpp) */
void velta_init_yields(void);
int read_yield_tables(void);
int bcast_yield_table_dim(void);
int bcast_yield_tables(void);
int allocate_yield_tables(void);
void compute_yields(int SPH_element_index);
void compute_ejecta(void);
double **allocate_table_rows(const char *name, int nrows, int ncols);
double ***allocate_table_row_sets(const char *name, int nsets, int nrows, int ncols);

#endif
