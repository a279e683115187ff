/* Drives star formation and the stellar-physics step into their stops; the
 * scenario is named on the command line:
 *   records    a gas particle turns into a star while the star records are
 *              full (8889)
 *   spawn      a gas particle spawns a star while the particle store is
 *              full (8888)
 *   ids        a gas ID already reaches into the bits of the spawn
 *              generation (8887, at start-up)
 *   interval   an enrichment interval of 0 (2801)
 *   veldisp    a feedback star whose host has too little dark matter for
 *              the target count of the velocity dispersion (1155)
 *   roomy      as records, with room for the one star: the run goes on
 * Without a stop it prints "driver finished". */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

namespace {

void settings(int maxpart, int maxmet)
{
  All.MaxMemSize = 64;
  mymalloc_init();
  All.BoxSize = 100;
  boxSize = 100;
  boxHalf = 50;
  inverse_boxSize = 0.01;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-9;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.2;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.BufferSize = 16;
  GrNr = -1;
  All.MaxPart = maxpart;
  All.MaxPartSph = maxpart;
  All.MaxPartMet = maxmet;
  All.MaxPartBH = 1;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = 0.5;

  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e21;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.OmegaBaryon = 0.04;
  All.InitAbundance_Hydrogen = 0.752;
  All.EOS_NormPhysDens_HpCM3 = 0.1;
  All.EOS_Jeans_GammaEffective = 4.0 / 3;
  All.EOS_Cool_GammaEffective = 1.0;
  All.EOS_Jeans_MinPhysDens_HpCM3 = 0.1;
  All.EOS_Cool_MinPhysDens_HpCM3 = 1e-5;
  All.EOS_Jeans_TempNorm_K = All.EOS_Cool_TempNorm_K = 8000;
  All.EOS_Cool_MinOverDens = All.EOS_Jeans_MinOverDens = 10;
  All.SF_SchmidtLawCoeff_MSUNpYRpKPC2 = 1.515e-4;
  All.SF_SchmidtLawExponent = 1.4;
  All.SF_SchmidtLawHighDensExponent = 2.0;
  All.SF_SchmidtLawHighDensThresh_HpCM3 = 1e3;
  All.SF_THRESH_TempMargin_DEX = 0.5;
  All.SF_THRESH_MaxPhysDens_HpCM3 = 1e5;
  All.SF_THRESH_MaxPhysDensOn = 1;
  All.SF_THRESH_MinPhysDens_HpCM3 = 0.1;
  All.SF_THRESH_MinOverDens = 57.7;
  All.SF_THRESH_MetDepSFThreshSlope = -0.64;
  All.SF_THRESH_MetDepSFThreshNorm_HpCM3 = 0.1;
  All.SF_THRESH_MetDepSFThreshMaxThresh_HpCM3 = 10.0;
  All.StarformationOn = 1;
  All.Generations = 1;
  strcpy(All.IMF_Model, "Chabrier");
  strcpy(All.IMF_LifetimeModel, "PM93");
  All.IMF_Exponent = 2.0;
  All.IMF_MinMass_MSUN = 0.1;
  All.IMF_MaxMass_MSUN = 100;
  All.SNII_MinMass_MSUN = 6;
  All.SNII_MaxMass_MSUN = 100;
  All.SNII_WindDelay_YR = 3e7;
  All.StellarEvolutionCut_Gyr = 0.1;
  All.StellarEvolutionCut_Gyr_2 = 1.0;
  All.StellarEvolutionTimestepInterval = 1;
  All.StellarEvolutionTimestepInterval_2 = 1;
  All.DesNumNgb = 32;
  All.DesNumNgbStar = All.DesNumNgbYoungStar = 32;
  All.MaxNumNgbDeviation = 1;
  All.MinGasHsml = 0.01;
  All.Time = 1;
  set_units();
  set_velta_units();
  velta_init_imf();
  set_cosmo_factors_for_current_time();
  if(ThisTask == 0)
    FdSfr = tmpfile();
}

/* appends a particle; gas must come first */
void add(int type, MyIDType id, double x, double y, double z)
{
  int i = NumPart++;
  memset(&P[i], 0, sizeof P[i]);
  P[i].ID = id;
  P[i].Type = type;
  P[i].Mass = 1;
  P[i].TimeBin = 10;
  P[i].GrNr = GRNR_NONE;
  P[i].Hsml = 1;
  P[i].Pos[0] = x;
  P[i].Pos[1] = y;
  P[i].Pos[2] = z;
  if(type == PARTTYPE_GAS)
    {
      struct sph_particle_data *g = &SphP[N_gas++];
      memset(g, 0, sizeof *g);
      /* far above the largest density: forms a star with certainty */
      g->Density = g->WeightedDensity = 1e5;
      g->Metallicity = 0.01;
    }
  if(type == PARTTYPE_STAR)
    {
      memset(&MetP[N_stars], 0, sizeof(met_particle_data));
      MetP[N_stars].PID = i;
      MetP[N_stars].InitialMass = 1;
      MetP[N_stars].StarBirthTime = All.Time - 0.005; /* 0.005 internal time units: young */
      MetP[N_stars].LastEnrich_aexp = MetP[N_stars].StarBirthTime;
      P[i].MetID = N_stars++;
    }
}

void make_all_active(void)
{
  FirstActiveParticle = -1;
  for(int i = NumPart - 1; i >= 0; i--)
    {
      NextActiveParticle[i] = FirstActiveParticle;
      FirstActiveParticle = i;
    }
  NumForceUpdate = NumPart;
  reconstruct_timebins();
}

void totals(void)
{
  long long local[3] = {NumPart, N_gas, N_stars};
  MPI_Allreduce(local, &All.TotNumPart, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local + 1, &All.TotN_gas, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local + 2, &All.TotN_stars, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      printf("usage: starformation_stop_driver <scenario>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string scenario = argv[1];

  if(scenario == "records" || scenario == "roomy" || scenario == "spawn")
    {
      settings(scenario == "spawn" ? 2 : 4, 1);
      if(scenario == "records")
        All.MaxPartMet = 0;
      if(scenario == "spawn")
        All.Generations = 2;
      add(PARTTYPE_GAS, 1 + (MyIDType) ThisTask, 10, 10, 10);
      add(PARTTYPE_DM, 100 + (MyIDType) ThisTask, 20, 20, 20);
      totals();
      make_all_active();
      velta_sfr();
      printf("task %d: N_stars=%d type=%d\n", ThisTask, N_stars, (int) P[0].Type);
    }
  else if(scenario == "ids")
    {
      settings(4, 4);
      All.Generations = 4;
      /* generation 3 is the last one of four; 2^32 would be a fifth */
      add(PARTTYPE_GAS, ((MyIDType) 1 << 32) - 1, 10, 10, 10);
      add(PARTTYPE_GAS, (MyIDType) 1 << 32, 20, 20, 20);
      velta_check_generation_ids();
    }
  else if(scenario == "interval")
    {
      settings(4, 4);
      All.StellarEvolutionTimestepInterval_2 = 0;
      add(PARTTYPE_STAR, 5, 10, 10, 10);
      totals();
      make_all_active();
      velta_calculate_stellar_physics();
    }
  else if(scenario == "veldisp")
    {
      settings(64, 64);
      All.DMParticleMass = 1;
      All.Hubble = All.G = 1;
      All.Omega0 = 1e-3;
      All.SofteningTable[PARTTYPE_STAR] = 0.1;
      /* two dark-matter particles per task can never weigh 4 DesNumNgb */
      add(PARTTYPE_STAR, 1 + (MyIDType) ThisTask, 30 + 20 * ThisTask, 50, 50);
      add(PARTTYPE_DM, 100 + (MyIDType) ThisTask, 40 + 20 * ThisTask, 50, 50);
      add(PARTTYPE_DM, 200 + (MyIDType) ThisTask, 40 + 20 * ThisTask, 55, 50);
      totals();
      domain_Decomposition(1, 0);
      force_treebuild(NumPart, nullptr);
      make_all_active();
      NextActiveStar = (int *) mymalloc("NextActiveStar", NumPart * sizeof(int));
      FirstActiveStar = -1;
      LocalNActiveStars = 0;
      for(int i = NumPart - 1; i >= 0; i--)
        if(P[i].Type == PARTTYPE_STAR)
          {
            MetP[P[i].MetID].Num_SNe = 1;
            NextActiveStar[i] = FirstActiveStar;
            FirstActiveStar = i;
            LocalNActiveStars++;
          }
      velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion();
    }

  fflush(stdout);
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
