/* Global types, records and variables of the run.  Every global is declared
 * here and defined once in allvars.cpp. */
#ifndef PCX_ALLVARS_H
#define PCX_ALLVARS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include <gsl/gsl_rng.h>

#include "config.h"

#define P_CORVEX_VERSION "3.0"

typedef double MyFloat;
typedef double MyDouble;
typedef double MyLongDouble;
typedef unsigned long long MyIDType;
typedef int integertime;
typedef unsigned long long peanokey;
typedef float MyOutputFloat;
typedef float MyInputFloat;

constexpr int MAXLEN_OUTPUTLIST = 3001;
constexpr int MAXLEN_PARAM_STRING = 100; /* text settings hold at most 99 characters */
constexpr int MAXLEN_PARAM_TAG = 50;
constexpr int MAX_PARAMETERS = 300;
constexpr int CPU_PARTS = 61;
constexpr int RANDOM_TABLE_LENGTH = 8192;
constexpr int MAXBLOCKS = 3200;
constexpr int BG_NELEMENTS = 9;

/* Particle types */
constexpr int PARTTYPE_GAS = 0;
constexpr int PARTTYPE_DM = 1;
constexpr int PARTTYPE_LOWRES_NEAR = 2;
constexpr int PARTTYPE_LOWRES_FAR = 3;
constexpr int PARTTYPE_STAR = 4;
constexpr int PARTTYPE_BH = 5;
constexpr int PARTTYPE_COUNT = 6;

/* Physical constants in cgs units */
constexpr double PI = 3.14159265358979323846;
constexpr double GAMMA = 5.0 / 3;
constexpr double GAMMA_MINUS1 = GAMMA - 1;
constexpr double GRAVITY = 6.672e-8;
constexpr double SOLAR_MASS = 1.989e33;
constexpr double SOLAR_LUM = 3.826e33;
constexpr double RAD_CONST = 7.565e-15;
constexpr double AVOGADRO = 6.0222e23;
constexpr double BOLTZMANN = 1.38066e-16;
constexpr double GAS_CONST = 8.31425e7;
constexpr double C = 2.9979e10;
constexpr double PLANCK = 6.6262e-27;
constexpr double CM_PER_MPC = 3.085678e24;
constexpr double PROTONMASS = 1.6726e-24;
constexpr double ELECTRONMASS = 9.10953e-28;
constexpr double ELECTRONCHARGE = 4.8032e-10;
constexpr double HUBBLE = 3.2407789e-18; /* in h/sec */
constexpr double T_CMB0 = 2.728;
constexpr double SEC_PER_MEGAYEAR = 3.155e13;
constexpr double SEC_PER_YEAR = 3.155e7;
constexpr double SEC_PER_GIGAYEAR = 3.155e16;
constexpr double STEFAN = 7.5657e-15;
constexpr double THOMPSON = 6.65245e-25;
constexpr double EV_TO_ERG = 1.60217646e-12;
constexpr double Z_Solar = 0.012663729;

/* Hydrogen mass fraction of primordial gas, used for the neutral mean molecular weight */
constexpr double HYDROGEN_MASSFRAC = 0.76;

/* Model selections derived at start-up from the text settings */
enum VeltaStellarFeedbackMode { INVALID_MODE = 0, THERMAL = 1, KINETIC = 2 };
enum VeltaStellarFeedbackTVir { INVALID_TVIR = 0, CONSTANT_TVIR = 1, VEL_DISP_TVIR = 2, HALO_MASS_TVIR = 3 };
enum VeltaStellarFeedbackDeltaT {
  INVALID_DELTAT = 0,
  CONSTANT_DELTAT = 1,
  VARIABLE_TVIR_DELTAT = 2,
  VARIABLE_HALO_DELTAT = 3,
  VARIABLE_RHO_DELTAT = 4
};
enum VeltaBlackHoleFeedbackMode {
  INVALID_BH_FEEDBACK_MODE = 0,
  CONSTANT = 1,
  TVIR_DEPENDANT = 2,
  MASS_DEPENDANT = 3,
  MDOT_DEPENDANT = 4
};

/* The settings and run-state record: identical on all tasks, stored whole in
 * restart files, so it must stay a plain record. */
