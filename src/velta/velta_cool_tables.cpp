/* The redshift bracket of the cooling tables and the loading of its two
 * rate-table slots: task 0 reads the table files, every task receives the
 * tables by one broadcast.  Above the last table redshift, and before
 * hydrogen reionisation, a special table takes the place of the bracket. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <hdf5.h>
#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_cooling.h"

namespace {

constexpr int ENDRUN_TABLE_ORDER = -4;
constexpr int ENDRUN_RATE_FILE = 101;

/* bracket of the last successful search; redshifts only fall during a run */
int first_call = 0;
int previous = 0;

/* indices whose tables the slots hold now (both the special index after a special load) */
int lowz_table_index = -1;
int highz_table_index = -1;

/* task 0: lower index of the last regular load, whose file is in slot 0 */
int loaded_lowz_table_index = -1;

std::string rate_file_name(int index)
{
  return string_printf("%sz_%1.3f.hdf5", All.CoolTablePath, cooling_Redshifts[index]);
}

[[noreturn]] void unable_to_open(const char *function, const std::string &fname)
{
  printf("[%s()]: unable to open file %s\n", function, fname.c_str());
  fflush(stdout);
  endrun(ENDRUN_RATE_FILE);
}

/* Reads one rate file into slot s and closes it: the file holds
 * temperature before density and net cooling rates; the tables hold density
 * before temperature, net heating rates and log10 temperatures (so the
 * temperatures must be positive). */
void read_rate_file(struct table_file *t, int s)
{
  const int nT = cooling_N_Temp, nD = cooling_N_nH, nHe = cooling_N_He;
  const hsize_t dims2[2] = {(hsize_t) nT, (hsize_t) nD};
  const hsize_t dims3[3] = {(hsize_t) nHe, (hsize_t) nT, (hsize_t) nD};

  float *values = (float *) mymalloc("net_cooling", (size_t) nT * nD * sizeof(float));
  for(int e = 0; e < cooling_N_Elements; e++)
    {
      std::string dataset = string_printf("/%s/Net_Cooling", cooling_ElementNames[e]);
      table_read_floats(t, dataset.c_str(), 2, dims2, values);
      for(int tn = 0; tn < nT; tn++)
        for(int n = 0; n < nD; n++)
          cooling_MetalsNetHeating[s][e][n][tn] = -values[(size_t) tn * nD + n];
    }
  myfree(values);

  float *netcooling = (float *) mymalloc("netcooling", (size_t) nHe * nT * nD * sizeof(float));
  float *temperature = (float *) mymalloc("temperature", (size_t) nHe * nT * nD * sizeof(float));
  float *electrons = (float *) mymalloc("electrons", (size_t) nHe * nT * nD * sizeof(float));
  table_read_floats(t, "/Metal_free/Net_Cooling", 3, dims3, netcooling);
  table_read_floats(t, "/Metal_free/Temperature/Temperature", 3, dims3, temperature, TABLE_POSITIVE);
  table_read_floats(t, "/Metal_free/Electron_density_over_n_h", 3, dims3, electrons);
  for(int h = 0; h < nHe; h++)
    for(int tn = 0; tn < nT; tn++)
      for(int n = 0; n < nD; n++)
        {
          size_t k = ((size_t) h * nT + tn) * nD + n;
          cooling_HplusHeNetHeating[s][h][n][tn] = -netcooling[k];
          cooling_HplusHeElectronAbundance[s][h][n][tn] = electrons[k];
          cooling_ThermalToTemp[s][h][n][tn] = (float) log10((double) temperature[k]);
        }
  myfree(electrons);
  myfree(temperature);
  myfree(netcooling);

  float *solar = (float *) mymalloc("solar_electrons", (size_t) nT * nD * sizeof(float));
  table_read_floats(t, "/Solar/Electron_density_over_n_h", 2, dims2, solar);
  for(int tn = 0; tn < nT; tn++)
    for(int n = 0; n < nD; n++)
      cooling_SolarElectronAbundance[s][n][tn] = solar[(size_t) tn * nD + n];
  myfree(solar);

  table_file_close(t);
}

