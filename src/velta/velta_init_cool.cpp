/* Start-up of the cooling tables: task 0 reads the redshift list and the
 * header of the tables and every task receives them; then the solar
 * metallicity, the element maps, the rate tables (empty until the first
 * load) and the reionisation heats per unit mass. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <hdf5.h>
#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_cooling.h"

// Loads the cooling-table metadata on task 0 and gives every task the same copy. Task 0 reads the
// redshift list and the header's counts, axes and element names. The counts are broadcast first so
// the other tasks can allocate, and then one packed broadcast carries the axes, redshifts and
// names. Each task then derives the solar metallicity, allocates the rate tables with their
// pointer levels, maps table elements to model element slots, and converts the reionisation heats
// to erg per gram. Only velta_init_cool is visible outside, and its call order is what lines up
// allocation and broadcast.
int cooling_N_Redshifts, cooling_N_nH, cooling_N_Temp, cooling_N_He, cooling_N_Elements;
// The redshifts of the tables: at least two, never decreasing.
float *cooling_Redshifts;
// The table axes. Temperature, density and thermal-energy nodes are held as log10 of the file
// values; the helium fractions are held as stored.
float *cooling_nH, *cooling_Temp, *cooling_Therm, *cooling_HeFrac;
char **cooling_ElementNames;
// Each table has a leading index of two, then helium fraction (metal for the metal heating), then
// density and temperature; no values are written in this file.
float ****cooling_MetalsNetHeating;
float ****cooling_HplusHeNetHeating;
float ****cooling_HplusHeElectronAbundance;
float ****cooling_ThermalToTemp;
// The solar electron abundance, indexed [2][density][temperature].
float ***cooling_SolarElectronAbundance;
// Per table element: its slot in the model's element list (or minus the silicon slot, or
// COOLING_ELEMENT_UNTRACKED), and its index among the solar abundances.
int *ElementNamePointers, *SolarAbundanceNamePointers;
// Allocated with one entry per table element at the end of velta_init_cool; no values are set
// there.
double *cooling_ElementAbundance_SOLAR, *cooling_ElementAbundance_SOLARM1;
float Hefrac;

namespace {

constexpr int ENDRUN_NO_REDSHIFT_LIST = 100;
constexpr int ENDRUN_HEADER_FILE = 101;
constexpr int ENDRUN_BAD_REDSHIFT_LIST = 105;
constexpr int ENDRUN_BAD_HEADER_COUNTS = 106;

/* Refuses a redshift list that the bracket search cannot use: it needs at
 * least two finite redshifts that never decrease (equal neighbours give an
 * empty bracket that the search never selects). */
[[noreturn]] void bad_redshift_list(const std::string &fname, const char *why)
{
  printf("GetCoolingRedshifts: %s in %s\n", why, fname.c_str());
  fflush(stdout);
  endrun(ENDRUN_BAD_REDSHIFT_LIST);
}

/* Task 0: the index file, its count first, then that many redshifts;
 * tokens after them are ignored. */
void read_cooling_redshifts(void)
{
  // A file holding 3 followed by 0 1 2 gives three redshifts; any further text is never read.
  std::string fname = string_printf("%s/redshifts.dat", All.CoolTablePath);
  FILE *fd = fopen(fname.c_str(), "r");
  if(!fd)
    {
      printf("GetCoolingRedshifts can't open a file\n");
      printf("%s: %s\n", fname.c_str(), strerror(errno));
      fflush(stdout);
      endrun(ENDRUN_NO_REDSHIFT_LIST);
    }

  int n = 0;
  if(fscanf(fd, "%d", &n) != 1)
    bad_redshift_list(fname, "no count of redshifts");
  if(n < 2)
    bad_redshift_list(fname, "fewer than two redshifts announced");

  cooling_N_Redshifts = n;
  // Only task 0 allocates the list here; the other tasks allocate it in velta_init_cool once the
  // counts arrive.
  cooling_Redshifts = (float *) mymalloc("cNz", n * sizeof(float));
  for(int k = 0; k < n; k++)
    {
      float z;
      if(fscanf(fd, "%f", &z) != 1)
        bad_redshift_list(fname, "fewer redshifts than announced");
      if(!std::isfinite(z))
        bad_redshift_list(fname, "a redshift that is not a finite number");
      // Only a decrease is refused, so 0, 1, 1, 2 is accepted.
      if(k > 0 && z < cooling_Redshifts[k - 1])
        bad_redshift_list(fname, "redshifts not in increasing order");
      cooling_Redshifts[k] = z;
    }
  fclose(fd);
}