struct global_data_all_processes {
  /* integer settings */
  int OutputListOn;
  int PeriodicBoundariesOn;
  int MaxMemSize;
  int DesNumNgb;
  int DesLinkNgb;
  int ComovingIntegrationOn;
  int ICFormat;
  int SnapFormat;
  int FoFFormat;
  int NumFilesPerSnapshot;
  int NumFilesWrittenInParallel;
  int ResubmitOn;
  int CoolingOn;
  int StarformationOn;
  int TypeOfTimestepCriterion;
  int TypeOfOpeningCriterion;
  int MetDepCoolingOn;
  int StellarEnergyFeedbackOn;
  int StellarMetalFeedbackOn;
  int Generations;
  int SF_THRESH_MaxPhysDensOn;
  int AGB_MassTransferOn;
  int AGB_EnergyTransferOn;
  int StellarEvol_FeedbackOn;
  int SNIa_MassTransferOn;
  int SNIa_EnergyTransferOn;
  int SNIa_EnergyTransferStochastic;
  int SNII_MassTransferOn;
  int StellarEvolutionTimestepInterval;
  int StellarEvolutionTimestepInterval_2;
  int SNII_EnergyTransferOn;
  int SNII_WindIsotropicOn;
  int SmallOutputListOn;
  int SmallOutputTar;
  int FoFOutputListOn;
  /* real settings */
  double Omega0;
  double OmegaBaryon;
  double OmegaLambda;
  double HubbleParam;
  double BoxSize;
  double TimeOfFirstSnapshot;
  double CpuTimeBetRestartFile;
  double TimeBetStatistics;
  double TimeBegin;
  double TimeMax;
  double TimeBetSnapshot;
  double UnitVelocity_in_cm_per_s;
  double UnitLength_in_cm;
  double UnitMass_in_g;
  double TreeDomainUpdateFrequency;
  double ErrTolIntAccuracy;
  double ErrTolTheta;
  double ErrTolThetaLumtrak;
  double ErrTolForceAcc;
  double MinGasHsmlFractional;
  double MaxSizeTimestep;
  double MinSizeTimestep;
  double MaxRMSDisplacementFac;
  double ArtBulkViscConst;
  double ArtBulkViscConstMin;
  double ArtDiffConst;
  double ArtDiffConstMin;
  double CourantFac;
  double MaxNumNgbDeviation;
  double TimeLimitCPU;
  double SofteningHalo;
  double SofteningDisk;
  double SofteningBulge;
  double SofteningGas;
  double SofteningStars;
  double SofteningBndry;
  double SofteningHaloMaxPhys;
  double SofteningDiskMaxPhys;
  double SofteningBulgeMaxPhys;
  double SofteningGasMaxPhys;
  double SofteningStarsMaxPhys;
  double SofteningBndryMaxPhys;
  double BufferSize;
  double PartAllocFactor;
  double GravityConstantInternal;
  double InitGasTemp;
  double MinGasTemp;
  double TimeBetOnTheFlyFoF;
  double BHfactor;
  double BlackHoleAccretionFactor;
  double BlackHoleEddingtonFactor;
  double SeedBlackHoleMass_Msun;
  double MinFoFMassForNewSeed_Msun;
  double BH_maxHeatingProbability;
  double BH_MaxMergingDistanceFactor;
  double BH_MaxRepositionDistanceFactor;
  double BlackHoleNgbFactor;
  double BlackHoleMaxAccretionRadius;
  double massDMpart;
  double BlackHoleFeedbackFactor;
  double REION_H_ZCenter;
  double REION_H_Heating_EVpH;
  double REION_He_ZCenter;
  double REION_He_ZSigma;
  double REION_He_Heating_EVpH;
  double MetAllocFactor;
  double EOS_NormPhysDens_HpCM3;
  double EOS_Jeans_GammaEffective;
  double EOS_Cool_GammaEffective;
  double EOS_Jeans_MinPhysDens_HpCM3;
  double EOS_Cool_MinPhysDens_HpCM3;
  double EOS_Jeans_TempNorm_K;
  double EOS_Cool_TempNorm_K;
  double EOS_Cool_MinOverDens;
  double EOS_Jeans_MinOverDens;
  double SF_SchmidtLawCoeff_MSUNpYRpKPC2;
  double SF_SchmidtLawExponent;
  double SF_SchmidtLawHighDensExponent;
  double SF_SchmidtLawHighDensThresh_HpCM3;
  double SF_THRESH_TempMargin_DEX;
  double SF_THRESH_MaxPhysDens_HpCM3;
  double SF_THRESH_MinPhysDens_HpCM3;
  double SF_THRESH_MinOverDens;
  double SF_THRESH_MetDepSFThreshSlope;
  double SF_THRESH_MetDepSFThreshNorm_HpCM3;
  double SF_THRESH_MetDepSFThreshMaxThresh_HpCM3;
  double InitAbundance_Hydrogen;
  double InitAbundance_Helium;
  double InitAbundance_Carbon;
  double InitAbundance_Nitrogen;
  double InitAbundance_Oxygen;
  double InitAbundance_Neon;
  double InitAbundance_Magnesium;
  double InitAbundance_Silicon;
  double InitAbundance_Iron;
  double CalciumOverSilicon;
  double SulphurOverSilicon;
  double InitMetallicity;
  double IMF_Exponent;
  double IMF_MinMass_MSUN;
  double IMF_MaxMass_MSUN;
  double SNIa_EjectaVelocity_KMpS;
  double SNIa_Efficiency;
  double SNIa_TimeScale;
  double SNIa_Energy_ERG;
  double SNIa_EnergyFraction;
  double SNII_Factor_Hydrogen;
  double SNII_Factor_Helium;
  double SNII_Factor_Carbon;
  double SNII_Factor_Nitrogen;
  double SNII_Factor_Oxygen;
  double SNII_Factor_Neon;
  double SNII_Factor_Magnesium;
  double SNII_Factor_Silicon;
  double SNII_Factor_Iron;
  double SNII_MinMass_MSUN;
  double SNII_MaxMass_MSUN;
  double SNII_MinEnergyFraction;
  double SNII_MaxEnergyFraction;
  double SNII_Tvir0_K;
  double SNII_Width_logTvir_dex;
  double SNII_zdep_power;
  double SNII_rhogas_power;
  double SNII_rhogas_physdensnormfac;
  double MaxSmoothingLengthChange;
  double StellarEvolutionCut_Gyr;
  double StellarEvolutionCut_Gyr_2;
  double DesNumNgbStar;
  double DesNumNgbYoungStar;
  double SNII_Energy_ERG;
  double SNII_WindDelay_YR;
  double SNII_Delta_T_K;
  double SNII_Delta_T_Divided_By_T_Vir;
  double SNII_Min_Delta_T_K;
  double SNII_Max_Delta_T_K;
  double SNII_exponent_Delta_T;
  double SNII_normalisation_Delta_T_K;
  double BlackHoleAccretionSlope;
  double BlackHoleViscousAlpha;
  double BlackHoleConstantHeatTemp;
  double BlackHoleMinHeatTemp;
  double BlackHoleMaxHeatTemp;
  double BlackHoleMinHeatLimit;
  double BlackHoleMaxHeatLimit;
  double BlackHoleNumberOfNeighboursToHeat;
  double BH_Radiative_Efficiency;
  double TimeOfFirstGridOutput;
  double TimeBetGridOutput;
  double TimeOfFirstLineOfSight;
  double TimeBetLineOfSight;
  double TimeOfFirstSmallSnapshot;
  double TimeBetSmallSnapshot;
  /* text settings */
  char InitCondFile[MAXLEN_PARAM_STRING];
  char OutputDir[MAXLEN_PARAM_STRING];
  char SnapshotFileBase[MAXLEN_PARAM_STRING];
  char EnergyFile[MAXLEN_PARAM_STRING];
  char CpuFile[MAXLEN_PARAM_STRING];
  char InfoFile[MAXLEN_PARAM_STRING];
  char TimingsFile[MAXLEN_PARAM_STRING];
  char TimebinFile[MAXLEN_PARAM_STRING];
  char RestartFile[MAXLEN_PARAM_STRING];
  char ResubmitCommand[MAXLEN_PARAM_STRING];
  char OutputListFilename[MAXLEN_PARAM_STRING];
  char RunLabel[MAXLEN_PARAM_STRING];
  char CoolTablePath[MAXLEN_PARAM_STRING];
  char YieldTablePath[MAXLEN_PARAM_STRING];
  char IMF_Model[MAXLEN_PARAM_STRING];
  char IMF_LifetimeModel[MAXLEN_PARAM_STRING];
  char SNIa_Model[MAXLEN_PARAM_STRING];
  char velta_stellar_feedback_mode[MAXLEN_PARAM_STRING];
  char velta_stellar_feedback_tvir[MAXLEN_PARAM_STRING];
  char velta_stellar_feedback_DeltaT[MAXLEN_PARAM_STRING];
  char velta_blackhole_feedback_mode[MAXLEN_PARAM_STRING];
  char SmallSnapshotFileBase[MAXLEN_PARAM_STRING];
  char ExtraOutputListFilename[MAXLEN_PARAM_STRING];

  /* model selections derived from the text settings */
  enum VeltaStellarFeedbackMode velta_feedback_mode;
  enum VeltaStellarFeedbackTVir velta_feedback_tvir;
  enum VeltaStellarFeedbackDeltaT velta_feedback_DeltaT;
  enum VeltaBlackHoleFeedbackMode velta_bh_feedback_mode;
  int SNIa_Mode;
  int IMF_LifetimeMode;

  /* internal units */
  double UnitTime_in_s;
  double UnitTime_in_Megayears;
  double UnitDensity_in_cgs;
  double UnitPressure_in_cgs;
  double UnitCoolingRate_in_cgs;
  double UnitEnergy_in_cgs;
  double G;
  double Hubble;
  double MinEgySpec;
  double MinFoFMassForNewSeed;
  double SeedBlackHoleMass;

  /* output-time lists */
  double OutputListTimes[MAXLEN_OUTPUTLIST];
  char OutputListFlag[MAXLEN_OUTPUTLIST];
  int OutputListLength;
  double SmallOutputListTimes[MAXLEN_OUTPUTLIST];
  int SmallOutputListLength;
  double FoFOutputListTimes[MAXLEN_OUTPUTLIST];
  int FoFOutputListLength;

  /* run state */
  double Time;
  double TimeLastRestartFile;
  double CPU_Sum[CPU_PARTS];

  /* particle totals, capacities and timeline */
  int MaxPart;    /* capacity of P on this task */
  int MaxPartSph; /* capacity of SphP */
  int MaxPartMet; /* capacity of MetP */
  int MaxPartBH;  /* capacity of BHP */
  long long TotNumPart;
  long long TotN_gas;
  long long TotN_stars;
  int TotBHs;
  double MassTable[PARTTYPE_COUNT]; /* common mass of every particle of a type; 0: individual masses */
  /* the mass that every type-1 particle holds once the gas twins have
   * taken their share, whether the files give it in their mass table or in
   * a mass block; 0 where the type-1 masses differ or there are none */
  double DMCommonMass;
  /* the mass of one dark-matter particle for the steps that need one
   * (black-hole seeding and heating steps, the heating temperatures of the
   * supernovae, the start radius of the velocity-dispersion search):
   * DMCommonMass, else massDMpart; formed once when the particles are read */
  double DMParticleMass;

  integertime Ti_Current;   /* current tick of the integer timeline */
  double Timebase_interval; /* length of one tick (in ln a for comoving runs) */
  int HighestActiveTimeBin;
  int HighestOccupiedTimeBin;
  int LowestOccupiedTimeBin;
  integertime PM_Ti_begstep;
  integertime PM_Ti_endstep;

  /* conversion factors of the current time, refreshed by set_cosmo_factors_for_current_time */
  double cf_atime;
  double cf_a2inv;
  double cf_a3inv;
  double cf_afac1;
  double cf_afac2;
  double cf_afac3;
  double cf_hubble_a;
  double cf_Ez;
  double cf_redshift;
  double cf_Hz;
  double cf_Density_to_cgs;
  double cf_Thermalenergy_to_cgs;
  double cf_Pressure_to_cgs;
  double cf_cgs_to_Pressure;
  double cf_Time_to_cgs;

  /* model thresholds and coefficients in internal units, set by set_velta_units */
  double PhysDensThresh;
  double MaxPhysDensThresh;
  double SF_THRESH_MetDepSFThreshNorm;
  double SF_THRESH_MetDepSFThreshMaxThresh;
  double PhysHighDensThresh;
  double EOS_PhysDensNorm;
  double EOS_Jeans_PhysDensThresh;
  double EOS_Cool_PhysDensThresh;
  double OverDensThresh;
  double EOS_Jeans_OverDensThresh;
  double EOS_Cool_OverDensThresh;
  double EOS_Jeans_EnergyNorm_ERG;
  double EOS_Cool_EnergyNorm_ERG;
  double SF_SchmidtLawCoeff_GpSpCM2;
  double SF_SchmidtLawCoeffHighDens_GpSpCM2;
  double EjectaInternalEnergy;
  double OrigGasMass;
  double SF_Entropy_Margin; /* 10^SF_THRESH_TempMargin_DEX: how far above the floor gas may form stars */