/* The file of the new upper redshift is the old lower one: slot 0 moves up. */
void copy_slot0_to_slot1(void)
{
  const size_t row = cooling_N_Temp * sizeof(float);
  for(int n = 0; n < cooling_N_nH; n++)
    {
      for(int e = 0; e < cooling_N_Elements; e++)
        memcpy(cooling_MetalsNetHeating[1][e][n], cooling_MetalsNetHeating[0][e][n], row);
      for(int h = 0; h < cooling_N_He; h++)
        {
          memcpy(cooling_HplusHeNetHeating[1][h][n], cooling_HplusHeNetHeating[0][h][n], row);
          memcpy(cooling_HplusHeElectronAbundance[1][h][n], cooling_HplusHeElectronAbundance[0][h][n], row);
          memcpy(cooling_ThermalToTemp[1][h][n], cooling_ThermalToTemp[0][h][n], row);
        }
      memcpy(cooling_SolarElectronAbundance[1][n], cooling_SolarElectronAbundance[0][n], row);
    }
}

/* Every row of T floats of one table, slot 0 before slot 1. */
template <typename F>
void for_each_rate_row(F row)
{
  for(int s = 0; s < 2; s++)
    for(int e = 0; e < cooling_N_Elements; e++)
      for(int n = 0; n < cooling_N_nH; n++)
        row(cooling_MetalsNetHeating[s][e][n]);
  for(float ****table : {cooling_HplusHeNetHeating, cooling_HplusHeElectronAbundance, cooling_ThermalToTemp})
    for(int s = 0; s < 2; s++)
      for(int h = 0; h < cooling_N_He; h++)
        for(int n = 0; n < cooling_N_nH; n++)
          row(table[s][h][n]);
  for(int s = 0; s < 2; s++)
    for(int n = 0; n < cooling_N_nH; n++)
      row(cooling_SolarElectronAbundance[s][n]);
}

}  // namespace

void get_redshift_index(float z, int *z_index, float *dz)
{
  const int N = cooling_N_Redshifts;

  if(!first_call)
    {
      first_call = 1;
      previous = N - 2;
      for(int i = 0; i < N - 1; i++)
        if(cooling_Redshifts[i] > cooling_Redshifts[i + 1])
          {
            printf("[get_redshift_index]: table should be in increasing order\n");
            fflush(stdout);
            endrun(ENDRUN_TABLE_ORDER);
          }
    }

  if((double) z > All.REION_H_ZCenter)
    {
      *z_index = N;
      *dz = 0;
    }
  else if(z > cooling_Redshifts[N - 1])
    {
      *z_index = N + 1;
      *dz = 0;
    }
  else if(z <= cooling_Redshifts[0])
    {
      *z_index = 0;
      *dz = 0;
    }
  else
    {
      int i = previous;
      while(i > 0 && !(z > cooling_Redshifts[i]))
        i--;
      *dz = (z - cooling_Redshifts[i]) / (cooling_Redshifts[i + 1] - cooling_Redshifts[i]);
      *z_index = i;
      previous = i;
    }
}

void LoadCoolingTables(int z_index)
{
  const int N = cooling_N_Redshifts;

  if(z_index == lowz_table_index)
    return;

  /* the bracket search gives a pair 0..N-2 or one of the special indices */
  myassert(z_index >= 0 && z_index <= N + 1 && z_index != N - 1);

  if(z_index < N)
    {
      lowz_table_index = z_index;
      highz_table_index = z_index + 1;
      if(ThisTask == 0)
        GetCoolingTables(highz_table_index, lowz_table_index);
    }
  else
    {
      if(ThisTask == 0)
        {
          if(z_index == N + 1)
            GetNoComptTable();
          else
            GetCollisTable();
        }
      lowz_table_index = highz_table_index = z_index;
    }
  BroadcastCoolingTables();
}

