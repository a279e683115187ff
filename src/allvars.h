/* Global types, records and variables of the run.  Every global is declared
 * here and defined once in allvars.cpp. */
#ifndef PCX_ALLVARS_H
#define PCX_ALLVARS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
constexpr double STEFAN = 7.5657e-15;
constexpr double THOMPSON = 6.65245e-25;
constexpr double EV_TO_ERG = 1.60217646e-12;
constexpr double Z_Solar = 0.012663729;

/* Mean molecular weight of neutral gas with hydrogen mass fraction 0.76 */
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

  /* domain decomposition and tree */

  /* particle input and output */
};

enum ParType { TypeInt = 0, TypeReal = 1, TypeString = 2 };

/* Typed copy of the parameter file, kept for the run-time parameter group of
 * snapshots; entry k belongs to the k-th key of the key table. */
struct input_parameters {
  char ParName[200];
  enum ParType Type;
  union {
    float RealValue;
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

/* keys and sorting */

/* domain decomposition */

/* particle input and output */

#endif