  /* radiative cooling: the reionisation heats per unit mass (erg/g), set by the cooling start-up */
  double REION_H_Heating_ERGpG;
  double REION_He_Heating_ERGpG;

  /* domain decomposition and tree */
  double TopNodeAllocFactor; /* capacity of the top-level tree per particle slot; grows by 1.3 per failed attempt */
  double TreeAllocFactor;    /* capacity of the gravity tree per particle slot */
  int LevelToTimeBin[6];     /* highest active bin for which cost slot k of GravCost was last measured */

  /* tree and export/import loop */
  int BunchSize; /* export records per pass of the export/import loop running now */

  /* short-range gravity and gravity work accounting */
  long long TotNumOfForces; /* force computations of particles over the whole run */

  /* run preparation */
  double TimeNextOnTheFlyFoF; /* time of the next on-the-fly group finding */
  int FoFOutputFileCount;     /* number of the next group catalogue of the extra list */
  integertime Ti_nextfofoutput; /* tick of the next group catalogue of the extra list; TIMELINE_NEVER when none */

  /* particle input and output */

  /* initial-condition and snapshot reader */
  double InitGasU; /* specific thermal energy of gas at InitGasTemp, internal units */

  /* snapshot output */
  int SmallSnapshotFileCount;     /* number of the next snipshot */
  integertime Ti_nextsmalloutput; /* tick of the next snipshot; TIMELINE_NEVER when none is left */
  int TotNgroups; /* groups of the last group-finder pass: a particle is in a group when its GrNr is at most this */
  int Ngroups;    /* groups of the last group-finder pass owned by this task */
  int Nsubgroups;         /* subhaloes of the last finder pass held by this task */
  int TotNsubgroups;      /* subhaloes of the last finder pass over all tasks */

  /* main loop and logs */
  int NumCurrentTiStep;        /* steps taken since the start of the simulation */
  double TimeStep;             /* length in time of the last step */
  int SnapshotFileCount;       /* number of the next snapshot */
  integertime Ti_nextoutput;   /* tick of the next snapshot; TIMELINE_NEVER when none is left */
  integertime Ti_lastoutput;   /* tick of the last output written */
  integertime Ti_TimeMax;      /* tick of TimeMax: the end of the run on the timeline */
  integertime Ti_nextlineofsight;
  double Ti_nextgridoutput; /* time (expansion factor) of the next grid; TIME_NEVER when none is left */
  double Ti_nextlosoutput;  /* the same for the next sightline file */
  double TimeLastStatistics;
  double CPU_TimeBinMeasurements[29][6]; /* task 0: last step times per highest active bin, oldest first */
  int CPU_TimeBinCountMeasurements[29];

  /* galaxy-formation logs: kept in the restart files, so that a resumed run
   * writes the lines the uninterrupted run writes */
  int StellarFeedbackLogStarted;  /* stellar feedback has run once in this run: StellarFeedbackLogTime is set */
  double StellarFeedbackLogTime;  /* expansion factor of the last line of "stellar_feedback.txt" */
  int SfrLogCounter;              /* calls of the star formation since its last line of "sfr.txt", modulo the interval */

  /* kicks, drift and timesteps */
  double SofteningTable[PARTTYPE_COUNT]; /* current comoving softening per type, set by set_softenings */
  double ForceSoftening[PARTTYPE_COUNT]; /* 2.8 x SofteningTable: where the force becomes Newtonian */
  double MinGasHsml;                     /* lower bound of the gas smoothing length */
  double Asmth[2];                       /* force-split scales of the periodic and high-resolution meshes */

  /* particle mesh */
  double Rcut[2]; /* short-range cut-off radii of the tree force belonging to Asmth[0] and Asmth[1] */

  /* restart files */
  long long RestartFileStamp; /* generation of the restart files last written or read; the same in every task's file */
  int RestartFileNTask;       /* number of tasks that wrote them */
  /* the header's flag_ic_info when they were written: outputs carry the flag
   * of the initial conditions as the first snapshot set it, and a resumed
   * run writes what the uninterrupted one writes */
  int HeaderFlagICInfo;

  /* isolated mesh of the high-resolution region (entry 1; entry 0 unused) */
  double Xmintot[2][3], Xmaxtot[2][3]; /* lower and upper corner of the enlarged cubic region */
  double TotalMeshSize[2];             /* side of the whole isolated mesh, padding included */
  double Corner[2][3];                 /* lower corner of cell (0, 0, 0) */
  double UpperCorner[2][3];            /* exclusive upper limit of positions assigned to the mesh */
};

enum ParType { TypeInt = 0, TypeReal = 1, TypeString = 2 };

/* Typed copy of the parameter file, kept for the run-time parameter group of
 * snapshots; entry k belongs to the k-th key of the key table. */
struct input_parameters {
  char ParName[200];
  enum ParType Type;
  union {
    double RealValue; /* the value the run uses, stored at full precision */
    int IntValue;
    char StringValue[200];
  } Value;
};

extern struct global_data_all_processes All;
extern struct input_parameters InputPars[MAX_PARAMETERS];
extern int NParameters;

extern int ThisTask, NTask, PTask;
extern char ParameterFile[MAXLEN_PARAM_STRING];
extern int RestartFlag;
extern int RestartSnapNum;
extern double CPUThisRun;
extern double WallclockTime;
extern double CPU_Step[CPU_PARTS];
extern int GrNr;

extern double boxSize, boxHalf, inverse_boxSize;

extern gsl_rng *random_generator;
extern double RndTable[RANDOM_TABLE_LENGTH];

/* memory arena */
extern size_t FreeBytes;
extern size_t AllocatedBytes;
extern size_t HighMark_run, HighMark_domain, HighMark_gravtree, HighMark_sphdensity, HighMark_sphhydro,
    HighMark_pmperiodic, HighMark_pmnonperiodic;

/* particle store and timeline */

/* The integer timeline: 2^29 ticks from TimeBegin to TimeMax; a particle in
 * bin b >= 1 steps 2^b ticks, bin 0 does not step. */
constexpr integertime TIMELINE_TICKS = 1 << 29;
constexpr int NTIMEBINS = 29;
constexpr integertime TIMELINE_NEVER = 1 << 30; /* no further output on the timeline */
constexpr double TIME_NEVER = 1.0e20;           /* the same in expansion factors */
constexpr int GRNR_NONE = 1 << 30;              /* particle in no group or subhalo */
constexpr int DRIFT_TABLE_LENGTH = 1000;

/* The particle records travel between tasks and into restart files as raw
 * bytes, so they stay plain, trivially copyable structs whose field order and
 * size are pinned.  A value and its accumulating alias (d-name) share one
 * 64-bit storage: the loops zero it, sum under the d-name and finish in place
 * under the plain name. */
struct particle_data {
  short int Type;    /* 0..5; the decomposition borrows two higher bits as marks */
  short int TimeBin; /* complemented by some neighbour loops as a done mark */
  MyIDType ID;
  integertime Ti_begstep;
  integertime Ti_current;
  MyDouble Pos[3];
  MyDouble Mass; /* 0 marks a particle for removal at the next compaction */
  MyDouble Vel[3];
  union {
    MyDouble dp[3];       /* momentum change not yet handed to the tree nodes */
    MyDouble VelOfRun[3]; /* the run's own velocity while the group finder works at an output (Vel then holds
                             the velocity of the output's time); the finder drops the run's tree and builds
                             the next one afresh, so no momentum is pending meanwhile */
  };
  union {
    MyFloat GravAccel[3];
    MyLongDouble dGravAccel[3];
  };
  MyFloat GravPM[3];
  union {
    MyFloat Potential;
    MyLongDouble dPotential;
  };
  MyFloat OldAcc;
  MyFloat PM_Potential;
  MyFloat Hsml;
  union {
    MyFloat NumNgb;
    MyLongDouble dNumNgb;
  };
  MyIDType SwallowID;
  int SubNr;
  int DM_NumNgb;
  unsigned short targettask;
  unsigned short origintask2;
  int origintask;
  int submark;
  int origindex;
  MyFloat DM_Hsml;
  MyFloat DM_KineticEnergy;
  union {
    MyFloat DM_Density;
    MyFloat DM_Potential;
  };
  union {
    MyFloat DM_VelDisp;
    MyFloat DM_BindingEnergy;
  };
  union {
    MyFloat int_energy;
    MyFloat density_sum;
  };
  float GravCost[6];
  union {
    unsigned int BHID;
    unsigned int MetID;
  };
  int GrNr;
};
static_assert(sizeof(struct particle_data) == 296, "particle_data layout changed");
static_assert(std::is_trivially_copyable<particle_data>::value, "particle_data must travel as raw bytes");