void GetCoolingTables(int highz_table_index, int lowz_table_index)
{
  const char *reader = "[GetCoolingTables()]";
  int upper_in_slot0 = highz_table_index == loaded_lowz_table_index;
  if(upper_in_slot0)
    copy_slot0_to_slot1();

  struct table_file t;
  std::string fname = rate_file_name(lowz_table_index);
  int opened = table_file_open(&t, reader, fname);
  printf("GetCoolingTables: Redshift 1 %s\n", fname.c_str());
  fflush(stdout);
  if(opened != 0)
    unable_to_open("GetCoolingTables", fname);
  read_rate_file(&t, 0);

  fname = rate_file_name(highz_table_index);
  printf("GetCoolingTables: Redshift 2 %s\n", fname.c_str());
  fflush(stdout);
  if(!upper_in_slot0)
    {
      if(table_file_open(&t, reader, fname) != 0)
        unable_to_open("GetCoolingTables", fname);
      read_rate_file(&t, 1);
    }

  loaded_lowz_table_index = lowz_table_index;
}

void GetNoComptTable(void)
{
  std::string fname = string_printf("%sz_8.989nocompton.hdf5", All.CoolTablePath);
  struct table_file t;
  int opened = table_file_open(&t, "[GetNoComptTable()]", fname);
  printf("GetNoCompTable Redshift 1 %ld %s\n", (long) (opened == 0 ? t.file : -1), fname.c_str());
  fflush(stdout);
  if(opened != 0)
    unable_to_open("GetNoComptTable", fname);
  read_rate_file(&t, 0);
}

void GetCollisTable(void)
{
  std::string fname = string_printf("%sz_photodis.hdf5", All.CoolTablePath);
  struct table_file t;
  if(table_file_open(&t, "[GetCollisTable()]", fname) != 0)
    unable_to_open("GetCollisTable", fname);
  read_rate_file(&t, 0);
}

/* Both slots always travel, also after a special load. */
void BroadcastCoolingTables(void)
{
  const long long nfloats =
      (2LL * cooling_N_Elements + 3LL * 2 * cooling_N_He + 2) * cooling_N_nH * (long long) cooling_N_Temp;
  int size;
  MPI_Pack_size((int) nfloats, MPI_FLOAT, MPI_COMM_WORLD, &size);
  char *buffer = (char *) mymalloc("Cooling tables communication buffer", size);

  int position = 0;
  if(ThisTask == 0)
    for_each_rate_row(
        [&](float *row) { MPI_Pack(row, cooling_N_Temp, MPI_FLOAT, buffer, size, &position, MPI_COMM_WORLD); });
  MPI_Bcast(buffer, size, MPI_PACKED, 0, MPI_COMM_WORLD);
  if(ThisTask != 0)
    for_each_rate_row(
        [&](float *row) { MPI_Unpack(buffer, size, &position, row, cooling_N_Temp, MPI_FLOAT, MPI_COMM_WORLD); });

  myfree(buffer);
}

/* The tables of the current time: loaded at start-up, after a stored output
 * or restart files were read, and whenever the run's clock moves, so that
 * everything computed at a time (the cooling step, and every temperature
 * of an output written at that time) uses the bracket of its own redshift.
 * The redshift is the one of the conversion factors, 1/Time - 1, and 0 in a
 * run without comoving integration.  Collective. */
void load_cooling_tables_for_current_time(void)
{
  int z_index;
  float dz;
  get_redshift_index(cooling_redshift_of_current_time(), &z_index, &dz);
  LoadCoolingTables(z_index);
}

float cooling_redshift_of_current_time(void)
{
  return All.ComovingIntegrationOn ? (float) (1 / All.Time - 1) : 0.0f;
}

int loaded_cooling_table_index(void)
{
  return lowz_table_index;
}
