/* Particle sightlines: at scheduled times, 100 random sightlines parallel to
 * the axes of the periodic box, and for each the gas particles whose
 * smoothing sphere it crosses, written by task 0 into one HDF5 file with a
 * group per sightline.  Absorption spectra are made from these files later.
 *
 * The sightlines come from the shared random table, so every task draws the
 * same ones.  Each task marks its selected gas in the gas block (type -99
 * until copied), and the records reach task 0 one task after the other in
 * batches of one buffer, with synchronous sends: task 0 never holds more
 * than one buffer, and the file receives the rows in slabs, ordered by task
 * and within a task by position in the gas block. */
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

constexpr int NUMBER_OF_SIGHTLINES = 100;
constexpr short int LOS_MARK = -99; /* the type of a selected particle until its record is taken */
constexpr int TAG_LOS = 12;
constexpr int LOS_DATASETS = 20; /* 11 datasets, then the nine elements */
constexpr int LOS_ONE_DIMENSIONAL = 9;
constexpr int LOS_RECORD_DOUBLES = 24;
constexpr int LOS_RANDOM_REDRAW = 8188; /* a draw index beyond this would leave the table */

/* the stop for an invalid "Positions" handle: its record number is 0, the
 * code of a normal end */
constexpr int ENDRUN_LOS_RECORD0 = LOS_DATASETS;
constexpr int ENDRUN_LOS_PLAIN_FILE = 112;

struct line_of_sight {
  int xaxis, yaxis, zaxis; /* 0 = x, 1 = y, 2 = z; the sightline runs along zaxis */
  double Xpos, Ypos;       /* its coordinates along xaxis and yaxis */
  double BoxSize, Wmax, Time;
  double Rho[1], Vpec[1], Temp[1], Metallicity[1];
  double RhoHI[1], NHI[1], VpecHI[1], TempHI[1], TauHI[1];
  double RhoHeII[1], NHeII[1], VpecHeII[1], TempHeII[1], TauHeII[1];
};

/* One selected gas particle as buffered, sent (tag 12) and written. */
struct line_of_sight_particles {
  double Pos[3];
  double Vel[3];
  double Hsml;
  double Utherm;
  double Entropy;
  double Temperature;
  double Mass;
  double Density;
  double Sfr;
  double Metallicity;
  double IronFromSNIa;
  double Metals[BG_NELEMENTS];
};
static_assert(sizeof(struct line_of_sight_particles) == LOS_RECORD_DOUBLES * sizeof(double),
              "line_of_sight_particles is the 192-byte wire and file record");

struct line_of_sight *Los, *LosGlobal;

struct line_of_sight_particles particles[MyMaxLosBuffer];
int count_local;        /* particles this task marked for the current sightline */
int next_marked;        /* where the extraction goes on in the gas block */
long long count_total;  /* task 0: particles of the current sightline on all tasks */

hid_t los_file = -1; /* open from sightline 0 to the last one of an output */

int hydrogen_slot = -1, helium_slot = -1;
bool buffer_size_reported = false;

/* the temperature of a record, from its energy in erg/g, hydrogen density in
 * cm^-3 and helium mass fraction */
double (*record_temperature)(double u_cgs, double n_h, double helium);

/* the datasets of a sightline in file order: name, unit block, first memory
 * column, columns */
struct los_dataset {
  const char *name;
  enum iofields block;
  int column, ncols;
};
const los_dataset los_datasets[LOS_DATASETS - BG_NELEMENTS] = {
    {"Positions", IO_POS, 0, 3},
    {"Velocity", IO_VEL, 3, 3},
    {"SmoothingLength", IO_HSML, 6, 1},
    {"InternalEnergy", IO_U, 7, 1},
    {"Entropy", IO_ENTROPY, 8, 1},
    {"Temperature", IO_VELTA_TEMP, 9, 1},
    {"Mass", IO_MASS, 10, 1},
    {"Density", IO_RHO, 11, 1},
    {"StarFormationRate", IO_VELTA_SFR, 12, 1},
    {"Metallicity", IO_VELTA_METALLICITY, 13, 1},
    {"IronFromSNIa", IO_VELTA_IRON_FROM_SNIA, 14, 1},
};
constexpr int LOS_ELEMENT_COLUMN = 15;