// Sizes come from the current counts, so the counts must be set first: read on task 0, broadcast
// on the others. Each name gets a fixed ELEMENT_NAME_LENGTH buffer, the size in which names
// travel.
void allocate_header_arrays(void)
{
  cooling_Temp = (float *) mymalloc("coolTemp", cooling_N_Temp * sizeof(float));
  cooling_nH = (float *) mymalloc("coolNnH", cooling_N_nH * sizeof(float));
  // cooling_Therm shares the temperature count.
  cooling_Therm = (float *) mymalloc("coolNT", cooling_N_Temp * sizeof(float));
  cooling_HeFrac = (float *) mymalloc("coolNHe", cooling_N_He * sizeof(float));
  cooling_SolarAbundances = (float *) mymalloc("coolNSol", cooling_N_SolarAbundances * sizeof(float));

  cooling_SolarAbundanceNames = (char **) mymalloc("coolNsolName", cooling_N_SolarAbundances * sizeof(char *));
  for(int k = 0; k < cooling_N_SolarAbundances; k++)
    cooling_SolarAbundanceNames[k] = (char *) mymalloc("coolNsolName2", ELEMENT_NAME_LENGTH);

  cooling_ElementNames = (char **) mymalloc("coolElNa", cooling_N_Elements * sizeof(char *));
  for(int k = 0; k < cooling_N_Elements; k++)
    cooling_ElementNames[k] = (char *) mymalloc("coolElNa2", ELEMENT_NAME_LENGTH);
}

/* Task 0: the counts, axes and names of the header file, which serves the
 * tables of every redshift.  The axes are log10 values in memory (except
 * the helium fraction), so their nodes must be positive, and they must be
 * uniform in the form the interpolation uses. */
