/* The mass-distribution grid: at scheduled times, the gas of the whole box
 * sorted into a fixed grid of metallicity x temperature x density, for
 * star-forming and other gas apart, and written by task 0 into one HDF5
 * file with the mass-weighted means on the grid's projections.
 *
 * Each task sums its gas into fixed-size grids; only the grids travel, to
 * task 0, which normalises and writes them.  The extreme bins of every axis
 * are open ended: the separators stored in the file are the bin edges. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <hdf5.h>
#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_cooling.h"
#include "velta_vars.h"

namespace {

/* bins and separators of the three axes: 0.5 dex apart between the limits */
constexpr int GRID_NZ = 13, GRID_NT = 14, GRID_ND = 20;
constexpr int GRID_ZSEP = GRID_NZ - 1, GRID_TSEP = GRID_NT - 1, GRID_DSEP = GRID_ND - 1;
constexpr double GRID_ZMIN = -5, GRID_ZMAX = 0.5; /* log10 of the metallicity in solar units */
constexpr double GRID_TMIN = 2, GRID_TMAX = 8;    /* log10 of the temperature in K */
constexpr double GRID_DMIN = -2, GRID_DMAX = 7;   /* log10 of the density over the mean baryon density */

constexpr int GRID_CELLS = GRID_NZ * GRID_NT * GRID_ND;

/* The sums of one set of gas (star-forming or not); the arrays are
 * row-major with metallicity slowest, then temperature, then density
 * (then element). */
struct grid_sums {
  double mass_bins[GRID_NZ][GRID_NT][GRID_ND];
  double snia_iron_bins[GRID_NZ][GRID_NT][GRID_ND];
  double el_mass_bins[GRID_NZ][GRID_NT][GRID_ND][BG_NELEMENTS];
  double metal_mass_bins[GRID_NT][GRID_ND];
  double mean_metallicity[GRID_NT][GRID_ND];
  double mean_temp[GRID_NZ][GRID_ND];
  double mean_dens[GRID_NZ][GRID_NT];
  double mean_temp_dens[GRID_ND];
  double mean_temp_met[GRID_NZ];
  double mean_dens_temp[GRID_NT];
  double mean_dens_met[GRID_NZ];
};

/* the masses of one set summed over the projections of the grid */
struct grid_mass_projections {
  double zd[GRID_NZ][GRID_ND];
  double zt[GRID_NZ][GRID_NT];
  double td[GRID_NT][GRID_ND];
  double z[GRID_NZ];
  double t[GRID_NT];
  double d[GRID_ND];
};

const char GRID_COMMENT[] =
    "This grid output represents the total fraction of the baryon mass distributed as per its metalicity, "
    "temperature, and density (indexed in that order).  The bins should be taken as seperators, thus the extreme "
    "bins are open ended. Enjoy!";
static_assert(sizeof(GRID_COMMENT) == 237, "the comment is stored in a 237-byte string");

double grid_separator(int k, double lower, double upper, int nsep)
{
  return lower + k * (upper - lower) / (nsep - 1);
}

/* One particle into its cell of the set it belongs to. */
void grid_add_particle(struct grid_sums *sums, int i, double temperature, double rho_crit)
{
  double m = P[i].Mass;
  double rho = SphP[i].Density;

  double log_z = SphP[i].MetallicitySmoothed > 0 ? log10(SphP[i].MetallicitySmoothed / Z_Solar) : GRID_ZMIN;
  int iz = velta_grid_bin_index(log_z, GRID_ZMIN, GRID_ZMAX, GRID_ZSEP);
  int it = velta_grid_bin_index(log10(temperature), GRID_TMIN, GRID_TMAX, GRID_TSEP);
  int id = velta_grid_bin_index(log10(rho / rho_crit), GRID_DMIN, GRID_DMAX, GRID_DSEP);

  double metal_mass = m * SphP[i].Metallicity;

  sums->mass_bins[iz][it][id] += m;
  /* the record holds the iron from SNIa as a fraction of the particle's mass */
  sums->snia_iron_bins[iz][it][id] += m * SphP[i].IronFromSNIa;
  for(int k = 0; k < BG_NELEMENTS; k++)
    sums->el_mass_bins[iz][it][id][k] += SphP[i].Metals[k];
  sums->metal_mass_bins[it][id] += metal_mass;
  sums->mean_metallicity[it][id] += metal_mass;
  sums->mean_temp[iz][id] += m * temperature;
  sums->mean_dens[iz][it] += m * rho;
  sums->mean_temp_dens[id] += m * temperature;
  sums->mean_temp_met[iz] += m * temperature;
  sums->mean_dens_temp[it] += m * rho;
  sums->mean_dens_met[iz] += m * rho;
}