struct sph_particle_data {
  MyDouble Entropy;
  MyFloat EntropyPred;
  MyFloat Pressure;
  MyFloat VelPred[3];
  MyFloat MaxSignalVel;
  union {
    MyFloat Density;
    MyLongDouble dDensity;
  };
  union {
    MyFloat DtEntropy;
    MyLongDouble dDtEntropy;
  };
  union {
    MyFloat HydroAccel[3];
    MyLongDouble dHydroAccel[3];
  };
  union {
    MyFloat DhsmlDensityFactor;
    MyLongDouble dDhsmlDensityFactor;
  };
  union {
    MyFloat DivVel;
    MyLongDouble dDivVel;
  };
  union {
    MyFloat CurlVel; /* the magnitude once the curl vector is summed */
    MyFloat Rot[3];
    MyLongDouble dRot[3];
  };
  MyFloat Metals[BG_NELEMENTS];
  MyFloat Metallicity;
  MyFloat IronFromSNIa;
  MyFloat MassFromSNIa;
  MyFloat MetalsFromSNIa;
  MyFloat MassFromSNII;
  MyFloat MetalsFromSNII;
  MyFloat MassFromAGB;
  MyFloat MetalsFromAGB;
  MyFloat MetalsSmoothed[BG_NELEMENTS];
  MyFloat IronFromSNIaSmoothed;
  MyFloat MetallicitySmoothed;
  MyFloat MaximumTemperature;
  MyFloat TimeMaximumTemperature;
  MyFloat MetallicityWeightedRedshift;
  MyFloat Sfr;
  MyFloat SfFlag; /* a at which star formation started (> 0) or stopped (< 0), 0 never */
  struct {
    MyDouble Tvir_Mass;
  } HostHalo;
  union {
    MyFloat WindFlag;          /* feedback marks the gas it heats; no step reads the mark */
    MyFloat StoredTemperature; /* run mode 6, where no feedback runs: the temperature the snipshot stores,
                                  since it stores no abundances to look one up with */
  };
  short int FlagFeedbackDtLimiter; /* 1 heated by feedback this step, 2 step restarted early */
  integertime Ti_begstep;          /* start tick of the step before its early restart */
  short int MinTimeBin;
  union {
    MyFloat R;
    MyLongDouble dR;
  };
  union {
    MyFloat Div2U;
    MyLongDouble dDiv2U;
  };
  MyFloat EntropyVarPred;
  union {
    MyFloat WeightedDensity;
    MyLongDouble dWeightedDensity;
  };
  union {
    MyFloat DhsmlPressure;
    MyLongDouble dDhsmlPressure;
  };
  MyFloat OldDivVel;
  MyFloat ArtViscParam;
  MyFloat ArtDiffParam;
  int original_index;
};
static_assert(sizeof(struct sph_particle_data) == 504, "sph_particle_data layout changed");
static_assert(std::is_trivially_copyable<sph_particle_data>::value, "sph_particle_data must travel as raw bytes");

struct met_particle_data {
  unsigned int PID; /* index of the owning particle in P */
  MyFloat Metals[BG_NELEMENTS];
  MyFloat Metallicity;
  MyFloat IronFromSNIa;
  MyFloat MassFromSNIa;
  MyFloat MetalsFromSNIa;
  MyFloat MassFromSNII;
  MyFloat MetalsFromSNII;
  MyFloat MassFromAGB;
  MyFloat MetalsFromAGB;
  MyFloat MetalsSmoothed[BG_NELEMENTS];
  MyFloat MetallicitySmoothed;
  MyFloat IronFromSNIaSmoothed;
  MyFloat Density;
  MyFloat dDhsmlDensityFactor;
  MyFloat OldHsml;
  MyFloat MaximumTemperature;
  MyFloat TimeMaximumTemperature;
  MyFloat MetallicityWeightedRedshift;
  MyFloat StarBirthTime; /* expansion factor at birth */
  MyFloat BirthDensity;
  MyFloat f_E;
  MyDouble Num_SNe;
  MyFloat InitialMass;
  MyFloat SNIaRate;
  struct {
    MyDouble NgbMass;
    MyDouble MetalWeight;
  } Weight;
  MyFloat WindFlag;
  struct {
    MyDouble Tvir;
    MyDouble Tvir_Mass;
  } HostHalo;
  MyDouble LastEnrich_aexp;
  int StellarEvolutionCounter;
};
static_assert(sizeof(struct met_particle_data) == 384, "met_particle_data layout changed");
static_assert(std::is_trivially_copyable<met_particle_data>::value, "met_particle_data must travel as raw bytes");

struct bh_particle_data {
  unsigned int PID; /* index of the owning particle in P */
  MyFloat BH_CumlAccrMass;
  int BH_CumlNumSeeds;
  MyFloat BH_BirthTime;
  MyFloat BH_Mass;
  MyFloat BH_Mdot;
  union {
    MyFloat BH_Density;
    MyLongDouble dBH_Density;
  };
  union {
    MyFloat BH_Weighted_Density;
    MyLongDouble dBH_Weighted_Density;
  };
  union {
    MyFloat BH_Entropy;
    MyLongDouble dBH_Entropy;
  };
  union {
    MyFloat BH_SurroundingGasVel[3];
    MyLongDouble dBH_SurroundingGasVel[3];
  };
  union {
    MyFloat BH_accreted_Mass;
    MyLongDouble dBH_accreted_Mass;
  };
  union {
    MyFloat BH_accreted_BHMass;
    MyLongDouble dBH_accreted_BHMass;
  };
  union {
    MyFloat BH_accreted_momentum[3];
    MyLongDouble dBH_accreted_momentum[3];
  };
  union {
    MyFloat BH_SoundSpeed;
    MyLongDouble dBH_SoundSpeed;
  };
  union {
    MyFloat BH_Pressure;
    MyLongDouble dBH_Pressure;
  };
  MyFloat BH_MinPotPos[3];
  MyFloat BH_MinPot;
  MyFloat BH_Energy;
  MyFloat NumNgb;
  MyFloat NgbMassSum;
  MyFloat BH_SurroundingGasAngMomentum[3];
  struct {
    MyDouble Tvir_Mass;
  } HostHalo;
  MyFloat BH_TimeLastMerger;
  MyIDType BH_MostMassiveProgenitorID;
};
static_assert(sizeof(struct bh_particle_data) == 256, "bh_particle_data layout changed");
static_assert(std::is_trivially_copyable<bh_particle_data>::value, "bh_particle_data must travel as raw bytes");

extern struct particle_data *P;
extern struct sph_particle_data *SphP;
extern struct met_particle_data *MetP;
extern struct bh_particle_data *BHP;

extern int NumPart;         /* records of P in use on this task */
extern int N_gas;           /* length of the gas block at the start of P */
extern int N_stars;         /* records of MetP in use */
extern int N_BHs;           /* records of BHP in use */
extern int Stars_converted; /* gas slots turned into stars or black holes since the last compaction */

/* per-particle work arrays, taken once by allocate_memory */
extern unsigned char *ProcessedFlag;
extern int *NextActiveParticle;
/* active black holes of the current black-hole step, -1 ends; FirstActiveBH
 * is -1 outside the step */
extern int FirstActiveBH, *NextActiveBH;
extern int LocalNActiveBHs, TotalNActiveBHs;
extern int bh_iter; /* completed iterations of the black-hole density */
/* Eddington rate per unit black-hole mass and the speed of light, internal
 * units, set at the first black-hole step of the process */
extern double mdot_edd_over_mBH, cspeed;
extern int N_gas_swallowed, N_BH_swallowed; /* this task's swallowed particles of the step */
extern int *NextInTimeBin;
extern int *PrevInTimeBin;

/* per-task exchange bookkeeping, taken once by allocate_memory */
extern int *Exportflag, *Exportindex, *Exportnodecount;
extern int *Send_count, *Send_offset, *Recv_count, *Recv_offset;
extern int *Sendcount_matrix;

