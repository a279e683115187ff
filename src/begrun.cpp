/* Start-up: banner, settings, units, the initialisation of the subsystems in
 * their fixed order and the checks of the model's mode settings.  The
 * parameter file reader lives here too. */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include "allvars.h"
#include "fof.h"
#include "kernel.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

namespace {

void convert_stellar_feedback_modes(void)
{
  const char *mode = All.velta_stellar_feedback_mode;
  if(strcmp(mode, "thermal") == 0)
    All.velta_feedback_mode = THERMAL;
  else if(strcmp(mode, "kinetic") == 0)
    All.velta_feedback_mode = KINETIC;
  else
    All.velta_feedback_mode = INVALID_MODE;

  const char *tvir = All.velta_stellar_feedback_tvir;
  if(strcmp(tvir, "constant") == 0)
    All.velta_feedback_tvir = CONSTANT_TVIR;
  else if(strcmp(tvir, "vel_disp") == 0)
    All.velta_feedback_tvir = VEL_DISP_TVIR;
  else if(strcmp(tvir, "halo_mass") == 0)
    All.velta_feedback_tvir = HALO_MASS_TVIR;
  else
    All.velta_feedback_tvir = INVALID_TVIR;

  const char *deltat = All.velta_stellar_feedback_DeltaT;
  if(strcmp(deltat, "constant") == 0)
    All.velta_feedback_DeltaT = CONSTANT_DELTAT;
  else if(strcmp(deltat, "tvir") == 0)
    All.velta_feedback_DeltaT = VARIABLE_TVIR_DELTAT;
  else if(strcmp(deltat, "halo") == 0)
    All.velta_feedback_DeltaT = VARIABLE_HALO_DELTAT;
  else if(strcmp(deltat, "rho") == 0)
    All.velta_feedback_DeltaT = VARIABLE_RHO_DELTAT;
  else
    All.velta_feedback_DeltaT = INVALID_DELTAT;
}

/* Task 0 reports the stellar feedback selections and stops on invalid ones. */
void check_stellar_feedback_modes(void)
{
  if(ThisTask != 0)
    return;

  switch(All.velta_feedback_mode)
    {
      case THERMAL:
        printf(" Stellar Feedback mode is THERMAL\n");
        break;
      case KINETIC:
        printf(" Stellar Feedback mode is KINETIC\n");
        break;
      default:
        printf(" invalid feedback mode.\n");
        printf(" Allowed values are thermal / kinetic \n");
        endrun(-27);
    }

  switch(All.velta_feedback_tvir)
    {
      case CONSTANT_TVIR:
        printf(" Stellar Feedback virial temperature calculation is CONSTANT\n");
        break;
      case VEL_DISP_TVIR:
        printf(" Stellar Feedback virial temperature calculation is from local dm velocity dispersion. \n");
        break;
      case HALO_MASS_TVIR:
        printf(" Stellar Feedback virial temperature calculation is from fof halo mass. \n");
        break;
      default:
        printf(" invalid feedback virial temperature calculation.\n");
        printf(" Allowed values are constant / vel_disp / halo_mass .\n");
        endrun(-28);
    }

  switch(All.velta_feedback_DeltaT)
    {
      case CONSTANT_DELTAT:
        printf(" Stellar Feedback heating temperature is constant, and equal to %e [K]\n", All.SNII_Delta_T_K);
        break;
      case VARIABLE_TVIR_DELTAT:
        printf(" Stellar Feedback heating temperature is %g / Tvir * [K]\n", All.SNII_Delta_T_Divided_By_T_Vir);
        break;
      case VARIABLE_HALO_DELTAT:
        printf(" Stellar Feedback heating tempature varies with halo mass.\n");
        break;
      case VARIABLE_RHO_DELTAT:
        printf(" Stellar Feedback heating tempature varies with the density of surrounding gas at the star's birth "
               "time.\n");
        printf("SNII Feedback dT: Tmin= %f Tmax= %f normalisation= %f exponent= %f\n", All.SNII_Min_Delta_T_K,
               All.SNII_Max_Delta_T_K, All.SNII_normalisation_Delta_T_K, All.SNII_exponent_Delta_T);
        break;
      default:
        printf(" invalid feedback heating temperature: %s\n", All.velta_stellar_feedback_DeltaT);
        printf(" allowed values are constant / tvir / halo / rho \n");
        endrun(-29);
    }
}

void check_snia_model(void)
{
  if(strcmp(All.SNIa_Model, "Efolding") == 0)
    All.SNIa_Mode = 2;
  else
    {
      printf_at_collective_stop("[init]: wrong SNIa model... check your parameter file!\n");
      printf_at_collective_stop("        valid models are: Efolding\n");
      printf_at_collective_stop("        to use other models roll the code back to rev. 19874\n");
      printf_at_collective_stop("        after this revision we updated to the new SNIa rate\n");
      printf_at_collective_stop("        normalization and the older code isn't yet updated\n");
      endrun_collective(-1);
    }
  if(ThisTask == 0)
    printf("SNIa model: %s, set model to %d\n", All.SNIa_Model, All.SNIa_Mode);
}

/* What the IMF means for the type II feedback: supernovae per solar mass
 * formed, and the wind speed and mass loading that heating to a few
 * temperatures would give. */
void print_snii_feedback_summary(void)
{
  if(ThisTask != 0)
    return;
  printf("Yields initialized.\n");
  const double n_snii = integrate_imf(log10(All.SNII_MinMass_MSUN), log10(All.SNII_MaxMass_MSUN), 0, 0);
  printf(" feedback parameters: for your IMF, the number of SNe if type II per solar mass formed = %f, the energy of a "
         "single SNe = %e [erg]\n",
         n_snii, All.SNII_Energy_ERG);
  const double delta_t[] = {1e6, 1e7, 1e8, All.SNII_Delta_T_K};
  for(int k = 0; k < 4; k++)
    {
      const double u = delta_t[k] * temp_to_u_cgs_primordial();
      const double v = sqrt(2 * u);
      const double mass_loading = 2 * n_snii * All.SNII_Energy_ERG / (SOLAR_MASS * v * v);
      printf(" %s 100 percent of SNII energy, DeltaT = %e corresponds to a wind speed of %f km/s and mass loading of "
             "%f\n",
             k == 2 ? "using" : "Using", delta_t[k], v / 1e5, mass_loading);
    }
  fflush(stdout);
}

void convert_and_check_bh_feedback_mode(void)
{
  const char *mode = All.velta_blackhole_feedback_mode;
  if(strcmp(mode, "constant") == 0)
    All.velta_bh_feedback_mode = CONSTANT;
  else if(strcmp(mode, "tvir") == 0)
    All.velta_bh_feedback_mode = TVIR_DEPENDANT;
  else if(strcmp(mode, "mass") == 0)
    All.velta_bh_feedback_mode = MASS_DEPENDANT;
  else if(strcmp(mode, "mdot") == 0)
    All.velta_bh_feedback_mode = MDOT_DEPENDANT;
  else
    All.velta_bh_feedback_mode = INVALID_BH_FEEDBACK_MODE;

  if(ThisTask != 0)
    return;

  switch(All.velta_bh_feedback_mode)
    {
      case CONSTANT:
        printf(" Black hole feedback temperature will be CONSTANT\n");
        break;
      case TVIR_DEPENDANT:
        printf(" Black hole feedback temperature will be set by HALO_TVIR\n");
        break;
      case MASS_DEPENDANT:
        printf(" Black hole feedback temperature will be set by BH_MASS\n");
        break;
      case MDOT_DEPENDANT:
        printf(" Black hole feedback temperature will be set by BH_MDOT\n");
        break;
      default:
        printf(" invalid black hole feedback mode.\n");
        printf(" Allowed values are constant / tvir / mass / mdot \n");
        endrun(-31);
    }
}

}  // namespace

void set_units(void)
{
  All.UnitTime_in_s = All.UnitLength_in_cm / All.UnitVelocity_in_cm_per_s;
  All.UnitTime_in_Megayears = All.UnitTime_in_s / SEC_PER_MEGAYEAR;

  if(All.GravityConstantInternal == 0)
    All.G = GRAVITY / pow(All.UnitLength_in_cm, 3) * All.UnitMass_in_g * pow(All.UnitTime_in_s, 2);
  else
    All.G = All.GravityConstantInternal;

  All.UnitDensity_in_cgs = All.UnitMass_in_g / pow(All.UnitLength_in_cm, 3);
  All.UnitPressure_in_cgs = All.UnitMass_in_g / All.UnitLength_in_cm / pow(All.UnitTime_in_s, 2);
  All.UnitCoolingRate_in_cgs = All.UnitPressure_in_cgs / All.UnitTime_in_s;
  All.UnitEnergy_in_cgs = All.UnitMass_in_g * pow(All.UnitLength_in_cm, 2) / pow(All.UnitTime_in_s, 2);

  /* Hubble constant in internal units (h is carried in the units) */
  All.Hubble = HUBBLE * All.UnitTime_in_s;

  if(ThisTask == 0)
    {
      printf("\nHubble (internal units) = %g\n", All.Hubble);
      printf("G (internal units) = %g\n", All.G);
      printf("UnitMass_in_g = %g \n", All.UnitMass_in_g);
      printf("UnitTime_in_s = %g \n", All.UnitTime_in_s);
      printf("UnitVelocity_in_cm_per_s = %g \n", All.UnitVelocity_in_cm_per_s);
      printf("UnitDensity_in_cgs = %g \n", All.UnitDensity_in_cgs);
      printf("UnitEnergy_in_cgs = %g \n", All.UnitEnergy_in_cgs);
      printf("\n");
    }

  /* mean molecular weight of neutral primordial gas */
  double meanweight = 4.0 / (1 + 3 * HYDROGEN_MASSFRAC);
  All.MinEgySpec = 1 / meanweight * (1.0 / GAMMA_MINUS1) * (BOLTZMANN / PROTONMASS) * All.MinGasTemp;
  All.MinEgySpec *= All.UnitMass_in_g / All.UnitEnergy_in_cgs;
}