void read_cooling_header(void)
{
  const char *reader = "[ReadCoolingHeader()]";
  std::string fname = string_printf("%sz_0.000.hdf5", All.CoolTablePath);
  struct table_file t;
  if(table_file_open(&t, reader, fname) != 0)
    {
      printf("%s: unable to open file %s\n", reader, fname.c_str());
      fflush(stdout);
      endrun(ENDRUN_HEADER_FILE);
    }

  /* the counts are judged together below */
  const int any = std::numeric_limits<int>::min();
  cooling_N_nH = table_read_count(&t, "/Header/Number_of_density_bins", any);
  cooling_N_Temp = table_read_count(&t, "/Header/Number_of_temperature_bins", any);
  cooling_N_He = table_read_count(&t, "/Header/Number_of_helium_fractions", any);
  cooling_N_Elements = table_read_count(&t, "/Header/Number_of_metals", any);
  cooling_N_SolarAbundances = table_read_count(&t, "/Header/Abundances/Number_of_abundances", any);

  /* the interpolation needs two nodes per axis; element lists may be empty */
  if(cooling_N_nH < 2 || cooling_N_Temp < 2 || cooling_N_He < 2 || cooling_N_Elements < 0 ||
     cooling_N_SolarAbundances < 0)
    {
      printf("[ReadCoolingHeader()]: file %s announces %d density, %d temperature and %d helium nodes, %d metals "
             "and %d solar abundances; every axis needs at least two nodes.\n",
             fname.c_str(), cooling_N_nH, cooling_N_Temp, cooling_N_He, cooling_N_Elements,
             cooling_N_SolarAbundances);
      fflush(stdout);
      endrun(ENDRUN_BAD_HEADER_COUNTS);
    }

  // Allocation comes after the count check, so every size passed to it has been validated.
  allocate_header_arrays();

  const hsize_t n_temp[1] = {(hsize_t) cooling_N_Temp}, n_nh[1] = {(hsize_t) cooling_N_nH},
                n_he[1] = {(hsize_t) cooling_N_He}, n_sol[1] = {(hsize_t) cooling_N_SolarAbundances};
  // TABLE_POSITIVE is passed for the three axes that go through log10 below; the helium fractions
  // and solar mass fractions are read without it.
  table_read_floats(&t, "/Solar/Temperature_bins", 1, n_temp, cooling_Temp, TABLE_POSITIVE);
  table_read_floats(&t, "/Solar/Hydrogen_density_bins", 1, n_nh, cooling_nH, TABLE_POSITIVE);
  table_read_floats(&t, "/Metal_free/Temperature/Energy_density_bins", 1, n_temp, cooling_Therm, TABLE_POSITIVE);
  table_read_floats(&t, "/Metal_free/Helium_mass_fraction_bins", 1, n_he, cooling_HeFrac);
  table_read_floats(&t, "/Header/Abundances/Solar_mass_fractions", 1, n_sol, cooling_SolarAbundances);
  table_read_fixed_names(&t, "/Header/Metal_names", cooling_N_Elements, ELEMENT_NAME_LENGTH, cooling_ElementNames);
  table_read_fixed_names(&t, "/Header/Abundances/Abund_names", cooling_N_SolarAbundances, ELEMENT_NAME_LENGTH,
                         cooling_SolarAbundanceNames);
  table_file_close(&t);

  // Converting before the uniformity checks means these axes must be evenly spaced in log10:
  // temperatures 10, 100, 1000 pass, while 10, 20, 30 do not.
  for(int k = 0; k < cooling_N_Temp; k++)
    {
      cooling_Temp[k] = (float) log10((double) cooling_Temp[k]);
      cooling_Therm[k] = (float) log10((double) cooling_Therm[k]);
    }
  for(int k = 0; k < cooling_N_nH; k++)
    cooling_nH[k] = (float) log10((double) cooling_nH[k]);

  table_check_uniform_axis(&t, "/Solar/Temperature_bins", cooling_Temp, cooling_N_Temp, " in log10");
  table_check_uniform_axis(&t, "/Solar/Hydrogen_density_bins", cooling_nH, cooling_N_nH, " in log10");
  table_check_uniform_axis(&t, "/Metal_free/Temperature/Energy_density_bins", cooling_Therm, cooling_N_Temp,
                           " in log10");
  // The helium axis stays linear and must be evenly spaced as stored.
  table_check_uniform_axis(&t, "/Metal_free/Helium_mass_fraction_bins", cooling_HeFrac, cooling_N_He, "");

  printf("Done with cooling table header.\n");
  fflush(stdout);
}

// Collective: task 0 packs its six counts and every other task unpacks them in the same order;
// task 0 then writes its own values back unchanged.
void broadcast_cooling_counts(void)
{
  int counts[6] = {cooling_N_nH,       cooling_N_Temp,           cooling_N_He,
                   cooling_N_Elements, cooling_N_SolarAbundances, cooling_N_Redshifts};
  int size;
  MPI_Pack_size(6, MPI_INT, MPI_COMM_WORLD, &size);
  char *buffer = (char *) mymalloc("buffer", size);
  int position = 0;
  if(ThisTask == 0)
    MPI_Pack(counts, 6, MPI_INT, buffer, size, &position, MPI_COMM_WORLD);
  // The packed size is the same on every task because it depends only on the fixed count of six
  // ints.
  MPI_Bcast(buffer, size, MPI_PACKED, 0, MPI_COMM_WORLD);
  if(ThisTask != 0)
    MPI_Unpack(buffer, size, &position, counts, 6, MPI_INT, MPI_COMM_WORLD);
  myfree(buffer);

  cooling_N_nH = counts[0];
  cooling_N_Temp = counts[1];
  cooling_N_He = counts[2];
  cooling_N_Elements = counts[3];
  cooling_N_SolarAbundances = counts[4];
  cooling_N_Redshifts = counts[5];
}

