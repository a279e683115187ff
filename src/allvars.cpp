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

/* keys and sorting */

/* domain decomposition */

/* particle input and output */