namespace {

FILE *open_log(const std::string &name, const char *mode)
{
  FILE *fd = fopen(name.c_str(), mode);
  if(!fd)
    {
      printf("error in opening file '%s'\n", name.c_str());
      fflush(stdout);
      endrun(1);
    }
  return fd;
}

/* The balance bar's legend: the symbol of each timer slot's average time and
 * of its time lost to imbalance. */
void write_balance_legend(void)
{
  static const struct {
    const char *label;
    int slot;
  } legend[] = {{"Treewalk1      = ", 1},  {"Treewalk2      = ", 2},  {"Treewait1      = ", 3},
                {"Treewait2      = ", 4},  {"Treesend       = ", 5},  {"Treerecv       = ", 6},
                {"Treebuild      = ", 8},  {"Treeupdate     = ", 9},  {"Treehmaxupdate = ", 10},
                {"Treemisc =       ", 7},  {"Domain decomp  = ", 11}, {"Density compute= ", 12},
                {"Density imbal  = ", 13}, {"Density commu  = ", 14}, {"Density misc   = ", 15},
                {"Hydro compute  = ", 16}, {"Hydro imbalance= ", 17}, {"Hydro comm     = ", 18},
                {"Hydro misc     = ", 19}, {"Drifts         = ", 20}, {"Blackhole      = ", 28},
                {"Kicks          = ", 21}, {"Potential      = ", 22}, {"PM             = ", 23},
                {"Peano-Hilbert  = ", 24}, {"Cooling & SFR  = ", 25}, {"Snapshot dump  = ", 26},
                {"FoF            = ", 27}, {"Miscellaneous  = ", 29}};

  fprintf(FdBalance, "\n");
  for(const auto &entry : legend)
    fprintf(FdBalance, "%s'%c' / '%c'\n", entry.label, CPU_Symbol[entry.slot], CPU_SymbolImbalance[entry.slot]);
  fprintf(FdBalance, "\n");
  fflush(FdBalance);
}

/* The schedules of the outputs, counted from the current tick; a resumed
 * run has written the output of its current tick already, and a restart
 * from a snapshot starts just after the snapshot it was read from. */
void set_first_output_times(void)
{
  integertime t0 = All.Ti_Current;
  if(RestartFlag == 2 || RestartFlag == 20)
    t0 = All.Ti_Current + 100;
  else if(RestartFlag == 1)
    t0 = All.Ti_Current + 1;

  All.Ti_nextoutput = find_next_outputtime(t0);
  All.Ti_nextsmalloutput = find_next_smalloutputtime(t0);
  All.Ti_nextfofoutput = All.FoFOutputListOn ? find_next_fofoutputtime(t0) : TIMELINE_NEVER;

  /* the diagnostics of a resumed run's current time were written before
   * its restart files */
  double time0 = RestartFlag == 1 ? nextafter(All.Time, TIME_NEVER) : All.Time;
  All.Ti_nextgridoutput = find_next_gridoutputtime(time0);
  All.Ti_nextlosoutput = find_next_losoutputtime(time0);
}

}  // namespace

/* Every log is opened once per process: overwritten by a new run, appended
 * to by every restart. */
void open_outputfiles(void)
{
  const char *mode = RestartFlag == 0 ? "w" : "a";
  const std::string dir = All.OutputDir;

  if(ThisTask == 0)
    mkdir((dir + "blackhole_details").c_str(), 02755);
  MPI_Barrier(MPI_COMM_WORLD);

  FdBlackHolesDetails =
      open_log(dir + "blackhole_details/blackhole_details_" + std::to_string(ThisTask) + ".txt", mode);
  FdBlackHolesTimeScales =
      open_log(dir + "blackhole_details/blackhole_timescales_" + std::to_string(ThisTask) + ".txt", mode);
  if(ThisTask == 0)
    {
      fprintf(FdBlackHolesDetails,
              "# P.ID Time BH_Mass(subgrid)[UM]  BH_Masss(particle)[UM] Mdot[UM/UT] rho[physical, MU/LU^3] "
              "c_sound[physical, UV] BH_vel[physical, UV] (x,y,z) [co-moving, UL] gas_vel [co-moving, UV]\n");
      fprintf(FdBlackHolesTimeScales,
              "# P.ID Time  Vorticity(x,y,z) [physical units, UV] viscoustime [Physical units,UT ], "
              "bonditime[physical unit, UT]bondi radius [physical, LU] \n");
      fflush(FdBlackHolesDetails);
      fflush(FdBlackHolesTimeScales);
    }

  if(ThisTask != 0)
    return;

  FdCPU = open_log(dir + All.CpuFile, mode);
  FdInfo = open_log(dir + All.InfoFile, mode);
  FdEnergy = open_log(dir + All.EnergyFile, mode);
  FdTimings = open_log(dir + All.TimingsFile, mode);
  FdTimebin = open_log(dir + All.TimebinFile, mode);
  FdBalance = open_log(dir + "balance.txt", mode);
  write_balance_legend();

  FdStellarFeedback = open_log(dir + "stellar_feedback.txt", mode);
  FdBlackHoles = open_log(dir + "blackholes.txt", mode);
  FdVeltaBlackHoles = open_log(dir + "velta_blackholes.txt", mode);
  fprintf(FdVeltaBlackHoles, " aexp N_BH(total) N_BH(active) M_sun[Msun] M_tot[Msun] BH_Mdot[Msun/yr] "
                             "E_BH[10^51 erg]  E_lost[10^51 erg] E_recv[10^51 erg]\n");
  fflush(FdVeltaBlackHoles);
  FdSfr = open_log(dir + "sfr.txt", mode);
  FdMetTot = open_log(dir + "metals_tot.txt", mode);
  FdMetGas = open_log(dir + "metals_gas.txt", mode);
  FdMetStars = open_log(dir + "metals_stars.txt", mode);
  FdMetSF = open_log(dir + "metals_sf.txt", mode);
  FdSNIa = open_log(dir + "SNIa.txt", mode);

  write_log_files_header();
}

/* Flushes and closes every log this task holds. */
void close_outputfiles(void)
{
  FILE **logs[] = {&FdBlackHolesDetails, &FdBlackHolesTimeScales, &FdCPU, &FdInfo, &FdEnergy, &FdTimings,
                   &FdTimebin, &FdBalance, &FdStellarFeedback, &FdBlackHoles, &FdVeltaBlackHoles, &FdSfr,
                   &FdMetTot, &FdMetGas, &FdMetStars, &FdMetSF, &FdSNIa};
  for(FILE **fd : logs)
    if(*fd)
      {
        fclose(*fd);
        *fd = nullptr;
      }
}

void begrun(void)
{
  /* The numerical integrals of the model ignore the integrator's status, so
   * the library must not abort on its own. */
  gsl_set_error_handler_off();

  if(ThisTask == 0)
    {
      printf("\nThis is P-Corvex, version %s.\n", P_CORVEX_VERSION);
      printf("\nRunning on %d MPI tasks.\n", NTask);
      printf("\nCode was compiled with settings:\n");
      output_compile_time_options();
      printf("Size of particle structure       %d  [bytes]\n", (int) sizeof(struct particle_data));
      printf("\nSize of sph particle structure   %d  [bytes]\n", (int) sizeof(struct sph_particle_data));
      printf("\nSize of star particle structure %d  [bytes]\n\n", (int) sizeof(struct met_particle_data));
      printf("\nSize of BH particle structure    %d  [bytes]\n\n", (int) sizeof(struct bh_particle_data));
      fflush(stdout);
    }

  read_parameter_file(ParameterFile);

  mymalloc_init();

  set_units();

  ewald_init();

  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
  inverse_boxSize = 1.0 / All.BoxSize;

  random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(random_generator, 42);
  set_random_numbers();

  /* converting a snapshot needs no gravity; its catalogues need the
   * potentials */
  if(RestartFlag != 4)
    long_range_init();

  GrNr = -1;

  set_velta_units();

  if(ThisTask == 0)
    {
      printf("The Jeans mass (assuming a neutral, primordial gas) at the EOS threshold is %e Msun\n",
             (1e7 / All.HubbleParam) * pow(All.EOS_Jeans_TempNorm_K / 1e4, 1.5) /
                 sqrt(All.EOS_Jeans_MinPhysDens_HpCM3 / All.InitAbundance_Hydrogen / 0.1));
      fflush(stdout);
    }

  velta_init_chemistry();

  if(ThisTask == 0)
    {
      printf("Chemistry initialized.\n");
      fflush(stdout);
    }

  All.MinFoFMassForNewSeed = All.MinFoFMassForNewSeed_Msun * SOLAR_MASS / All.UnitMass_in_g;
  All.SeedBlackHoleMass = All.SeedBlackHoleMass_Msun * SOLAR_MASS / All.UnitMass_in_g;

  convert_stellar_feedback_modes();
  check_stellar_feedback_modes();
  check_snia_model();

  velta_init_imf();
  if(ThisTask == 0)
    {
      printf("IMF initialized.\n");
      fflush(stdout);
    }
  velta_init_yields();
  print_snii_feedback_summary();

  convert_and_check_bh_feedback_mode();
  fflush(stdout);

  All.Time = All.TimeBegin;
  velta_init_cool();
  load_cooling_tables_for_current_time();

  velta_initialize_aperturenames();

  /* the group finders' modes need no account of the stellar model */
  if(RestartFlag != 3 && RestartFlag != 6)
    velta_test_stellar_evolution();

  All.TimeLastRestartFile = CPUThisRun;

  /* The run modes that start from particle files are prepared by init();
   * every other mode resumes from restart files.  Settings of the outputs
   * fail here, not at the first snapshot hours later: for a run from
   * particle files before its preparation, whose density passes share the
   * buffer; after a resume, which brings the stored settings.  Modes 3 to 6
   * end inside init(). */
  if(RestartFlag == 0 || (RestartFlag >= 2 && RestartFlag <= 6) || RestartFlag == 20)
    {
      if(RestartFlag == 0 || RestartFlag == 2 || RestartFlag == 20)
        check_snapshot_settings();
      init();
    }
  else
    {
      resume_from_restart_files();
      load_cooling_tables_for_current_time();
      check_snapshot_settings();
    }

  std::string contfile = std::string(All.OutputDir) + "cont";
  unlink(contfile.c_str());

  complete_startup();
}

/* The last steps of start-up, once the particles and the timeline exist:
 * the logs, the high-resolution region, the time-bin lists and drift
 * tables, and the first output times. */
void complete_startup(void)
{
  open_outputfiles();

  long_range_init_regionsize();

  reconstruct_timebins();
  if(All.ComovingIntegrationOn)
    init_drift_table();

  /* A fresh timeline ends at its last tick; a resumed one keeps the end
   * stored with it, which a later TimeMax may have moved. */
  if(RestartFlag != 1)
    All.Ti_TimeMax = TIMELINE_TICKS;

  set_first_output_times();

  /* after a resume the cadence counts from the start of this process */
  All.TimeLastRestartFile = CPUThisRun;
}