/* The axes travel in log10 form, as task 0 holds them after reading. */
void broadcast_cooling_header(void)
{
  // The table captures each pointer when the function starts, so tasks other than 0 must have
  // allocated the arrays beforehand, as velta_init_cool does.
  struct float_array {
    float *p;
    int n;
  } arrays[] = {{cooling_Temp, cooling_N_Temp},
                {cooling_nH, cooling_N_nH},
                {cooling_Therm, cooling_N_Temp},
                {cooling_HeFrac, cooling_N_He},
                {cooling_SolarAbundances, cooling_N_SolarAbundances},
                {cooling_Redshifts, cooling_N_Redshifts}};
  // Element names go first, then solar abundance names, each as a full ELEMENT_NAME_LENGTH block
  // including the bytes past the terminator.
  const int nnames = cooling_N_Elements + cooling_N_SolarAbundances;

  int nfloats = 0;
  for(const float_array &a : arrays)
    nfloats += a.n;
  int size_floats, size_chars;
  MPI_Pack_size(nfloats, MPI_FLOAT, MPI_COMM_WORLD, &size_floats);
  MPI_Pack_size(nnames * ELEMENT_NAME_LENGTH, MPI_CHAR, MPI_COMM_WORLD, &size_chars);
  // Floats and chars are sized separately and the sizes added. For example, 10 temperature, 5
  // density and 3 helium nodes with 4 abundances and 2 redshifts give 10+5+10+3+4+2 = 34 floats.
  int size = size_floats + size_chars;

  char *buffer = (char *) mymalloc("buffer", size);
  int position = 0;
  if(ThisTask == 0)
    {
      for(const float_array &a : arrays)
        MPI_Pack(a.p, a.n, MPI_FLOAT, buffer, size, &position, MPI_COMM_WORLD);
      for(int k = 0; k < cooling_N_Elements; k++)
        MPI_Pack(cooling_ElementNames[k], ELEMENT_NAME_LENGTH, MPI_CHAR, buffer, size, &position, MPI_COMM_WORLD);
      for(int k = 0; k < cooling_N_SolarAbundances; k++)
        MPI_Pack(cooling_SolarAbundanceNames[k], ELEMENT_NAME_LENGTH, MPI_CHAR, buffer, size, &position,
                 MPI_COMM_WORLD);
    }
  MPI_Bcast(buffer, size, MPI_PACKED, 0, MPI_COMM_WORLD);
  // Unpacking follows the packing order above exactly; a change to one must be matched in the
  // other.
  if(ThisTask != 0)
    {
      for(const float_array &a : arrays)
        MPI_Unpack(buffer, size, &position, a.p, a.n, MPI_FLOAT, MPI_COMM_WORLD);
      for(int k = 0; k < cooling_N_Elements; k++)
        MPI_Unpack(buffer, size, &position, cooling_ElementNames[k], ELEMENT_NAME_LENGTH, MPI_CHAR, MPI_COMM_WORLD);
      for(int k = 0; k < cooling_N_SolarAbundances; k++)
        MPI_Unpack(buffer, size, &position, cooling_SolarAbundanceNames[k], ELEMENT_NAME_LENGTH, MPI_CHAR,
                   MPI_COMM_WORLD);
    }
  myfree(buffer);
}

