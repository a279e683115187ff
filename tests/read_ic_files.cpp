/* The initial-condition and snapshot reader on files that the generator
 * tools/make_ics writes from known source arrays: plain, labelled (blocks
 * shuffled) and HDF5 files, one file, a few files and more files than
 * tasks, in the run modes that read initial conditions (0, 5), snapshots
 * (2, 3, 4) and snipshots (6).  Every task checks the particles it holds
 * against the source, the place each particle should have reached and the
 * links of stars and black holes to the records filled from their own
 * data; the IDs gathered over all tasks must be exactly the expected set. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "read_ic_support.h"
#include "test_util.h"
#include "velta/velta_vars.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

constexpr int GAS = 1 << 0, DM = 1 << 1, DISK = 1 << 2, BULGE = 1 << 3, STAR = 1 << 4, BH = 1 << 5;
constexpr int ALL = GAS | DM | DISK | BULGE | STAR | BH;
constexpr int WITH_MASS_BLOCK = GAS | DISK | STAR | BH; /* types without a mass-table entry below */
const double MassTable[PARTTYPE_COUNT] = {0, 333.0, 0, 7.5, 0, 0};
const int Counts[PARTTYPE_COUNT] = {37, 53, 11, 7, 19, 5};

/* The blocks of the particle files, with the presence of each in initial
 * conditions, in full outputs and in snipshots, whether the reader skips it
 * in every mode, and whether only the catalogues of a stored output (modes
 * 3 and 6) read it back. */
enum Row {
  R_POS, R_VEL, R_ID, R_MASS, R_ENTR, R_U, R_RHO, R_HSML, R_BHMA, R_BHMD, R_ACRB, R_GRNR, R_EAGE, R_EME, R_EMES,
  R_EGZ, R_EGZS, R_ET, R_ESFF, R_EIM, R_ESGD, R_ESFE, R_ESFR, R_EGIR, R_EIRS, R_EMXT, R_EMXT_AEXP, R_EZWR, R_HTVM,
  R_HTVR, R_EMA1, R_EME1, R_EMA2, R_EME2, R_EMAA, R_EMEA, R_EBHE, R_BHDN, R_BHWD, R_BHCS, R_BHPR_PRESSURE, R_BHGV,
  R_EBAM, R_EBNS, R_BHAG,
  R_BHPR_PROGENITOR, R_BHMT, R_LENR, R_ENRC, R_EMSO, R_EMSF, R_EZSS, NROWS
};

struct RowSpec {
  const char *label, *name, *kind;
  int values, types;
  bool ic, full, snip, never_read;
  bool catalogues_only = false;
};