namespace {

constexpr int NUM_KEYS = 210;
constexpr int MAX_LINE = 200; /* a line holds at most 199 characters */

struct parameter_key {
  const char *tag;
  enum ParType type;
  void *addr;
  int kept_on_resume; /* 1: a resume keeps the value of the restart files */
};

/* The key table in its fixed order, with the receiving fields taken from rec.
 * The order is the order of InputPars and of the missing-key reports. */
void build_key_table(struct global_data_all_processes *rec, parameter_key *keys)
{
  const parameter_key table[NUM_KEYS] = {
      {"InitCondFile", TypeString, rec->InitCondFile, 1},
      {"OutputDir", TypeString, rec->OutputDir, 0},
      {"SnapshotFileBase", TypeString, rec->SnapshotFileBase, 0},
      {"EnergyFile", TypeString, rec->EnergyFile, 0},
      {"CpuFile", TypeString, rec->CpuFile, 0},
      {"InfoFile", TypeString, rec->InfoFile, 0},
      {"TimingsFile", TypeString, rec->TimingsFile, 0},
      {"TimebinFile", TypeString, rec->TimebinFile, 0},
      {"RestartFile", TypeString, rec->RestartFile, 0},
      {"ResubmitCommand", TypeString, rec->ResubmitCommand, 0},
      {"OutputListFilename", TypeString, rec->OutputListFilename, 0},
      {"OutputListOn", TypeInt, &rec->OutputListOn, 0},
      {"Omega0", TypeReal, &rec->Omega0, 1},
      {"OmegaBaryon", TypeReal, &rec->OmegaBaryon, 1},
      {"OmegaLambda", TypeReal, &rec->OmegaLambda, 1},
      {"HubbleParam", TypeReal, &rec->HubbleParam, 1},
      {"BoxSize", TypeReal, &rec->BoxSize, 1},
      {"PeriodicBoundariesOn", TypeInt, &rec->PeriodicBoundariesOn, 1},
      {"MaxMemSize", TypeInt, &rec->MaxMemSize, 1},
      {"TimeOfFirstSnapshot", TypeReal, &rec->TimeOfFirstSnapshot, 1},
      {"CpuTimeBetRestartFile", TypeReal, &rec->CpuTimeBetRestartFile, 0},
      {"TimeBetStatistics", TypeReal, &rec->TimeBetStatistics, 0},
      {"TimeBegin", TypeReal, &rec->TimeBegin, 1},
      {"TimeMax", TypeReal, &rec->TimeMax, 1},
      {"TimeBetSnapshot", TypeReal, &rec->TimeBetSnapshot, 0},
      {"UnitVelocity_in_cm_per_s", TypeReal, &rec->UnitVelocity_in_cm_per_s, 1},
      {"UnitLength_in_cm", TypeReal, &rec->UnitLength_in_cm, 1},
      {"UnitMass_in_g", TypeReal, &rec->UnitMass_in_g, 1},
      {"TreeDomainUpdateFrequency", TypeReal, &rec->TreeDomainUpdateFrequency, 0},
      {"ErrTolIntAccuracy", TypeReal, &rec->ErrTolIntAccuracy, 0},
      {"ErrTolTheta", TypeReal, &rec->ErrTolTheta, 1},
      {"ErrTolThetaLumtrak", TypeReal, &rec->ErrTolThetaLumtrak, 1},
      {"ErrTolForceAcc", TypeReal, &rec->ErrTolForceAcc, 0},
      {"MinGasHsmlFractional", TypeReal, &rec->MinGasHsmlFractional, 0},
      {"MaxSizeTimestep", TypeReal, &rec->MaxSizeTimestep, 0},
      {"MinSizeTimestep", TypeReal, &rec->MinSizeTimestep, 0},
      {"MaxRMSDisplacementFac", TypeReal, &rec->MaxRMSDisplacementFac, 0},
      {"ArtBulkViscConst", TypeReal, &rec->ArtBulkViscConst, 1},
      {"ArtBulkViscConstMin", TypeReal, &rec->ArtBulkViscConstMin, 1},
      {"ArtDiffConst", TypeReal, &rec->ArtDiffConst, 1},
      {"ArtDiffConstMin", TypeReal, &rec->ArtDiffConstMin, 1},
      {"CourantFac", TypeReal, &rec->CourantFac, 0},
      {"DesNumNgb", TypeInt, &rec->DesNumNgb, 1},
      {"DesLinkNgb", TypeInt, &rec->DesLinkNgb, 1},
      {"MaxNumNgbDeviation", TypeReal, &rec->MaxNumNgbDeviation, 1},
      {"ComovingIntegrationOn", TypeInt, &rec->ComovingIntegrationOn, 1},
      {"ICFormat", TypeInt, &rec->ICFormat, 1},
      {"SnapFormat", TypeInt, &rec->SnapFormat, 1},
      {"FoFFormat", TypeInt, &rec->FoFFormat, 1},
      {"NumFilesPerSnapshot", TypeInt, &rec->NumFilesPerSnapshot, 1},
      {"NumFilesWrittenInParallel", TypeInt, &rec->NumFilesWrittenInParallel, 0},
      {"ResubmitOn", TypeInt, &rec->ResubmitOn, 0},
      {"CoolingOn", TypeInt, &rec->CoolingOn, 1},
      {"StarformationOn", TypeInt, &rec->StarformationOn, 1},
      {"TypeOfTimestepCriterion", TypeInt, &rec->TypeOfTimestepCriterion, 0},
      {"TypeOfOpeningCriterion", TypeInt, &rec->TypeOfOpeningCriterion, 0},
      {"TimeLimitCPU", TypeReal, &rec->TimeLimitCPU, 0},
      {"SofteningHalo", TypeReal, &rec->SofteningHalo, 1},
      {"SofteningDisk", TypeReal, &rec->SofteningDisk, 1},
      {"SofteningBulge", TypeReal, &rec->SofteningBulge, 1},
      {"SofteningGas", TypeReal, &rec->SofteningGas, 1},
      {"SofteningStars", TypeReal, &rec->SofteningStars, 1},
      {"SofteningBndry", TypeReal, &rec->SofteningBndry, 1},
      {"SofteningHaloMaxPhys", TypeReal, &rec->SofteningHaloMaxPhys, 1},
      {"SofteningDiskMaxPhys", TypeReal, &rec->SofteningDiskMaxPhys, 1},
      {"SofteningBulgeMaxPhys", TypeReal, &rec->SofteningBulgeMaxPhys, 1},
      {"SofteningGasMaxPhys", TypeReal, &rec->SofteningGasMaxPhys, 1},
      {"SofteningStarsMaxPhys", TypeReal, &rec->SofteningStarsMaxPhys, 1},
      {"SofteningBndryMaxPhys", TypeReal, &rec->SofteningBndryMaxPhys, 1},
      {"BufferSize", TypeReal, &rec->BufferSize, 0},
      {"PartAllocFactor", TypeReal, &rec->PartAllocFactor, 1},
      {"GravityConstantInternal", TypeReal, &rec->GravityConstantInternal, 1},
      {"InitGasTemp", TypeReal, &rec->InitGasTemp, 1},
      {"MinGasTemp", TypeReal, &rec->MinGasTemp, 1},
      {"TimeBetOnTheFlyFoF", TypeReal, &rec->TimeBetOnTheFlyFoF, 1},
      {"BHAllocFactor", TypeReal, &rec->BHfactor, 1},
      {"BlackHoleAccretionFactor", TypeReal, &rec->BlackHoleAccretionFactor, 1},
      {"BlackHoleEddingtonFactor", TypeReal, &rec->BlackHoleEddingtonFactor, 1},
      {"SeedBlackHoleMass_Msun", TypeReal, &rec->SeedBlackHoleMass_Msun, 1},
      {"MinFoFMassForNewSeed_Msun", TypeReal, &rec->MinFoFMassForNewSeed_Msun, 1},
      {"BH_maxHeatingProbability", TypeReal, &rec->BH_maxHeatingProbability, 0},
      {"BH_MaxMergingDistanceFactor", TypeReal, &rec->BH_MaxMergingDistanceFactor, 0},
      {"BH_MaxRepositionDistanceFactor", TypeReal, &rec->BH_MaxRepositionDistanceFactor, 0},
      {"BlackHoleNgbFactor", TypeReal, &rec->BlackHoleNgbFactor, 1},
      {"BlackHoleMaxAccretionRadius", TypeReal, &rec->BlackHoleMaxAccretionRadius, 0},
      {"massDMpart", TypeReal, &rec->massDMpart, 1},
      {"BlackHoleFeedbackFactor", TypeReal, &rec->BlackHoleFeedbackFactor, 1},
      {"RunLabel", TypeString, rec->RunLabel, 0},
      {"REION_H_ZCenter", TypeReal, &rec->REION_H_ZCenter, 0},
      {"REION_H_Heating_EVpH", TypeReal, &rec->REION_H_Heating_EVpH, 0},
      {"REION_He_ZCenter", TypeReal, &rec->REION_He_ZCenter, 0},
      {"REION_He_ZSigma", TypeReal, &rec->REION_He_ZSigma, 0},
      {"REION_He_Heating_EVpH", TypeReal, &rec->REION_He_Heating_EVpH, 0},
      {"CoolTablePath", TypeString, rec->CoolTablePath, 0},
      {"MetDepCoolingOn", TypeInt, &rec->MetDepCoolingOn, 0},
      {"StellarEnergyFeedbackOn", TypeInt, &rec->StellarEnergyFeedbackOn, 0},
      {"StellarMetalFeedbackOn", TypeInt, &rec->StellarMetalFeedbackOn, 0},
      {"YieldTablePath", TypeString, rec->YieldTablePath, 0},
      {"MetAllocFactor", TypeReal, &rec->MetAllocFactor, 0},
      {"Generations", TypeInt, &rec->Generations, 0},
      {"EOS_NormPhysDens_HpCM3", TypeReal, &rec->EOS_NormPhysDens_HpCM3, 0},
      {"EOS_Jeans_GammaEffective", TypeReal, &rec->EOS_Jeans_GammaEffective, 0},
      {"EOS_Cool_GammaEffective", TypeReal, &rec->EOS_Cool_GammaEffective, 0},
      {"EOS_Jeans_MinPhysDens_HpCM3", TypeReal, &rec->EOS_Jeans_MinPhysDens_HpCM3, 0},
      {"EOS_Cool_MinPhysDens_HpCM3", TypeReal, &rec->EOS_Cool_MinPhysDens_HpCM3, 0},
      {"EOS_Jeans_TempNorm_K", TypeReal, &rec->EOS_Jeans_TempNorm_K, 0},
      {"EOS_Cool_TempNorm_K", TypeReal, &rec->EOS_Cool_TempNorm_K, 0},
      {"EOS_Cool_MinOverDens", TypeReal, &rec->EOS_Cool_MinOverDens, 0},
      {"EOS_Jeans_MinOverDens", TypeReal, &rec->EOS_Jeans_MinOverDens, 0},
      {"SF_SchmidtLawCoeff_MSUNpYRpKPC2", TypeReal, &rec->SF_SchmidtLawCoeff_MSUNpYRpKPC2, 0},
      {"SF_SchmidtLawExponent", TypeReal, &rec->SF_SchmidtLawExponent, 0},
      {"SF_SchmidtLawHighDensExponent", TypeReal, &rec->SF_SchmidtLawHighDensExponent, 0},
      {"SF_SchmidtLawHighDensThresh_HpCM3", TypeReal, &rec->SF_SchmidtLawHighDensThresh_HpCM3, 0},
      {"SF_THRESH_TempMargin_DEX", TypeReal, &rec->SF_THRESH_TempMargin_DEX, 0},
      {"SF_THRESH_MaxPhysDens_HpCM3", TypeReal, &rec->SF_THRESH_MaxPhysDens_HpCM3, 0},
      {"SF_THRESH_MaxPhysDensOn", TypeInt, &rec->SF_THRESH_MaxPhysDensOn, 0},
      {"SF_THRESH_MinPhysDens_HpCM3", TypeReal, &rec->SF_THRESH_MinPhysDens_HpCM3, 0},
      {"SF_THRESH_MinOverDens", TypeReal, &rec->SF_THRESH_MinOverDens, 0},
      {"SF_THRESH_MetDepSFThreshSlope", TypeReal, &rec->SF_THRESH_MetDepSFThreshSlope, 0},
      {"SF_THRESH_MetDepSFThreshNorm_HpCM3", TypeReal, &rec->SF_THRESH_MetDepSFThreshNorm_HpCM3, 0},
      {"SF_THRESH_MetDepSFThreshMaxThresh_HpCM3", TypeReal, &rec->SF_THRESH_MetDepSFThreshMaxThresh_HpCM3, 0},
      {"InitAbundance_Hydrogen", TypeReal, &rec->InitAbundance_Hydrogen, 0},
      {"InitAbundance_Helium", TypeReal, &rec->InitAbundance_Helium, 0},
      {"InitAbundance_Carbon", TypeReal, &rec->InitAbundance_Carbon, 0},
      {"InitAbundance_Nitrogen", TypeReal, &rec->InitAbundance_Nitrogen, 0},
      {"InitAbundance_Oxygen", TypeReal, &rec->InitAbundance_Oxygen, 0},
      {"InitAbundance_Neon", TypeReal, &rec->InitAbundance_Neon, 0},
      {"InitAbundance_Magnesium", TypeReal, &rec->InitAbundance_Magnesium, 0},
      {"InitAbundance_Silicon", TypeReal, &rec->InitAbundance_Silicon, 0},
      {"InitAbundance_Iron", TypeReal, &rec->InitAbundance_Iron, 0},
      {"CalciumOverSilicon", TypeReal, &rec->CalciumOverSilicon, 0},
      {"SulphurOverSilicon", TypeReal, &rec->SulphurOverSilicon, 0},
      {"InitMetallicity", TypeReal, &rec->InitMetallicity, 0},
      {"IMF_Model", TypeString, rec->IMF_Model, 0},
      {"IMF_LifetimeModel", TypeString, rec->IMF_LifetimeModel, 0},
      {"IMF_Exponent", TypeReal, &rec->IMF_Exponent, 0},
      {"IMF_MinMass_MSUN", TypeReal, &rec->IMF_MinMass_MSUN, 0},
      {"IMF_MaxMass_MSUN", TypeReal, &rec->IMF_MaxMass_MSUN, 0},
      {"AGB_MassTransferOn", TypeInt, &rec->AGB_MassTransferOn, 0},
      {"AGB_EnergyTransferOn", TypeInt, &rec->AGB_EnergyTransferOn, 0},
      {"StellarEvol_FeedbackOn", TypeInt, &rec->StellarEvol_FeedbackOn, 0},
      {"SNIa_Model", TypeString, rec->SNIa_Model, 0},
      {"SNIa_EjectaVelocity_KMpS", TypeReal, &rec->SNIa_EjectaVelocity_KMpS, 0},
      {"SNIa_Efficiency", TypeReal, &rec->SNIa_Efficiency, 0},
      {"SNIa_TimeScale", TypeReal, &rec->SNIa_TimeScale, 0},
      {"SNIa_MassTransferOn", TypeInt, &rec->SNIa_MassTransferOn, 0},
      {"SNIa_EnergyTransferOn", TypeInt, &rec->SNIa_EnergyTransferOn, 0},
      {"SNIa_EnergyTransferStochastic", TypeInt, &rec->SNIa_EnergyTransferStochastic, 0},
      {"SNIa_Energy_ERG", TypeReal, &rec->SNIa_Energy_ERG, 0},
      {"SNIa_EnergyFraction", TypeReal, &rec->SNIa_EnergyFraction, 0},
      {"SNII_MassTransferOn", TypeInt, &rec->SNII_MassTransferOn, 0},
      {"SNII_Factor_Hydrogen", TypeReal, &rec->SNII_Factor_Hydrogen, 0},
      {"SNII_Factor_Helium", TypeReal, &rec->SNII_Factor_Helium, 0},
      {"SNII_Factor_Carbon", TypeReal, &rec->SNII_Factor_Carbon, 0},
      {"SNII_Factor_Nitrogen", TypeReal, &rec->SNII_Factor_Nitrogen, 0},
      {"SNII_Factor_Oxygen", TypeReal, &rec->SNII_Factor_Oxygen, 0},
      {"SNII_Factor_Neon", TypeReal, &rec->SNII_Factor_Neon, 0},
      {"SNII_Factor_Magnesium", TypeReal, &rec->SNII_Factor_Magnesium, 0},
      {"SNII_Factor_Silicon", TypeReal, &rec->SNII_Factor_Silicon, 0},
      {"SNII_Factor_Iron", TypeReal, &rec->SNII_Factor_Iron, 0},
      {"SNII_MinMass_MSUN", TypeReal, &rec->SNII_MinMass_MSUN, 0},
      {"SNII_MaxMass_MSUN", TypeReal, &rec->SNII_MaxMass_MSUN, 0},
      {"stellar_feedback_mode", TypeString, rec->velta_stellar_feedback_mode, 0},
      {"stellar_feedback_tvir", TypeString, rec->velta_stellar_feedback_tvir, 0},
      {"stellar_feedback_DeltaT", TypeString, rec->velta_stellar_feedback_DeltaT, 0},
      {"SNII_MinEnergyFraction", TypeReal, &rec->SNII_MinEnergyFraction, 0},
      {"SNII_MaxEnergyFraction", TypeReal, &rec->SNII_MaxEnergyFraction, 0},
      {"SNII_Tvir0_K", TypeReal, &rec->SNII_Tvir0_K, 0},
      {"SNII_Width_logTvir_dex", TypeReal, &rec->SNII_Width_logTvir_dex, 0},
      {"SNII_zdep_power", TypeReal, &rec->SNII_zdep_power, 0},
      {"SNII_rhogas_power", TypeReal, &rec->SNII_rhogas_power, 0},
      {"SNII_rhogas_physdensnormfac", TypeReal, &rec->SNII_rhogas_physdensnormfac, 0},
      {"MaxSmoothingLengthChange", TypeReal, &rec->MaxSmoothingLengthChange, 1},
      {"StellarEvolutionCut_Gyr", TypeReal, &rec->StellarEvolutionCut_Gyr, 0},
      {"StellarEvolutionTimestepInterval", TypeInt, &rec->StellarEvolutionTimestepInterval, 0},
      {"StellarEvolutionCut_Gyr_2", TypeReal, &rec->StellarEvolutionCut_Gyr_2, 0},
      {"StellarEvolutionTimestepInterval_2", TypeInt, &rec->StellarEvolutionTimestepInterval_2, 0},
      {"DesNumNgbStar", TypeReal, &rec->DesNumNgbStar, 0},
      {"DesNumNgbYoungStar", TypeReal, &rec->DesNumNgbYoungStar, 0},
      {"SNII_Energy_ERG", TypeReal, &rec->SNII_Energy_ERG, 0},
      {"SNII_WindDelay_YR", TypeReal, &rec->SNII_WindDelay_YR, 0},
      {"SNII_EnergyTransferOn", TypeInt, &rec->SNII_EnergyTransferOn, 0},
      {"SNII_Delta_T_K", TypeReal, &rec->SNII_Delta_T_K, 0},
      {"SNII_Delta_T_Divided_By_T_Vir", TypeReal, &rec->SNII_Delta_T_Divided_By_T_Vir, 0},
      {"SNII_Min_Delta_T_K", TypeReal, &rec->SNII_Min_Delta_T_K, 1},
      {"SNII_Max_Delta_T_K", TypeReal, &rec->SNII_Max_Delta_T_K, 1},
      {"SNII_exponent_Delta_T", TypeReal, &rec->SNII_exponent_Delta_T, 1},
      {"SNII_normalisation_Delta_T_K", TypeReal, &rec->SNII_normalisation_Delta_T_K, 1},
      {"SNII_WindIsotropicOn", TypeInt, &rec->SNII_WindIsotropicOn, 0},
      {"BlackHoleAccretionSlope", TypeReal, &rec->BlackHoleAccretionSlope, 1},
      {"BlackHoleViscousAlpha", TypeReal, &rec->BlackHoleViscousAlpha, 1},
      {"BH_feedback_mode", TypeString, rec->velta_blackhole_feedback_mode, 0},
      {"BH_ConstantHeatTemp", TypeReal, &rec->BlackHoleConstantHeatTemp, 0},
      {"BH_MinHeatTemp", TypeReal, &rec->BlackHoleMinHeatTemp, 0},
      {"BH_MaxHeatTemp", TypeReal, &rec->BlackHoleMaxHeatTemp, 0},
      {"BH_MinHeatLimit", TypeReal, &rec->BlackHoleMinHeatLimit, 0},
      {"BH_MaxHeatLimit", TypeReal, &rec->BlackHoleMaxHeatLimit, 0},
      {"BlackHoleNumberOfNeighboursToHeat", TypeReal, &rec->BlackHoleNumberOfNeighboursToHeat, 1},
      {"BlackHoleRadiativeEfficiency", TypeReal, &rec->BH_Radiative_Efficiency, 1},
      {"TimeOfFirstGridOutput", TypeReal, &rec->TimeOfFirstGridOutput, 1},
      {"TimeBetGridOutput", TypeReal, &rec->TimeBetGridOutput, 1},
      {"TimeOfFirstLineOfSight", TypeReal, &rec->TimeOfFirstLineOfSight, 1},
      {"TimeBetLineOfSight", TypeReal, &rec->TimeBetLineOfSight, 1},
      {"SmallSnapshotFileBase", TypeString, rec->SmallSnapshotFileBase, 1},
      {"SmallOutputListOn", TypeInt, &rec->SmallOutputListOn, 0},
      {"SmallOutputTar", TypeInt, &rec->SmallOutputTar, 0},
      {"TimeOfFirstSmallSnapshot", TypeReal, &rec->TimeOfFirstSmallSnapshot, 1},
      {"TimeBetSmallSnapshot", TypeReal, &rec->TimeBetSmallSnapshot, 0},
      {"FoFOutputListOn", TypeInt, &rec->FoFOutputListOn, 0},
      {"ExtraOutputListFilename", TypeString, rec->ExtraOutputListFilename, 0},
  };
  static_assert(sizeof(table) / sizeof(table[0]) == NUM_KEYS, "the parameter file has 210 keys");
  memcpy(keys, table, sizeof(table));
}

size_t field_size(const parameter_key &key)
{
  switch(key.type)
    {
      case TypeInt:
        return sizeof(int);
      case TypeReal:
        return sizeof(double);
      default:
        return MAXLEN_PARAM_STRING;
    }
}

/* Plain byte copy: the copy in OutputDir is a convenience, so a failure is
 * not reported. */
void copy_file(const std::string &from, const std::string &to)
{
  FILE *in = fopen(from.c_str(), "rb");
  if(!in)
    return;
  FILE *out = fopen(to.c_str(), "wb");
  if(!out)
    {
      fclose(in);
      return;
    }
  char buf[8192];
  size_t n;
  while((n = fread(buf, 1, sizeof buf, in)) > 0)
    if(fwrite(buf, 1, n, out) != n)
      break;
  fclose(out);
  fclose(in);
}

/* The whole word must be a number of the key's type.  The standard
 * conversions stop at the first character that does not fit, so that a
 * decimal comma ("1,515e-4") or a stray letter would otherwise pass as the
 * number in front of it, and a real number written for an integer key as
 * its integer part. */
bool parse_real(const char *text, double *value)
{
  char *end;
  *value = strtod(text, &end);
  return end != text && *end == '\0';
}

bool parse_int(const char *text, int *value)
{
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if(end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return false;
  *value = (int) v;
  return true;
}

/* Splits a line into at most three whitespace-separated words. */
int split_words(char *line, char *words[3])
{
  int n = 0;
  char *save = nullptr;
  for(char *w = strtok_r(line, " \t\r\n\v\f", &save); w && n < 3; w = strtok_r(nullptr, " \t\r\n\v\f", &save))
    words[n++] = w;
  return n;
}

/* Reads the file on task 0; returns the error flag. */
int read_parameters_on_master(const char *fname)
{
  parameter_key keys[NUM_KEYS];
  build_key_table(&All, keys);
  int pending[NUM_KEYS];
  for(int k = 0; k < NUM_KEYS; k++)
    pending[k] = 1;

  int errorFlag = 0;
  NParameters = 0;

  const std::string usedvalues = std::string(fname) + "-usedvalues";
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("Parameter file %s not found.\n", fname);
      errorFlag = 1;
    }
  else
    {
      FILE *fdout = fopen(usedvalues.c_str(), "w");
      if(!fdout)
        {
          printf("error opening file '%s' \n", usedvalues.c_str());
          errorFlag = 1;
        }
      else
        {
          printf("Obtaining parameters from file '%s':\n", fname);
          char line[MAX_LINE];
          while(fgets(line, sizeof line, fd))
            {
              char *words[3];
              if(split_words(line, words) < 2)
                continue;
              const char *tag = words[0], *value = words[1];
              if(tag[0] == '%')
                continue;

              int k;
              for(k = 0; k < NUM_KEYS; k++)
                if(pending[k] && strcmp(keys[k].tag, tag) == 0)
                  break;

              NParameters++;

              if(k == NUM_KEYS)
                {
                  printf("Error in file %s:   Tag '%s' not allowed or multiple defined.\n", fname, tag);
                  errorFlag = 1;
                  continue;
                }

              if(keys[k].type == TypeString && strlen(value) >= MAXLEN_PARAM_STRING)
                {
                  printf("Error in file %s:   Value of tag '%s' is longer than %d characters.\n", fname, tag,
                         MAXLEN_PARAM_STRING - 1);
                  pending[k] = 0;
                  errorFlag = 1;
                  continue;
                }

              double real_value = 0;
              int int_value = 0;
              if((keys[k].type == TypeReal && !parse_real(value, &real_value)) ||
                 (keys[k].type == TypeInt && !parse_int(value, &int_value)))
                {
                  printf("Error in file %s:   Value '%s' of tag '%s' is not %s.\n", fname, value, tag,
                         keys[k].type == TypeInt ? "a 32-bit integer" : "a number");
                  pending[k] = 0;
                  errorFlag = 1;
                  continue;
                }

              pending[k] = 0;
              struct input_parameters *par = &InputPars[k];
              memset(par, 0, sizeof(*par));
              snprintf(par->ParName, sizeof(par->ParName), "%s", tag);
              par->Type = keys[k].type;

              switch(keys[k].type)
                {
                  case TypeReal:
                    *(double *) keys[k].addr = real_value;
                    fprintf(fdout, "%-35s%g\n", tag, *(double *) keys[k].addr);
                    printf("%-35s%g\n", tag, *(double *) keys[k].addr);
                    par->Value.RealValue = *(double *) keys[k].addr;
                    break;
                  case TypeString:
                    strcpy((char *) keys[k].addr, value);
                    fprintf(fdout, "%-35s%s\n", tag, value);
                    printf("%-35s%s\n", tag, value);
                    snprintf(par->Value.StringValue, sizeof(par->Value.StringValue), "%s", value);
                    break;
                  case TypeInt:
                    *(int *) keys[k].addr = int_value;
                    fprintf(fdout, "%-35s%d\n", tag, *(int *) keys[k].addr);
                    printf("%-35s%d\n", tag, *(int *) keys[k].addr);
                    par->Value.IntValue = *(int *) keys[k].addr;
                    break;
                }
            }
          fclose(fdout);
          printf("\n");

          size_t len = strlen(All.OutputDir);
          if(len > 0 && All.OutputDir[len - 1] != '/')
            {
              if(len + 1 >= sizeof(All.OutputDir))
                {
                  printf("Error in file %s:   OutputDir '%s' leaves no room for the final '/' (at most %d characters).\n",
                         fname, All.OutputDir, MAXLEN_PARAM_STRING - 2);
                  errorFlag = 1;
                }
              else
                strcat(All.OutputDir, "/");
            }

          copy_file(usedvalues, std::string(All.OutputDir) + "parameters-usedvalues");
        }
      fclose(fd);
    }

  for(int k = 0; k < NUM_KEYS; k++)
    if(pending[k])
      {
        printf("Error. I miss a value for tag '%s' in parameter file '%s'.\n", keys[k].tag, fname);
        errorFlag = 1;
      }

  if(All.OutputListOn && errorFlag == 0)
    errorFlag += read_outputlist(All.OutputListFilename);
  else
    All.OutputListLength = 0;

  if(All.SmallOutputListOn && errorFlag == 0)
    errorFlag += read_smalloutputlist(All.ExtraOutputListFilename);
  else
    All.SmallOutputListLength = 0;

  if(All.FoFOutputListOn && errorFlag == 0)
    errorFlag += read_fofoutputlist(All.ExtraOutputListFilename);
  else
    All.FoFOutputListLength = 0;

  fflush(stdout);
  return errorFlag;
}

/* One failed settings check: task 0 prints the lines, every task stops. */
[[noreturn]] void settings_check_failed(const char *line1, const char *line2 = nullptr)
{
  if(ThisTask == 0)
    {
      printf("%s\n", line1);
      if(line2)
        printf("%s\n", line2);
    }
  endrun_settings_error();
}

/* Settings the fixed build requires, evaluated on every task. */
void check_build_settings(void)
{
  int n = All.NumFilesWrittenInParallel;
  if(n < 1 || (n & (n - 1)) != 0)
    settings_check_failed("NumFilesWrittenInParallel MUST be a power of 2");
  if(n > NTask)
    settings_check_failed("NumFilesWrittenInParallel MUST be smaller than number of processors");
  if(All.PeriodicBoundariesOn == 0)
    settings_check_failed("Code was compiled with periodic boundary conditions switched on.",
                          "You must set `PeriodicBoundariesOn=1', or recompile the code.");
}

/* ---- Valid ranges of the settings ----
 *
 * Every numeric key has at least one entry below, in the order of the key
 * table.  A range is decided by the formulas that use the key: a value for
 * which a formula would divide by zero, take the logarithm or root of a
 * non-positive number, or give a count, mass or probability without
 * physical meaning is outside; a value that merely switches a process off
 * (a zero coefficient, energy or factor) stays inside.  Keys whose values
 * are checked where they are used, with their own messages, or for which
 * every finite value has a meaning, carry an unbounded range with the
 * reason: such a range still refuses NaN and infinities.
 *
 * A range that only a mode, a switch or the particles of the run make
 * necessary holds under that condition alone: a key that nothing reads
 * may hold any finite value.  Conditions on the particles (the types
 * present, the mass of the type-1 particles) are decided once the particle
 * files are read; their ranges are checked then, and the others right
 * after the parameter file. */

const double INF = HUGE_VAL;
/* a range names a key that the key table lacks: a fault of the table itself */
constexpr int ENDRUN_RANGE_TABLE = 7105;

/* The weighted neighbour count of a gas particle holds its own kernel
 * weight, (4 pi / 3) W(0) h^3 = 14 (the product of the rounded constants):
 * no smoothing length gives a gas particle a smaller count. */
const double OWN_NEIGHBOUR_WEIGHT = NORM_COEFF * KERNEL_SELF;
/* the deviation of the black holes' neighbour count, in units of their
 * factor BlackHoleNgbFactor */
constexpr double BH_NGB_DEVIATION = 4;

/* Particles of each type over all tasks while the ranges that need them are
 * checked, else null. */
const long long *TypeTotals = nullptr;

struct range_condition {
  int (*holds)(void);
  const char *text;
  bool needs_particles; /* decided once the particle files are read */
};

int comoving(void) { return All.ComovingIntegrationOn != 0; }
int not_comoving(void) { return All.ComovingIntegrationOn == 0; }
int deltat_from_tvir(void) { return strcmp(All.velta_stellar_feedback_DeltaT, "tvir") == 0; }
int deltat_from_density(void) { return strcmp(All.velta_stellar_feedback_DeltaT, "rho") == 0; }
int bh_heat_temperature_constant(void) { return strcmp(All.velta_blackhole_feedback_mode, "constant") == 0; }
int bh_heat_temperature_varies(void) { return !bh_heat_temperature_constant(); }
int imf_is_power_law(void) { return strcmp(All.IMF_Model, "PowerLaw") == 0; }
int starts_from_initial_conditions(void) { return RestartFlag == 0; }

int holds_type(int type) { return TypeTotals[type] > 0; }
/* the modes that go on from the particles read: a fresh start, a resume
 * and the restarts from a snapshot */
int evolves(void) { return RestartFlag == 0 || RestartFlag == 1 || RestartFlag == 2 || RestartFlag == 20; }
int holds_gas(void) { return holds_type(PARTTYPE_GAS); }
int holds_dark_matter(void) { return holds_type(PARTTYPE_DM); }
int holds_lowres_near(void) { return holds_type(PARTTYPE_LOWRES_NEAR); }
int holds_lowres_far(void) { return holds_type(PARTTYPE_LOWRES_FAR); }
int holds_or_forms_stars(void)
{
  return holds_type(PARTTYPE_STAR) || (evolves() && All.StarformationOn && holds_gas());
}
/* black holes are seeded from gas in groups of dark matter of type 1 */
int holds_or_seeds_black_holes(void)
{
  return holds_type(PARTTYPE_BH) || (evolves() && holds_dark_matter() && holds_gas());
}
int comoving_with_gas(void) { return comoving() && holds_gas(); }
int comoving_with_dark_matter(void) { return comoving() && holds_dark_matter(); }
int comoving_with_lowres_near(void) { return comoving() && holds_lowres_near(); }
int comoving_with_lowres_far(void) { return comoving() && holds_lowres_far(); }
int comoving_with_stars(void) { return comoving() && holds_or_forms_stars(); }
int comoving_with_black_holes(void) { return comoving() && holds_or_seeds_black_holes(); }
int tvir_from_velocity_dispersion(void) { return strcmp(All.velta_stellar_feedback_tvir, "vel_disp") == 0; }
/* the steps that take the mass of one dark-matter particle: black-hole
 * seeding and the heating step of black holes, the heating temperatures of
 * stellar_feedback_DeltaT rho and tvir, and the start radius of the
 * velocity-dispersion search */
int reads_dm_particle_mass(void)
{
  if(!evolves())
    return 0;
  if(holds_or_seeds_black_holes())
    return 1;
  return holds_or_forms_stars() && (deltat_from_density() || deltat_from_tvir() || tvir_from_velocity_dispersion());
}
int dm_mass_from_parameter(void) { return All.DMCommonMass == 0 && reads_dm_particle_mass(); }
/* the particles give the mass: a massDMpart of another mass is a mistake
 * of the settings (0 leaves the mass to the particles) */
int massdmpart_contradicts_particles(void)
{
  return All.DMCommonMass > 0 && All.massDMpart > 0 && !dm_masses_agree(All.massDMpart, All.DMCommonMass) &&
         reads_dm_particle_mass();
}
int restarts_from_snapshot(void) { return RestartFlag == 2 || RestartFlag == 20; }

const range_condition COMOVING = {comoving, "ComovingIntegrationOn is 1", false};
const range_condition NOT_COMOVING = {not_comoving, "ComovingIntegrationOn is 0", false};
const range_condition DELTAT_TVIR = {deltat_from_tvir, "stellar_feedback_DeltaT is tvir", false};
const range_condition DELTAT_RHO = {deltat_from_density, "stellar_feedback_DeltaT is rho", false};
const range_condition BH_TEMP_CONSTANT = {bh_heat_temperature_constant, "BH_feedback_mode is constant", false};
const range_condition BH_TEMP_VARIES = {bh_heat_temperature_varies, "BH_feedback_mode is not constant", false};
const range_condition IMF_POWERLAW = {imf_is_power_law, "IMF_Model is PowerLaw", false};
const range_condition FROM_INITIAL_CONDITIONS = {starts_from_initial_conditions,
                                                 "the run starts from initial conditions", false};

const range_condition GAS = {holds_gas, "the run holds gas", true};
const range_condition DARK_MATTER = {holds_dark_matter, "the run holds particles of type 1", true};
const range_condition LOWRES_NEAR = {holds_lowres_near, "the run holds particles of type 2", true};
const range_condition LOWRES_FAR = {holds_lowres_far, "the run holds particles of type 3", true};
const range_condition STARS = {holds_or_forms_stars, "the run holds or forms stars", true};
const range_condition BLACK_HOLES = {holds_or_seeds_black_holes, "the run holds or seeds black holes", true};
const range_condition COMOVING_GAS = {comoving_with_gas, "ComovingIntegrationOn is 1 and the run holds gas", true};
const range_condition COMOVING_DARK_MATTER = {comoving_with_dark_matter,
                                              "ComovingIntegrationOn is 1 and the run holds particles of type 1", true};
const range_condition COMOVING_LOWRES_NEAR = {comoving_with_lowres_near,
                                              "ComovingIntegrationOn is 1 and the run holds particles of type 2", true};
const range_condition COMOVING_LOWRES_FAR = {comoving_with_lowres_far,
                                             "ComovingIntegrationOn is 1 and the run holds particles of type 3", true};
const range_condition COMOVING_STARS = {comoving_with_stars,
                                        "ComovingIntegrationOn is 1 and the run holds or forms stars", true};
const range_condition COMOVING_BLACK_HOLES = {
    comoving_with_black_holes, "ComovingIntegrationOn is 1 and the run holds or seeds black holes", true};
const range_condition DM_MASS_FROM_PARAMETER = {
    dm_mass_from_parameter,
    "the type-1 particles share no mass and a step of the run needs the mass of one (black holes, "
    "stellar_feedback_DeltaT rho or tvir, stellar_feedback_tvir vel_disp)",
    true};
const range_condition FROM_SNAPSHOT = {restarts_from_snapshot,
                                       "the run restarts from a snapshot (TimeBegin is the snapshot's time)", true};

/* One end of a range: a number, or offset + sign x the value of another key. */
struct range_bound {
  double value;
  const char *key; /* null: the number alone */
  double sign;     /* +1 or -1 */
};

struct parameter_range {
  const char *tag;
  range_bound lo, hi;
  bool lo_open, hi_open;
  bool not_one;                         /* 1 itself is outside */
  const range_condition *condition;     /* null: always checked, right after the parameter file */
  const char *why;                      /* the reason of an unbounded range */
  std::string lines;                    /* the lines of an older check, printed after the range */
  int code;                             /* 0: stop as a settings error; else endrun(code), as the older check did */

