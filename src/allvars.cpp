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
int FirstActiveBH = -1, *NextActiveBH;
int LocalNActiveBHs, TotalNActiveBHs;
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
struct topnode_data *TopNodes;
int *DomainTask;
int *DomainStartList;
int *DomainEndList;
int NTopnodes, NTopleaves, MaxTopNodes;
int domain_allocated_flag;
double DomainCorner[3], DomainCenter[3], DomainLen, DomainFac;
int TakeLevel = -1;
int TreeReconstructFlag;
/* a run that resumes does so after the second half kick of its last step */
int SecondHalfKickDone = 1;
int FinderHoldsOutputVelocities;
int NumPartGroup;
int old_MaxPart;
int new_MaxPart;

/* tree and export/import loop */
struct NODE *Nodes_base, *Nodes;
struct extNODE *Extnodes_base, *Extnodes;
int *Nextnode;
int *Father;
int *DomainNodeIndex;
int MaxNodes;
int Numnodestree;
int tree_allocated_flag;
int GlobFlag;
float shortrange_table[NTAB_SHORTRANGE], shortrange_table_potential[NTAB_SHORTRANGE];
struct data_index *DataIndexTable;
struct data_nodelist *DataNodeList;
int Nexport, Nimport;
int BufferFullFlag;
int NextParticle;
int NextJ;

long long Count[TWOPOINT_BINS], CountSpheres[TWOPOINT_BINS], Count_bak[TWOPOINT_BINS];
double Xi[TWOPOINT_BINS], Rbin[TWOPOINT_BINS];

/* restart files */
int SelRnd;

/* short-range gravity, gravity work accounting and Ewald tables */
struct gravdata_in *GravDataIn, *GravDataGet;
struct gravdata_out *GravDataResult, *GravDataOut;
struct potdata_out *PotDataResult, *PotDataOut;
double Costtotal;
double Ewaldcount;
long long N_nodesinlist;
double fcorrx[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
double fcorry[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
double fcorrz[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
double potcorr[EWALD_EN + 1][EWALD_EN + 1][EWALD_EN + 1];
double fac_intp;

/* dynamic tree update, neighbour searches and timestep limiter */
int *Ngblist;

/* particle input and output */
struct io_header header;

/* initial-condition and snapshot reader */
int N_star_idx;
int N_BH_idx;

int cooling_N_SolarAbundances;
float *cooling_SolarAbundances;
char **cooling_SolarAbundanceNames;
double SolarMetallicity;

/* snapshot output */
struct sort_info *sort_index_data;
size_t Sorting_HighMark;
void *CommBuffer;
int n_type[PARTTYPE_COUNT], n_type_infof[PARTTYPE_COUNT], n_type_write[PARTTYPE_COUNT];
long long ntot_type_all_write[PARTTYPE_COUNT];
double redshift;
int redshift_int, redshift_dec;
int ForceDomainDecompositionFlag;

/* main loop and logs */
struct state_of_system SysState;
std::vector<due_output_record> DueOutputs;
char DumpFlag = 1;

FILE *FdInfo, *FdEnergy, *FdCPU, *FdTimings, *FdTimebin, *FdBalance;
FILE *FdStellarFeedback, *FdBlackHoles, *FdVeltaBlackHoles, *FdSfr, *FdMetTot, *FdMetGas, *FdMetStars, *FdMetSF,
    *FdSNIa;
FILE *FdBlackHolesDetails, *FdBlackHolesTimeScales;

/* Symbols of the load-balance bar per timer slot: the slot's share of the
 * average step, then its share lost to imbalance.  Slots from 39 on have
 * none. */
char CPU_Symbol[CPU_PARTS] = {'-', '*', '=', ';', '<', '[', '^', ':', '.', '~', '|', '+', '"', '/', '`', ',',
                              '>', '@', '#', '&', '$', ']', '(', '?', ')', '1', '2', '3', '4', '5', '6', '7',
                              '8', '9', '0', '\\', '%', '{', '}'};
char CPU_SymbolImbalance[CPU_PARTS] = {'a', 't', 'u', 'v', 'b', 'w', 'd', 'r', 'h', 'm', 'n', 'l', 'o',
                                       'p', 's', 'f', 'i', 'g', 'c', 'e', 'x', 'y', 'z', 'A', 'I', 'W',
                                       'T', 'V', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};
char CPU_String[CPU_STRING_LEN + 1];