const RowSpec Rows[NROWS] = {
    {"POS_", "Coordinates", "f8", 3, ALL, true, true, true, false},
    {"VEL_", "Velocity", "f4", 3, ALL, true, true, true, false},
    {"ID__", "ParticleIDs", "u8", 1, ALL, true, true, true, false},
    {"MASS", "Mass", "f4", 1, WITH_MASS_BLOCK, true, true, true, false},
    {"ENTR", "Entropy", "f4", 1, GAS, true, true, true, false},
    {"U___", "InternalEnergy", "f4", 1, GAS, true, true, true, false},
    {"RHO_", "Density", "f4", 1, GAS, false, true, true, false},
    {"HSML", "SmoothingLength", "f4", 1, GAS | STAR | BH, false, true, false, false},
    {"BHMA", "BH_Mass", "f4", 1, BH, false, true, true, false},
    {"BHMD", "BH_Mdot", "f4", 1, BH, false, true, true, false},
    {"ACRB", "BH_AccretionLength", "f4", 1, BH, false, true, false, false},
    {"GRNR", "GroupNumber", "u4", 1, ALL, false, true, false, true},
    {"EAge", "StellarFormationTime", "f4", 1, STAR, false, true, false, false},
    {"EMe_", "ElementAbundance", "f4", 9, GAS | STAR, false, true, false, false},
    {"EMes", "SmoothedElementAbundance", "f4", 9, GAS | STAR, false, true, false, false},
    {"EGZ_", "Metallicity", "f4", 1, GAS | STAR, false, true, true, false},
    {"EGZs", "SmoothedMetallicity", "f4", 1, GAS | STAR, false, true, false, false},
    {"ET__", "Temperature", "f4", 1, GAS, false, true, true, false},
    {"ESFF", "OnEquationOfState", "f4", 1, GAS, false, true, false, false},
    {"EIM_", "InitialMass", "f4", 1, STAR, false, true, false, false},
    {"ESGD", "BirthDensity", "f4", 1, STAR, false, true, false, false},
    {"ESFE", "Feedback_EnergyFraction", "f4", 1, STAR, false, true, false, false},
    {"ESFR", "StarFormationRate", "f4", 1, GAS, false, true, false, false},
    {"EGIR", "IronMassFracFromSNIa", "f4", 1, GAS | STAR, false, true, false, false},
    {"EIRS", "SmoothedIronMassFracFromSNIa", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMXT", "MaximumTemperature", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMXT", "AExpMaximumTemperature", "f4", 1, GAS | STAR, false, true, false, false},
    {"EZWR", "MetalMassWeightedRedshift", "f4", 1, GAS | STAR, false, true, false, false},
    {"HTvM", "HostHalo_TVir_Mass", "f4", 1, GAS | STAR | BH, false, true, false, true},
    {"HTvr", "HostHalo_TVir", "f4", 1, STAR, false, true, false, false},
    {"EMa1", "TotalMassFromSNIa", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMe1", "MetalMassFracFromSNIa", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMa2", "TotalMassFromSNII", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMe2", "MetalMassFracFromSNII", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMaA", "TotalMassFromAGB", "f4", 1, GAS | STAR, false, true, false, false},
    {"EMeA", "MetalMassFracFromAGB", "f4", 1, GAS | STAR, false, true, false, false},
    {"EBHE", "BH_EnergyReservoir", "f4", 1, BH, false, true, false, false},
    {"BHDN", "BH_Density", "f4", 1, BH, false, true, true, false, true},
    {"BHWD", "BH_WeightedDensity", "f4", 1, BH, false, true, false, false, true},
    {"BHCS", "BH_SoundSpeed", "f4", 1, BH, false, true, true, false, true},
    {"BHPR", "BH_Pressure", "f4", 1, BH, false, true, true, false, true},
    {"BHGV", "BH_SurroundingGasVel", "f4", 3, BH, false, true, true, false, true},
    {"EBAM", "BH_CumlAccrMass", "f4", 1, BH, false, true, true, false},
    {"EBNS", "BH_CumlNumSeeds", "u4", 1, BH, false, true, true, false},
    {"BHAG", "BH_FormationTime", "f4", 1, BH, false, true, true, false},
    {"BHPR", "BH_MostMassiveProgenitorID", "u8", 1, BH, false, true, true, false},
    {"BHMT", "BH_TimeLastMerger", "f4", 1, BH, false, true, true, false},
    {"LENR", "PreviousStellarEnrichment", "f4", 1, STAR, false, true, false, false},
    {"ENRC", "StellarEnrichmentCounter", "u4", 1, STAR, false, true, false, false},
    {"EMsO", "SmoothedMetalAbundance_O", "f4", 1, STAR, false, false, true, false},
    {"EMsF", "SmoothedMetalAbundance_Fe", "f4", 1, STAR, false, false, true, false},
    {"EZsS", "SmoothedMetallicity", "f4", 1, STAR, false, false, true, false},
};

/* Distinct, float-exact values per block, particle and component. */
double row_value(int row, const SourceParticle &p, int k)
{
  return row * 256 + (double) (p.id % 251) + 0.25 * k + 0.5;
}

unsigned long long row_integer(int row, const SourceParticle &p, int k)
{
  if(row == R_BHPR_PROGENITOR)
    return p.id * 1000003ULL + 17;
  return row * 256 + p.id % 251 + k;
}

/* The gas particle whose file energy is 0: InitGasTemp gives it one. */
constexpr MyIDType ZERO_ENERGY_ID = 3;

double file_value(int row, const SourceParticle &p, int k)
{
  switch(row)
    {
      case R_POS:
        return p.pos[k];
      case R_VEL:
        return p.vel[k];
      case R_MASS:
        return p.mass;
      case R_U:
        return p.id == ZERO_ENERGY_ID ? 0 : row_value(row, p, k);
      default:
        return Rows[row].kind[0] == 'u' ? (double) row_integer(row, p, k) : row_value(row, p, k);
    }
}

enum FileKind { INITIAL_CONDITIONS, SNAPSHOT, SNIPSHOT };