/* time-bin bookkeeping, rebuilt by reconstruct_timebins */
extern int TimeBinCount[NTIMEBINS];
extern int TimeBinCountSph[NTIMEBINS];
extern int TimeBinActive[NTIMEBINS];
extern int FirstInTimeBin[NTIMEBINS];
extern int LastInTimeBin[NTIMEBINS];
extern double TimeBinSfr[NTIMEBINS];
extern double TimeBin_BH_mass[NTIMEBINS];
extern double TimeBin_BH_dynamicalmass[NTIMEBINS];
extern double TimeBin_BH_Mdot[NTIMEBINS];
extern double TimeBin_BH_Medd[NTIMEBINS];
extern int FirstActiveParticle;
extern int NumForceUpdate;
extern long long GlobNumForceUpdate;

/* drift and kick tables of the comoving timeline */
extern double DriftTable[DRIFT_TABLE_LENGTH];
extern double GravKickTable[DRIFT_TABLE_LENGTH];
extern double HydroKickTable[DRIFT_TABLE_LENGTH];

/* keys and sorting */

/* Levels of the Peano-Hilbert curve per axis: 3 x 21 = 63 key bits, so a key
 * fits a signed 64-bit value too. */
constexpr int KEY_BITS_PER_AXIS = 21;

/* work record of the local curve order: a key and the place in P it came from */
struct peano_hilbert_data {
  peanokey key;
  int index;
};

/* Key[i] is the key of P[i] while a domain decomposition runs ("domain_key"
 * block, filled and freed by the decomposition); the local curve order reads it. */
extern peanokey *Key;

/* domain decomposition */

/* Node of the top-level tree over Peano-Hilbert keys.  Its daughters are
 * eight consecutive records in curve order: daughter k covers the keys from
 * StartKey + k * Size / 8 on.  Stored raw in restart files. */
struct topnode_data {
  peanokey Size;     /* number of keys covered; 2^63 at the root */
  peanokey StartKey; /* first key covered */
  long long Count;
  MyFloat GravCost;
  int Daughter; /* first of the eight daughters, -1 for a top leaf */
  int Pstart;
  int Blocks;
  int Leaf; /* leaf number, in curve order */
};
static_assert(sizeof(struct topnode_data) == 48, "topnode_data layout changed");
static_assert(std::is_trivially_copyable<topnode_data>::value, "topnode_data must travel as raw bytes");

/* TopNodes and DomainTask share one arena block ("TopNodes"): DomainTask
 * follows the node records. */
extern struct topnode_data *TopNodes;
extern int *DomainTask;      /* owning task of each top leaf */
extern int *DomainStartList; /* first top leaf of each piece; task t owns pieces t*MULTIPLEDOMAINS .. +MULTIPLEDOMAINS-1 */
extern int *DomainEndList;   /* last top leaf of each piece */
extern int NTopnodes, NTopleaves, MaxTopNodes;
extern int domain_allocated_flag;

/* the cube that the keys cover: key cell = (int)((Pos - DomainCorner) * DomainFac) per axis */
extern double DomainCorner[3], DomainCenter[3], DomainLen, DomainFac;

extern int TakeLevel;           /* cost slot of GravCost in use */
extern int TreeReconstructFlag; /* set when the gravity tree must be built anew */
extern int SecondHalfKickDone;  /* the steps that end at Ti_Current have had their second half kick */
extern int FinderHoldsOutputVelocities; /* P.Vel is the output's velocity, P.VelOfRun the run's */
extern int NumPartGroup;        /* this task's particles of group GrNr in a group decomposition */
extern int old_MaxPart;         /* non-zero while a restart's new particle capacity waits for the decomposition */
extern int new_MaxPart;

/* tree and export/import loop */

/* One int names every element of a tree: 0 .. MaxPart-1 particles,
 * MaxPart .. MaxPart+MaxNodes-1 nodes, MaxPart+MaxNodes+k the pseudo
 * particle standing for top leaf k of another task, -1 nothing. */

/* Node of the oct-tree.  The daughter slots live only while the tree is
 * built; the moment pass replaces them by the final view.  Restart files
 * hold raw images of these records. */
struct NODE {
  MyFloat center[3]; /* geometric centre of the node's cube */
  MyFloat len;       /* side of the cube */
  union {
    int suns[8]; /* slot (x bit) + 2 (y bit) + 4 (z bit); -1 empty */
    struct {
      MyFloat s[3]; /* centre of mass; the geometric centre when empty */
      MyFloat mass;
      unsigned int bitflags;
      int sibling;  /* element after the whole subtree */
      int nextnode; /* element after the node in walk order */
      int father;
    } d;
  } u;
  double GravCost;
  integertime Ti_current; /* time to which s, len and hmax are drifted */
};
static_assert(sizeof(struct NODE) == 96, "NODE records are stored raw in restart files");
static_assert(offsetof(struct NODE, u) == 32 && offsetof(struct NODE, GravCost) == 80 &&
                  offsetof(struct NODE, Ti_current) == 88,
              "NODE layout is part of the restart files");
static_assert(std::is_trivially_copyable<NODE>::value, "NODE must travel as raw bytes");

/* dynamic data of a node */
struct extNODE {
  MyLongDouble dp[3]; /* momentum of kicks below, not yet added to vs */
  MyFloat vs[3];      /* mass-weighted mean velocity */
  MyFloat vmax;       /* bound of every velocity component below */
  MyFloat divVmax;    /* largest DivVel of the gas below */
  MyFloat hmax;       /* largest Hsml of the gas below */
  integertime Ti_lastkicked;
  int Flag; /* GlobFlag while the node is listed in an update pass */
};
static_assert(sizeof(struct extNODE) == 80, "extNODE records are stored raw in restart files");
static_assert(std::is_trivially_copyable<extNODE>::value, "extNODE must travel as raw bytes");

/* The data of one top leaf as all tasks receive it. */
struct DomainNODE {
  MyFloat s[3];
  MyFloat vs[3];
  MyFloat mass;
  MyFloat hmax;
  MyFloat vmax;
  MyFloat divVmax;
  unsigned int bitflags;
  int reserved;
};
static_assert(sizeof(struct DomainNODE) == 88 && offsetof(struct DomainNODE, bitflags) == 80,
              "top-leaf records travel as 88 raw bytes");

/* Bits of NODE.u.d.bitflags; bits 10 to 31 stay 0. */
constexpr unsigned int BITFLAG_TOPLEVEL = 1u << 0;          /* top leaf or ancestor of one */
constexpr unsigned int BITFLAG_LOCAL = 1u << 1;             /* own top leaf or ancestor of one */
constexpr int BITFLAG_SOFTENING_SHIFT = 2;                  /* bits 2-4: softening type, 7 none */
constexpr unsigned int BITFLAG_SOFTENING_MASK = 7u << 2;
constexpr unsigned int BITFLAG_MIXED_SOFTENING = 1u << 5;   /* particles below differ in softening */
constexpr unsigned int BITFLAG_INTERNAL_TOPLEVEL = 1u << 6; /* strict ancestor of a top leaf */
constexpr unsigned int BITFLAG_MULTIPLEPARTS = 1u << 7;     /* more than one particle below */
constexpr unsigned int BITFLAG_KICKED = 1u << 8;            /* dp holds momentum not yet in vs */
constexpr unsigned int BITFLAG_INSIDE_LINKINGLENGTH = 1u << 9;
/* the bits that describe the particles below, taken over from a top leaf's owner */
constexpr unsigned int BITFLAG_MOMENT_BITS = BITFLAG_SOFTENING_MASK | BITFLAG_MIXED_SOFTENING | BITFLAG_MULTIPLEPARTS;

/* a particle list handed to the tree build */
struct unbind_data {
  int index;
};

extern struct NODE *Nodes_base, *Nodes;         /* Nodes = Nodes_base - MaxPart: addressed by tree index */
extern struct extNODE *Extnodes_base, *Extnodes; /* addressed like Nodes */
extern int *Nextnode;        /* successor of particle i (i < MaxPart) and of pseudo particle k (MaxPart + k) */
extern int *Father;          /* parent node of each particle */
extern int *DomainNodeIndex; /* node of each top leaf; the same number on every task */
extern int MaxNodes;         /* node capacity */
extern int Numnodestree;     /* nodes used by the last build, root included */
extern int tree_allocated_flag;
extern int GlobFlag; /* pass counter of the dynamic update */

constexpr int NTAB_SHORTRANGE = 1000;
/* short-range force and potential factors at u = 0.003 (i + 0.5), u = r / (2 Asmth) */
extern float shortrange_table[NTAB_SHORTRANGE], shortrange_table_potential[NTAB_SHORTRANGE];

/* Export records: target Index goes to task Task, its start nodes there are
 * DataNodeList[IndexGet] (-1 ends a shorter list). */
constexpr int EXPORT_NODE_SLOTS = 8;