std::string los_directory(void)
{
  return std::string(All.OutputDir) + "/los";
}

/* The record of gas particle j: the position as stored, the velocity in
 * the snapshots' convention (the velocity variable times a^-3/2, whose
 * product with a^1/2 is the peculiar velocity, as the unit attributes of
 * the velocity block say), the thermal state in internal units and the
 * temperature from the tables, abundances as mass fractions. */
void los_fill_record(int j, struct line_of_sight_particles *rec)
{
  double a3inv = All.ComovingIntegrationOn ? 1 / (All.Time * All.Time * All.Time) : 1;

  for(int k = 0; k < 3; k++)
    {
      rec->Pos[k] = P[j].Pos[k];
      rec->Vel[k] = P[j].Vel[k] * sqrt(a3inv);
    }
  rec->Hsml = P[j].Hsml;
  rec->Utherm = SphP[j].Entropy / GAMMA_MINUS1 * pow(a3inv * SphP[j].WeightedDensity, GAMMA_MINUS1);
  rec->Entropy = SphP[j].Entropy;
  rec->Mass = P[j].Mass;
  rec->Density = SphP[j].Density;
  rec->Sfr = SphP[j].Sfr;
  rec->Metallicity = SphP[j].Metallicity;
  /* already a fraction of the particle's mass, unlike the element masses */
  rec->IronFromSNIa = SphP[j].IronFromSNIa;
  for(int k = 0; k < BG_NELEMENTS; k++)
    rec->Metals[k] = SphP[j].Metals[k] / P[j].Mass;

  double hydrogen = rec->Metals[hydrogen_slot], helium = rec->Metals[helium_slot];
  double u_cgs = rec->Utherm * All.UnitPressure_in_cgs / All.UnitDensity_in_cgs;
  double n_h = a3inv * SphP[j].Density * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam * hydrogen /
               PROTONMASS;
  rec->Temperature = record_temperature(u_cgs, n_h, helium);
}

/* The marked particles of this task in gas-block order into the buffer,
 * each unmarked as it is copied, until the buffer is full. */
void extract_lineofsight_particles(void)
{
  if(hydrogen_slot < 0)
    {
      hydrogen_slot = element_index("Hydrogen");
      helium_slot = element_index("Helium");
    }
  if(ThisTask == 0 && !buffer_size_reported)
    {
      printf(" sightline buffer has maximum size  = %d\n", MyMaxLosBuffer);
      fflush(stdout);
      buffer_size_reported = true;
    }

  int n = 0;
  for(; next_marked < N_gas && n < MyMaxLosBuffer; next_marked++)
    if(P[next_marked].Type == LOS_MARK)
      {
        P[next_marked].Type = PARTTYPE_GAS;
        los_fill_record(next_marked, &particles[n++]);
      }
}

/* Creates the datasets of a sightline of count_total rows in group with
 * their unit attributes, the element group with its nine datasets, and the
 * file dataspaces.  A dataset that cannot be created leaves its handle
 * negative, and the check that follows names it: the stopping error
 * handler stays out of these calls. */
void los_create_datasets(hid_t group, long long count_total, hid_t *dset, hid_t *fspace, hid_t *element_group)
{
  int k = 0;
  for(const los_dataset &d : los_datasets)
    {
      hsize_t dims[2] = {(hsize_t) count_total, (hsize_t) d.ncols};
      fspace[k] = my_hdf5_checked(H5Screate_simple(d.ncols > 1 ? 2 : 1, dims, NULL));
      H5E_BEGIN_TRY
        {
          dset[k] = H5Dcreate1(group, d.name, H5T_NATIVE_DOUBLE, fspace[k], H5P_DEFAULT);
        }
      H5E_END_TRY;
      if(dset[k] >= 0)
        write_attributes_in_hdf5(d.block, dset[k]);
      k++;
    }

  *element_group = my_hdf5_checked(H5Gcreate1(group, "ElementAbundance", 0));
  write_attributes_in_hdf5(IO_VELTA_METALS, *element_group);
  for(int e = 0; e < BG_NELEMENTS; e++, k++)
    {
      hsize_t dims[1] = {(hsize_t) count_total};
      fspace[k] = my_hdf5_checked(H5Screate_simple(1, dims, NULL));
      H5E_BEGIN_TRY
        {
          dset[k] = H5Dcreate1(*element_group, ElementNames[e], H5T_NATIVE_DOUBLE, fspace[k], H5P_DEFAULT);
        }
      H5E_END_TRY;
    }
}