/* The source set: IDs run from 1 in file order; initial conditions hold
 * float positions, stored outputs positions that need double precision. */
SourceSet make_source(FileKind kind)
{
  SourceSet set;
  set.time = kind == INITIAL_CONDITIONS ? 0.0078125 : 0.5;
  set.redshift = 1 / set.time - 1;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    set.masstable[t] = MassTable[t];

  MyIDType id = 1;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    for(int j = 0; j < Counts[type]; j++, id++)
      {
        SourceParticle p;
        p.type = type;
        p.id = id;
        for(int k = 0; k < 3; k++)
          {
            double x = fmod(0.7317 * id + 3.1 * k, 12.5);
            p.pos[k] = kind == INITIAL_CONDITIONS ? (double) (float) x : x + 1e-11 * id;
            p.vel[k] = (double) (float) (0.5 * id - 30 + k);
          }
        p.mass = row_value(R_MASS, p, 0);
        set.particles.push_back(p);
      }
  return set;
}

std::vector<int> types_of(int mask)
{
  std::vector<int> types;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    if(mask & (1 << t))
      types.push_back(t);
  return types;
}

SourceBlock block_of_row(int row, FileKind kind)
{
  const RowSpec &r = Rows[row];
  SourceBlock b;
  b.label = r.label;
  b.name = r.name;
  b.kind = (row == R_POS && kind == INITIAL_CONDITIONS) ? "f4" : r.kind;
  b.values = r.values;
  b.types = types_of(r.types);
  b.real = [row](const SourceParticle &p, int k) { return file_value(row, p, k); };
  b.integer = [row](const SourceParticle &p, int k) { return row == R_ID ? p.id : row_integer(row, p, k); };
  return b;
}

/* What initial conditions hold for the entropies of their gas, which a
 * start never uses: a block like any other, none (as most generators write
 * them), or a block of values that no particle could have. */
enum EntropyBlock { ENTROPY_USABLE, NO_ENTROPY, ENTROPY_NAN };

/* The blocks a file holds.  A plain binary file is read record after
 * record, so it holds exactly the blocks that its run mode reads; the
 * other formats hold every block of their kind of output. */
std::vector<SourceBlock> blocks_of(FileKind kind, int format, bool second_order_masses, EntropyBlock entropy)
{
  std::vector<SourceBlock> blocks;
  for(int row = 0; row < NROWS; row++)
    {
      const RowSpec &r = Rows[row];
      bool present = kind == INITIAL_CONDITIONS ? r.ic : kind == SNAPSHOT ? r.full : r.snip;
      if(kind == SNAPSHOT && format == 1 && (r.never_read || r.catalogues_only || row == R_U))
        present = false;
      if(row == R_ENTR && entropy == NO_ENTROPY)
        present = false;
      if(!present)
        continue;
      blocks.push_back(block_of_row(row, kind));
      if(row == R_ENTR && entropy == ENTROPY_NAN)
        blocks.back().real = [](const SourceParticle &, int) { return NAN; };
      if(row == R_MASS && second_order_masses)
        {
          SourceBlock soma;
          soma.label = "SOMA";
          soma.name = "2lpt-mass";
          soma.kind = "f4";
          soma.values = 1;
          soma.types = types_of(ALL);
          soma.real = [](const SourceParticle &p, int) { return 1000 + (double) p.id; };
          blocks.push_back(soma);
        }
    }
  return blocks;
}

/* ---- where the particles go ---- */

long long first_in_file(long long count, int file, int nfiles)
{
  long long first = 0;
  for(int f = 0; f < file; f++)
    first += share_of(count, f, nfiles);
  return first;
}

/* The group of tasks that reads each file: whole files per task while
 * more files than tasks remain (highest numbers first), then the groups of
 * distribute_file. */
std::vector<std::pair<int, int>> file_groups(int nfiles)
{
  std::vector<std::pair<int, int>> group(nfiles);
  int rest = nfiles;
  while(rest > NTask)
    {
      for(int task = 0; task < NTask; task++)
        group[task + rest - NTask] = {task, task};
      rest -= NTask;
    }
  if(rest == 1)
    group[0] = {0, NTask - 1};
  else
    {
      int this_task = ThisTask;
      for(int task = 0; task < NTask; task++)
        {
          ThisTask = task;
          int filenr = -1, master = -1, last = -1;
          distribute_file(rest, 0, 0, NTask - 1, &filenr, &master, &last);
          group[filenr] = {master, last};
        }
      ThisTask = this_task;
    }
  return group;
}

