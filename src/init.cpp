/* Preparation of every run that does not resume from restart files: the
 * particles are read from initial conditions or a stored output, a fresh
 * integer timeline is laid down, every record is put into its starting
 * state, the IDs and the star links are checked and the domain is
 * decomposed for the first time.  The analysis modes do their single job
 * here and end the run. */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>
#include <dirent.h>
#include <sys/stat.h>

#include "allvars.h"
#include "fof.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

namespace {

/* stops of the ID test and the star links */
constexpr int STOP_EMPTY_TASK = 8;
constexpr int STOP_DUPLICATE_ID = 12;
constexpr int STOP_DUPLICATE_ID_AT_BORDER = 13;
constexpr int STOP_STAR_CROSS_INDEX = 111112;

/* the conversion of the file's energies into entropies */
constexpr double STARTUP_ENERGY_TOLERANCE = 1e-6;
constexpr int STARTUP_ENERGY_MAXPASS = 100;
constexpr int STOP_ENERGY_CONVERSION = 9272;

/* 3 / (4 pi): a sphere's volume per cubed radius, inverted */
constexpr double THREE_OVER_FOUR_PI = 0.238732414637843;

int is_stored_output_mode(void)
{
  return RestartFlag >= 2 && RestartFlag <= 6;
}

/* A mode that needs a snapshot number and got none has nothing to work on:
 * every task sees the same command line and stops with a failure status. */
void require_snapshot_number(void)
{
  if(!is_stored_output_mode() || RestartSnapNum >= 0)
    return;

  if(ThisTask == 0)
    switch(RestartFlag)
      {
        case 2:
          printf("Need to give the snapshot number if you want to restart from a snapshot...\n");
          break;
        case 3:
          printf("Need to give the snapshot number if FOF/LUMTRAK is selected for output\n");
          break;
        case 4:
          printf("Need to give the snapshot number if snapshot should be converted\n");
          break;
        case 5:
          printf("Need to give the snapshot number if power spectrum and two-point correlation function should be "
                 "calculated\n");
          break;
        default:
          printf("Need to give the snipshot number if FOF/LUMTRAK is selected for output\n");
          break;
      }
  endrun_settings_error();
}

void check_ic_format(void)
{
  if(All.ICFormat >= 1 && All.ICFormat <= 4)
    return;
  if(ThisTask == 0)
    printf("ICFormat=%d not supported.\n", All.ICFormat);
  endrun_settings_error();
}

/* Modes 3 and 6: the group and subhalo catalogues of the snapshot or
 * snipshot named on the command line, then the end of the run; any failure
 * of the catalogues stops the run before with its own code. */
[[noreturn]] void write_group_catalogue_of_output(void)
{
  double t0 = second();
  fof_fof(RestartSnapNum, RestartFlag == 3 ? 0 : 1);
  double t = timediff(t0, second()), sum = 0;
  MPI_Reduce(&t, &sum, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf("Finished FOF, total time doing fof/lumtrak = %g s\n", sum / NTask);
      fflush(stdout);
    }
  endrun(0);
}

void set_redshift_of_output(double a)
{
  set_output_redshift(a);
}

/* "snapshot_..." or "snipshot_..." of number num and a redshift tag under
 * OutputDir. */
std::string stored_output_directory(const char *kind, int num, int zint, int zdec)
{
  return string_printf("%s/%s_%03d_z%03dp%03d", All.OutputDir, kind, num, zint, zdec);
}

/* Each task looks for itself; the search goes on until every task sees the
 * directory, so that all tasks take the same branch. */
int directory_exists_on_all_tasks(const std::string &dir)
{
  struct stat st;
  int exists = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int all_exist = 0;
  MPI_Allreduce(&exists, &all_exist, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all_exist;
}

/* Task 0: the redshift tags of the directories of OutputDir that are named
 * as output num of the kind, in ascending order of their tags. */
std::vector<std::pair<int, int>> stored_output_tags_on_disk(const char *kind, int num)
{
  std::vector<std::pair<int, int>> tags;
  std::string prefix = string_printf("%s_%03d_z", kind, num);
  DIR *d = opendir(All.OutputDir);
  if(!d)
    return tags;
  while(struct dirent *e = readdir(d))
    {
      int zint, zdec;
      if(strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 ||
         sscanf(e->d_name + prefix.size(), "%dp%d", &zint, &zdec) != 2)
        continue;
      /* exactly the name the writer gives, nothing before or after */
      if(string_printf("%s%03dp%03d", prefix.c_str(), zint, zdec) != e->d_name)
        continue;
      struct stat st;
      if(stat(stored_output_directory(kind, num, zint, zdec).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        tags.push_back({zint, zdec});
    }
  closedir(d);
  std::sort(tags.begin(), tags.end());
  return tags;
}

/* Stored output num of the kind ("snapshot" or "snipshot") as the run
 * wrote it: the directory named by the entry of its output list when there
 * is one and the directory exists (snipshots also a nearby decimal, as the
 * writer's time may differ from the list's in the last digit), else the one
 * directory of that number in OutputDir, whatever its redshift.  Runs with
 * regularly spaced outputs have no list at all.  Sets redshift_int and
 * redshift_dec to the tag of the directory; no such directory, or several
 * that the list does not decide between, stop the run. */
void find_stored_output(const char *kind, int num, const double *list, int length)
{
  const int listed = num < length;
  int list_zint = 0, list_zdec = 0;
  if(listed)
    {
      set_redshift_of_output(list[num]);
      list_zint = redshift_int;
      list_zdec = redshift_dec;
      if(strcmp(kind, "snipshot") == 0)
        {
          if(find_snipshot_directory(num, &redshift_int, &redshift_dec))
            return;
        }
      else if(directory_exists_on_all_tasks(stored_output_directory(kind, num, redshift_int, redshift_dec)))
        return;
    }

  int found[3] = {0, 0, 0}; /* the number of candidates and the tag of the first */
  std::string names;
  if(ThisTask == 0)
    {
      std::vector<std::pair<int, int>> tags = stored_output_tags_on_disk(kind, num);
      found[0] = (int) tags.size();
      if(!tags.empty())
        {
          found[1] = tags[0].first;
          found[2] = tags[0].second;
        }
      for(const auto &tag : tags)
        names += "\n  " + stored_output_directory(kind, num, tag.first, tag.second);
    }
  MPI_Bcast(found, 3, MPI_INT, 0, MPI_COMM_WORLD);

  if(found[0] == 1)
    {
      redshift_int = found[1];
      redshift_dec = found[2];
      if(ThisTask == 0 && listed)
        printf("The output list puts %s %d at redshift %g, but its directory is %s: reading that one.\n", kind, num,
               1 / list[num] - 1, stored_output_directory(kind, num, redshift_int, redshift_dec).c_str());
      return;
    }

  if(ThisTask == 0)
    {
      std::string pattern = string_printf("%s/%s_%03d_zIIIpDDD", All.OutputDir, kind, num);
      std::string from_list =
          listed ? string_printf(" (its output list entry names %s)",
                                 stored_output_directory(kind, num, list_zint, list_zdec).c_str())
                 : std::string();
      if(found[0] == 0)
        printf("No %s of number %d found: there is no directory %s%s.\n", kind, num, pattern.c_str(),
               from_list.c_str());
      else
        printf("The %s number %d is ambiguous: %d directories match %s%s, and the run cannot tell which one to "
               "read:%s\n",
               kind, num, found[0], pattern.c_str(), from_list.c_str(), names.c_str());
      fflush(stdout);
    }
  endrun_settings_error();
}

std::string stored_output_file_base(const char *kind, const char *base, int num)
{
  return string_printf("%s/%s_%03d_z%03dp%03d", stored_output_directory(kind, num, redshift_int, redshift_dec).c_str(),
                       base, num, redshift_int, redshift_dec);
}

/* Modes 2 to 6 read an output of this run; its files are HDF5 whatever the
 * format of the initial conditions, and its own time (the header's) names
 * every file the mode writes. */
void read_particles(void)
{
  if(RestartFlag >= 2 && RestartFlag <= 5)
    {
      find_stored_output("snapshot", RestartSnapNum, All.OutputListTimes, All.OutputListLength);
      read_stored_output(stored_output_file_base("snapshot", All.SnapshotFileBase, RestartSnapNum).c_str());
      set_redshift_of_output(All.Time);
    }
  else if(RestartFlag == 6)
    {
      find_stored_output("snipshot", RestartSnapNum, All.SmallOutputListTimes, All.SmallOutputListLength);
      read_stored_output(stored_output_file_base("snipshot", All.SmallSnapshotFileBase, RestartSnapNum).c_str());
      set_redshift_of_output(All.Time);
    }
  else if(All.ICFormat == 4)
    read_ic_cluster(All.InitCondFile);
  else
    read_ic(All.InitCondFile);
}

/* A new integer timeline from TimeBegin to TimeMax, in ln a for comoving runs. */
void start_new_timeline(void)
{
  All.Ti_Current = 0;
  if(All.ComovingIntegrationOn)
    All.Timebase_interval = (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS;
  else
    All.Timebase_interval = (All.TimeMax - All.TimeBegin) / TIMELINE_TICKS;
}

/* The number of the next snapshot: a restart from snapshot n goes on with
 * n + 1; a restart from a named file takes n from the name. */
void set_output_counters(void)
{
  All.NumCurrentTiStep = 0;
  All.SmallSnapshotFileCount = 0;
  All.FoFOutputFileCount = 0;

  All.SnapshotFileCount = 0;
  if((RestartFlag == 2 || RestartFlag == 20) && RestartSnapNum >= 0)
    All.SnapshotFileCount = RestartSnapNum + 1;
  else if(RestartFlag == 20)
    {
      int number;
      if(!snapshot_number_of_file_name(All.InitCondFile, &number))
        {
          std::string text = string_printf(
              "Your input file '%s' lacks an underscore. Cannot infer next snapshot number.\n", All.InitCondFile);
          terminate_assertion(text.c_str(), __func__, __FILE__, __LINE__);
        }
      All.SnapshotFileCount = number + 1;
    }
}

void set_output_schedules(void)
{
  /* the first step writes an energy line; TimeBegin - TimeBetStatistics can
   * round so that TimeBegin lies just short of one interval after it */
  All.TimeLastStatistics = All.TimeBegin - All.TimeBetStatistics;
  while(All.TimeBegin - All.TimeLastStatistics < All.TimeBetStatistics)
    All.TimeLastStatistics = nextafter(All.TimeLastStatistics, -HUGE_VAL);
  All.TimeNextOnTheFlyFoF = All.TimeBegin;
  All.Ti_nextsmalloutput = find_next_smalloutputtime(All.Ti_Current);
}

/* File velocities are the internal velocity variable divided by a^1.5. */
void convert_velocities(void)
{
  if(!All.ComovingIntegrationOn)
    return;
  double fac = pow(All.Time, 1.5);
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      P[i].Vel[k] *= fac;
}

/* A new run starts with no host-halo information in any slot. */
void clear_host_halo_fields(void)
{
  for(int j = 0; j < All.MaxPartMet; j++)
    MetP[j].HostHalo.Tvir = 0;
  for(int j = 0; j < All.MaxPartSph; j++)
    SphP[j].HostHalo.Tvir_Mass = 0;
  for(int j = 0; j < All.MaxPartBH; j++)
    BHP[j].HostHalo.Tvir_Mass = 0;
}

/* Mass fractions of primordial gas per element slot; elements that the
 * model does not track keep no abundance. */
void initial_abundances(double *abundance)
{
  const struct {
    const char *name;
    double value;
  } start[BG_NELEMENTS] = {{"Hydrogen", All.InitAbundance_Hydrogen},   {"Helium", All.InitAbundance_Helium},
                           {"Carbon", All.InitAbundance_Carbon},       {"Nitrogen", All.InitAbundance_Nitrogen},
                           {"Oxygen", All.InitAbundance_Oxygen},       {"Neon", All.InitAbundance_Neon},
                           {"Magnesium", All.InitAbundance_Magnesium}, {"Silicon", All.InitAbundance_Silicon},
                           {"Iron", All.InitAbundance_Iron}};

  for(int k = 0; k < BG_NELEMENTS; k++)
    abundance[k] = 0;
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      int slot = element_index(start[k].name);
      if(slot >= 0)
        abundance[slot] = start[k].value;
    }
}

/* Every particle starts at tick 0 in bin 0 without forces.  Second-order
 * initial conditions keep the true mass in OldAcc until the displacement
 * is applied. */
void reset_particles(const double *abundance)
{
  int nbh = 0;
  for(int i = 0; i < NumPart; i++)
    {
      for(int k = 0; k < 3; k++)
        P[i].GravAccel[k] = P[i].GravPM[k] = 0;

      if(P[i].Type == PARTTYPE_GAS && RestartFlag == 0)
        {
          for(int k = 0; k < BG_NELEMENTS; k++)
            SphP[i].Metals[k] = abundance[k] * P[i].Mass;
          SphP[i].Metallicity = All.InitMetallicity;
          SphP[i].MetallicitySmoothed = All.InitMetallicity;
          SphP[i].MetallicityWeightedRedshift = 0;
          SphP[i].IronFromSNIa = 0;
          SphP[i].SfFlag = 0;
          SphP[i].MaximumTemperature = 0;
          SphP[i].TimeMaximumTemperature = 0;
        }

      P[i].Ti_begstep = 0;
      P[i].Ti_current = 0;
      P[i].TimeBin = 0;

      if(header.flag_ic_info != 2)
        P[i].OldAcc = 0;

      P[i].Potential = 0;

      if(P[i].Type == PARTTYPE_BH)
        {
          nbh++;
          if(RestartFlag == 0)
            {
              struct bh_particle_data *bh = &BHP[P[i].BHID];
              bh->BH_Mass = All.SeedBlackHoleMass;
              bh->BH_CumlNumSeeds = 1;
              bh->BH_CumlAccrMass = 0;
              bh->BH_MostMassiveProgenitorID = 0;
              bh->BH_TimeLastMerger = 0;
            }
        }
    }

  MPI_Allreduce(&nbh, &All.TotBHs, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
}

void reset_gas(void)
{
  for(int i = 0; i < N_gas; i++)
    {
      SphP[i].EntropyPred = SphP[i].Entropy;
      for(int k = 0; k < 3; k++)
        {
          SphP[i].VelPred[k] = P[i].Vel[k];
          SphP[i].HydroAccel[k] = 0;
        }
      SphP[i].DtEntropy = 0;

      if(RestartFlag == 0)
        {
          P[i].Hsml = 0;
          SphP[i].Density = -1;
          SphP[i].DivVel = 0;
          SphP[i].ArtViscParam = All.ArtBulkViscConstMin;
          SphP[i].ArtDiffParam = All.ArtDiffConstMin;
          SphP[i].WeightedDensity = 0;
          SphP[i].DhsmlPressure = 0;
        }
      if(RestartFlag == 0 || RestartFlag == 2 || RestartFlag == 20)
        {
          SphP[i].FlagFeedbackDtLimiter = 0;
          SphP[i].MinTimeBin = 1000;
        }
    }
}

/* A star record must name the particle that owns it. */
void check_star_cross_indexes(void)
{
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR && (P[i].MetID >= (unsigned int) N_stars || MetP[P[i].MetID].PID != (unsigned int) i))
      {
        printf("task=%d:  error in cross-indexes for star-particle %d ID %llu\n", ThisTask, i,
               (unsigned long long) P[i].ID);
        fflush(stdout);
        endrun(STOP_STAR_CROSS_INDEX);
      }
}

void warn_if_no_gas(void)
{
  long long totgas;
  sumup_large_ints(1, &N_gas, &totgas);
  if(totgas <= 0 && ThisTask == 0)
    printf("Warning: You have compiled with VELTA, but are running a DM only simulation. Hope you intended this .. \n");
}

/* The first smoothing length of a gas particle: the smallest node above it
 * that holds ten times the mass of the desired neighbours, shrunk to the
 * sphere that would hold the neighbours at the node's mean density. */
void setup_smoothinglengths(void)
{
  for(int i = 0; i < N_gas; i++)
    {
      int no = Father[i];
      while(10 * All.DesNumNgb * P[i].Mass > Nodes[no].u.d.mass)
        {
          int father = Nodes[no].u.d.father;
          if(father < 0)
            break;
          no = father;
        }

      P[i].Hsml = Nodes[no].len * cbrt(All.DesNumNgb * THREE_OVER_FOUR_PI * P[i].Mass / Nodes[no].u.d.mass);

      /* a guess far beyond the softening comes from a poorly filled node */
      if(All.SofteningTable[0] != 0 && P[i].Hsml > 200 * All.SofteningTable[0])
        P[i].Hsml = All.SofteningTable[0];
    }

  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_BH)
        P[i].Hsml = All.SofteningTable[PARTTYPE_BH];
      else if(P[i].Type == PARTTYPE_STAR)
        P[i].Hsml = All.SofteningTable[PARTTYPE_STAR];
    }
}

void prepare_entropy_variables(void)
{
  for(int i = 0; i < N_gas; i++)
    SphP[i].EntropyVarPred = pow(SphP[i].Entropy, 0.6);
}

/* The gas block of a file holds specific energies; the entropic function
 * needs the weighted density that goes with them, and the weighted density
 * changes with the entropies.  Next to an entropy jump one density pass
 * leaves the energies several per cent off the file's, so entropies and
 * weighted densities are found again until every particle's energy is the
 * file's to STARTUP_ENERGY_TOLERANCE.  A pass takes off at least a fifth of
 * the remaining deviation, and usually more than half. */
void convert_energy_to_entropy(void)
{
  if(ThisTask == 0)
    printf("Converting u -> entropy !\n");

  double a3 = All.ComovingIntegrationOn ? All.Time * All.Time * All.Time : 1;
  double *u_file = (double *) mymalloc("u_file", (N_gas > 0 ? N_gas : 1) * sizeof(double));
  for(int i = 0; i < N_gas; i++)
    u_file[i] = SphP[i].Entropy;

  double deviation = 0;
  int pass;
  for(pass = 1; pass <= STARTUP_ENERGY_MAXPASS; pass++)
    {
      for(int i = 0; i < N_gas; i++)
        {
          SphP[i].Entropy = GAMMA_MINUS1 * u_file[i] / pow(SphP[i].WeightedDensity / a3, GAMMA_MINUS1);
          SphP[i].EntropyVarPred = pow(SphP[i].Entropy, 0.6);
        }

      density();

      /* gas without thermal energy has no relative deviation to meet */
      double local = 0;
      for(int i = 0; i < N_gas; i++)
        if(u_file[i] > 0)
          {
            double u = SphP[i].Entropy / GAMMA_MINUS1 * pow(SphP[i].WeightedDensity / a3, GAMMA_MINUS1);
            double d = fabs(u - u_file[i]) / u_file[i];
            if(!(d <= local))
              local = std::isnan(d) ? INFINITY : d;
          }
      MPI_Allreduce(&local, &deviation, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      if(ThisTask == 0)
        printf("Converting u -> entropy: pass %d, largest relative deviation of u from the file %g\n", pass,
               deviation);

      if(deviation <= STARTUP_ENERGY_TOLERANCE)
        {
          myfree(u_file);
          return;
        }
      if(!std::isfinite(deviation))
        break;
    }

  if(ThisTask == 0)
    printf("Converting u -> entropy did not converge: after %d density passes the internal energies still differ "
           "from the file's by up to %g (relative; %g wanted)\n",
           std::min(pass, STARTUP_ENERGY_MAXPASS), deviation, STARTUP_ENERGY_TOLERANCE);
  fflush(stdout);
  endrun_collective(STOP_ENERGY_CONVERSION);
}

/* Run modes 3 and 6 describe the output as it was written: every gas
 * particle keeps the densities, smoothing lengths, energies and smoothed
 * abundances stored with it, rather than values found anew at the stored
 * positions.  The weighted density that goes with the stored entropy A
 * and energy u (which the reader left in WeightedDensity) follows from
 * u = A (rho_w / a^3)^(gamma - 1) / (gamma - 1); a particle without
 * entropy or energy keeps its density as the best value there is. */
void take_stored_gas_state(void)
{
  const double a3 = All.ComovingIntegrationOn ? All.Time * All.Time * All.Time : 1;
  for(int i = 0; i < N_gas; i++)
    {
      struct sph_particle_data *gas = &SphP[i];
      const double u = gas->WeightedDensity, entropy = gas->Entropy;
      if(entropy > 0 && u > 0)
        gas->WeightedDensity = a3 * pow(GAMMA_MINUS1 * u / entropy, 1 / GAMMA_MINUS1);
      else
        gas->WeightedDensity = gas->Density;
      gas->EntropyPred = gas->Entropy;
    }
  prepare_entropy_variables();
}

/* Snipshots store neither smoothing lengths nor smoothed abundances: run
 * mode 6 finds them at the stored positions, as a run would, while the
 * stored densities and the stored energies that wait in the weighted
 * densities are set aside and kept. */
void find_gas_state_missing_from_snipshot(void)
{
  size_t n = N_gas > 0 ? N_gas : 1;
  double *rho_stored = (double *) mymalloc("rho_stored", n * sizeof(double));
  double *u_stored = (double *) mymalloc("u_stored", n * sizeof(double));
  for(int i = 0; i < N_gas; i++)
    {
      rho_stored[i] = SphP[i].Density;
      u_stored[i] = SphP[i].WeightedDensity;
    }

  prepare_entropy_variables();
  density();

  for(int i = 0; i < N_gas; i++)
    {
      SphP[i].Density = rho_stored[i];
      SphP[i].WeightedDensity = u_stored[i];
    }
  myfree(u_stored);
  myfree(rho_stored);
}

/* Snipshots store no star-formation rates, but whether each gas particle
 * forms stars and at which rate follows from its stored density, entropy
 * and metallicity through the run's own law. */
void find_star_formation_of_snipshot(void)
{
  for(int i = 0; i < N_gas; i++)
    SphP[i].Sfr = velta_get_star_formation_rate(i);
}

/* Run modes 3 and 6: the gravitational potential of every particle of the
 * stored output, from the mesh and the tree as the run computes it, for
 * the potentials of the catalogues. */
void compute_potentials_of_output(void)
{
  long_range_init_regionsize();
  compute_grav_accelerations();
}

void finish_gas(void)
{
  for(int i = 0; i < N_gas; i++)
    {
      if(header.flag_entropy_instead_u == 0)
        SphP[i].EntropyPred = SphP[i].Entropy;
      SphP[i].DtEntropy = 0;
      SphP[i].DivVel = 0;
    }
}

/* Run mode 5: the power spectrum and the two-point correlation function
 * of the snapshot. */
void measure_power_spectrum(void)
{
  long_range_init_regionsize();

  int count[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  for(int i = 0; i < NumPart; i++)
    count[P[i].Type]++;
  long long ntot_type_all[PARTTYPE_COUNT];
  sumup_large_ints(PARTTYPE_COUNT, count, ntot_type_all);

  calculate_power_spectra(RestartSnapNum, ntot_type_all);

  force_treebuild(NumPart, nullptr);
  twopoint();
  endrun(0);
}

/* Run mode 4: the snapshot written again under the base name with
 * "_converted" appended, keeping its number. */
void convert_snapshot(void)
{
  All.TimeBegin = All.Time = header.time;

  const char *suffix = "_converted";
  if(strlen(All.SnapshotFileBase) + strlen(suffix) >= sizeof(All.SnapshotFileBase))
    {
      if(ThisTask == 0)
        printf("SnapshotFileBase '%s' is too long to append '%s' (at most %d characters).\n", All.SnapshotFileBase,
               suffix, (int) sizeof(All.SnapshotFileBase) - 1);
      endrun_settings_error();
    }
  strcat(All.SnapshotFileBase, suffix);

  if(ThisTask == 0)
    {
      printf("Start writing file %s\n", All.SnapshotFileBase);
      printf("RestartSnapNum %d\n", RestartSnapNum);
      fflush(stdout);
    }

  All.TopNodeAllocFactor = 0.008;
  savepositions(RestartSnapNum, 0);
  endrun(0);
}

}  // namespace

int compare_IDs(const void *a, const void *b)
{
  MyIDType ida = *(const MyIDType *) a;
  MyIDType idb = *(const MyIDType *) b;
  if(ida < idb)
    return -1;
  if(ida > idb)
    return 1;
  return 0;
}

/* The IDs are sorted over all tasks; a duplicate then sits next to its twin,
 * either on one task or at the border of two neighbouring tasks. */
void test_id_uniqueness(void)
{
  double t0 = second();
  if(ThisTask == 0)
    {
      printf("Testing ID uniqueness...\n");
      fflush(stdout);
    }

  if(NumPart == 0)
    {
      printf("need at least one particle per cpu\n");
      fflush(stdout);
      endrun(STOP_EMPTY_TASK);
    }

  MyIDType *ids = (MyIDType *) mymalloc("ids", NumPart * sizeof(MyIDType));
  MyIDType *ids_first = (MyIDType *) mymalloc("ids_first", NTask * sizeof(MyIDType));

  for(int i = 0; i < NumPart; i++)
    ids[i] = P[i].ID;

  parallel_sort(ids, NumPart, sizeof(MyIDType), compare_IDs);

  for(int i = 1; i < NumPart; i++)
    if(ids[i] == ids[i - 1])
      {
        printf("non-unique ID=%d%09d found on task=%d (i=%d NumPart=%d)\n", (int) (ids[i] / 1000000000),
               (int) (ids[i] % 1000000000), ThisTask, i, NumPart);
        fflush(stdout);
        endrun(STOP_DUPLICATE_ID);
      }

  MPI_Allgather(&ids[0], sizeof(MyIDType), MPI_BYTE, ids_first, sizeof(MyIDType), MPI_BYTE, MPI_COMM_WORLD);

  if(ThisTask < NTask - 1 && ids[NumPart - 1] == ids_first[ThisTask + 1])
    {
      printf("non-unique ID=%d found on task=%d\n", (int) ids[NumPart - 1], ThisTask);
      fflush(stdout);
      endrun(STOP_DUPLICATE_ID_AT_BORDER);
    }

  myfree(ids_first);
  myfree(ids);

  if(ThisTask == 0)
    {
      printf("success.  took=%g sec\n", timediff(t0, second()));
      fflush(stdout);
    }
}

/* The matter density of the particles must be the Omega0 of the settings:
 * a mismatch means that the initial conditions belong to another cosmology
 * or other units. */
void check_omega(void)
{
  double mass = 0;
  for(int i = 0; i < NumPart; i++)
    mass += P[i].Mass;

  double masstot;
  MPI_Allreduce(&mass, &masstot, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

  double rho_crit = 3 * All.Hubble * All.Hubble / (8 * PI * All.G);
  double omega = masstot / (All.BoxSize * All.BoxSize * All.BoxSize) / rho_crit;

  if(fabs(omega - All.Omega0) > 1.0e-3)
    {
      if(ThisTask == 0)
        {
          printf("\n\nI've found something odd!\n");
          printf("The mass content accounts only for Omega=%g,\nbut you specified Omega=%g in the parameterfile.\n",
                 omega, All.Omega0);
          printf("\nI better stop.\n");
          fflush(stdout);
        }
      endrun_collective(1);
    }
}

/* The snipshot of a redshift lives in a directory named after its redshift
 * as the writer computed it, which may differ from the list's value in the
 * last decimal.  Nearby decimals are tried alternately upwards and
 * downwards, carrying into the integer part.  Returns 1 with the numbers of
 * the directory found, 0 when none of them exists. */
int find_snipshot_directory(int num, int *zint, int *zdec)
{
  std::string dir = stored_output_directory("snipshot", num, *zint, *zdec);
  if(directory_exists_on_all_tasks(dir))
    return 1;

  if(ThisTask == 0)
    printf("Directory %s does not exist. Trying another nearby one...\n", dir.c_str());

  const int zint0 = *zint, zdec0 = *zdec;
  for(int i = 2; i <= 200; i++)
    {
      *zint = zint0;
      *zdec = (i % 2 == 0) ? zdec0 + i / 2 : zdec0 - i / 2;
      if(*zdec >= 1000)
        {
          *zdec -= 1000;
          *zint += 1;
        }
      else if(*zdec < 0)
        {
          *zdec += 1000;
          *zint -= 1;
        }

      dir = stored_output_directory("snipshot", num, *zint, *zdec);
      if(ThisTask == 0)
        printf("Trying %s ...\n", dir.c_str());
      if(directory_exists_on_all_tasks(dir))
        {
          if(ThisTask == 0)
            printf("Directory %s does exist. Starting to read files...\n", dir.c_str());
          return 1;
        }
      if(ThisTask == 0)
        printf("Directory %s does not exist. Trying another nearby one...\n", dir.c_str());
    }
  return 0;
}

/* The number that follows the last underscore of a file name (0 when no
 * digits follow it).  Returns 0 when the name has no underscore. */
int snapshot_number_of_file_name(const char *fname, int *number)
{
  const char *underscore = strrchr(fname, '_');
  if(!underscore)
    return 0;

  long value = 0;
  for(const char *c = underscore + 1; *c >= '0' && *c <= '9'; c++)
    {
      value = 10 * value + (*c - '0');
      /* a number this long names no snapshot; keep the counter finite */
      if(value >= INT_MAX)
        {
          value = INT_MAX - 1;
          break;
        }
    }
  *number = (int) value;
  return 1;
}

/* Two type-1 masses are one mass when they agree to 1e-5 of the larger:
 * far more loosely than the rounding of masses that files store in single
 * precision (6e-8), and loosely enough for a mass copied from the six
 * digits that the run prints, while the type-1 masses of a zoom that
 * differ do so by whole factors. */
constexpr double DM_MASS_TOLERANCE = 1e-5;

bool dm_masses_agree(double m1, double m2)
{
  return fabs(m1 - m2) <= DM_MASS_TOLERANCE * std::max(fabs(m1), fabs(m2));
}

/* One dark-matter particle mass for every step that needs one.  Files give
 * the type-1 mass in their mass table or in a mass block, and both must
 * give the same run: the mass is that of the particles themselves, after
 * the gas twins took their share (second-order initial conditions hold
 * their masses aside until the first force computation).  Where the
 * type-1 masses differ, or there are none, massDMpart stands for them. */
void set_dark_matter_particle_mass(void)
{
  bool masses_aside = RestartFlag == 0 && header.flag_ic_info == 2;
  /* the largest mass and the largest negated one: the smallest */
  double local[2] = {-HUGE_VAL, -HUGE_VAL};
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_DM)
      {
        double m = masses_aside ? second_order_true_mass(i) : P[i].Mass;
        local[0] = std::max(local[0], m);
        local[1] = std::max(local[1], -m);
      }
  double global[2];
  MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  double largest = global[0], smallest = -global[1];

  All.DMCommonMass = 0;
  if(smallest > 0 && smallest <= largest && dm_masses_agree(smallest, largest))
    All.DMCommonMass = 0.5 * (smallest + largest);
  All.DMParticleMass = All.DMCommonMass > 0 ? All.DMCommonMass : All.massDMpart;
}

void init(void)
{
  All.Time = All.TimeBegin;
  set_cosmo_factors_for_current_time();

  require_snapshot_number();
  check_ic_format();

  read_particles();
  set_dark_matter_particle_mass();
  check_parameter_ranges_of_particles();

  All.Time = All.TimeBegin;
  set_cosmo_factors_for_current_time();

  /* a stored output begins the run at its own redshift */
  if(RestartFlag != 0)
    load_cooling_tables_for_current_time();

  start_new_timeline();
  set_softenings();
  set_output_counters();

  All.TotNumOfForces = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;

  if(All.ComovingIntegrationOn && All.PeriodicBoundariesOn == 1 && header.flag_ic_info != 2)
    check_omega();

  set_output_schedules();

  for(int k = 0; k < 6; k++)
    All.LevelToTimeBin[k] = 0;
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 6; k++)
      P[i].GravCost[k] = 0;

  convert_velocities();

  if(RestartFlag == 0)
    clear_host_halo_fields();

  if(ThisTask == 0)
    printf(" init: need to read some more variables from snapshot -- currently zeroed\n");

  double abundance[BG_NELEMENTS];
  initial_abundances(abundance);
  reset_particles(abundance);

  for(int bin = 0; bin < NTIMEBINS; bin++)
    TimeBinActive[bin] = 1;
  reconstruct_timebins();
  All.PM_Ti_begstep = All.PM_Ti_endstep = 0;

  reset_gas();

  test_id_uniqueness();
  velta_check_generation_ids();

  TreeReconstructFlag = 1;

  check_star_cross_indexes();
  warn_if_no_gas();

  domain_Decomposition(0, 0);

  check_star_cross_indexes();
  set_softenings();

  if(RestartFlag == 6)
    for(int i = 0; i < NumPart; i++)
      P[i].Hsml = All.MinGasHsml;

  ngb_treebuild();
  All.Ti_Current = 0;

  /* snipshots store no smoothing lengths: a zero floor would leave the gas
   * with a zero radius, so the first guesses come from the tree, as for
   * initial conditions */
  if(RestartFlag == 6 && All.MinGasHsml <= 0)
    setup_smoothinglengths();

  /* a run that goes on from a snapshot needs the densities of its own
   * first step */
  if(RestartFlag == 2 || RestartFlag == 20)
    {
      printf("Computing the predicted entropy from the internal energies read in the file...\n");
      prepare_entropy_variables();
      printf("Computing the weighted densities to get the temperatures...\n");
      density();
    }

  if(RestartFlag == 6)
    find_gas_state_missing_from_snipshot();

  if(RestartFlag == 3 || RestartFlag == 6)
    {
      take_stored_gas_state();
      compute_potentials_of_output();
    }

  if(RestartFlag == 6)
    find_star_formation_of_snipshot();

  if(RestartFlag == 0 || RestartFlag == 4)
    {
      prepare_entropy_variables();
      if(RestartFlag == 0)
        setup_smoothinglengths();
      density();
      viscosity_and_diffusion();
      if(header.flag_entropy_instead_u == 0)
        convert_energy_to_entropy();
    }

  finish_gas();

  if(RestartFlag == 3 || RestartFlag == 6)
    write_group_catalogue_of_output();

  if(RestartFlag == 5)
    measure_power_spectrum();

  if(RestartFlag == 4)
    convert_snapshot();
}