  parameter_range when(const range_condition &c) const
  {
    parameter_range r = *this;
    r.condition = &c;
    return r;
  }
  parameter_range reported(const std::string &text, int stop_code = 0) const
  {
    parameter_range r = *this;
    r.lines = text;
    r.code = stop_code;
    return r;
  }
};

parameter_range range(const char *tag, double lo, bool lo_open, double hi, bool hi_open)
{
  return {tag, {lo, nullptr, 1}, {hi, nullptr, 1}, lo_open, hi_open, false, nullptr, nullptr, std::string(), 0};
}

parameter_range positive(const char *tag) { return range(tag, 0, true, INF, true); }
parameter_range non_negative(const char *tag) { return range(tag, 0, false, INF, true); }
parameter_range any_finite(const char *tag) { return range(tag, -INF, true, INF, true); }
parameter_range fraction(const char *tag) { return range(tag, 0, true, 1, true); }
parameter_range unit_interval(const char *tag) { return range(tag, 0, false, 1, false); }
parameter_range at_least(const char *tag, double lo) { return range(tag, lo, false, INF, true); }
/* switches: several of them are tested for exactly 1 */
parameter_range switch_key(const char *tag) { return range(tag, 0, false, 1, false); }

parameter_range unbounded(const char *tag, const char *why)
{
  parameter_range r = any_finite(tag);
  r.why = why;
  return r;
}

parameter_range above_key(const char *tag, const char *lo_key, bool open)
{
  parameter_range r = range(tag, 0, open, INF, true);
  r.lo.key = lo_key;
  return r;
}

/* at least lo minus the value of another key */
parameter_range at_least_minus_key(const char *tag, double lo, const char *key)
{
  parameter_range r = at_least(tag, lo);
  r.lo.key = key;
  r.lo.sign = -1;
  return r;
}

parameter_range below_key(const char *tag, double lo, const char *hi_key)
{
  parameter_range r = range(tag, lo, false, 0, false);
  r.hi.key = hi_key;
  return r;
}

std::vector<parameter_range> build_range_table(void)
{
  const char *const set_where_used = "checked where it is used, with its own message";
  const char *const output_time = "any time: outputs before the start are skipped, those after the end never come";
  std::vector<parameter_range> table = {
      switch_key("OutputListOn"),
      /* the expansion and the linking length of the group finder divide by
       * the matter density, and a gas twin takes the baryon fraction of its
       * dark-matter particle; a test problem of gas alone uses none of it */
      non_negative("Omega0"),
      positive("Omega0").when(COMOVING),
      positive("Omega0").when(DARK_MATTER),
      /* the gas share of a dark-matter particle in the black holes' heating
       * step, and the dark-matter share in the density-dependent
       * supernova heating */
      positive("Omega0").when(BLACK_HOLES),
      above_key("Omega0", "OmegaBaryon", true).when(DELTAT_RHO),
      below_key("OmegaBaryon", 0, "Omega0"),
      any_finite("OmegaLambda"),
      positive("HubbleParam"), /* mass and time units carry 1/h; its logarithm sets the feedback units */
      positive("BoxSize"),
      switch_key("PeriodicBoundariesOn"), /* 0 is refused with the build's settings */
      unbounded("MaxMemSize", "checked where the memory arena is obtained"),
      unbounded("TimeOfFirstSnapshot", output_time),
      unbounded("CpuTimeBetRestartFile", "any: 0 or less writes restart files at every step"),
      unbounded("TimeBetStatistics", "any: 0 or less writes the statistics at every step"),
      unbounded("TimeBegin", "the start of the timeline; a restart from a snapshot takes it from the file"),
      positive("TimeBegin").when(COMOVING), /* the timeline runs in ln a */
      /* the timeline of a run divides the interval from TimeBegin to
       * TimeMax; a resume compares TimeMax with the end it stored, the
       * analysis modes run no timeline */
      unbounded("TimeMax", "a resume compares it with the stored end of the timeline"),
      above_key("TimeMax", "TimeBegin", true).when(FROM_INITIAL_CONDITIONS),
      above_key("TimeMax", "TimeBegin", true).when(FROM_SNAPSHOT),
      unbounded("TimeBetSnapshot", set_where_used),
      positive("UnitVelocity_in_cm_per_s"),
      positive("UnitLength_in_cm"),
      positive("UnitMass_in_g"),
      non_negative("TreeDomainUpdateFrequency"),
      positive("ErrTolIntAccuracy"), /* a zero gives steps of size zero */
      non_negative("ErrTolTheta"),   /* 0 opens every node */
      non_negative("ErrTolThetaLumtrak"),
      non_negative("ErrTolForceAcc"),
      non_negative("MinGasHsmlFractional"),
      positive("MaxSizeTimestep"),
      below_key("MinSizeTimestep", 0, "MaxSizeTimestep"),
      positive("MaxRMSDisplacementFac"),
      above_key("ArtBulkViscConst", "ArtBulkViscConstMin", false),
      non_negative("ArtBulkViscConstMin"),
      above_key("ArtDiffConst", "ArtDiffConstMin", false),
      non_negative("ArtDiffConstMin"),
      positive("CourantFac"), /* a zero gives steps of size zero */
      /* the gas count cannot fall below the particle's own weight, so the
       * upper end of the target's band must reach it */
      at_least_minus_key("DesNumNgb", OWN_NEIGHBOUR_WEIGHT, "MaxNumNgbDeviation")
          .reported("The neighbour count of a gas particle includes its own kernel weight of 14: DesNumNgb + "
                    "MaxNumNgbDeviation must reach it."),
      /* the black holes' count (of gas alone) must fall below their band
       * DesNumNgb +- 4 times BlackHoleNgbFactor while their kernel is empty,
       * or they never grow it */
      range("DesNumNgb", BH_NGB_DEVIATION, true, INF, true)
          .when(BLACK_HOLES)
          .reported("The neighbour count of a black hole is of the gas around it alone: DesNumNgb must exceed 4 for "
                    "an empty kernel to count as too few."),
      /* the subhalo finder's neighbour scan of a group needs that many of
       * its particles, and a group is only guaranteed the minimum group
       * length */
      range("DesLinkNgb", 1, false, GROUP_MIN_LEN, false)
          .reported(string_printf("DesLinkNgb must lie between 1 and the minimum group length %d.", GROUP_MIN_LEN)),
      positive("MaxNumNgbDeviation"), /* the tolerance of every neighbour count: 0 is met by no count */
      switch_key("ComovingIntegrationOn"),
      unbounded("ICFormat", set_where_used),
      unbounded("SnapFormat", "checked with the output settings, again at every output"),
      range("FoFFormat", 1, false, 3, false)
          .reported("Unsupported File-Format\nFoFFormat must be 1 or 2 (binary) or 3 (HDF5)."),
      unbounded("NumFilesPerSnapshot", "checked with the output settings, again at every output"),
      unbounded("NumFilesWrittenInParallel", "checked with the build's settings: a power of 2 up to the task count"),
      switch_key("ResubmitOn"),
      switch_key("CoolingOn"), /* 0: no radiative cooling, the floors still hold */
      switch_key("StarformationOn"),
      range("TypeOfTimestepCriterion", -INF, true, 3, true).reported("The specified timestep criterion\nis not valid"),
      switch_key("TypeOfOpeningCriterion"),
      unbounded("TimeLimitCPU", "any: a small limit ends the run after its first step, as asked"),
      /* a zero softening gives infinite forces between particles that meet;
       * a type that the run can never hold does not use its softening, and
       * the physical maxima cap the softenings of comoving runs alone */
      non_negative("SofteningHalo"),
      positive("SofteningHalo").when(DARK_MATTER),
      non_negative("SofteningDisk"),
      positive("SofteningDisk").when(LOWRES_NEAR),
      non_negative("SofteningBulge"),
      positive("SofteningBulge").when(LOWRES_FAR),
      non_negative("SofteningGas"),
      positive("SofteningGas").when(GAS),
      non_negative("SofteningStars"),
      positive("SofteningStars").when(STARS),
      non_negative("SofteningBndry"),
      positive("SofteningBndry").when(BLACK_HOLES),
      non_negative("SofteningHaloMaxPhys"),
      positive("SofteningHaloMaxPhys").when(COMOVING_DARK_MATTER),
      non_negative("SofteningDiskMaxPhys"),
      positive("SofteningDiskMaxPhys").when(COMOVING_LOWRES_NEAR),
      non_negative("SofteningBulgeMaxPhys"),
      positive("SofteningBulgeMaxPhys").when(COMOVING_LOWRES_FAR),
      non_negative("SofteningGasMaxPhys"),
      positive("SofteningGasMaxPhys").when(COMOVING_GAS),
      non_negative("SofteningStarsMaxPhys"),
      positive("SofteningStarsMaxPhys").when(COMOVING_STARS),
      non_negative("SofteningBndryMaxPhys"),
      positive("SofteningBndryMaxPhys").when(COMOVING_BLACK_HOLES),
      /* export buffers count their bytes in 32-bit integers */
      range("BufferSize", 0, true, 2048, true)
          .reported("BufferSize must be positive and below 2048 MB (its byte count must fit a 32-bit integer)."),
      positive("PartAllocFactor"),
      non_negative("GravityConstantInternal"), /* 0: G from the units */
      non_negative("InitGasTemp"),             /* 0: the energies of the file */
      non_negative("MinGasTemp"),
      /* a factor in a for comoving runs, an interval otherwise */
      range("TimeBetOnTheFlyFoF", 1, true, INF, true).when(COMOVING),
      positive("TimeBetOnTheFlyFoF").when(NOT_COMOVING),
      non_negative("BHAllocFactor"),
      non_negative("BlackHoleAccretionFactor"), /* 0: no accretion */
      non_negative("BlackHoleEddingtonFactor"),
      positive("SeedBlackHoleMass_Msun"),
      non_negative("MinFoFMassForNewSeed_Msun"),
      /* a probability; it also scales the heating time step, which a zero
       * would make zero */
      range("BH_maxHeatingProbability", 0, true, 1, false),
      non_negative("BH_MaxMergingDistanceFactor"),
      non_negative("BH_MaxRepositionDistanceFactor"),
      positive("BlackHoleNgbFactor"), /* the neighbour number of black holes and its tolerance */
      positive("BlackHoleMaxAccretionRadius"),
      /* the mass of one dark-matter particle, read only where the type-1
       * particles do not all hold one mass (a massDMpart that contradicts
       * their mass is refused below) */
      non_negative("massDMpart"),
      positive("massDMpart").when(DM_MASS_FROM_PARAMETER),
      /* the share of the radiated energy that heats the gas: 0 switches the
       * heating off, more than all of it has no meaning */
      unit_interval("BlackHoleFeedbackFactor"),
      any_finite("REION_H_ZCenter"),
      non_negative("REION_H_Heating_EVpH"), /* 0: no reionisation heat */
      any_finite("REION_He_ZCenter"),
      positive("REION_He_ZSigma"), /* divides the redshift offsets */
      non_negative("REION_He_Heating_EVpH"),
      switch_key("MetDepCoolingOn"),
      switch_key("StellarEnergyFeedbackOn"),
      switch_key("StellarMetalFeedbackOn"),
      non_negative("MetAllocFactor"),
      at_least("Generations", 1), /* a spawned star takes the mass over the generations left */
      /* densities that divide, or whose inverse or ratio is taken */
      positive("EOS_NormPhysDens_HpCM3"),
      any_finite("EOS_Jeans_GammaEffective"),
      any_finite("EOS_Cool_GammaEffective"),
      positive("EOS_Jeans_MinPhysDens_HpCM3"),
      positive("EOS_Cool_MinPhysDens_HpCM3"),
      /* the floor's pressure at the star-formation law's high-density
       * threshold divides the high-density coefficient */
      positive("EOS_Jeans_TempNorm_K"),
      non_negative("EOS_Cool_TempNorm_K"), /* 0: no cooling floor */
      non_negative("EOS_Cool_MinOverDens"),
      non_negative("EOS_Jeans_MinOverDens"),
      /* the Schmidt-law coefficient only multiplies the rate: 0 switches
       * star formation off; the exponents set a rate that must grow with
       * the pressure */
      non_negative("SF_SchmidtLawCoeff_MSUNpYRpKPC2"),
      positive("SF_SchmidtLawExponent"),
      positive("SF_SchmidtLawHighDensExponent"),
      positive("SF_SchmidtLawHighDensThresh_HpCM3"),
      any_finite("SF_THRESH_TempMargin_DEX"),
      non_negative("SF_THRESH_MaxPhysDens_HpCM3"),
      switch_key("SF_THRESH_MaxPhysDensOn"),
      positive("SF_THRESH_MinPhysDens_HpCM3"), /* divides densities in the feedback and accretion laws */
      non_negative("SF_THRESH_MinOverDens"),
      any_finite("SF_THRESH_MetDepSFThreshSlope"),
      non_negative("SF_THRESH_MetDepSFThreshNorm_HpCM3"),
      non_negative("SF_THRESH_MetDepSFThreshMaxThresh_HpCM3"),
      /* mass fractions; hydrogen divides every density threshold given in
       * hydrogen atoms per cm^3, and the nine sum to at most 1 (below) */
      range("InitAbundance_Hydrogen", 0, true, 1, false),
      unit_interval("InitAbundance_Helium"),
      unit_interval("InitAbundance_Carbon"),
      unit_interval("InitAbundance_Nitrogen"),
      unit_interval("InitAbundance_Oxygen"),
      unit_interval("InitAbundance_Neon"),
      unit_interval("InitAbundance_Magnesium"),
      unit_interval("InitAbundance_Silicon"),
      unit_interval("InitAbundance_Iron"),
      non_negative("CalciumOverSilicon"),
      non_negative("SulphurOverSilicon"),
      unit_interval("InitMetallicity"),
      any_finite("IMF_Exponent"),
      non_negative("IMF_Exponent").when(IMF_POWERLAW).reported("imf_exponent is supposed to be > 0", -1),
      /* the IMF is integrated in log10 of the mass */
      positive("IMF_MinMass_MSUN"),
      above_key("IMF_MaxMass_MSUN", "IMF_MinMass_MSUN", true),
      switch_key("AGB_MassTransferOn"),
      switch_key("AGB_EnergyTransferOn"),
      switch_key("StellarEvol_FeedbackOn"),
      non_negative("SNIa_EjectaVelocity_KMpS"),
      /* the rate normalisation of the yield tables in use */
      range("SNIa_Efficiency", 0.0005, false, 0.0005, false)
          .reported("PLEASE UPDATE VALUE OF SNIa_Efficiency to 0.0005\nSorry about that!  Pellam.", 555),
      positive("SNIa_TimeScale"), /* the e-folding time of the rate */
      switch_key("SNIa_MassTransferOn"),
      switch_key("SNIa_EnergyTransferOn"),
      switch_key("SNIa_EnergyTransferStochastic"),
      non_negative("SNIa_Energy_ERG"),
      non_negative("SNIa_EnergyFraction"),
      switch_key("SNII_MassTransferOn"),
      non_negative("SNII_Factor_Hydrogen"),
      non_negative("SNII_Factor_Helium"),
      non_negative("SNII_Factor_Carbon"),
      non_negative("SNII_Factor_Nitrogen"),
      non_negative("SNII_Factor_Oxygen"),
      non_negative("SNII_Factor_Neon"),
      non_negative("SNII_Factor_Magnesium"),
      non_negative("SNII_Factor_Silicon"),
      non_negative("SNII_Factor_Iron"),
      /* the supernova count integrates the IMF in log10 of the mass */
      positive("SNII_MinMass_MSUN"),
      above_key("SNII_MaxMass_MSUN", "SNII_MinMass_MSUN", true),
      non_negative("SNII_MinEnergyFraction"),
      above_key("SNII_MaxEnergyFraction", "SNII_MinEnergyFraction", false),
      positive("SNII_Tvir0_K"),                /* its logarithm is the pivot */
      positive("SNII_Width_logTvir_dex"),      /* divides */
      any_finite("SNII_zdep_power"),
      any_finite("SNII_rhogas_power"),
      positive("SNII_rhogas_physdensnormfac"), /* divides inside a logarithm */
      /* the smoothing-length step takes ln of the factor: a factor of 1
       * allows no change at all */
      [] {
        parameter_range r = positive("MaxSmoothingLengthChange");
        r.not_one = true;
        return r;
      }(),
      at_least("StellarEvolutionCut_Gyr", 0)
          .reported("Invalid value for StellarEvolutionCut_Gyr\nStellarEvolutionCut_Gyr must be >= 0", -35),
      at_least("StellarEvolutionTimestepInterval", 1)
          .reported("StellarEvolutionTimestepInterval and StellarEvolutionTimestepInterval_2 must be at least 1."),
      above_key("StellarEvolutionCut_Gyr_2", "StellarEvolutionCut_Gyr", false)
          .reported("Invalid value for StellarEvolutionCut_Gyr_2\n"
                    "StellarEvolutionCut_Gyr_2 has to be bigger than StellarEvolutionCut_Gyr !",
                    -36),
      at_least("StellarEvolutionTimestepInterval_2", 1)
          .reported("StellarEvolutionTimestepInterval and StellarEvolutionTimestepInterval_2 must be at least 1."),
      /* a star counts only the gas around it: unless an empty kernel counts
       * as too few, a star whose kernel has shrunk past its nearest gas
       * never grows it again */
      positive("DesNumNgbStar"),
      above_key("DesNumNgbStar", "MaxNumNgbDeviation", true).when(STARS),
      positive("DesNumNgbYoungStar"),
      above_key("DesNumNgbYoungStar", "MaxNumNgbDeviation", true).when(STARS),
      non_negative("SNII_Energy_ERG"), /* 0: the supernovae heat nothing */
      non_negative("SNII_WindDelay_YR"),
      switch_key("SNII_EnergyTransferOn"),
      /* heating temperatures divide the energy into heating probabilities;
       * each mode of stellar_feedback_DeltaT reads its own (the supernovae
       * of type Ia heat by SNII_Delta_T_K whatever the mode) */
      positive("SNII_Delta_T_K"),
      any_finite("SNII_Delta_T_Divided_By_T_Vir"),
      positive("SNII_Delta_T_Divided_By_T_Vir").when(DELTAT_TVIR),
      any_finite("SNII_Min_Delta_T_K"),
      positive("SNII_Min_Delta_T_K").when(DELTAT_RHO),
      any_finite("SNII_Max_Delta_T_K"),
      positive("SNII_Max_Delta_T_K").when(DELTAT_RHO),
      above_key("SNII_Max_Delta_T_K", "SNII_Min_Delta_T_K", false)
          .when(DELTAT_RHO)
          .reported(" invalid value for SNII_Min_Delta_T_K or SNII_Max_Delta_T_K.\n"
                    " The minimal value must be smaller than the maximal value.",
                    -36),
      any_finite("SNII_exponent_Delta_T"),
      any_finite("SNII_normalisation_Delta_T_K"),
      positive("SNII_normalisation_Delta_T_K").when(DELTAT_RHO),
      switch_key("SNII_WindIsotropicOn"),
      any_finite("BlackHoleAccretionSlope"),
      positive("BlackHoleViscousAlpha"), /* divides the viscous time */
      /* the constant mode heats to BH_ConstantHeatTemp, the others between
       * the minimum and the maximum */
      any_finite("BH_ConstantHeatTemp"),
      positive("BH_ConstantHeatTemp").when(BH_TEMP_CONSTANT),
      any_finite("BH_MinHeatTemp"),
      positive("BH_MinHeatTemp").when(BH_TEMP_VARIES),
      any_finite("BH_MaxHeatTemp"),
      positive("BH_MaxHeatTemp").when(BH_TEMP_VARIES),
      above_key("BH_MaxHeatTemp", "BH_MinHeatTemp", false)
          .when(BH_TEMP_VARIES)
          .reported(" invalid value for BlackHoleMinHeatTemp or BlackHoleMaxHeatTemp.\n"
                    " The minimal value must be smaller than the maximal value.",
                    -33),
      any_finite("BH_MinHeatLimit"),
      any_finite("BH_MaxHeatLimit"),
      /* equal limits make a step from the minimum to the maximum temperature */
      above_key("BH_MaxHeatLimit", "BH_MinHeatLimit", false)
          .when(BH_TEMP_VARIES)
          .reported(" invalid value for BlackHoleMinHeatLimit or BlackHoleMaxHeatLimit.\n"
                    " The minimal value must be smaller than the maximal value.",
                    -34),
      positive("BlackHoleNumberOfNeighboursToHeat"),
      /* the Eddington rate divides by it, and the black hole keeps the
       * share 1 - efficiency of what it accretes */
      fraction("BlackHoleRadiativeEfficiency"),
      unbounded("TimeOfFirstGridOutput", output_time),
      unbounded("TimeBetGridOutput", set_where_used),
      unbounded("TimeOfFirstLineOfSight", output_time),
      unbounded("TimeBetLineOfSight", set_where_used),
      switch_key("SmallOutputListOn"),
      switch_key("SmallOutputTar"),
      unbounded("TimeOfFirstSmallSnapshot", output_time),
      unbounded("TimeBetSmallSnapshot", set_where_used),
      switch_key("FoFOutputListOn"),
  };
  return table;
}

/* The value of a numeric key of All, as a double. */
double parameter_value(const parameter_key *keys, const char *tag)
{
  for(int k = 0; k < NUM_KEYS; k++)
    if(strcmp(keys[k].tag, tag) == 0)
      {
        if(keys[k].type == TypeInt)
          return *(const int *) keys[k].addr;
        if(keys[k].type == TypeReal)
          return *(const double *) keys[k].addr;
        break;
      }
  printf("The range of key '%s' names no numeric key.\n", tag);
  fflush(stdout);
  endrun(ENDRUN_RANGE_TABLE);
}

double bound_value(const parameter_key *keys, const range_bound &b)
{
  return b.key ? b.value + b.sign * parameter_value(keys, b.key) : b.value;
}

std::string bound_text(const parameter_key *keys, const range_bound &b)
{
  if(!b.key)
    return string_printf("%g", b.value);
  std::string term = b.key;
  if(b.value != 0 || b.sign < 0)
    term = string_printf("%g %c %s", b.value, b.sign < 0 ? '-' : '+', b.key);
  return string_printf("%s = %g", term.c_str(), bound_value(keys, b));
}

std::string range_text(const parameter_key *keys, const parameter_range &r)
{
  std::string text = std::string(r.lo_open ? "(" : "[") + bound_text(keys, r.lo) + ", " + bound_text(keys, r.hi) +
                     (r.hi_open ? ")" : "]");
  if(r.not_one)
    text += " without 1";
  if(r.condition)
    text += std::string(" when ") + r.condition->text;
  return text;
}

/* No range holds an infinity (nor NaN, which fails every comparison), not
 * even between bounds that other keys set to infinities. */
bool in_range(const parameter_key *keys, const parameter_range &r)
{
  double v = parameter_value(keys, r.tag);
  if(!std::isfinite(v))
    return false;
  double lo = bound_value(keys, r.lo);
  double hi = bound_value(keys, r.hi);
  bool above = r.lo_open ? v > lo : v >= lo;
  bool below = r.hi_open ? v < hi : v <= hi;
  return above && below && !(r.not_one && v == 1);
}

/* Rounding of the values as written leaves some room above 1. */
const double ABUNDANCE_SUM_TOLERANCE = 1e-6;

/* Every task checks the same values; task 0 reports every setting out of
 * range, then all tasks stop together. */
void stop_on_parameter_range_errors(const long long *type_totals)
{
  std::string report;
  int code;
  if(find_parameter_range_errors(&report, &code, type_totals) == 0)
    return;
  if(ThisTask == 0)
    printf("%s", report.c_str());
  fflush(stdout);
  if(code != 0)
    endrun_collective(code);
  endrun_settings_error();
}

}  // namespace