/* Task that must hold each source particle. */
std::map<MyIDType, int> expected_owners(const SourceSet &set, int nfiles)
{
  std::vector<std::pair<int, int>> group = file_groups(nfiles);
  std::map<MyIDType, int> owner;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      long long n = set.count(type), j = 0;
      for(const SourceParticle &p : set.particles)
        if(p.type == type)
          {
            int file = 0;
            while(j >= first_in_file(n, file + 1, nfiles))
              file++;
            long long in_file = j - first_in_file(n, file, nfiles);
            long long file_count = share_of(n, file, nfiles);
            int ntask = group[file].second - group[file].first + 1;
            int rank = 0;
            for(long long start = 0; in_file >= start + share_of(file_count, rank, ntask); rank++)
              start += share_of(file_count, rank, ntask);
            owner[p.id] = group[file].first + rank;
            j++;
          }
    }
  return owner;
}

/* ---- what the records hold ---- */

double stored(int row, int i, int k)
{
  const particle_data &p = P[i];
  const sph_particle_data *g = p.Type == 0 ? &SphP[i] : nullptr;
  const met_particle_data *m = p.Type == 4 ? &MetP[p.MetID] : nullptr;
  const bh_particle_data *b = p.Type == 5 ? &BHP[p.BHID] : nullptr;
  switch(row)
    {
      case R_ENTR:
        return g->Entropy;
      case R_U:
        /* the catalogues of a stored output keep its entropies beside its
         * energies */
        return RestartFlag == 3 || RestartFlag == 6 ? g->WeightedDensity : g->Entropy;
      case R_RHO:
        return g->Density;
      case R_HSML:
        return p.Hsml;
      case R_BHMA:
        return b->BH_Mass;
      case R_BHMD:
        return b->BH_Mdot;
      case R_EAGE:
        return m->StarBirthTime;
      case R_EME:
        return g ? g->Metals[k] : m->Metals[k];
      case R_EMES:
        return g ? g->MetalsSmoothed[k] : m->MetalsSmoothed[k];
      case R_EGZ:
        return g ? g->Metallicity : m->Metallicity;
      case R_EGZS:
        return g ? g->MetallicitySmoothed : m->MetallicitySmoothed;
      case R_ET:
        return g->StoredTemperature;
      case R_ESFF:
        return g->SfFlag;
      case R_EIM:
        return m->InitialMass;
      case R_ESGD:
        return m->BirthDensity;
      case R_ESFE:
        return m->f_E;
      case R_ESFR:
        return g->Sfr;
      case R_EGIR:
        return g ? g->IronFromSNIa : m->IronFromSNIa;
      case R_EIRS:
        return g ? g->IronFromSNIaSmoothed : m->IronFromSNIaSmoothed;
      case R_EMXT:
        return g ? g->MaximumTemperature : m->MaximumTemperature;
      case R_EMXT_AEXP:
        return g ? g->TimeMaximumTemperature : m->TimeMaximumTemperature;
      case R_EZWR:
        return g ? g->MetallicityWeightedRedshift : m->MetallicityWeightedRedshift;
      case R_HTVR:
        return m->HostHalo.Tvir;
      case R_EMA1:
        return g ? g->MassFromSNIa : m->MassFromSNIa;
      case R_EME1:
        return g ? g->MetalsFromSNIa : m->MetalsFromSNIa;
      case R_EMA2:
        return g ? g->MassFromSNII : m->MassFromSNII;
      case R_EME2:
        return g ? g->MetalsFromSNII : m->MetalsFromSNII;
      case R_EMAA:
        return g ? g->MassFromAGB : m->MassFromAGB;
      case R_EMEA:
        return g ? g->MetalsFromAGB : m->MetalsFromAGB;
      case R_EBHE:
        return b->BH_Energy;
      case R_BHDN:
        return b->BH_Density;
      case R_BHWD:
        return b->BH_Weighted_Density;
      case R_BHCS:
        return b->BH_SoundSpeed;
      case R_BHPR_PRESSURE:
        return b->BH_Pressure;
      case R_BHGV:
        return b->BH_SurroundingGasVel[k];
      case R_EBAM:
        return b->BH_CumlAccrMass;
      case R_EBNS:
        return b->BH_CumlNumSeeds;
      case R_BHAG:
        return b->BH_BirthTime;
      case R_BHPR_PROGENITOR:
        return (double) b->BH_MostMassiveProgenitorID;
      case R_BHMT:
        return b->BH_TimeLastMerger;
      case R_LENR:
        return m->LastEnrich_aexp;
      case R_ENRC:
        return m->StellarEvolutionCounter;
      /* a snipshot's stars keep the smoothed abundances it stores: it holds
       * no initial masses to turn them into masses with */
      case R_EMSO:
        return m->MetalsSmoothed[element_index("Oxygen")];
      case R_EMSF:
        return m->MetalsSmoothed[element_index("Iron")];
      case R_EZSS:
        return m->MetallicitySmoothed;
      default:
        return NAN;
    }
}