struct data_index {
  int Task;
  int Index;
  int IndexGet;
};
static_assert(sizeof(struct data_index) == 12, "data_index is a 12-byte record");

struct data_nodelist {
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct data_nodelist) == 32, "data_nodelist is a 32-byte record");

extern struct data_index *DataIndexTable;
extern struct data_nodelist *DataNodeList;
extern int Nexport, Nimport; /* records in the export table, records imported */
extern int BufferFullFlag;   /* set by a walk that found the export table full */
extern int NextParticle;     /* next local target of the loop; -1 when none is left */
extern int NextJ;            /* next imported record of the mode-1 walks */

/* two-point correlation function: per radial bin the pair counts, the
 * spheres that cover the bin, the estimate and the bin's mid radius */
constexpr int TWOPOINT_BINS = 40;
extern long long Count[TWOPOINT_BINS], CountSpheres[TWOPOINT_BINS], Count_bak[TWOPOINT_BINS];
extern double Xi[TWOPOINT_BINS], Rbin[TWOPOINT_BINS];

/* restart files */
extern int SelRnd; /* kept in the restart files; nothing else uses it */

/* short-range gravity, gravity work accounting and Ewald tables */

/* A target of the gravity walk sent to another task (tag 18). */
struct gravdata_in {
  MyDouble Pos[3];
  int Type;
  MyDouble OldAcc;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct gravdata_in) == 72 && offsetof(struct gravdata_in, OldAcc) == 32 &&
                  offsetof(struct gravdata_in, NodeList) == 40,
              "gravdata_in is the 72-byte wire record");

/* The partial result returned for it (tag 19). */
struct gravdata_out {
  MyDouble Acc[3];
  MyDouble Potential;
};
static_assert(sizeof(struct gravdata_out) == 32, "gravdata_out is the 32-byte wire record");

/* The partial result of a potential-only walk. */
struct potdata_out {
  MyDouble Potential;
};

/* the record arrays of the running gravity loop (mode-1 walks read and write these) */
extern struct gravdata_in *GravDataIn, *GravDataGet;
extern struct gravdata_out *GravDataResult, *GravDataOut;
extern struct potdata_out *PotDataResult, *PotDataOut;

constexpr int COST_SLOTS = 6;
extern double Costtotal;        /* interactions of this task's walks in the current computation */
extern double Ewaldcount;       /* Ewald-table interactions; never increased in this configuration */
extern long long N_nodesinlist; /* start nodes used by this task's mode-1 walks */

/* Periodic correction (periodic sum minus nearest image) of the force and
 * potential of a unit mass, on the grid 0.5 i / EWALD_EN of one octant of
 * the half box; scaled to the box of the run by ewald_init. */