void grid_reduce(void *local, void *global, size_t bytes)
{
  MPI_Reduce(local, global, (int) (bytes / sizeof(double)), MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
}

/* Every grid to task 0, non-star-forming before star-forming for each kind. */
void grid_reduce_all(struct grid_sums *nsf, struct grid_sums *sf, struct grid_sums *global_nsf,
                     struct grid_sums *global_sf)
{
#define GRID_REDUCE_PAIR(field)                                                 \
  do                                                                            \
    {                                                                           \
      grid_reduce(nsf->field, global_nsf->field, sizeof(nsf->field));           \
      grid_reduce(sf->field, global_sf->field, sizeof(sf->field));              \
    }                                                                           \
  while(0)
  GRID_REDUCE_PAIR(mass_bins);
  GRID_REDUCE_PAIR(metal_mass_bins);
  GRID_REDUCE_PAIR(el_mass_bins);
  GRID_REDUCE_PAIR(snia_iron_bins);
  GRID_REDUCE_PAIR(mean_temp);
  GRID_REDUCE_PAIR(mean_temp_dens);
  GRID_REDUCE_PAIR(mean_temp_met);
  GRID_REDUCE_PAIR(mean_dens);
  GRID_REDUCE_PAIR(mean_dens_temp);
  GRID_REDUCE_PAIR(mean_dens_met);
  GRID_REDUCE_PAIR(mean_metallicity);
#undef GRID_REDUCE_PAIR
}

void grid_project_masses(const struct grid_sums *s, struct grid_mass_projections *m)
{
  memset(m, 0, sizeof(*m));
  for(int iz = 0; iz < GRID_NZ; iz++)
    for(int it = 0; it < GRID_NT; it++)
      for(int id = 0; id < GRID_ND; id++)
        {
          double cell = s->mass_bins[iz][it][id];
          m->zd[iz][id] += cell;
          m->zt[iz][it] += cell;
          m->td[it][id] += cell;
          m->z[iz] += cell;
          m->t[it] += cell;
          m->d[id] += cell;
        }
}

inline void divide_if_positive(double *value, double divisor)
{
  if(divisor > 0)
    *value /= divisor;
}

/* Element and iron sums become mass fractions of their cell, cell masses
 * fractions of all baryons, the weighted sums means over the mass of their
 * projection, and the metal masses fractions of all gas metals. */
void grid_normalise(struct grid_sums *s, const struct grid_mass_projections *m, double baryon_mass,
                    double gas_metal_mass)
{
  for(int iz = 0; iz < GRID_NZ; iz++)
    for(int it = 0; it < GRID_NT; it++)
      for(int id = 0; id < GRID_ND; id++)
        {
          double cell = s->mass_bins[iz][it][id];
          for(int k = 0; k < BG_NELEMENTS; k++)
            divide_if_positive(&s->el_mass_bins[iz][it][id][k], cell);
          divide_if_positive(&s->snia_iron_bins[iz][it][id], cell);
          divide_if_positive(&s->snia_iron_bins[iz][it][id], baryon_mass);
          divide_if_positive(&s->mass_bins[iz][it][id], baryon_mass);
        }

  for(int iz = 0; iz < GRID_NZ; iz++)
    {
      for(int id = 0; id < GRID_ND; id++)
        divide_if_positive(&s->mean_temp[iz][id], m->zd[iz][id]);
      for(int it = 0; it < GRID_NT; it++)
        divide_if_positive(&s->mean_dens[iz][it], m->zt[iz][it]);
      divide_if_positive(&s->mean_temp_met[iz], m->z[iz]);
      divide_if_positive(&s->mean_dens_met[iz], m->z[iz]);
    }
  for(int it = 0; it < GRID_NT; it++)
    {
      for(int id = 0; id < GRID_ND; id++)
        {
          divide_if_positive(&s->mean_metallicity[it][id], m->td[it][id]);
          divide_if_positive(&s->metal_mass_bins[it][id], gas_metal_mass);
        }
      divide_if_positive(&s->mean_dens_temp[it], m->t[it]);
    }
  for(int id = 0; id < GRID_ND; id++)
    divide_if_positive(&s->mean_temp_dens[id], m->d[id]);
}

/* The unit attributes of a grid dataset: value times factor times
 * h^h_scaling times a^aexp_scaling is the quantity in cgs. */
struct grid_units {
  double factor;
  float h_scaling, aexp_scaling;
  std::string description;
};

/* a quantity of the particles: the units of its particle block */
grid_units block_units(enum iofields block)
{
  char description[IO_BLOCK_TEXT_LENGTH];
  get_var_description(block, description);
  return {get_units(block), get_h_scaling(block), get_aexp_scaling(block), description};
}

grid_units pure_number(const char *description)
{
  return {1, 0, 0, description};
}

/* A dataset of native doubles with default storage and its unit
 * attributes; rank 0 is a scalar. */
void grid_write_dataset(hid_t group, const char *name, int rank, const hsize_t *dims, const double *data,
                        const grid_units &units)
{
  hid_t space = my_hdf5_checked(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, NULL));
  hid_t dataset = my_hdf5_checked(H5Dcreate1(group, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT));
  my_hdf5_checked(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data));
  write_unit_attributes(dataset, units.factor, units.h_scaling, units.aexp_scaling, units.description.c_str());
  my_hdf5_checked(H5Dclose(dataset));
  my_hdf5_checked(H5Sclose(space));
}