/* Rows whose values end in a record in a run from a snapshot; the others
 * are the particle blocks, the blocks read and dropped and those never read. */
bool stored_from_snapshot(int row)
{
  switch(row)
    {
      case R_POS:
      case R_VEL:
      case R_ID:
      case R_MASS:
      case R_U:
      case R_ACRB:
      case R_ET:
      case R_GRNR:
      case R_HTVM:
        return false;
      default:
        return Rows[row].full && !Rows[row].never_read && !Rows[row].catalogues_only;
    }
}

/* The catalogues of a snapshot read its energies and the black holes'
 * surroundings too. */
bool stored_for_catalogues_of_snapshot(int row)
{
  return stored_from_snapshot(row) || row == R_U || Rows[row].catalogues_only;
}

bool stored_from_snipshot(int row)
{
  switch(row)
    {
      case R_ENTR:
      case R_U:
      case R_RHO:
      case R_BHMA:
      case R_BHMD:
      case R_EGZ:
      case R_BHDN:
      case R_BHCS:
      case R_BHPR_PRESSURE:
      case R_BHGV:
      case R_EBAM:
      case R_EBNS:
      case R_BHAG:
      case R_BHPR_PROGENITOR:
      case R_BHMT:
      case R_ET:
      case R_EMSO:
      case R_EMSF:
      case R_EZSS:
        return true;
      default:
        return false;
    }
}

/* Stored outputs hold element abundances; restarts (not the conversion of
 * mode 4) turn them into masses: the particle's mass, for a star's smoothed
 * abundances its initial mass. */
double metal_factor(int row, const SourceParticle &s, int mode)
{
  if(mode != 2 && mode != 3 && mode != 6)
    return 1;
  if(row == R_EME)
    return s.type == 4 || s.type == 0 ? s.mass : 1;
  if(row == R_EMES)
    return s.type == 4 ? row_value(R_EIM, s, 0) : s.mass;
  return 1;
}

/* ---- the cases ---- */

struct ReadCase {
  const char *name;
  int mode;
  FileKind kind;
  int format;
  int nfiles; /* 0: two and a half times the task count */
  bool shuffle;
  bool second_order_masses;
  EntropyBlock entropy = ENTROPY_USABLE;
};

class ReaderFiles : public ::testing::Test {
 protected:
  static struct global_data_all_processes Settings;

  static void SetUpTestSuite()
  {
    std::string dir = "read_ic_files_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        set_parameter(lines, "NumFilesWrittenInParallel", NTask == 1 ? "1" : "2");
        /* a buffer of about a kilobyte moves every block in several chunks */
        set_parameter(lines, "BufferSize", "0.001");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    velta_init_chemistry();
    Settings = All;
  }

  /* Writes the files of a case (task 0) and reads them on all tasks. */
  static std::string prepare_and_read(const ReadCase &c, const SourceSet &set)
  {
    std::string dir = "read_ic_files_np" + std::to_string(NTask) + "/" + c.name;
    std::string base = dir + "/snapshot_005_z001p000/snap_005_z001p000";
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/snapshot_005_z001p000");
        std::vector<std::string> args = {"--format", std::to_string(c.format), "--out", base, "--files",
                                         std::to_string(c.nfiles)};
        if(c.shuffle)
          args.insert(args.end(), {"--shuffle", "7"});
        write_particle_files(dir, set, blocks_of(c.kind, c.format, c.second_order_masses, c.entropy), args);
      }
    MPI_Barrier(MPI_COMM_WORLD);