void los_open_file(void)
{
  std::string fname = velta_los_file_name();

  los_file = my_hdf5_checked(H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));

  hid_t group = my_hdf5_checked(H5Gcreate1(los_file, "/Header", 0));
  write_header_attributes_in_hdf5(group);
  int number = NUMBER_OF_SIGHTLINES;
  velta_H5Awrite("Number_of_sight_lines", &number, my_hdf5_int, group);
  my_hdf5_checked(H5Gclose(group));

  const char *top_names[3] = {"/Parameters", "/Units", "/Constants"};
  void (*writers[3])(hid_t) = {write_parameters_attributes_in_hdf5, write_units_attributes_in_hdf5,
                               write_constants_attributes_in_hdf5};
  for(int g = 0; g < 3; g++)
    {
      group = my_hdf5_checked(H5Gcreate1(los_file, top_names[g], 0));
      writers[g](group);
      my_hdf5_checked(H5Gclose(group));
    }
}

/* The plain form of a sightline file: count, axes and the numbers of the
 * sightline, then the records as stored in memory. */
FILE *los_open_plain_file(int num)
{
  double z = 1 / All.Time - 1;
  std::string fname = string_printf("%s/los/part_los_z%05.3f_%03d.dat", All.OutputDir, z, num);
  FILE *fd = fopen(fname.c_str(), "w");
  if(!fd)
    {
      printf("can't open file `%s`\n", fname.c_str());
      fflush(stdout);
      endrun(ENDRUN_LOS_PLAIN_FILE);
    }
  int count = (int) count_total;
  int axes[3] = {Los->xaxis, Los->yaxis, Los->zaxis};
  double numbers[5] = {Los->Xpos, Los->Ypos, Los->BoxSize, Los->Wmax, Los->Time};
  my_fwrite(&count, sizeof(int), 1, fd);
  my_fwrite(axes, sizeof(int), 3, fd);
  my_fwrite(numbers, sizeof(double), 5, fd);
  return fd;
}

}  // namespace

/* Nearest periodic image of a coordinate difference. */
double los_periodic(double x)
{
  if(x >= 0.5 * All.BoxSize)
    x -= All.BoxSize;
  if(x < -0.5 * All.BoxSize)
    x += All.BoxSize;
  return x;
}

std::string velta_los_file_name(void)
{
  return string_printf("%s/los/part_los_z%05.3f.hdf5", All.OutputDir, 1 / All.Time - 1);
}

/* Every dataset handle of a sightline must be valid; the stop code names
 * the record (20 for record 0). */
void los_check_datasets(const hid_t *dset)
{
  for(int k = 0; k < LOS_DATASETS; k++)
    if(dset[k] < 0)
      {
        printf(" line of sight output: error allocating record number %d\n", k);
        fflush(stdout);
        endrun(k == 0 ? ENDRUN_LOS_RECORD0 : k);
      }
}

/* The six attributes of a sightline group. */
void write_los_properties_in_hdf5(hid_t group, long long count_total)
{
  int npart = (int) count_total;
  velta_H5Awrite("Number_of_part_this_los", &npart, my_hdf5_int, group);
  velta_H5Awrite("x-axis", &Los->xaxis, my_hdf5_int, group);
  velta_H5Awrite("y-axis", &Los->yaxis, my_hdf5_int, group);
  velta_H5Awrite("z-axis", &Los->zaxis, my_hdf5_int, group);
  velta_H5Awrite("x-position", &Los->Xpos, my_hdf5_double, group);
  velta_H5Awrite("y-position", &Los->Ypos, my_hdf5_double, group);
}

/* pc buffered records into rows pcsum .. pcsum + pc - 1 of the 20 datasets:
 * each dataset takes its columns of the records. */