void grid_write_set(hid_t grid, const struct grid_sums *s, const char *set)
{
  const hsize_t dims_ztd[3] = {GRID_NZ, GRID_NT, GRID_ND};
  const hsize_t dims_td[2] = {GRID_NT, GRID_ND};
  const hsize_t dims_zt[2] = {GRID_NZ, GRID_NT};
  const hsize_t dims_zd[2] = {GRID_NZ, GRID_ND};
  const hsize_t dims_z[1] = {GRID_NZ}, dims_t[1] = {GRID_NT}, dims_d[1] = {GRID_ND};

  auto name = [set](const char *what) { return std::string(what) + "_" + set; };

  /* the densities are co-moving, in internal units, as the particles' */
  const grid_units density = block_units(IO_RHO), temperature = block_units(IO_VELTA_TEMP);
  const grid_units baryon_fraction = pure_number("Fraction of the total baryon mass (gas and stars) in the cell");
  const grid_units metal_fraction = pure_number("Metal mass of the cell's gas over the metal mass of all gas");
  /* a mass fraction over the total baryon mass: per unit mass */
  const grid_units iron = {1 / All.UnitMass_in_g, 1, 0,
                           "Iron mass fraction from SNIa of the cell's gas over the total baryon mass. "
                           "Physical = IronFromSNIa h U_M^-1 [g^-1]"};

  grid_write_dataset(grid, name("MassDistribution").c_str(), 3, dims_ztd, &s->mass_bins[0][0][0], baryon_fraction);
  grid_write_dataset(grid, name("MetalMassDistribution").c_str(), 2, dims_td, &s->metal_mass_bins[0][0],
                     metal_fraction);
  grid_write_dataset(grid, name("MassWeightedMeanDensity").c_str(), 2, dims_zt, &s->mean_dens[0][0], density);
  grid_write_dataset(grid, name("MassWeightedMeanDensity_TBins").c_str(), 1, dims_t, s->mean_dens_temp, density);
  grid_write_dataset(grid, name("MassWeightedMeanDensity_ZBins").c_str(), 1, dims_z, s->mean_dens_met, density);
  grid_write_dataset(grid, name("MassWeightedMeanTemperature").c_str(), 2, dims_zd, &s->mean_temp[0][0],
                     temperature);
  grid_write_dataset(grid, name("MassWeightedMeanTemperature_DBins").c_str(), 1, dims_d, s->mean_temp_dens,
                     temperature);
  grid_write_dataset(grid, name("MassWeightedMeanTemperature_ZBins").c_str(), 1, dims_z, s->mean_temp_met,
                     temperature);
  grid_write_dataset(grid, name("MassWeightedMeanMetallicity").c_str(), 2, dims_td, &s->mean_metallicity[0][0],
                     block_units(IO_VELTA_METALLICITY));
  grid_write_dataset(grid, name("IronFromSNIa").c_str(), 3, dims_ztd, &s->snia_iron_bins[0][0][0], iron);

  hid_t elements = my_hdf5_checked(H5Gcreate1(grid, name("ElementMassDistribution").c_str(), 0));
  double *buffer = (double *) mymalloc("buffer", GRID_CELLS * sizeof(double));
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      for(int iz = 0; iz < GRID_NZ; iz++)
        for(int it = 0; it < GRID_NT; it++)
          for(int id = 0; id < GRID_ND; id++)
            buffer[(iz * GRID_NT + it) * GRID_ND + id] = s->el_mass_bins[iz][it][id][k];
      grid_write_dataset(elements, ElementNames[k], 3, dims_ztd, buffer, block_units(IO_VELTA_METALS));
    }
  myfree(buffer);
  my_hdf5_checked(H5Gclose(elements));
}