/* The settings outside their valid ranges, with the lines that report them
 * in table order; *code is the stop code of the first (0 for a settings
 * error).  Without type_totals the ranges checked right after the parameter
 * file, with them (the particles of each type over all tasks) those that
 * depend on the particles.  Returns the number of them. */
int find_parameter_range_errors(std::string *report, int *code, const long long *type_totals)
{
  parameter_key keys[NUM_KEYS];
  build_key_table(&All, keys);
  int nerrors = 0;
  *code = 0;
  report->clear();

  TypeTotals = type_totals;
  for(const parameter_range &r : build_range_table())
    {
      bool needs_particles = r.condition && r.condition->needs_particles;
      if(needs_particles != (type_totals != nullptr))
        continue;
      if(r.condition && !r.condition->holds())
        continue;
      if(in_range(keys, r))
        continue;
      *report += string_printf("Parameter %s = %g is outside its valid range %s.\n", r.tag,
                               parameter_value(keys, r.tag), range_text(keys, r).c_str());
      if(!r.lines.empty())
        *report += r.lines + "\n";
      if(nerrors++ == 0)
        *code = r.code;
    }
  if(type_totals && massdmpart_contradicts_particles())
    {
      *report += string_printf("Parameter massDMpart = %g contradicts the mass %g that every type-1 particle of the run "
                               "holds (after the gas twins of initial conditions took their share): it must be 0, to "
                               "take the particles' mass, or that mass.\n",
                               All.massDMpart, All.DMCommonMass);
      if(nerrors++ == 0)
        *code = 0;
    }
  TypeTotals = nullptr;
  if(type_totals)
    return nerrors;

  const char *elements[] = {"InitAbundance_Hydrogen", "InitAbundance_Helium",    "InitAbundance_Carbon",
                            "InitAbundance_Nitrogen", "InitAbundance_Oxygen",    "InitAbundance_Neon",
                            "InitAbundance_Magnesium", "InitAbundance_Silicon", "InitAbundance_Iron"};
  double sum = 0;
  for(const char *tag : elements)
    sum += parameter_value(keys, tag);
  if(!(sum <= 1 + ABUNDANCE_SUM_TOLERANCE))
    {
      *report += string_printf("Parameters InitAbundance_Hydrogen to InitAbundance_Iron sum to %g, above 1: the "
                               "initial mass fractions must sum to at most 1.\n",
                               sum);
      if(nerrors++ == 0)
        *code = 0;
    }
  return nerrors;
}