    All = Settings;
    All.ICFormat = c.format;
    All.Time = All.TimeBegin;
    RestartFlag = c.mode;
    memset(&header, 0, sizeof(header));
    read_ic(base.c_str());
    return base;
  }
};

struct global_data_all_processes ReaderFiles::Settings;

/* Layout rules that every reading leaves: the gas block in front, each star
 * and black hole linked both ways to its record, records without gaps. */
void expect_store_layout(void)
{
  int nstars = 0, nbhs = 0;
  for(int i = 0; i < NumPart; i++)
    {
      EXPECT_EQ(P[i].Type == 0, i < N_gas) << "particle " << i;
      if(P[i].Type == 4)
        {
          nstars++;
          ASSERT_LT(P[i].MetID, (unsigned) N_stars);
          EXPECT_EQ(MetP[P[i].MetID].PID, (unsigned) i);
        }
      if(P[i].Type == 5)
        {
          nbhs++;
          ASSERT_LT(P[i].BHID, (unsigned) N_BHs);
          EXPECT_EQ(BHP[P[i].BHID].PID, (unsigned) i);
        }
    }
  EXPECT_EQ(nstars, N_stars);
  EXPECT_EQ(nbhs, N_BHs);
  EXPECT_EQ(N_star_idx, N_stars);
  EXPECT_EQ(N_BH_idx, N_BHs);
  EXPECT_LE(NumPart, All.MaxPart);
  EXPECT_LE(N_gas, All.MaxPartSph);
}