void write_hdf5_lineofsight_particles(const void *records, int pc, long long pcsum, long long count_total,
                                      const hid_t *hdf5_dset)
{
  (void) count_total;
  if(pc < 1)
    return;

  hsize_t mem_dims[2] = {(hsize_t) pc, LOS_RECORD_DOUBLES};
  hid_t memspace = my_hdf5_checked(H5Screate_simple(2, mem_dims, NULL));

  for(int k = 0; k < LOS_DATASETS; k++)
    {
      int column = k < LOS_DATASETS - BG_NELEMENTS ? los_datasets[k].column
                                                  : LOS_ELEMENT_COLUMN + k - (LOS_DATASETS - BG_NELEMENTS);
      int ncols = k < LOS_DATASETS - BG_NELEMENTS ? los_datasets[k].ncols : 1;

      hsize_t mem_start[2] = {0, (hsize_t) column}, mem_count[2] = {(hsize_t) pc, (hsize_t) ncols};
      my_hdf5_checked(H5Sselect_hyperslab(memspace, H5S_SELECT_SET, mem_start, NULL, mem_count, NULL));

      hid_t filespace = my_hdf5_checked(H5Dget_space(hdf5_dset[k]));
      hsize_t file_start[2] = {(hsize_t) pcsum, 0}, file_count[2] = {(hsize_t) pc, (hsize_t) ncols};
      my_hdf5_checked(H5Sselect_hyperslab(filespace, H5S_SELECT_SET, file_start, NULL, file_count, NULL));

      my_hdf5_checked(H5Dwrite(hdf5_dset[k], H5T_NATIVE_DOUBLE, memspace, filespace, H5P_DEFAULT, records));
      my_hdf5_checked(H5Sclose(filespace));
    }

  my_hdf5_checked(H5Sclose(memspace));
}

