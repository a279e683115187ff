/* Definitions of the global variables declared in allvars.h. */
#include "allvars.h"

struct global_data_all_processes All;
struct input_parameters InputPars[MAX_PARAMETERS];
int NParameters;

int ThisTask, NTask, PTask;
char ParameterFile[MAXLEN_PARAM_STRING];
int RestartFlag;
int RestartSnapNum;
double CPUThisRun;
double WallclockTime;
double CPU_Step[CPU_PARTS];
int GrNr;

double boxSize, boxHalf, inverse_boxSize;

gsl_rng *random_generator;
double RndTable[RANDOM_TABLE_LENGTH];

size_t FreeBytes;
size_t AllocatedBytes;
size_t HighMark_run, HighMark_domain, HighMark_gravtree, HighMark_sphdensity, HighMark_sphhydro,
    HighMark_pmperiodic, HighMark_pmnonperiodic;

/* particle store and timeline */
struct particle_data *P;
struct sph_particle_data *SphP;
struct met_particle_data *MetP;
struct bh_particle_data *BHP;

int NumPart;
int N_gas;
int N_stars;
int N_BHs;
int Stars_converted;

unsigned char *ProcessedFlag;
int *NextActiveParticle;
int *NextInTimeBin;
int *PrevInTimeBin;

int *Exportflag, *Exportindex, *Exportnodecount;
int *Send_count, *Send_offset, *Recv_count, *Recv_offset;
int *Sendcount_matrix;

int TimeBinCount[NTIMEBINS];
int TimeBinCountSph[NTIMEBINS];
int TimeBinActive[NTIMEBINS];
int FirstInTimeBin[NTIMEBINS];
int LastInTimeBin[NTIMEBINS];
double TimeBinSfr[NTIMEBINS];
double TimeBin_BH_mass[NTIMEBINS];
double TimeBin_BH_dynamicalmass[NTIMEBINS];
double TimeBin_BH_Mdot[NTIMEBINS];
double TimeBin_BH_Medd[NTIMEBINS];
int FirstActiveParticle = -1;
int NumForceUpdate;
long long GlobNumForceUpdate;

double DriftTable[DRIFT_TABLE_LENGTH];
double GravKickTable[DRIFT_TABLE_LENGTH];
double HydroKickTable[DRIFT_TABLE_LENGTH];

/* keys and sorting */
peanokey *Key;

/* domain decomposition */

/* particle input and output */
struct io_header header;

int cooling_N_SolarAbundances;
float *cooling_SolarAbundances;
char **cooling_SolarAbundanceNames;
double SolarMetallicity;
