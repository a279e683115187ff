/* A snapshot of 2^21 particles (half gas, half dark matter) written by the
 * output driver, against the same datasets written by a plain HDF5 program
 * in the same run: whole arrays, the same chunks (at most 8192 rows), byte
 * shuffle and deflate level 8.  The plain program writes exactly the bytes of
 * the snapshot's particle datasets, read back from the snapshot before it is
 * timed.  Both are timed for one file (all tasks feed task 0) and for one
 * file per task written at the same time; each time is the slowest task's
 * time of the fastest repetition, and the ratios are printed.  Run it on 4
 * tasks: the target is a ratio of at most 1.5. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <hdf5.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "bench_common.h"

namespace {

const char *const OUTPUT_DIR = "bench_snapshot_write_out/";
const char *const COOLING_DIR = "bench_snapshot_write_out/cooling/";

/* a pseudo-random number in [0, 1) for particle id and field j */
double noise(unsigned long long id, int j)
{
  unsigned long long z = id * 0x9e3779b97f4a7c15ULL + (unsigned long long) j * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return (z >> 11) * (1.0 / 9007199254740992.0);
}

void settings(int nfiles)
{
  All.BoxSize = 100;
  All.ComovingIntegrationOn = 1;
  All.TimeBegin = 0.0078125;
  All.TimeMax = 1;
  All.Omega0 = 0.307;
  All.OmegaLambda = 0.693;
  All.OmegaBaryon = 0.048;
  All.HubbleParam = 0.6777;
  All.UnitLength_in_cm = 3.085678e24;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  All.MinGasTemp = 100;
  All.BufferSize = 16;
  All.SnapFormat = 3;
  All.NumFilesPerSnapshot = nfiles;
  All.NumFilesWrittenInParallel = nfiles;
  strcpy(All.OutputDir, OUTPUT_DIR);
  strcpy(All.SnapshotFileBase, "snap");
}