void grid_write_file(const std::string &fname, const struct grid_sums *nsf, const struct grid_sums *sf)
{
  struct hdf5_error_report saved_report;
  install_hdf5_error_handler(&saved_report);

  hid_t file = my_hdf5_checked(H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));

  const char *top_names[4] = {"/Header", "/Parameters", "/Units", "/Constants"};
  void (*writers[4])(hid_t) = {write_header_attributes_in_hdf5, write_parameters_attributes_in_hdf5,
                               write_units_attributes_in_hdf5, write_constants_attributes_in_hdf5};
  for(int g = 0; g < 4; g++)
    {
      hid_t group = my_hdf5_checked(H5Gcreate1(file, top_names[g], 0));
      writers[g](group);
      my_hdf5_checked(H5Gclose(group));
    }

  hid_t grid = my_hdf5_checked(H5Gcreate1(file, "/Grid", 0));

  double z_solar = Z_Solar;
  grid_write_dataset(grid, "ReferenceMetallicity_SOLAR", 0, nullptr, &z_solar, block_units(IO_VELTA_METALLICITY));

  hid_t comment_type = my_hdf5_checked(H5Tcopy(H5T_C_S1));
  my_hdf5_checked(H5Tset_size(comment_type, sizeof(GRID_COMMENT)));
  hid_t comment_space = my_hdf5_checked(H5Screate(H5S_SCALAR));
  hid_t comment = my_hdf5_checked(H5Dcreate1(grid, "Comment", comment_type, comment_space, H5P_DEFAULT));
  my_hdf5_checked(H5Dwrite(comment, comment_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, GRID_COMMENT));
  my_hdf5_checked(H5Dclose(comment));
  my_hdf5_checked(H5Sclose(comment_space));
  my_hdf5_checked(H5Tclose(comment_type));

  double zdivid[GRID_ZSEP], tdivid[GRID_TSEP], ddivid[GRID_DSEP];
  for(int k = 0; k < GRID_ZSEP; k++)
    zdivid[k] = grid_separator(k, GRID_ZMIN, GRID_ZMAX, GRID_ZSEP);
  for(int k = 0; k < GRID_TSEP; k++)
    tdivid[k] = grid_separator(k, GRID_TMIN, GRID_TMAX, GRID_TSEP);
  for(int k = 0; k < GRID_DSEP; k++)
    ddivid[k] = grid_separator(k, GRID_DMIN, GRID_DMAX, GRID_DSEP);
  const hsize_t nz = GRID_ZSEP, nt = GRID_TSEP, nd = GRID_DSEP;
  grid_write_dataset(grid, "LogMetallicityBins_SOLAR", 1, &nz, zdivid,
                     pure_number("Separators of log10 of the metallicity in solar units"));
  grid_write_dataset(grid, "LogTemperatureBins_K", 1, &nt, tdivid,
                     pure_number("Separators of log10 of the temperature in K"));
  grid_write_dataset(grid, "LogDensityBins_MEANBARYONDENSITY", 1, &nd, ddivid,
                     pure_number("Separators of log10 of the density over the mean baryon density"));

  grid_write_set(grid, nsf, "NonStarFormingParticles");
  grid_write_set(grid, sf, "StarFormingParticles");

  my_hdf5_checked(H5Gclose(grid));
  my_hdf5_checked(H5Fclose(file));

  restore_hdf5_error_report(&saved_report);
}

}  // namespace