/* Every expected ID exactly once over all tasks. */
void expect_id_set(std::vector<MyIDType> expected)
{
  std::vector<MyIDType> local;
  for(int i = 0; i < NumPart; i++)
    local.push_back(P[i].ID);
  int n = local.size();
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<MyIDType> all(total);
  MPI_Allgatherv(local.data(), n, MPI_UNSIGNED_LONG_LONG, all.data(), counts.data(), offsets.data(),
                 MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

double initial_gas_energy(void)
{
  double mu = All.InitGasTemp > 1e4 ? 4 / (3 + 5 * HYDROGEN_MASSFRAC) : 4 / (1 + 3 * HYDROGEN_MASSFRAC);
  double u_cgs = All.InitGasTemp * BOLTZMANN / PROTONMASS / (GAMMA - 1) / mu;
  return u_cgs / (All.UnitEnergy_in_cgs / All.UnitMass_in_g);
}

/* Fresh start (mode 0): IDs doubled, masses from the mass table, and a gas
 * twin for every dark-matter particle that keeps the pair's centre of
 * mass; gas without energy takes that of InitGasTemp. */
void check_fresh_start(const ReadCase &c, const SourceSet &set)
{
  std::map<MyIDType, const SourceParticle *> by_id;
  for(const SourceParticle &p : set.particles)
    by_id[p.id] = &p;
  std::map<MyIDType, int> owner = expected_owners(set, c.nfiles);

  double fb = All.OmegaBaryon / All.Omega0;
  double rho = All.Omega0 * 3 * All.Hubble * All.Hubble / (8 * M_PI * All.G);
  double u_init = initial_gas_energy();

  std::map<MyIDType, int> index_of;
  for(int i = 0; i < NumPart; i++)
    index_of[P[i].ID] = i;

  for(int i = 0; i < NumPart; i++)
    {
      MyIDType file_id = P[i].ID / 2;
      bool twin = P[i].ID % 2 == 1;
      ASSERT_TRUE(by_id.count(file_id)) << "ID " << P[i].ID;
      const SourceParticle &s = *by_id[file_id];
      SCOPED_TRACE("file ID " + std::to_string(file_id) + (twin ? " (gas twin)" : ""));

      EXPECT_EQ(owner[file_id], ThisTask);
      for(int k = 0; k < 3; k++)
        EXPECT_EQ(P[i].Vel[k], s.vel[k]);

      double file_mass = c.second_order_masses ? 1000 + (double) s.id : (MassTable[s.type] ? MassTable[s.type] : s.mass);
      /* second-order initial conditions keep the true mass aside: a
       * dark-matter particle and its twin each their share of it */
      double true_mass = MassTable[s.type] ? MassTable[s.type] : s.mass;
      if(c.second_order_masses && s.type != 1)
        {
          EXPECT_EQ(P[i].OldAcc, MassTable[s.type] ? 0 : s.mass);
        }
      if(c.second_order_masses && s.type == 1)
        {
          EXPECT_DOUBLE_EQ(P[i].OldAcc, (twin ? fb : 1 - fb) * true_mass);
        }

      if(s.type != 1)
        {
          EXPECT_FALSE(twin);
          EXPECT_EQ(P[i].Type, s.type);
          EXPECT_EQ(P[i].Mass, file_mass);
          for(int k = 0; k < 3; k++)
            EXPECT_EQ(P[i].Pos[k], s.pos[k]);
          if(s.type == 0 && s.id == ZERO_ENERGY_ID)
            {
              EXPECT_NEAR(SphP[i].Entropy, u_init, 1e-12 * u_init);
            }
          if(s.type == 0 && s.id != ZERO_ENERGY_ID)
            {
              EXPECT_EQ(SphP[i].Entropy, file_value(R_U, s, 0)) << "the gas energies are the internal energies";
            }
          continue;
        }

      /* a dark-matter particle and its twin, spaced by their true mass */
      double d = cbrt((c.second_order_masses ? true_mass : file_mass) / rho);
      if(!twin)
        {
          EXPECT_EQ(P[i].Type, 1);
          EXPECT_DOUBLE_EQ(P[i].Mass, file_mass * (1 - fb));
          for(int k = 0; k < 3; k++)
            EXPECT_DOUBLE_EQ(P[i].Pos[k], s.pos[k] + 0.5 * fb * d);
          continue;
        }
      EXPECT_EQ(P[i].Type, 0);
      EXPECT_DOUBLE_EQ(P[i].Mass, file_mass * fb);
      EXPECT_NEAR(SphP[i].Entropy, u_init, 1e-12 * u_init);
      ASSERT_TRUE(index_of.count(P[i].ID - 1)) << "the twin lives on the task of its dark-matter particle";
      const particle_data &dm = P[index_of[P[i].ID - 1]];
      for(int k = 0; k < 3; k++)
        {
          EXPECT_DOUBLE_EQ(P[i].Pos[k], s.pos[k] - 0.5 * (1 - fb) * d);
          double centre = (P[i].Mass * P[i].Pos[k] + dm.Mass * dm.Pos[k]) / (P[i].Mass + dm.Mass);
          EXPECT_NEAR(centre, s.pos[k], 1e-12 * All.BoxSize);
        }
    }

  EXPECT_EQ(All.MassTable[0], 0);
  EXPECT_DOUBLE_EQ(All.MassTable[1], MassTable[1] * (1 - fb));
  EXPECT_EQ(All.MassTable[5], 0);
  EXPECT_EQ(All.TotNumPart, (long long) set.particles.size() + set.count(1));
  EXPECT_EQ(All.TotN_gas, set.count(0) + set.count(1));
  EXPECT_EQ(header.flag_entropy_instead_u, 0);

  std::vector<MyIDType> expected;
  for(const SourceParticle &p : set.particles)
    {
      expected.push_back(2 * p.id);
      if(p.type == 1)
        expected.push_back(2 * p.id + 1);
    }
  expect_id_set(expected);
}

/* Stored outputs and the power spectrum (modes 2 to 6): IDs as stored,
 * no gas generated, every block of the mode in its field. */
void check_stored_output(const ReadCase &c, const SourceSet &set)
{
  std::map<MyIDType, const SourceParticle *> by_id;
  for(const SourceParticle &p : set.particles)
    by_id[p.id] = &p;
  std::map<MyIDType, int> owner = expected_owners(set, c.nfiles);

  for(int i = 0; i < NumPart; i++)
    {
      ASSERT_TRUE(by_id.count(P[i].ID)) << "ID " << P[i].ID;
      const SourceParticle &s = *by_id[P[i].ID];
      SCOPED_TRACE("ID " + std::to_string(s.id) + " type " + std::to_string(s.type));

      EXPECT_EQ(owner[s.id], ThisTask);
      EXPECT_EQ(P[i].Type, s.type);
      EXPECT_EQ(P[i].Mass, MassTable[s.type] ? MassTable[s.type] : s.mass);
      for(int k = 0; k < 3; k++)
        {
          EXPECT_EQ(P[i].Pos[k], s.pos[k]) << "positions keep their double precision";
          EXPECT_EQ(P[i].Vel[k], s.vel[k]);
        }

      for(int row = 0; row < NROWS; row++)
        {
          if(!(Rows[row].types & (1 << s.type)))
            continue;
          bool read = c.mode == 6   ? stored_from_snipshot(row)
                      : c.mode == 3 ? stored_for_catalogues_of_snapshot(row)
                      : c.mode == 5 ? false
                                    : stored_from_snapshot(row);
          if(!read)
            continue;
          for(int k = 0; k < Rows[row].values; k++)
            EXPECT_EQ(stored(row, i, k), file_value(row, s, k) * metal_factor(row, s, c.mode))
                << Rows[row].name << "[" << k << "]";
        }

      if(s.type == 0 && c.mode == 5)
        {
          EXPECT_EQ(SphP[i].Entropy, 0) << "the power spectrum reads no gas block";
        }
    }

  EXPECT_EQ(All.TotNumPart, (long long) set.particles.size());
  EXPECT_EQ(All.TimeBegin, set.time);
  EXPECT_EQ(All.Time, set.time);
  EXPECT_EQ(header.flag_entropy_instead_u, c.mode == 4 ? 1 : 0);

  std::vector<MyIDType> expected;
  for(const SourceParticle &p : set.particles)
    expected.push_back(p.id);
  expect_id_set(expected);
}

TEST_F(ReaderFiles, GatheredParticlesEqualTheSource)
{
  int many = (5 * NTask + 1) / 2; /* 2.5 times the task count: two waves and a rest */
  const ReadCase cases[] = {
      {"ic_plain_one_file", 0, INITIAL_CONDITIONS, 1, 1, false, false},
      {"ic_labelled_shuffled", 0, INITIAL_CONDITIONS, 2, 3, true, false},
      {"ic_hdf5_more_files_than_tasks", 0, INITIAL_CONDITIONS, 3, many, false, false},
      {"ic_plain_second_order_masses", 0, INITIAL_CONDITIONS, 1, 2, false, true},
      /* a start takes the gas energies from the internal energies alone: it
       * passes over the entropy record of a plain file without looking at
       * its values, and other files need none */
      {"ic_plain_entropies_unusable", 0, INITIAL_CONDITIONS, 1, 2, false, false, ENTROPY_NAN},
      {"ic_labelled_without_entropies", 0, INITIAL_CONDITIONS, 2, 2, true, false, NO_ENTROPY},
      {"ic_hdf5_without_entropies", 0, INITIAL_CONDITIONS, 3, 3, false, false, NO_ENTROPY},
      {"powerspectrum_from_ic", 5, INITIAL_CONDITIONS, 1, 1, false, false},
      {"snapshot_plain_more_files_than_tasks", 2, SNAPSHOT, 1, many, false, false},
      {"snapshot_labelled_shuffled", 2, SNAPSHOT, 2, 2, true, false},
      {"snapshot_hdf5", 2, SNAPSHOT, 3, NTask + 1, false, false},
      {"snapshot_hdf5_converted", 4, SNAPSHOT, 3, 1, false, false},
      {"snapshot_hdf5_catalogues", 3, SNAPSHOT, 3, 2, false, false},
      {"snipshot_hdf5", 6, SNIPSHOT, 3, 2, false, false},
  };

  for(const ReadCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      SourceSet set = make_source(c.kind);
      set.flag_ic_info = c.second_order_masses ? 2 : 0;
      prepare_and_read(c, set);

      expect_store_layout();
      if(c.mode == 0)
        check_fresh_start(c, set);
      else
        check_stored_output(c, set);

      free_particle_store();
    }
}

/* One file on several tasks: each task takes a consecutive piece of every
 * type in file order, the first tasks one particle more. */
TEST_F(ReaderFiles, OneFileIsSplitInFileOrder)
{
  ReadCase c = {"split", 5, INITIAL_CONDITIONS, 1, 1, false, false};
  SourceSet set = make_source(c.kind);
  prepare_and_read(c, set);

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      long long first_id = 1, first = 0;
      for(int t = 0; t < type; t++)
        first_id += Counts[t];
      for(int task = 0; task < ThisTask; task++)
        first += share_of(Counts[type], task, NTask);

      std::vector<MyIDType> ids, expected;
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == type)
          ids.push_back(P[i].ID);
      for(long long j = 0; j < share_of(Counts[type], ThisTask, NTask); j++)
        expected.push_back(first_id + first + j);
      EXPECT_EQ(ids, expected) << "type " << type;
    }
  free_particle_store();
}

}  // namespace