/* a cosmological box in miniature: particles in clumps, smooth fields */
void make_particles(long long ntotal)
{
  long long first = ntotal * ThisTask / NTask, last = ntotal * (ThisTask + 1) / NTask;
  NumPart = (int) (last - first);
  N_gas = NumPart / 2;
  N_stars = N_BHs = Stars_converted = 0;
  All.TotNumPart = ntotal;
  All.TotN_gas = 0;
  MPI_Allreduce(&N_gas, &All.TotN_gas, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  All.MassTable[1] = 1.0;

  for(int i = 0; i < NumPart; i++)
    {
      unsigned long long id = first + i + 1;
      struct particle_data *p = &P[i];
      memset(p, 0, sizeof(*p));
      p->Type = i < N_gas ? 0 : 1;
      p->ID = id;
      p->Mass = p->Type == 0 ? 0.18 : 1.0;
      p->TimeBin = 10 + (int) (8 * noise(id, 1));
      p->Ti_begstep = All.Ti_Current - ((integertime) 1 << p->TimeBin) / 2;
      int clump = (int) (64 * noise(id, 2));
      for(int k = 0; k < 3; k++)
        {
          double centre = All.BoxSize * noise(clump, 10 + k);
          p->Pos[k] = centre + 2.0 * (noise(id, 3 + k) - 0.5) * (1 + 4 * noise(id, 6));
          p->Vel[k] = 300 * sin(p->Pos[k] / 7.0) + 50 * (noise(id, 7 + k) - 0.5);
          p->GravAccel[k] = 1e3 * cos(p->Pos[k] / 5.0);
        }
      p->Hsml = 0.1 + noise(id, 12);
      p->GrNr = GRNR_NONE;
      p->SubNr = GRNR_NONE;
      if(p->Type == 0)
        {
          struct sph_particle_data *s = &SphP[i];
          memset(s, 0, sizeof(*s));
          s->Density = s->WeightedDensity = 10 * exp(-4 * noise(id, 13));
          s->Entropy = 0.5 * s->Density;
          for(int k = 0; k < BG_NELEMENTS; k++)
            s->Metals[k] = s->MetalsSmoothed[k] = p->Mass * 0.01 / (k + 1) * noise(clump, 20 + k);
          s->Metallicity = s->MetallicitySmoothed = 0.01 * noise(clump, 30);
          s->MaximumTemperature = 1e4 * (1 + noise(id, 31));
        }
    }
  reconstruct_timebins();
}

/* A dataset of the snapshot, held whole in memory. */
struct plain_dataset {
  std::string name;
  hid_t type;
  int rank;
  hsize_t dims[2];
  std::vector<char> bytes;
};

void collect(hid_t group, const std::string &path, std::vector<plain_dataset> *out)
{
  hsize_t nobj;
  H5Gget_num_objs(group, &nobj);
  for(hsize_t k = 0; k < nobj; k++)
    {
      char name[256];
      H5Gget_objname_by_idx(group, k, name, sizeof(name));
      std::string full = path + "/" + name;
      if(H5Gget_objtype_by_idx(group, k) == H5G_GROUP)
        {
          hid_t sub = H5Gopen2(group, name, H5P_DEFAULT);
          collect(sub, full, out);
          H5Gclose(sub);
          continue;
        }
      hid_t ds = H5Dopen2(group, name, H5P_DEFAULT);
      hid_t space = H5Dget_space(ds);
      plain_dataset d;
      d.name = full;
      d.type = H5Tget_native_type(H5Dget_type(ds), H5T_DIR_DEFAULT);
      d.rank = H5Sget_simple_extent_dims(space, d.dims, NULL);
      d.bytes.resize(H5Sget_simple_extent_npoints(space) * H5Tget_size(d.type));
      H5Dread(ds, d.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.bytes.data());
      H5Sclose(space);
      H5Dclose(ds);
      out->push_back(std::move(d));
    }
}

/* the particle datasets of one snapshot file */
std::vector<plain_dataset> read_particle_datasets(const std::string &fname)
{
  std::vector<plain_dataset> out;
  hid_t file = H5Fopen(fname.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      std::string group = "/PartType" + std::to_string(type);
      if(H5Lexists(file, group.c_str(), H5P_DEFAULT) <= 0)
        continue;
      hid_t g = H5Gopen2(file, group.c_str(), H5P_DEFAULT);
      collect(g, group, &out);
      H5Gclose(g);
    }
  H5Fclose(file);
  return out;
}

void write_plain(const std::string &fname, const std::vector<plain_dataset> &datasets)
{
  hid_t file = H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  for(const plain_dataset &d : datasets)
    {
      hsize_t chunk[2];
      for(int i = 0; i < d.rank; i++)
        chunk[i] = std::min(d.dims[i], (hsize_t) 8192);
      hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_shuffle(plist);
      H5Pset_deflate(plist, 8);
      H5Pset_chunk(plist, d.rank, chunk);
      hid_t space = H5Screate_simple(d.rank, d.dims, NULL);
      hid_t ds = H5Dcreate2(file, d.name.c_str(), d.type, space, lcpl, plist, H5P_DEFAULT);
      H5Dwrite(ds, d.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.bytes.data());
      H5Dclose(ds);
      H5Sclose(space);
      H5Pclose(plist);
    }
  H5Pclose(lcpl);
  H5Fclose(file);
}

/* The file of snapshot num that this task wrote, or "" when it wrote none;
 * the driver left the redshift tag of the names behind. */
std::string own_file(int num)
{
  int filenr, master, last;
  distribute_file(All.NumFilesPerSnapshot, 0, 0, NTask - 1, &filenr, &master, &last);
  if(ThisTask != master)
    return "";
  char name[512];
  snprintf(name, sizeof(name), "%s/snapshot_%03d_z%03dp%03d/%s_%03d_z%03dp%03d.%d.hdf5", All.OutputDir, num,
           redshift_int, redshift_dec, All.SnapshotFileBase, num, redshift_int, redshift_dec, filenr);
  return name;
}

double timed_max(double t)
{
  double m;
  MPI_Allreduce(&t, &m, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return m;
}
}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  int log2n = argc > 1 ? atoi(argv[1]) : 21;
  int repetitions = argc > 2 ? atoi(argv[2]) : 3;
  if(log2n < 4 || log2n > 26 || repetitions < 1)
    {
      if(ThisTask == 0)
        printf("usage: bench_snapshot_write [log2 of the particle count, 4 to 26; default 21] [repetitions; default "
               "3]\n");
      MPI_Finalize();
      return 1;
    }
  const long long ntotal = 1LL << log2n;
  const long long share = ntotal / NTask + 1;

  settings(1);
  /* particles, gas records and the sort's buffers */
  All.MaxMemSize = (int) ((share * (3 * sizeof(struct particle_data) + sizeof(struct sph_particle_data))) / 1048576) +
                   256;
  mymalloc_init();
  set_units();
  velta_init_chemistry();

  All.MaxPart = (int) share;
  All.MaxPartSph = (int) share;
  All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();

  All.Ti_Current = 1 << 28;
  All.Timebase_interval = log(All.TimeMax / All.TimeBegin) / TIMELINE_TICKS;
  All.Time = All.TimeBegin * exp(All.Ti_Current * All.Timebase_interval);
  All.PM_Ti_begstep = All.Ti_Current - 4096;
  All.PM_Ti_endstep = All.Ti_Current + 4096;
  init_drift_table();
  bench_make_and_load_cooling_tables(PCX_MAKE_COOLING_TABLES, COOLING_DIR, "bench_snapshot_write");
  make_particles(ntotal);
  DumpFlag = 1;
  /* the writer alone, as the conversion mode runs it: no group-finding pass
   * before the snapshot */
  RestartFlag = 4;

  warm_arena(1048576);

  if(ThisTask == 0)
    std::filesystem::create_directories(OUTPUT_DIR);
  MPI_Barrier(MPI_COMM_WORLD);

  const int layouts[2] = {1, NTask};
  double t_driver[2] = {1e30, 1e30}, t_plain[2] = {1e30, 1e30};
  for(int r = 0; r < repetitions; r++)
    for(int l = 0; l < 2; l++)
      {
        settings(layouts[l]);
        int num = l;

        MPI_Barrier(MPI_COMM_WORLD);
        double t0 = MPI_Wtime();
        savepositions(num, 0);
        MPI_Barrier(MPI_COMM_WORLD);
        t_driver[l] = std::min(t_driver[l], timed_max(MPI_Wtime() - t0));

        std::string mine = own_file(num);
        std::vector<plain_dataset> datasets;
        if(!mine.empty())
          datasets = read_particle_datasets(mine);

        MPI_Barrier(MPI_COMM_WORLD);
        t0 = MPI_Wtime();
        if(!mine.empty())
          write_plain(std::string(OUTPUT_DIR) + "plain_" + std::to_string(num) + "_" + std::to_string(ThisTask) +
                          ".hdf5",
                      datasets);
        MPI_Barrier(MPI_COMM_WORLD);
        t_plain[l] = std::min(t_plain[l], timed_max(MPI_Wtime() - t0));
      }

  if(ThisTask == 0)
    {
      printf("\nparticles: %lld (half gas, half dark matter) on %d tasks\n", ntotal, NTask);
      for(int l = 0; l < 2; l++)
        printf("%d file(s): output driver %8.3f s, plain HDF5 write %8.3f s, ratio %.3f (target: at most 1.5)\n",
               layouts[l], t_driver[l], t_plain[l], t_driver[l] / t_plain[l]);
      fflush(stdout);
      /* BENCH_KEEP_OUTPUT=1 keeps the files, to compare two builds' snapshots */
      const char *keep = getenv("BENCH_KEEP_OUTPUT");
      if(!(keep && strcmp(keep, "1") == 0))
        std::filesystem::remove_all(OUTPUT_DIR);
    }

  MPI_Finalize();
  return 0;
}