/* The bin of value x on an axis with nsep separators from lower to upper:
 * 0 at or below the lower limit, nsep above the upper one, so that a value
 * on separator k lands in bin k.  A value that is not a number (the
 * logarithm of a negative density) goes to bin 0 rather than to an index
 * that converting it would leave undefined. */
int velta_grid_bin_index(double x, double lower, double upper, int nsep)
{
  if(!(x >= lower))
    return 0;
  if(x > upper)
    return nsep;
  return (int) ceil((x - lower) * (nsep - 1) / (upper - lower));
}

/* The file name: after the redshift in a comoving run, with a zero before
 * redshifts below 10 so that the names sort, else after the time. */
std::string velta_grid_file_name(void)
{
  if(!All.ComovingIntegrationOn)
    return string_printf("%s/grid/massdist_t%1.3f.hdf5", All.OutputDir, All.Time);

  double z = 1 / All.Time - 1;
  if(z >= 10)
    return string_printf("%s/grid/massdist_z%1.3f.hdf5", All.OutputDir, z);
  return string_printf("%s/grid/massdist_z0%1.3f.hdf5", All.OutputDir, z);
}

/* One grid file for the current time, with the temperature of each gas
 * particle from temperature_of.  Collective; only task 0 writes. */
void velta_write_grid(double (*temperature_of)(int i))
{
  if(ThisTask == 0)
    mkdir((std::string(All.OutputDir) + "/grid").c_str(), 02755);

  fill_header_from_run(); /* OmegaBaryon too: the density axis is in units of the mean baryon density */

  /* the mean comoving baryon density in internal units */
  double rho_crit = 3 * All.OmegaBaryon * All.Hubble * All.Hubble / (8 * M_PI * All.G);

  struct grid_sums *sums = (struct grid_sums *) mymalloc("sums", 2 * sizeof(struct grid_sums));
  memset(sums, 0, 2 * sizeof(struct grid_sums));
  struct grid_sums *nsf = &sums[0], *sf = &sums[1];

  /* baryons are gas and stars; the metals of the gas normalise the metal grid */
  double local[2] = {0, 0}, total[2];
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_GAS || P[i].Type == PARTTYPE_STAR)
        local[0] += P[i].Mass;
      if(P[i].Type == PARTTYPE_GAS)
        local[1] += P[i].Mass * SphP[i].Metallicity;
    }
  MPI_Allreduce(local, total, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  double baryon_mass = total[0], gas_metal_mass = total[1];

  /* the gas of the gas block: a particle that became a star or a black hole
   * there since the last compaction is no longer gas, so that every mass
   * counts once, in the same phase, in the cells and in the baryon mass
   * they are divided by */
  for(int i = 0; i < N_gas; i++)
    {
      if(P[i].Type != PARTTYPE_GAS)
        continue;
      drift_particle(i, All.Ti_Current);
      /* a NaN rate counts as star-forming, as any rate that is not 0 */
      struct grid_sums *set = SphP[i].Sfr == 0 ? nsf : sf;
      grid_add_particle(set, i, temperature_of(i), rho_crit);
    }

  struct grid_sums *global_sums = (struct grid_sums *) mymalloc("global_sums", 2 * sizeof(struct grid_sums));
  memset(global_sums, 0, 2 * sizeof(struct grid_sums));
  struct grid_sums *global_nsf = &global_sums[0], *global_sf = &global_sums[1];

  grid_reduce_all(nsf, sf, global_nsf, global_sf);

  if(ThisTask == 0)
    {
      struct grid_mass_projections *proj =
          (struct grid_mass_projections *) mymalloc("proj", sizeof(struct grid_mass_projections));
      grid_project_masses(global_nsf, proj);
      grid_normalise(global_nsf, proj, baryon_mass, gas_metal_mass);
      grid_project_masses(global_sf, proj);
      grid_normalise(global_sf, proj, baryon_mass, gas_metal_mass);
      myfree(proj);

      grid_write_file(velta_grid_file_name(), global_nsf, global_sf);
    }

  myfree(global_sums);
  myfree(sums);
}