int parameter_range_entries(const char *tag)
{
  int n = 0;
  for(const parameter_range &r : build_range_table())
    n += strcmp(r.tag, tag) == 0;
  return n;
}

void check_parameter_ranges(void)
{
  stop_on_parameter_range_errors(nullptr);
}

/* Once the particle files are read the run knows which types it holds and
 * whether its type-1 particles share one mass.  Converting a snapshot and
 * measuring its power spectrum compute no forces and find no groups: they
 * read none of the settings that depend on the particles. */
void check_parameter_ranges_of_particles(void)
{
  if(RestartFlag == 4 || RestartFlag == 5)
    return;
  int count[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  for(int i = 0; i < NumPart; i++)
    count[P[i].Type]++;
  long long totals[PARTTYPE_COUNT];
  sumup_large_ints(PARTTYPE_COUNT, count, totals);
  stop_on_parameter_range_errors(totals);
}

void read_parameter_file(const char *fname)
{
  int errorFlag = 0;
  if(ThisTask == 0)
    errorFlag = read_parameters_on_master(fname);

  MPI_Bcast(&errorFlag, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if(errorFlag)
    endrun_settings_error();

  MPI_Bcast(&All, sizeof(All), MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Bcast(&NParameters, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(InputPars, NParameters * sizeof(struct input_parameters), MPI_BYTE, 0, MPI_COMM_WORLD);

  check_build_settings();
  check_parameter_ranges();
}

int parameter_retaken_on_resume(const char *tag)
{
  static struct global_data_all_processes scratch;
  parameter_key keys[NUM_KEYS];
  build_key_table(&scratch, keys);
  for(int k = 0; k < NUM_KEYS; k++)
    if(strcmp(keys[k].tag, tag) == 0)
      return !keys[k].kept_on_resume;
  return -1;
}

/* After the restart files have overwritten All: take the re-taken settings,
 * the output lists and the feedback codes from the values the parameter file
 * gave this process. */
void retake_parameters_on_resume(const struct global_data_all_processes *from_parameterfile)
{
  parameter_key keys[NUM_KEYS];
  build_key_table(&All, keys);
  const char *base = (const char *) &All;
  for(int k = 0; k < NUM_KEYS; k++)
    if(!keys[k].kept_on_resume)
      {
        size_t offset = (const char *) keys[k].addr - base;
        memcpy(keys[k].addr, (const char *) from_parameterfile + offset, field_size(keys[k]));
      }

  All.OutputListLength = from_parameterfile->OutputListLength;
  memcpy(All.OutputListTimes, from_parameterfile->OutputListTimes, All.OutputListLength * sizeof(double));
  memcpy(All.OutputListFlag, from_parameterfile->OutputListFlag, All.OutputListLength * sizeof(char));
  All.SmallOutputListLength = from_parameterfile->SmallOutputListLength;
  memcpy(All.SmallOutputListTimes, from_parameterfile->SmallOutputListTimes,
         All.SmallOutputListLength * sizeof(double));
  All.FoFOutputListLength = from_parameterfile->FoFOutputListLength;
  memcpy(All.FoFOutputListTimes, from_parameterfile->FoFOutputListTimes, All.FoFOutputListLength * sizeof(double));

  All.velta_feedback_mode = from_parameterfile->velta_feedback_mode;
  All.velta_feedback_tvir = from_parameterfile->velta_feedback_tvir;
  All.velta_feedback_DeltaT = from_parameterfile->velta_feedback_DeltaT;
  All.velta_bh_feedback_mode = from_parameterfile->velta_bh_feedback_mode;
}