/* Metals are everything but hydrogen and helium. */
void set_solar_metallicity(void)
{
  // Starts at 1 and subtracts the entries named exactly Hydrogen and Helium, so fractions of 0.70
  // and 0.28 leave 0.02. A list without those names leaves 1.
  SolarMetallicity = 1;
  for(int k = 0; k < cooling_N_SolarAbundances; k++)
    if(strcmp(cooling_SolarAbundanceNames[k], "Hydrogen") == 0 || strcmp(cooling_SolarAbundanceNames[k], "Helium") == 0)
      SolarMetallicity -= cooling_SolarAbundances[k];

  if(ThisTask == 0)
    {
      printf("\n\nSolar abundances:\n");
      for(int k = 0; k < cooling_N_SolarAbundances; k++)
        printf("Solar abundance of %s = %g\n", cooling_SolarAbundanceNames[k], cooling_SolarAbundances[k]);
      printf("\nSolarMetallicity = %g\n", SolarMetallicity);
      fflush(stdout);
    }
}

/* One table of [2][n1][n2][n3] floats with a pointer level per index; the
 * values of the whole table form one block, whose rows the innermost
 * pointers address.  (A block per row would spend thousands of the arena's
 * block slots on production tables.) */
float ****allocate_rate_table_4d(int n1, int n2, int n3, const char *const labels[4])
{
  // Four blocks in all, one per pointer level plus one for the values; labels names them in that
  // order.
  float ****t = (float ****) mymalloc(labels[0], 2 * sizeof(float ***));
  float ***level1 = (float ***) mymalloc(labels[1], (size_t) 2 * n1 * sizeof(float **));
  float **level2 = (float **) mymalloc(labels[2], (size_t) 2 * n1 * n2 * sizeof(float *));
  // Casting the first factor to size_t makes the whole product size_t, so a large table does not
  // overflow int.
  float *values = (float *) mymalloc(labels[3], (size_t) 2 * n1 * n2 * n3 * sizeof(float));
  for(int s = 0; s < 2; s++)
    {
      t[s] = level1 + (size_t) s * n1;
      for(int a = 0; a < n1; a++)
        {
          t[s][a] = level2 + ((size_t) s * n1 + a) * n2;
          for(int b = 0; b < n2; b++)
            t[s][a][b] = values + (((size_t) s * n1 + a) * n2 + b) * n3;
        }
    }
  return t;
}

// The same layout one level shallower: [s][a][b] is values[(s*n1+a)*n2+b].
float ***allocate_rate_table_3d(int n1, int n2, const char *const labels[3])
{
  float ***t = (float ***) mymalloc(labels[0], 2 * sizeof(float **));
  float **level1 = (float **) mymalloc(labels[1], (size_t) 2 * n1 * sizeof(float *));
  float *values = (float *) mymalloc(labels[2], (size_t) 2 * n1 * n2 * sizeof(float));
  for(int s = 0; s < 2; s++)
    {
      t[s] = level1 + (size_t) s * n1;
      for(int a = 0; a < n1; a++)
        t[s][a] = values + ((size_t) s * n1 + a) * n2;
    }
  return t;
}

void allocate_rate_tables(void)
{
  static const char *const thermal_labels[4] = {"coolTtoT", "coolNHe", "coolNnH", "coolNT"};
  static const char *const solar_labels[3] = {"coolSe", "coolNnH", "coolNT"};
  static const char *const metal_labels[4] = {"CoolHeat", "coolHeat", "coolNnH", "coolNT"};
  static const char *const hhe_labels[4] = {"CoolHHeHeat", "coolNHe", "coolNnH", "coolNT"};
  static const char *const electron_labels[4] = {"coolHHeNe", "coolNHe", "coolNnH", "coolNH"};

  // The metal heating takes the metal count as its first axis; the other four-index tables take
  // the helium count.
  cooling_ThermalToTemp = allocate_rate_table_4d(cooling_N_He, cooling_N_nH, cooling_N_Temp, thermal_labels);
  cooling_SolarElectronAbundance = allocate_rate_table_3d(cooling_N_nH, cooling_N_Temp, solar_labels);
  cooling_MetalsNetHeating = allocate_rate_table_4d(cooling_N_Elements, cooling_N_nH, cooling_N_Temp, metal_labels);
  cooling_HplusHeNetHeating = allocate_rate_table_4d(cooling_N_He, cooling_N_nH, cooling_N_Temp, hhe_labels);
  cooling_HplusHeElectronAbundance =
      allocate_rate_table_4d(cooling_N_He, cooling_N_nH, cooling_N_Temp, electron_labels);
}