extern double fcorrx[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
extern double fcorry[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
extern double fcorrz[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
extern double potcorr[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
extern double fac_intp; /* grid steps per unit length after scaling */

/* dynamic tree update, neighbour searches and timestep limiter */

/* the neighbour list of the searches that do not take one from their
 * caller; NumPart entries from the arena while a loop runs */
extern int *Ngblist;

/* heatings of this step whose energy injection did not converge (and so
 * injected nothing); counted by the heating routines, reported once a step */

/* particle input and output */

/* Blocks of the particle files.  The order is part of the file format: a
 * type's datasets are created in it and plain binary files hold their blocks
 * in it, so no entry may move. */
enum iofields : int {
  IO_POS, IO_DOUBLE_POS, IO_VEL, IO_ID, IO_MASS, IO_SECONDORDERMASS, IO_ENTROPY, IO_U, IO_RHO, IO_NE, IO_NH,
  IO_HSML, IO_VALPHA, IO_ALPV, IO_SFR, IO_AGE, IO_HSMS, IO_ACRS, IO_Z, IO_BHMASS, IO_BHMDOT, IO_BHPROGS, IO_BHMBUB,
  IO_BHMINI, IO_BHMRAD, IO_ACRB, IO_POT, IO_ACCEL, IO_CR_C0, IO_CR_Q0, IO_CR_P0, IO_CR_E0, IO_CR_n0,
  IO_CR_ThermalizationTime, IO_CR_DissipationTime, IO_HII, IO_HeI, IO_HeII, IO_HeIII, IO_H2I, IO_H2II, IO_HM,
  IO_HD, IO_DI, IO_DII, IO_HeHII, IO_DTENTR, IO_STRESSDIAG, IO_STRESSOFFDIAG, IO_STRESSBULK, IO_SHEARCOEFF,
  IO_TSTP, IO_BFLD, IO_BSMTH, IO_DBDT, IO_DIVB, IO_ABVC, IO_AMDC, IO_ALFA2_DYN, IO_PHI, IO_XPHI, IO_GRADPHI,
  IO_ROTB, IO_SROTB, IO_COOLRATE, IO_CONDRATE, IO_DENN, IO_EGYPROM, IO_EGYCOLD, IO_MACH, IO_DTENERGY,
  IO_PRESHOCK_CSND, IO_PRESHOCK_DENSITY, IO_PRESHOCK_ENERGY, IO_PRESHOCK_XCR, IO_DENSITY_JUMP, IO_ENERGY_JUMP,
  IO_CRINJECT, IO_TIDALTENSORPS, IO_DISTORTIONTENSORPS, IO_EULERA, IO_EULERB, IO_FLOW_DETERMINANT,
  IO_PHASE_SPACE_DETERMINANT, IO_ANNIHILATION_RADIATION, IO_STREAM_DENSITY, IO_EOSTEMP, IO_EOSXNUC, IO_PRESSURE,
  IO_RADGAMMA, IO_EDDINGTON_TENSOR, IO_LAST_CAUSTIC, IO_SHEET_ORIENTATION, IO_INIT_DENSITY, IO_CAUSTIC_COUNTER,
  IO_SHELL_INFO, IO_DMHSML, IO_DMDENSITY, IO_DMVELDISP, IO_DMHSML_V, IO_DMDENSITY_V, IO_VTURB, IO_VRMS, IO_VBULK,
  IO_TRUENGB, IO_VDIV, IO_VROT, IO_DPP, IO_BPCR_pNORM, IO_BPCR_eNORM, IO_BPCR_pSLOPE, IO_BPCR_eSLOPE,
  IO_BPCR_ePRESSURE, IO_BPCR_pPRESSURE, IO_iMass, IO_Zs, IO_ZAGE, IO_ZAGE_LLV, IO_CLDX, IO_HTEMP, IO_TEMP,
  IO_CONTRIB, IO_ZSMOOTH, IO_allZSMOOTH, IO_CHEM, IO_DELAYTIME, IO_PSUM, IO_DMNUMNGB, IO_NUMTOTALSCATTER, IO_GLEN,
  IO_GLENTYPE, IO_GOFF, IO_SLEN, IO_SOFF, IO_GRNR, IO_SUBN, IO_GRCN, IO_VELTA_AGE, IO_VELTA_ENTROPY,
  IO_VELTA_METALS, IO_VELTA_METALS_SMOOTHED, IO_VELTA_METALLICITY, IO_VELTA_METALLICITY_SMOOTHED, IO_VELTA_TEMP,
  IO_VELTA_SFFLAG, IO_VELTA_WINDFLAG, IO_VELTA_INITIAL_MASS, IO_VELTA_STAR_GAS_DENSITY, IO_VELTA_STAR_FE,
  IO_VELTA_SFR, IO_VELTA_IRON_FROM_SNIA, IO_VELTA_IRON_FROM_SNIA_SMOOTHED, IO_VELTA_MAX_TEMPERATURE,
  IO_VELTA_TIME_MAX_TEMPERATURE, IO_VELTA_Z_WEIGHTED_REDSHIFT, IO_VELTA_HOST_HALO_TVIR_FROM_MASS,
  IO_VELTA_HOST_HALO_TVIR_FROM_VELDISP, IO_VELTA_HOST_HALO_VELDISP, IO_VELTA_HOST_HALO_TVIR,
  IO_VELTA_MASS_FROM_SNIA, IO_VELTA_METALS_FROM_SNIA, IO_VELTA_MASS_FROM_SNII, IO_VELTA_METALS_FROM_SNII,
  IO_VELTA_MASS_FROM_AGB, IO_VELTA_METALS_FROM_AGB, IO_VELTA_BH_ENERGY, IO_VELTA_BH_DENSITY, IO_VELTA_BH_WDENSITY,
  IO_VELTA_BH_CSND, IO_VELTA_BH_PRESSURE, IO_VELTA_BH_ACCRMASS, IO_VELTA_BH_NSEEDS, IO_VELTA_BH_AGE,
  IO_VELTA_BH_GAS_VEL, IO_VELTA_BH_PROGENITOR, IO_VELTA_BH_MERGER_TIME, IO_VELTA_METALS_SMOOTHED_OXYGEN,
  IO_VELTA_METALS_SMOOTHED_IRON, IO_VELTA_METALLICITY_SMOOTHED_STARSONLY, IO_VELTA_SNIP_POS, IO_VELTA_SNIP_VEL,
  IO_VELTA_SNIP_ID, IO_VELTA_SNIP_GRNR, IO_VELTA_SNIP_SUBN, IO_VELTA_SNIP_RHO, IO_VELTA_SNIP_HSML,
  IO_VELTA_ACTIVE_STEPS, IO_VELTA_BINDING_ENERGY, IO_VELTA_LASTENRICH, IO_VELTA_ENRICHCOUNTER, IO_AGS_SOFT,
  IO_AGS_DENS, IO_AGS_ZETA, IO_AGS_OMEGA, IO_AGS_CORR, IO_AGS_NGBS, IO_LASTENTRY
};
static_assert(IO_DOUBLE_POS == 1 && IO_HSML == 11 && IO_ACRB == 25 && IO_TEMP == 120 && IO_GLEN == 129 &&
                  IO_GRNR == 134 && IO_VELTA_AGE == 137 && IO_VELTA_SNIP_RHO == 184 && IO_VELTA_ENRICHCOUNTER == 189 &&
                  IO_LASTENTRY == 196,
              "the block numbers are part of the file format");

/* Fields of the subhalo catalogue, in the order of the blocks of its files. */
enum siofields : int {
  SIO_GLEN, SIO_GOFF, SIO_MTOT, SIO_GPOS, SIO_MMEA, SIO_RMEA, SIO_MCRI, SIO_RCRI, SIO_MTOP, SIO_RTOP, SIO_DMEA,
  SIO_DCRI, SIO_DTOP, SIO_MGAS, SIO_MSTR, SIO_TGAS, SIO_LGAS, SIO_NCON, SIO_MCON, SIO_BGPOS, SIO_BGMTOP,
  SIO_BGRTOP, SIO_NSUB, SIO_FSUB, SIO_SLEN, SIO_SOFF, SIO_PFOF, SIO_MSUB, SIO_SPOS, SIO_SVEL, SIO_SCM, SIO_SPIN,
  SIO_DSUB, SIO_VMAX, SIO_RVMAX, SIO_RHMS, SIO_MTRHMS, SIO_MBID, SIO_GRNR, SIO_SUBNR, SIO_SMST, SIO_SLUM,
  SIO_SLATT, SIO_SLOBS, SIO_DUST, SIO_SAGE, SIO_SZ, SIO_SSFR, SIO_PPOS, SIO_PVEL, SIO_PTYP, SIO_PMAS, SIO_PAGE,
  SIO_PID, SIO_SLENTYPE, SIO_VELTA_TOTAL_ENERGY, SIO_VELTA_KINETIC_ENERGY, SIO_VELTA_THERMAL_ENERGY,
  SIO_VELTA_INERTIA_TENSOR, SIO_VELTA_BH_MASS, SIO_VELTA_BH_MDOT, SIO_VELTA_STELLAR_VEL_DISP,
  SIO_VELTA_STELLAR_VEL_DISP_HALF_PROJ, SIO_VELTA_HALF_MASS_PROJ_RAD, SIO_VELTA_SFR, SIO_VELTA_STELLAR_AGE,
  SIO_VELTA_STELLAR_BIRTH_Z, SIO_VELTA_INITIAL_MASS, SIO_VELTA_STAR_SPIN, SIO_VELTA_GAS_SPIN, SIO_VELTA_SF_SPIN,
  SIO_VELTA_SF_MASS, SIO_VELTA_SF_MASS_WEIGHTED_T, SIO_VELTA_SF_MASS_WEIGHTED_S, SIO_VELTA_SF_TOTAL_ENERGY,
  SIO_VELTA_SF_KINETIC_ENERGY, SIO_VELTA_SF_THERMAL_ENERGY, SIO_VELTA_SF_MASS_WEIGHTED_POT,
  SIO_VELTA_SF_METAL_MASS, SIO_VELTA_SF_METAL_MASS_SMOOTHED, SIO_VELTA_SF_WEIGHTED_METALLICITY,
  SIO_VELTA_SF_WEIGHTED_METALLICITY_SMOOTHED, SIO_VELTA_SF_SNIA_IRON, SIO_VELTA_SF_SNIA_IRON_SMOOTHED,
  SIO_VELTA_SF_METALS, SIO_VELTA_SF_METALS_SMOOTHED, SIO_VELTA_SF_MASS_FROM_SNIA, SIO_VELTA_SF_METALS_FROM_SNIA,
  SIO_VELTA_SF_MASS_FROM_SNII, SIO_VELTA_SF_METALS_FROM_SNII, SIO_VELTA_SF_MASS_FROM_AGB,
  SIO_VELTA_SF_METALS_FROM_AGB, SIO_VELTA_NSF_SPIN, SIO_VELTA_NSF_MASS, SIO_VELTA_NSF_MASS_WEIGHTED_T,
  SIO_VELTA_NSF_MASS_WEIGHTED_S, SIO_VELTA_NSF_TOTAL_ENERGY, SIO_VELTA_NSF_KINETIC_ENERGY,
  SIO_VELTA_NSF_THERMAL_ENERGY, SIO_VELTA_NSF_MASS_WEIGHTED_POT, SIO_VELTA_NSF_METAL_MASS,
  SIO_VELTA_NSF_METAL_MASS_SMOOTHED, SIO_VELTA_NSF_SNIA_IRON, SIO_VELTA_NSF_SNIA_IRON_SMOOTHED,
  SIO_VELTA_NSF_METALS, SIO_VELTA_NSF_METALS_SMOOTHED, SIO_VELTA_NSF_MASS_FROM_SNIA,
  SIO_VELTA_NSF_METALS_FROM_SNIA, SIO_VELTA_NSF_MASS_FROM_SNII, SIO_VELTA_NSF_METALS_FROM_SNII,
  SIO_VELTA_NSF_MASS_FROM_AGB, SIO_VELTA_NSF_METALS_FROM_AGB, SIO_VELTA_STAR_MASS, SIO_VELTA_STAR_KINETIC_ENERGY,
  SIO_VELTA_STAR_TOTAL_ENERGY, SIO_VELTA_STAR_MASS_WEIGHTED_POT, SIO_VELTA_STAR_METAL_MASS,
  SIO_VELTA_STAR_METAL_MASS_SMOOTHED, SIO_VELTA_STAR_SNIA_IRON, SIO_VELTA_STAR_SNIA_IRON_SMOOTHED,
  SIO_VELTA_STAR_METALS, SIO_VELTA_STAR_METALS_SMOOTHED, SIO_VELTA_STAR_MASS_FROM_SNIA,
  SIO_VELTA_STAR_METALS_FROM_SNIA, SIO_VELTA_STAR_MASS_FROM_SNII, SIO_VELTA_STAR_METALS_FROM_SNII,
  SIO_VELTA_STAR_MASS_FROM_AGB, SIO_VELTA_STAR_METALS_FROM_AGB, SIO_VELTA_MMEAN500, SIO_VELTA_RMEAN500,
  SIO_VELTA_MCRIT500, SIO_VELTA_RCRIT500, SIO_VELTA_MMEAN2500, SIO_VELTA_RMEAN2500, SIO_VELTA_MCRIT2500,
  SIO_VELTA_RCRIT2500, SIO_VELTA_MASSAPERTURE, SIO_VELTA_SFRAPERTURE, SIO_VELTA_VDAPERTURE,
  SIO_VELTA_BINDING_ENERGY, SIO_LASTENTRY
};
static_assert(SIO_PID == 53 && SIO_VELTA_SF_MASS == 71 && SIO_VELTA_MMEAN500 == 128 && SIO_LASTENTRY == 140,
              "the catalogue field numbers are part of the file format");

/* Element types of the typed HDF5 helpers; memory and file use the same
 * native type. */
enum my_hdf5_types : int { my_hdf5_int = 0, my_hdf5_long = 1, my_hdf5_float = 2, my_hdf5_double = 3 };

constexpr int HDF5_TEXT_LENGTH = 200; /* fixed-length text attributes */
constexpr int IO_BLOCK_TEXT_LENGTH = 1000;

/* What one file holds of one block, as the writer needs it. */
struct velta_io_block {
  int is_present;
  int bytes_per_blockelement;
  int typelist[PARTTYPE_COUNT];
  int npart;
  int values_per_blockelement;
  int datatype_in_block;
  char dataset_name[IO_BLOCK_TEXT_LENGTH];
  char dataset_description[IO_BLOCK_TEXT_LENGTH];
  enum my_hdf5_types hdf5_type_in_memory;
  double units;
  float h_scaling;
  float aexp_scaling;
};

/* The 256-byte header of the particle files, stored byte for byte as the
 * first record of binary files, so its layout is fixed. */
struct io_header {
  int npart[PARTTYPE_COUNT];
  double mass[PARTTYPE_COUNT];
  double time;
  double redshift;
  int flag_sfr;
  int flag_feedback;
  unsigned int npartTotal[PARTTYPE_COUNT];
  int flag_cooling;
  int num_files;
  double BoxSize;
  double Omega0;
  double OmegaLambda;
  double HubbleParam;
  int flag_stellarage;
  int flag_metals;
  unsigned int npartTotalHighWord[PARTTYPE_COUNT];
  int flag_entropy_instead_u;
  int flag_doubleprecision;
  int flag_ic_info;
  float lpt_scalingfactor;
  double OmegaBaryon;
  char fill[10];
  char names[15][2];
};
static_assert(sizeof(struct io_header) == 256, "the particle-file header is 256 bytes");
static_assert(offsetof(struct io_header, npartTotal) == 96 && offsetof(struct io_header, BoxSize) == 128 &&
                  offsetof(struct io_header, npartTotalHighWord) == 168 &&
                  offsetof(struct io_header, flag_ic_info) == 200 && offsetof(struct io_header, OmegaBaryon) == 208 &&
                  offsetof(struct io_header, names) == 226,
              "the particle-file header layout is part of the file format");

extern struct io_header header;

/* initial-condition and snapshot reader */
extern int N_star_idx; /* next star record to fill while a block is stored; the star count after reading */
extern int N_BH_idx;   /* the same for black-hole records */

/* Solar abundances of the cooling tables, filled by the cooling start-up and
 * written into the headers of the HDF5 outputs. */
extern int cooling_N_SolarAbundances;
extern float *cooling_SolarAbundances;
extern char **cooling_SolarAbundanceNames;
extern double SolarMetallicity;

/* snapshot output */

typedef unsigned long long VeltaPHKey;

/* Where a particle came from before the output sort: record i names the
 * particle that occupies position i after the sort.  Moved by the parallel
 * sort as raw bytes. */
struct sort_info {
  VeltaPHKey key;
  int pindex;     /* index in P on its task before the sort (also in SphP for gas) */
  int oindex;     /* MetID of a star or BHID of a black hole before the sort; -1 otherwise */
  short Type;
  short TaskNum; /* task that held the particle before the sort */
};
static_assert(sizeof(struct sort_info) == 24, "sort_info travels as a 24-byte record");
static_assert(std::is_trivially_copyable<sort_info>::value, "sort_info must travel as raw bytes");

extern struct sort_info *sort_index_data; /* NumPart records from the output sort until the restore */
extern size_t Sorting_HighMark;

/* The transfer buffer of one output (BufferSize MB) and the per-type counts
 * that the output driver prepares for the file writer: every local particle
 * (n_type), those in groups (n_type_infof), those the output writes
 * (n_type_write), and the totals of the written ones over all tasks. */
extern void *CommBuffer;
extern int n_type[PARTTYPE_COUNT], n_type_infof[PARTTYPE_COUNT], n_type_write[PARTTYPE_COUNT];
extern long long ntot_type_all_write[PARTTYPE_COUNT];

/* redshift of the last output and its tag zXXXpYYY in the output names */
extern double redshift;
extern int redshift_int, redshift_dec;

/* Set when an output's compaction moved or removed particles: the tree and
 * the domain no longer describe the particle arrays, so the main loop must
 * decompose the domain anew before the next force computation (and clear
 * the flag). */
extern int ForceDomainDecompositionFlag;

/* main loop and logs */

/* Global state of the simulated system, in total and per particle type; the
 * fourth entry of every vector is its magnitude. */
struct state_of_system {
  double Mass, EnergyKin, EnergyPot, EnergyInt, EnergyTot;
  double Momentum[4], AngMomentum[4], CenterOfMass[4];
  double MassComp[PARTTYPE_COUNT], EnergyKinComp[PARTTYPE_COUNT], EnergyPotComp[PARTTYPE_COUNT],
      EnergyIntComp[PARTTYPE_COUNT], EnergyTotComp[PARTTYPE_COUNT];
  double MomentumComp[PARTTYPE_COUNT][4], AngMomentumComp[PARTTYPE_COUNT][4], CenterOfMassComp[PARTTYPE_COUNT][4];
};
extern struct state_of_system SysState;

static_assert(sizeof(All.CPU_TimeBinCountMeasurements) / sizeof(int) == NTIMEBINS, "one record per time bin");

/* An output that fell due at tick ti, with the DumpFlag it had. */
struct due_output_record {
  int num;
  int mode;
  integertime ti;
  char dumpflag;
};
extern std::vector<due_output_record> DueOutputs;

extern char DumpFlag; /* output flag of the snapshot due next: 0 catalogues only, 1 all, 2 all but subhaloes */

/* run logs: task 0 owns all but the per-task black-hole files */
extern FILE *FdInfo, *FdEnergy, *FdCPU, *FdTimings, *FdTimebin, *FdBalance;
extern FILE *FdStellarFeedback, *FdBlackHoles, *FdVeltaBlackHoles, *FdSfr, *FdMetTot, *FdMetGas, *FdMetStars,
    *FdMetSF, *FdSNIa;
extern FILE *FdBlackHolesDetails, *FdBlackHolesTimeScales;

constexpr int CPU_STRING_LEN = 120; /* width of the load-balance bar */
extern char CPU_Symbol[CPU_PARTS];
extern char CPU_SymbolImbalance[CPU_PARTS];
extern char CPU_String[CPU_STRING_LEN + 1];

/* particle mesh */

/* One cloud-in-cell corner of one particle.  The global cell index is
 * (x N + y) N2 + z; the periodic mesh keeps it in 32 bits, the larger
 * isolated mesh needs 64. */
template <typename large_array_offset>
struct part_slab_data {
  large_array_offset globalindex;
  int partindex;  /* 8 i + 4 a + 2 b + d: particle i, corner offsets a, b, d along x, y, z */
  int localindex; /* place of the cell in the task's list of distinct cells */
};
static_assert(sizeof(part_slab_data<uint32_t>) == 12, "periodic mesh records are three 32-bit fields");
static_assert(sizeof(part_slab_data<int64_t>) == 16, "isolated mesh records carry a 64-bit index");

/* A mesh split into x-slabs over the tasks in the layout of the parallel
 * real-to-complex transform, and the cell lists that join it to the
 * particles of one computation.  Each mesh keeps one of these. */
template <typename large_array_offset>
struct pm_slab_mesh {
  /* geometry, set by the mesh's own initialisation */
  int N;              /* cells per side */
  int N2;             /* floats per padded row of the real mesh, 2 (N/2 + 1) */
  int M;              /* z range and row length of the transposed layout */
  int periodic;       /* 1: the mesh covers the box and cells wrap; 0: counted from corner, no wrap */
  double to_slab_fac; /* cells per unit length */
  double corner[3];   /* non-periodic mesh: lower corner of cell (0, 0, 0) */
  double upper_corner[3]; /* non-periodic mesh: exclusive upper limit of positions on the mesh */

  /* slab layout, set once by pm_slab_setup */
  int nslab_x, slabstart_x; /* x-planes of the real mesh held by this task */
  int nslab_y, slabstart_y; /* y-planes of the transformed mesh held by this task */
  long long fftsize;        /* floats of local transform storage */
  long long maxfftsize;     /* its maximum over all tasks: the length of every mesh work array */
  int *slab_to_task;        /* N entries: the task holding each x-plane */
  int *slabs_per_task;      /* nslab_x of every task */
  int *first_slab_of_task;  /* slabstart_x of every task */

  /* cell lists of one computation */
  part_slab_data<large_array_offset> *part; /* 8 records per particle on the mesh */
  int *part_sortindex;                      /* the records in increasing globalindex */
  int num_on_grid;                          /* records in use */
  int num_field_points;                     /* distinct cells touched by this task */
  large_array_offset *localfield_globalindex;
  float *localfield_data; /* value of each distinct cell: deposited masses, then fetched mesh values */
  int *localfield_first, *localfield_count, *localfield_offset;
  int *localfield_togo; /* NTask x NTask: [a NTask + b] distinct cells task a holds for slabs of task b */
};

#endif