/* Selects, gathers and writes the gas of sightline num (in Los). */
void find_particles_and_save_them(int num)
{
  const int xaxis = Los->xaxis, yaxis = Los->yaxis;
  const double xpos = Los->Xpos, ypos = Los->Ypos;

  fill_header_from_run();

  int *countlist = (int *) mymalloc("los", NTask * sizeof(int));

  /* Gas whose smoothing sphere the sightline crosses strictly inside.  A
   * particle that has become a star or black hole, or was swallowed (zero
   * mass), is no longer gas. */
  count_local = 0;
  for(int j = 0; j < N_gas; j++)
    {
      if(P[j].Type != PARTTYPE_GAS || P[j].Mass == 0)
        continue;
      double h = P[j].Hsml;
      double dx = los_periodic(P[j].Pos[xaxis] - xpos);
      if(fabs(dx) >= h)
        continue;
      double dy = los_periodic(P[j].Pos[yaxis] - ypos);
      if(fabs(dy) >= h)
        continue;
      if(dx * dx + dy * dy < h * h)
        {
          P[j].Type = LOS_MARK;
          count_local++;
        }
    }

  MPI_Gather(&count_local, 1, MPI_INT, countlist, 1, MPI_INT, 0, MPI_COMM_WORLD);

  hid_t dset[LOS_DATASETS], fspace[LOS_DATASETS], element_group = -1, los_group = -1;
  FILE *plain = nullptr;
  if(ThisTask == 0)
    {
      count_total = 0;
      for(int t = 0; t < NTask; t++)
        count_total += countlist[t];

      if(All.SnapFormat == 3)
        {
          if(num == 0)
            los_open_file();

          std::string name = string_printf("/LOS%d", num);
          los_group = my_hdf5_checked(H5Gcreate1(los_file, name.c_str(), 0));
          write_los_properties_in_hdf5(los_group, count_total);
          los_create_datasets(los_group, count_total, dset, fspace, &element_group);
          los_check_datasets(dset);
        }
      else
        plain = los_open_plain_file(num);
    }

  /* one task after the other, in batches of one buffer */
  next_marked = 0;
  if(count_local > 0)
    extract_lineofsight_particles();

  long long pcsum = 0;
  for(int t = 0; t < NTask; t++)
    {
      int remaining = ThisTask == 0 ? countlist[t] : (ThisTask == t ? count_local : 0);
      while(remaining > 0)
        {
          int nthis = remaining < MyMaxLosBuffer ? remaining : MyMaxLosBuffer;
          int bytes = nthis * (int) sizeof(struct line_of_sight_particles);

          if(ThisTask == t && t != 0)
            MPI_Ssend(particles, bytes, MPI_BYTE, 0, TAG_LOS, MPI_COMM_WORLD);

          if(ThisTask == 0)
            {
              if(t != 0)
                MPI_Recv(particles, bytes, MPI_BYTE, t, TAG_LOS, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              if(plain)
                my_fwrite(particles, sizeof(struct line_of_sight_particles), nthis, plain);
              else
                write_hdf5_lineofsight_particles(particles, nthis, pcsum, count_total, dset);
              pcsum += nthis;
            }

          remaining -= nthis;
          if(ThisTask == t && remaining > 0)
            extract_lineofsight_particles();
        }
    }

  if(ThisTask == 0)
    {
      if(plain)
        fclose(plain);
      else
        {
          for(int k = 0; k < LOS_DATASETS; k++)
            {
              my_hdf5_checked(H5Dclose(dset[k]));
              my_hdf5_checked(H5Sclose(fspace[k]));
            }
          my_hdf5_checked(H5Gclose(element_group));
          my_hdf5_checked(H5Gclose(los_group));
          if(num == NUMBER_OF_SIGHTLINES - 1)
            {
              my_hdf5_checked(H5Fclose(los_file));
              los_file = -1;
            }
        }
    }

  myfree(countlist);
}

/* One sightline file for the current time, with record temperatures from
 * temperature_of.  Collective; only task 0 writes.  The sightlines use the
 * entries 0 to 299 of the present random table, the same on every task. */
void velta_write_los(double (*temperature_of)(double u_cgs, double n_h, double helium))
{
  record_temperature = temperature_of;

  if(ThisTask == 0)
    mkdir(los_directory().c_str(), 02755);
  MPI_Barrier(MPI_COMM_WORLD);

  struct hdf5_error_report saved_report;
  if(ThisTask == 0)
    install_hdf5_error_handler(&saved_report);

  Los = (struct line_of_sight *) mymalloc("los", sizeof(struct line_of_sight));
  LosGlobal = (struct line_of_sight *) mymalloc("LosGlobal", sizeof(struct line_of_sight));
  memset(Los, 0, sizeof(struct line_of_sight));
  memset(LosGlobal, 0, sizeof(struct line_of_sight));
  Los->BoxSize = All.BoxSize;
  Los->Time = All.Time;

  int id = 0;
  for(int n = 0; n < NUMBER_OF_SIGHTLINES; n++)
    {
      if(id > LOS_RANDOM_REDRAW)
        {
          set_random_numbers();
          id = 0;
        }

      Los->zaxis = (int) (3 * get_random_number(id));
      Los->xaxis = (Los->zaxis + 1) % 3;
      Los->yaxis = (Los->zaxis + 2) % 3;
      Los->Xpos = get_random_number(id + 1) * All.BoxSize;
      Los->Ypos = get_random_number(id + 2) * All.BoxSize;

      find_particles_and_save_them(n);
      id += 3;
    }

  myfree(LosGlobal);
  myfree(Los);

  if(ThisTask == 0)
    restore_hdf5_error_report(&saved_report);
}

namespace {

float los_dz; /* the redshift fraction of the loaded cooling tables */

double temperature_from_tables(double u_cgs, double n_h, double helium)
{
  return velta_convert_u_to_temp(los_dz, u_cgs, n_h, helium);
}

}  // namespace

/* The sightlines of the current time, with the temperatures of the cooling
 * tables at the current redshift. */
void velta_outputlosfile(void)
{
  double z = All.ComovingIntegrationOn ? 1 / All.Time - 1 : 0;
  int z_index;
  get_redshift_index((float) z, &z_index, &los_dz);
  velta_write_los(temperature_from_tables);
}

/* The next sightline time at or after ti_curr, or TIME_NEVER. */
double find_next_losoutputtime(double ti_curr)
{
  return find_next_diagnostic_outputtime(ti_curr, All.TimeOfFirstLineOfSight, All.TimeBetLineOfSight,
                                         "TimeBetLineOfSight", "line of sight file", "line of sight output time",
                                         "line of sight file");
}