/* Where each table element lives in the model's arrays.  Sulphur and
 * calcium are not tracked; they follow silicon, and their entry holds minus
 * the silicon slot. */
void set_element_maps(void)
{
  // The search starts at index 1, so silicon_slot stays 0 unless a later entry is named Silicon;
  // with several matches the last one wins.
  int silicon_slot = 0;
  for(int k = 1; k < BG_NELEMENTS; k++)
    if(strcmp(ElementNames[k], "Silicon") == 0)
      silicon_slot = k;

  // Both maps have one entry per table element.
  ElementNamePointers = (int *) mymalloc("coolNele", cooling_N_Elements * sizeof(int));
  SolarAbundanceNamePointers = (int *) mymalloc("coolNele2", cooling_N_Elements * sizeof(int));

  for(int i = 0; i < cooling_N_Elements; i++)
    {
      const char *name = cooling_ElementNames[i];
      // The defaults stay when a name has no match; with duplicate names, the last match in each
      // list wins.
      ElementNamePointers[i] = COOLING_ELEMENT_UNTRACKED;
      SolarAbundanceNamePointers[i] = COOLING_ELEMENT_UNTRACKED;

      for(int k = 0; k < cooling_N_SolarAbundances; k++)
        if(strcmp(cooling_SolarAbundanceNames[k], name) == 0)
          SolarAbundanceNamePointers[i] = k;

      // Sulphur and Calcium skip the name search, so a model slot under their own name is never
      // used.
      if(strcmp(name, "Sulphur") == 0 || strcmp(name, "Calcium") == 0)
        ElementNamePointers[i] = -silicon_slot;
      else
        for(int k = 0; k < BG_NELEMENTS; k++)
          if(strcmp(ElementNames[k], name) == 0)
            ElementNamePointers[i] = k;
    }
}

}  // namespace

// Collective start-up that every task must call. The order matters: counts before allocation,
// allocation before the header broadcast, and the broadcast before anything reads names or
// abundances.
void velta_init_cool(void)
{
  if(ThisTask == 0)
    {
      read_cooling_redshifts();
      read_cooling_header();
    }

  broadcast_cooling_counts();
  if(ThisTask != 0)
    {
      allocate_header_arrays();
      // Task 0 allocated its redshift list while reading it, so only the other tasks allocate it
      // here.
      cooling_Redshifts = (float *) mymalloc("cNz", cooling_N_Redshifts * sizeof(float));
    }
  broadcast_cooling_header();

  set_solar_metallicity();

  // Only task 0 reports the missing silicon; the maps below are built the same way either way.
  if(ThisTask == 0 && element_index("Silicon") < 0)
    {
      printf("Silicon is not present: Calcium and Sulphur will not be tracked!\n");
      fflush(stdout);
    }

  allocate_rate_tables();
  set_element_maps();

  // Converts eV per hydrogen into erg per gram by multiplying by EV_TO_ERG and dividing by
  // PROTONMASS; 2 eV gives about 2 × 1.602e-12 / 1.673e-24 ≈ 1.9e12 erg/g.
  All.REION_H_Heating_ERGpG = All.REION_H_Heating_EVpH * EV_TO_ERG / PROTONMASS;
  All.REION_He_Heating_ERGpG = All.REION_He_Heating_EVpH * EV_TO_ERG / PROTONMASS;
  if(ThisTask == 0)
    {
      printf("Hydrogen reionisation heating = %e erg/g\n", All.REION_H_Heating_ERGpG);
      printf("  Helium reionisation heating = %e erg/g\n", All.REION_He_Heating_ERGpG);
      fflush(stdout);
    }

  cooling_ElementAbundance_SOLAR = (double *) mymalloc("coolNele", cooling_N_Elements * sizeof(double));
  cooling_ElementAbundance_SOLARM1 = (double *) mymalloc("coolNele", cooling_N_Elements * sizeof(double));
}