/* The grid of the current time, with the temperatures of the cooling
 * tables. */
void velta_outputgridfile(void)
{
  velta_write_grid(velta_get_temperature);
}

/* The first time of a schedule that starts at `first` and grows by the
 * factor `spacing` (comoving runs) or by the step `spacing` (otherwise) and
 * is not before ti_curr; TIME_NEVER when none is left before TimeMax.  A
 * time equal to ti_curr is returned again: a caller that has just written
 * the output of that time asks from just after it. */
double find_next_diagnostic_outputtime(double ti_curr, double first, double spacing, const char *spacing_name,
                                       const char *file_label, const char *search_label,
                                       const char *further_label)
{
  if(All.ComovingIntegrationOn ? !(spacing > 1.0) : !(spacing > 0.0))
    {
      if(ThisTask == 0)
        {
          printf("%s > %s required for your simulation.\n", spacing_name, All.ComovingIntegrationOn ? "1.0" : "0.0");
          fflush(stdout);
        }
      endrun_collective(13123);
    }

  double t = first;
  int iter = 0;
  while(t <= All.TimeMax)
    {
      if(t >= ti_curr)
        {
          if(ThisTask == 0)
            {
              printf("\nSetting next time for %s to Time_next= %g\n", file_label, t);
              fflush(stdout);
            }
          return t;
        }

      if(All.ComovingIntegrationOn)
        t *= spacing;
      else
        t += spacing;

      if(++iter > 1000000)
        {
          if(ThisTask == 0)
            {
              printf("Can't determine next %s.\n", search_label);
              fflush(stdout);
            }
          endrun_collective(111);
        }
    }

  if(ThisTask == 0)
    {
      printf("\nThere is no valid time for a further %s.\n", further_label);
      fflush(stdout);
    }
  return TIME_NEVER;
}

/* The next grid time at or after ti_curr (an expansion factor in comoving
 * runs, a time otherwise), or TIME_NEVER. */
double find_next_gridoutputtime(double ti_curr)
{
  return find_next_diagnostic_outputtime(ti_curr, All.TimeOfFirstGridOutput, All.TimeBetGridOutput,
                                         "TimeBetGridOutput", "grid output file", "grid output time", "grid file");
}
