/* One galaxy-formation step as the main loop runs it after the second half
 * kick (star formation, then the stellar step: star densities, feedback
 * weights, feedback and enrichment) on a clustered box of gas with 10^4
 * star particles of spread ages, half of them crossing the type II
 * supernova delay in this step.  It prints the seconds of the step (slowest
 * task) and, given the 1-task seconds, the 1 -> N speed-up.  The model's
 * cooling and yield tables are written by the generators of the tests
 * (tools/make_cooling_tables, tools/make_yield_tables, built with it) into
 * bench_galaxy_formation_out/, removed at the end. */
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "bench_common.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

extern char **environ;

namespace {

const std::string OUT_DIR = "bench_galaxy_formation_out/";
const int NSTARS = 10000;
const int BIN = 22; /* steps of about 1% in the expansion factor */

bool run_generator(const char *program, const std::string &dir)
{
  std::filesystem::create_directories(dir);
  char *argv[] = {(char *) program, (char *) "--out", (char *) dir.c_str(), nullptr};
  pid_t pid;
  int status = 1;
  if(posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid &&
     WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return true;
  printf("bench_galaxy_formation: %s failed\n", program);
  return false;
}

/* the parameter file of the tests with the tables and outputs of this run,
 * started late enough for stars and metals to matter */
void write_parameters(const std::string &path)
{
  std::ifstream in(std::string(PCX_SOURCE_DIR) + "/tests/fixtures/params.txt");
  std::ostringstream out;
  std::string line;
  while(std::getline(in, line))
    {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if(key == "OutputDir")
        line = "OutputDir " + OUT_DIR + "out/";
      else if(key == "CoolTablePath")
        line = "CoolTablePath " + OUT_DIR + "cooling/";
      else if(key == "YieldTablePath")
        line = "YieldTablePath " + OUT_DIR + "yields/";
      else if(key == "TimeBegin")
        line = "TimeBegin 0.25";
      out << line << "\n";
    }
  std::ofstream(path) << out.str();
}

/* the expansion factor at which a star born then is age_gyr old now */
double birth_time_for_age(double age_gyr)
{
  double lo = 1e-3, hi = All.Time;
  for(int it = 0; it < 60; it++)
    {
      double mid = 0.5 * (lo + hi);
      if(velta_get_elapsed_time(mid, All.Time, 1) > age_gyr)
        lo = mid;
      else
        hi = mid;
    }
  return 0.5 * (lo + hi);
}

/* gas particle i of ngas, star particle i - ngas beyond: every fifth in
 * the uniform background, the others in six Plummer spheres */
void load_share(uint64_t ngas, double gas_mass, double step_gyr)
{
  const double scale = All.BoxSize / BOX;
  const double delay_gyr = All.SNII_WindDelay_YR * 1e-9;
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  for(int pass = 0; pass < 2; pass++)
    for(uint64_t i = ThisTask; i < ngas + NSTARS; i += NTask)
      {
        bool gas = i < ngas;
        if(gas != (pass == 0))
          continue;
        int n = NumPart++;
        memset(&P[n], 0, sizeof P[n]);
        index_rng rng{i * 7919 + 13};
        double pos[3];
        clustered_position(rng, 0.2, 6, pos);
        P[n].ID = i + 1;
        P[n].TimeBin = BIN;
        P[n].GrNr = GRNR_NONE;
        P[n].Ti_current = All.Ti_Current;
        P[n].Ti_begstep = All.Ti_Current - ((integertime) 1 << BIN);
        P[n].Hsml = scale;
        for(int k = 0; k < 3; k++)
          {
            P[n].Pos[k] = pos[k] * scale;
            P[n].Vel[k] = 10 * (rng.next() - 0.5);
          }
        if(gas)
          {
            P[n].Type = PARTTYPE_GAS;
            P[n].Mass = gas_mass;
            struct sph_particle_data *sph = &SphP[N_gas++];
            memset(sph, 0, sizeof *sph);
            sph->Ti_begstep = P[n].Ti_begstep;
            /* one entropy for the density pass, so that the weighted
             * density is the density; the entropies of the gas follow */
            sph->Entropy = sph->EntropyPred = sph->EntropyVarPred = 1;
            sph->ArtViscParam = All.ArtBulkViscConstMin;
            sph->MaximumTemperature = 1e4;
            /* metal-rich gas, whose star-formation threshold is low */
            double fractions[BG_NELEMENTS] = {0.74, 0.25, 0.002, 0.001, 0.004, 0.001, 0.0007, 0.0007, 0.0006};
            sph->Metallicity = sph->MetallicitySmoothed = 0.01;
            for(int k = 0; k < BG_NELEMENTS; k++)
              sph->Metals[k] = sph->MetalsSmoothed[k] = fractions[k] * gas_mass;
            for(int k = 0; k < 3; k++)
              sph->VelPred[k] = P[n].Vel[k];
          }
        else
          {
            P[n].Type = PARTTYPE_STAR;
            P[n].Mass = 0.8 * gas_mass;
            P[n].MetID = N_stars;
            struct met_particle_data *star = &MetP[N_stars++];
            memset(star, 0, sizeof *star);
            star->PID = n;
            star->InitialMass = gas_mass;
            /* half cross the supernova delay in this step, the others are
             * up to a gigayear old */
            double age = (i % 2 == 0) ? delay_gyr + (0.2 + 0.6 * rng.next()) * step_gyr : rng.next();
            star->StarBirthTime = birth_time_for_age(age);
            star->LastEnrich_aexp = birth_time_for_age(fmax(age - step_gyr, 0.0));
            double z = 0.02 * rng.next();
            double fractions[BG_NELEMENTS] = {0.75 - z, 0.25, 0.1 * z, 0.05 * z, 0.4 * z,
                                              0.1 * z,  0.05 * z, 0.05 * z, 0.1 * z};
            star->MetallicitySmoothed = z;
            for(int k = 0; k < BG_NELEMENTS; k++)
              {
                star->MetalsSmoothed[k] = fractions[k] * star->InitialMass;
                star->Metals[k] = fractions[k] * P[n].Mass;
              }
            star->BirthDensity = 10 * All.PhysDensThresh;
            star->HostHalo.Tvir = 1e5;
          }
      }
}

long long global_sum(long long n)
{
  long long tot;
  MPI_Allreduce(&n, &tot, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  return tot;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  int log2n = argc > 1 ? atoi(argv[1]) : 16;
  double one_task_seconds = argc > 2 ? atof(argv[2]) : 0;
  if(log2n < 12 || log2n > 22)
    {
      if(ThisTask == 0)
        printf("usage: bench_galaxy_formation [log2 of the gas particle count, 12 to 22; default 16] "
               "[1-task seconds]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ngas = (uint64_t) 1 << log2n;

  int ok = 1;
  if(ThisTask == 0)
    {
      std::filesystem::remove_all(OUT_DIR);
      std::filesystem::create_directories(OUT_DIR + "out");
      ok = run_generator(PCX_MAKE_COOLING_TABLES, OUT_DIR + "cooling/") &&
           run_generator(PCX_MAKE_YIELD_TABLES, OUT_DIR + "yields/");
      write_parameters(OUT_DIR + "param.txt");
    }
  MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if(!ok)
    {
      MPI_Finalize();
      return 1;
    }

  double t_step, t_density;
  long long dense_gas, sf_gas, heated_gas, stars_before, stars_after, feedback_stars;
  {
    quiet_stdout quiet;
    std::string param = OUT_DIR + "param.txt";
    strcpy(ParameterFile, param.c_str());
    read_parameter_file(ParameterFile);
    All.TotN_gas = ngas;
    All.TotN_stars = NSTARS;
    All.TotBHs = 0;
    All.TotNumPart = ngas + NSTARS;
    compute_particle_capacities();
    All.TopNodeAllocFactor = 0.008;
    All.TreeAllocFactor = 0.7;
    All.MaxMemSize = (int) ((double) All.MaxPart *
                                (sizeof(particle_data) + sizeof(sph_particle_data) + sizeof(met_particle_data) + 800) /
                                1048576) +
                     512;
    mymalloc_init();
    set_units();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
    gsl_rng_set(random_generator, 42);
    set_random_numbers();
    GrNr = -1;
    set_velta_units();
    velta_init_chemistry();
    /* the modes the parameter file names: thermal feedback at a constant
     * heating temperature and virial temperature, e-folding type Ia delays */
    All.velta_feedback_mode = THERMAL;
    All.velta_feedback_tvir = CONSTANT_TVIR;
    All.velta_feedback_DeltaT = CONSTANT_DELTAT;
    All.SNIa_Mode = 2;
    velta_init_imf();
    velta_init_yields();

    All.Timebase_interval = (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS;
    All.Ti_Current = (integertime) 1 << BIN;
    All.Time = All.TimeBegin * exp(All.Ti_Current * All.Timebase_interval);
    set_cosmo_factors_for_current_time();
    init_drift_table();
    velta_init_cool();
    load_cooling_tables_for_current_time();
    RestartFlag = 0;
    open_outputfiles();
    for(int b = 0; b < NTIMEBINS; b++)
      TimeBinActive[b] = 1;

    double step_gyr = ((integertime) 1 << BIN) * All.Timebase_interval * All.cf_Time_to_cgs / SEC_PER_MEGAYEAR / 1000;
        double rho_crit = 3 * All.Hubble * All.Hubble / (8 * M_PI * All.G);
    /* twenty times the gas of the box at the mean baryon density, so that
     * the cores of the clumps are dense enough to form stars */
    double gas_mass = 20 * All.OmegaBaryon * rho_crit * pow(All.BoxSize, 3) / (double) ngas;

    allocate_memory();
    memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
    load_share(ngas, gas_mass, step_gyr);
    domain_Decomposition(0, 0);
    force_treebuild(NumPart, nullptr);
    reconstruct_timebins();
    make_all_active();
    t_density = timed_max_quietly([] { density(); });

    /* gas at 10^4 K, and where it is dense enough to form stars on the
     * equation of state, half a dex below the margin of star formation */
    All.SF_Entropy_Margin = pow(10.0, All.SF_THRESH_TempMargin_DEX);
    double u_code = 1e4 * BOLTZMANN / (GAMMA_MINUS1 * 0.59 * PROTONMASS) * All.UnitMass_in_g / All.UnitEnergy_in_cgs;
    long long ndense = 0, nsf = 0;
    for(int i = 0; i < N_gas; i++)
      {
        struct sph_particle_data *sph = &SphP[i];
        sph->Entropy = u_code * GAMMA_MINUS1 / pow(sph->WeightedDensity * All.cf_a3inv, GAMMA_MINUS1);
        if(sph->Density * All.cf_a3inv >= velta_get_metallicity_dependent_sf_threshold(i))
          {
            ndense++;
            sph->Entropy = velta_get_eos_entropy_floor(i) * sqrt(All.SF_Entropy_Margin);
          }
        sph->EntropyPred = sph->Entropy;
        sph->EntropyVarPred = pow(sph->EntropyPred, 1 / GAMMA);
        sph->Pressure = get_pressure(i);
        if(P[i].Mass > 0 && velta_get_Sf_flag(i, velta_get_eos_flag(i)) > 0)
          nsf++;
      }
    dense_gas = global_sum(ndense);
    sf_gas = global_sum(nsf);
    stars_before = global_sum(N_stars);
    long long nfb = 0;
    for(int i = 0; i < NumPart; i++)
      if(P[i].Type == PARTTYPE_STAR && (P[i].ID - 1 - ngas) % 2 == 0)
        nfb++;
    feedback_stars = global_sum(nfb);

    t_step = timed_max_quietly([] {
      velta_sfr();
      for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
        if(P[i].Type == PARTTYPE_GAS)
          SphP[i].FlagFeedbackDtLimiter &= ~2;
      velta_calculate_stellar_physics();
    });
    long long nstars = 0;
    for(int i = 0; i < NumPart; i++)
      nstars += P[i].Type == PARTTYPE_STAR;
    stars_after = global_sum(nstars);
    /* gas heated by feedback carries the wind mark of this step */
    long long nheated = 0;
    for(int i = 0; i < N_gas; i++)
      if(P[i].Type == PARTTYPE_GAS && SphP[i].WindFlag < 0)
        nheated++;
    heated_gas = global_sum(nheated);
    close_outputfiles();
  }

  if(ThisTask == 0)
    {
      printf("tasks=%d gas particles=%llu star particles=%lld (%lld crossing the supernova delay)\n", NTask,
             (unsigned long long) ngas, stars_before, feedback_stars);
      printf("gas density pass (set-up, not part of the step): %.3f s\n", t_density);
      printf("gas above the star-formation density threshold=%lld, star-forming=%lld; star particles after the "
             "step=%lld, gas heated by feedback=%lld\n",
             dense_gas, sf_gas, stars_after, heated_gas);
      printf("galaxy-formation step (star formation, stellar feedback and enrichment): %.3f s\n", t_step);
      if(one_task_seconds > 0)
        printf("speed-up over 1 task: %.2f\n", one_task_seconds / t_step);
      fflush(stdout);
      if(!getenv("BENCH_KEEP_OUTPUT"))
        std::filesystem::remove_all(OUT_DIR);
    }

  MPI_Finalize();
  return 0;
}
