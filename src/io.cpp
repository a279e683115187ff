/* Particle outputs: the output driver with its file groups and waves, the
 * file writer, the write buffer, and the snipshot schedule; and binary
 * records written and read with a length check. */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <hdf5.h>
#include <mpi.h>
#include <sys/stat.h>

#include "allvars.h"
#include "fof.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

namespace {

/* messages of the tasks that write one file */
constexpr int TAG_COUNTS_TO_WRITER = 37;
constexpr int TAG_COUNTS_FROM_WRITER = 10;
constexpr int TAG_MEMBER_COUNT = 24;
constexpr int TAG_CHUNK = 12;

/* added to the type of a particle outside groups while a group-particle
 * file is written, so that the exact type match of the buffer filler skips it */
constexpr int OUTSIDE_GROUP_MARK = 1000;

constexpr int ERROR_UNKNOWN_BLOCK = 213;
constexpr int ERROR_OUTPUT_DIRECTORY = 1174;
constexpr int ERROR_NO_SMALL_OUTPUT_TIME = 111;
constexpr int ERROR_SMALL_OUTPUT_SPACING = 13123;
constexpr int MAX_SPACING_STEPS = 1000000;

constexpr double BYTES_PER_MB = 1024.0 * 1024.0;
constexpr double TWO_THIRDS = GAMMA_MINUS1; /* the 64-bit 0.6666666666666667 of u = A rho^(gamma-1) / (gamma-1) */

/* ---- write buffer ---- */

/* The next pc particles of `type` from *startindex on, in array order;
 * particles of every other Type value (marked ones included) are passed
 * over. */
template <typename Store>
void for_next_particles(int *startindex, int pc, int type, Store store)
{
  int n = 0, i = *startindex;
  for(; n < pc; i++)
    {
      myassert(i < NumPart);
      if(P[i].Type == type)
        store(i, n++);
    }
  *startindex = i;
}

MyFloat gas_or_star(int i, int type, MyFloat sph_particle_data::*gas_field, MyFloat met_particle_data::*star_field)
{
  return type == PARTTYPE_GAS ? SphP[i].*gas_field : MetP[P[i].MetID].*star_field;
}

/* A star's abundance of element k at its birth.  A star of the initial
 * conditions has a zeroed record and no initial mass; its unknown birth
 * abundances are written as 0, which a restart turns back into the zero
 * masses it had, rather than as 0/0.  A snipshot read back stores no
 * initial masses either: its stars hold the abundances themselves. */
double star_birth_abundance(int i, int k)
{
  const struct met_particle_data *star = &MetP[P[i].MetID];
  if(RestartFlag == 6)
    return star->MetalsSmoothed[k];
  return star->InitialMass > 0 ? star->MetalsSmoothed[k] / star->InitialMass : 0;
}

}  // namespace

/* Fills CommBuffer with the output elements of block `blocknr` for the next
 * pc particles of `type`: here stored state becomes the file's quantities
 * (wrapped positions, velocities synchronised to the current time, internal
 * energies, mass fractions). */
void fill_write_buffer(enum iofields blocknr, int *startindex, int pc, int type)
{
  if(blocknr == IO_LASTENTRY)
    endrun(ERROR_UNKNOWN_BLOCK);
  if(pc <= 0)
    return;

  const double a3inv = All.ComovingIntegrationOn ? 1 / (All.Time * All.Time * All.Time) : 1;
  MyOutputFloat *fp = (MyOutputFloat *) CommBuffer;
  double *dp = (double *) CommBuffer;
  MyIDType *ip = (MyIDType *) CommBuffer;
  int *intp = (int *) CommBuffer;
  unsigned int *uintp = (unsigned int *) CommBuffer;

  auto floats = [&](auto value) { for_next_particles(startindex, pc, type, [&](int i, int n) { fp[n] = value(i); }); };
  auto gas_star = [&](MyFloat sph_particle_data::*gas_field, MyFloat met_particle_data::*star_field) {
    floats([&](int i) { return gas_or_star(i, type, gas_field, star_field); });
  };
  auto star = [&](auto field) { floats([&](int i) { return MetP[P[i].MetID].*field; }); };
  auto bh = [&](auto field) { floats([&](int i) { return BHP[P[i].BHID].*field; }); };

  switch(blocknr)
    {
      case IO_DOUBLE_POS:
        for_next_particles(startindex, pc, type, [&](int i, int n) {
          for(int k = 0; k < 3; k++)
            dp[3 * n + k] = velta_wrap_into_box(P[i].Pos[k]);
        });
        break;

      case IO_VEL:
        for_next_particles(startindex, pc, type, [&](int i, int n) {
          double v[3];
          get_velocity_at_current_time(i, v);
          for(int k = 0; k < 3; k++)
            fp[3 * n + k] = v[k] * sqrt(a3inv);
        });
        break;

      case IO_ID:
        for_next_particles(startindex, pc, type, [&](int i, int n) { ip[n] = P[i].ID; });
        break;

      case IO_MASS:
        floats([](int i) { return P[i].Mass; });
        break;

      case IO_ENTROPY:
        floats([](int i) { return SphP[i].Entropy; });
        break;

      case IO_U:
        /* the particle's own energy, as its entropy, density and temperature
         * state it: the energy floor acts at the kicks, and gas that has
         * expanded since its last kick lies below it */
        floats([&](int i) { return SphP[i].Entropy / TWO_THIRDS * pow(SphP[i].WeightedDensity * a3inv, TWO_THIRDS); });
        break;

      case IO_VELTA_TEMP:
        floats([](int i) { return velta_get_temperature(i); });
        break;

      case IO_RHO:
      case IO_VELTA_SNIP_RHO:
        floats([](int i) { return SphP[i].Density; });
        break;

      case IO_HSML:
      case IO_ACRB:
        floats([](int i) { return P[i].Hsml; });
        break;

      case IO_GRNR:
        for_next_particles(startindex, pc, type, [&](int i, int n) { intp[n] = P[i].GrNr; });
        break;

      case IO_SUBN:
        for_next_particles(startindex, pc, type, [&](int i, int n) { intp[n] = P[i].SubNr; });
        break;

      case IO_VELTA_BINDING_ENERGY:
        floats([](int i) { return P[i].DM_BindingEnergy; });
        break;

      case IO_VELTA_METALS:
        /* gas and stars both by their current mass */
        for_next_particles(startindex, pc, type, [&](int i, int n) {
          const MyFloat *metals = type == PARTTYPE_GAS ? SphP[i].Metals : MetP[P[i].MetID].Metals;
          for(int k = 0; k < BG_NELEMENTS; k++)
            fp[BG_NELEMENTS * n + k] = metals[k] / P[i].Mass;
        });
        break;

      case IO_VELTA_METALS_SMOOTHED:
        /* stars by the mass they were born with */
        for_next_particles(startindex, pc, type, [&](int i, int n) {
          for(int k = 0; k < BG_NELEMENTS; k++)
            fp[BG_NELEMENTS * n + k] =
                type == PARTTYPE_GAS ? SphP[i].MetalsSmoothed[k] / P[i].Mass : star_birth_abundance(i, k);
        });
        break;

      case IO_VELTA_METALS_SMOOTHED_OXYGEN:
      case IO_VELTA_METALS_SMOOTHED_IRON:
        {
          const int element = element_index(blocknr == IO_VELTA_METALS_SMOOTHED_OXYGEN ? "Oxygen" : "Iron");
          floats([&](int i) { return star_birth_abundance(i, element); });
        }
        break;

      case IO_VELTA_METALLICITY:
        gas_star(&sph_particle_data::Metallicity, &met_particle_data::Metallicity);
        break;
      case IO_VELTA_METALLICITY_SMOOTHED:
        gas_star(&sph_particle_data::MetallicitySmoothed, &met_particle_data::MetallicitySmoothed);
        break;
      case IO_VELTA_IRON_FROM_SNIA:
        gas_star(&sph_particle_data::IronFromSNIa, &met_particle_data::IronFromSNIa);
        break;
      case IO_VELTA_IRON_FROM_SNIA_SMOOTHED:
        gas_star(&sph_particle_data::IronFromSNIaSmoothed, &met_particle_data::IronFromSNIaSmoothed);
        break;
      case IO_VELTA_MAX_TEMPERATURE:
        gas_star(&sph_particle_data::MaximumTemperature, &met_particle_data::MaximumTemperature);
        break;
      case IO_VELTA_TIME_MAX_TEMPERATURE:
        gas_star(&sph_particle_data::TimeMaximumTemperature, &met_particle_data::TimeMaximumTemperature);
        break;
      case IO_VELTA_Z_WEIGHTED_REDSHIFT:
        gas_star(&sph_particle_data::MetallicityWeightedRedshift, &met_particle_data::MetallicityWeightedRedshift);
        break;
      case IO_VELTA_MASS_FROM_SNIA:
        gas_star(&sph_particle_data::MassFromSNIa, &met_particle_data::MassFromSNIa);
        break;
      case IO_VELTA_METALS_FROM_SNIA:
        gas_star(&sph_particle_data::MetalsFromSNIa, &met_particle_data::MetalsFromSNIa);
        break;
      case IO_VELTA_MASS_FROM_SNII:
        gas_star(&sph_particle_data::MassFromSNII, &met_particle_data::MassFromSNII);
        break;
      case IO_VELTA_METALS_FROM_SNII:
        gas_star(&sph_particle_data::MetalsFromSNII, &met_particle_data::MetalsFromSNII);
        break;
      case IO_VELTA_MASS_FROM_AGB:
        gas_star(&sph_particle_data::MassFromAGB, &met_particle_data::MassFromAGB);
        break;
      case IO_VELTA_METALS_FROM_AGB:
        gas_star(&sph_particle_data::MetalsFromAGB, &met_particle_data::MetalsFromAGB);
        break;

      case IO_VELTA_SFFLAG:
        floats([](int i) { return SphP[i].SfFlag; });
        break;
      case IO_VELTA_SFR:
        floats([](int i) { return SphP[i].Sfr; });
        break;

      case IO_VELTA_HOST_HALO_TVIR_FROM_MASS:
        floats([&](int i) {
          if(type == PARTTYPE_GAS)
            return SphP[i].HostHalo.Tvir_Mass;
          if(type == PARTTYPE_STAR)
            return MetP[P[i].MetID].HostHalo.Tvir_Mass;
          return BHP[P[i].BHID].HostHalo.Tvir_Mass;
        });
        break;

      case IO_VELTA_AGE:
        star(&met_particle_data::StarBirthTime);
        break;
      case IO_VELTA_INITIAL_MASS:
        star(&met_particle_data::InitialMass);
        break;
      case IO_VELTA_STAR_GAS_DENSITY:
        star(&met_particle_data::BirthDensity);
        break;
      case IO_VELTA_STAR_FE:
        star(&met_particle_data::f_E);
        break;
      case IO_VELTA_HOST_HALO_TVIR:
        floats([](int i) { return MetP[P[i].MetID].HostHalo.Tvir; });
        break;
      case IO_VELTA_METALLICITY_SMOOTHED_STARSONLY:
        star(&met_particle_data::MetallicitySmoothed);
        break;
      case IO_VELTA_LASTENRICH:
        star(&met_particle_data::LastEnrich_aexp);
        break;
      case IO_VELTA_ENRICHCOUNTER:
        for_next_particles(startindex, pc, type,
                           [&](int i, int n) { uintp[n] = MetP[P[i].MetID].StellarEvolutionCounter; });
        break;

      case IO_BHMASS:
        bh(&bh_particle_data::BH_Mass);
        break;
      case IO_BHMDOT:
        bh(&bh_particle_data::BH_Mdot);
        break;
      case IO_VELTA_BH_ENERGY:
        bh(&bh_particle_data::BH_Energy);
        break;
      case IO_VELTA_BH_DENSITY:
        bh(&bh_particle_data::BH_Density);
        break;
      case IO_VELTA_BH_WDENSITY:
        bh(&bh_particle_data::BH_Weighted_Density);
        break;
      case IO_VELTA_BH_CSND:
        bh(&bh_particle_data::BH_SoundSpeed);
        break;
      case IO_VELTA_BH_PRESSURE:
        bh(&bh_particle_data::BH_Pressure);
        break;
      case IO_VELTA_BH_ACCRMASS:
        bh(&bh_particle_data::BH_CumlAccrMass);
        break;
      case IO_VELTA_BH_NSEEDS:
        for_next_particles(startindex, pc, type,
                           [&](int i, int n) { uintp[n] = BHP[P[i].BHID].BH_CumlNumSeeds; });
        break;
      case IO_VELTA_BH_AGE:
        bh(&bh_particle_data::BH_BirthTime);
        break;
      case IO_VELTA_BH_GAS_VEL:
        for_next_particles(startindex, pc, type, [&](int i, int n) {
          for(int k = 0; k < 3; k++)
            fp[3 * n + k] = BHP[P[i].BHID].BH_SurroundingGasVel[k];
        });
        break;
      case IO_VELTA_BH_PROGENITOR:
        for_next_particles(startindex, pc, type, [&](int i, int n) { ip[n] = BHP[P[i].BHID].BH_MostMassiveProgenitorID; });
        break;
      case IO_VELTA_BH_MERGER_TIME:
        bh(&bh_particle_data::BH_TimeLastMerger);
        break;

      default:
        /* no output element: nothing is written and the scan does not move */
        break;
    }
}

/* ---- file writer ---- */

namespace {

hid_t native_type_of_block(int datatype_in_block)
{
  switch(datatype_in_block)
    {
      case 0:
        return H5T_NATIVE_UINT;
      case 1:
        return H5T_NATIVE_FLOAT;
      case 2:
        return H5T_NATIVE_UINT64;
      case 3:
        return H5T_NATIVE_DOUBLE;
      default:
        return H5T_NATIVE_INT;
    }
}

int is_reduced_output(int mode) { return mode == 1 || mode == 4; }
int is_group_output(int mode) { return mode == 2 || mode == 4; }


/* The per-file counts: the members send theirs to the writing task, which
 * returns the sums. */
void exchange_file_counts(int writeTask, int lastTask, int *ntot_type)
{
  if(ThisTask != writeTask)
    {
      MPI_Send(n_type_write, PARTTYPE_COUNT, MPI_INT, writeTask, TAG_COUNTS_TO_WRITER, MPI_COMM_WORLD);
      MPI_Recv(ntot_type, PARTTYPE_COUNT, MPI_INT, writeTask, TAG_COUNTS_FROM_WRITER, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      return;
    }

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    ntot_type[type] = n_type_write[type];
  for(int task = writeTask + 1; task <= lastTask; task++)
    {
      int counts[PARTTYPE_COUNT];
      MPI_Recv(counts, PARTTYPE_COUNT, MPI_INT, task, TAG_COUNTS_TO_WRITER, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      for(int type = 0; type < PARTTYPE_COUNT; type++)
        ntot_type[type] += counts[type];
    }
  for(int task = writeTask + 1; task <= lastTask; task++)
    MPI_Send(ntot_type, PARTTYPE_COUNT, MPI_INT, task, TAG_COUNTS_FROM_WRITER, MPI_COMM_WORLD);
}

/* The header of one file.  A written file never carries the flag of
 * second-order initial conditions: that flag tells the reader to expect a
 * block that outputs do not hold. */
void fill_header(const int *ntot_type)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      header.npart[type] = ntot_type[type];
      header.npartTotal[type] = (unsigned int) ntot_type_all_write[type];
      header.npartTotalHighWord[type] = (unsigned int) (ntot_type_all_write[type] >> 32);
    }

  if(header.flag_ic_info == 1)
    header.flag_ic_info = 3;
  else if(header.flag_ic_info == 2 || header.flag_ic_info == 5)
    header.flag_ic_info = 4;
  else if(header.flag_ic_info == 0 && All.ComovingIntegrationOn)
    header.flag_ic_info = 3;

  header.flag_entropy_instead_u = 0;
  header.flag_doubleprecision = 0;
  fill_header_from_run();
}

/* Every parameter of the parameter file, typed as it was read; reals in
 * double precision, as the run holds them (a single-precision copy turns
 * UnitMass_in_g 1.989e43 into inf and loses the digits that reproduce a
 * run). */
void write_runtime_parameters(hid_t group)
{
  for(int k = 0; k < NParameters; k++)
    {
      const struct input_parameters *par = &InputPars[k];
      switch(par->Type)
        {
          case TypeInt:
            velta_H5Awrite(par->ParName, &par->Value.IntValue, my_hdf5_int, group);
            break;
          case TypeReal:
            velta_H5Awrite(par->ParName, &par->Value.RealValue, my_hdf5_double, group);
            break;
          case TypeString:
            write_text_attribute_in_hdf5(group, par->ParName, par->Value.StringValue);
            break;
          default:
            break;
        }
    }
}


/* The open objects of a file on its writing task. */
struct output_file {
  hid_t file;
  hid_t top[6]; /* Header, Config, Parameters, Units, Constants, RuntimePars */
  hid_t type_group[PARTTYPE_COUNT];
  hid_t element_group[PARTTYPE_COUNT][2]; /* ElementAbundance, SmoothedElementAbundance */
  hdf5_error_report saved_report;
};


const char *const ElementGroupNames[2] = {"ElementAbundance", "SmoothedElementAbundance"};

void create_file_layout(output_file *f, const std::string &filename, const int *ntot_type, int mode)
{
  install_hdf5_error_handler(&f->saved_report);
  f->file = my_hdf5_checked(H5Fcreate(filename.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));

  const char *top_names[6] = {"/Header", "/Config", "/Parameters", "/Units", "/Constants", "/RuntimePars"};
  for(int g = 0; g < 6; g++)
    f->top[g] = my_hdf5_checked(H5Gcreate1(f->file, top_names[g], 0));

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      f->type_group[type] = -1;
      f->element_group[type][0] = f->element_group[type][1] = -1;
      if(ntot_type[type] <= 0)
        continue;
      std::string name = string_printf("/PartType%d", type);
      f->type_group[type] = my_hdf5_checked(H5Gcreate1(f->file, name.c_str(), 0));
      if(!is_reduced_output(mode) && (type == PARTTYPE_GAS || type == PARTTYPE_STAR))
        for(int e = 0; e < 2; e++)
          f->element_group[type][e] = my_hdf5_checked(H5Gcreate1(f->type_group[type], ElementGroupNames[e], 0));
    }

  write_header_attributes_in_hdf5(f->top[0]);
  write_runtime_parameters(f->top[5]);
  write_config_settings_in_hdf5(f->top[1]);
  write_parameters_attributes_in_hdf5(f->top[2]);
  write_units_attributes_in_hdf5(f->top[3]);
  write_constants_attributes_in_hdf5(f->top[4]);
}

void close_file_layout(output_file *f)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      for(int e = 0; e < 2; e++)
        if(f->element_group[type][e] >= 0)
          my_hdf5_checked(H5Gclose(f->element_group[type][e]));
      if(f->type_group[type] >= 0)
        my_hdf5_checked(H5Gclose(f->type_group[type]));
    }
  for(int g = 0; g < 6; g++)
    my_hdf5_checked(H5Gclose(f->top[g]));
  my_hdf5_checked(H5Fclose(f->file));
  restore_hdf5_error_report(&f->saved_report);
}

/* The datasets of one block and type on the writing task: one, or nine for
 * a block of element abundances. */
struct block_datasets {
  int element_block;
  int rank;
  hsize_t dims[2];
  hid_t hdf5_type;
  hid_t dataset[BG_NELEMENTS];
  int ndatasets;
};

void create_block_datasets(block_datasets *d, const output_file *f, const struct velta_io_block *blk,
                           enum iofields blocknr, int type, int nrows)
{
  d->hdf5_type = my_hdf5_checked(H5Tcopy(native_type_of_block(blk->datatype_in_block)));
  d->element_block = 0;
  for(int e = 0; e < 2; e++)
    if(strcmp(blk->dataset_name, ElementGroupNames[e]) == 0)
      d->element_block = e + 1;

  if(d->element_block)
    {
      /* one dataset per element; their unit attributes are written in every run */
      hid_t group = f->element_group[type][d->element_block - 1];
      myassert(group >= 0);
      d->rank = 1;
      d->dims[0] = nrows;
      d->ndatasets = BG_NELEMENTS;
      for(int k = 0; k < BG_NELEMENTS; k++)
        {
          hid_t space = my_hdf5_checked(H5Screate_simple(1, d->dims, NULL));
          d->dataset[k] = velta_H5Dcreate_compressed(group, ElementNames[k], d->hdf5_type, space, 1, d->dims);
          my_hdf5_checked(H5Sclose(space));
          write_attributes_in_hdf5(blocknr, d->dataset[k]);
        }
      return;
    }

  d->rank = blk->values_per_blockelement == 1 ? 1 : 2;
  d->dims[0] = nrows;
  d->dims[1] = blk->values_per_blockelement;
  d->ndatasets = 1;
  hid_t space = my_hdf5_checked(H5Screate_simple(d->rank, d->dims, NULL));
  d->dataset[0] =
      velta_H5Dcreate_compressed(f->type_group[type], blk->dataset_name, d->hdf5_type, space, d->rank, d->dims);
  my_hdf5_checked(H5Sclose(space));
  if(All.ComovingIntegrationOn)
    write_attributes_in_hdf5(blocknr, d->dataset[0]);
}

void close_block_datasets(block_datasets *d)
{
  for(int k = 0; k < d->ndatasets; k++)
    my_hdf5_checked(H5Dclose(d->dataset[k]));
  my_hdf5_checked(H5Tclose(d->hdf5_type));
}

/* Writes pc rows of CommBuffer from row pcsum on. */
void write_chunk(const block_datasets *d, int values, int pcsum, int pc)
{
  if(d->element_block)
    {
      const MyOutputFloat *elements = (const MyOutputFloat *) CommBuffer;
      for(int k = 0; k < BG_NELEMENTS; k++)
        {
          MyOutputFloat *elem = (MyOutputFloat *) mymalloc("Elem", pc * sizeof(MyOutputFloat));
          for(int n = 0; n < pc; n++)
            elem[n] = elements[BG_NELEMENTS * n + k];

          hsize_t start[1] = {(hsize_t) pcsum}, count[1] = {(hsize_t) pc};
          hid_t filespace = my_hdf5_checked(H5Dget_space(d->dataset[k]));
          my_hdf5_checked(H5Sselect_hyperslab(filespace, H5S_SELECT_SET, start, NULL, count, NULL));
          hid_t memspace = my_hdf5_checked(H5Screate_simple(1, count, NULL));
          my_hdf5_checked(H5Dwrite(d->dataset[k], d->hdf5_type, memspace, filespace, H5P_DEFAULT, elem));
          my_hdf5_checked(H5Sclose(memspace));
          my_hdf5_checked(H5Sclose(filespace));
          myfree(elem);
        }
      return;
    }

  hsize_t start[2] = {(hsize_t) pcsum, 0}, count[2] = {(hsize_t) pc, (hsize_t) values};
  hid_t filespace = my_hdf5_checked(H5Dget_space(d->dataset[0]));
  my_hdf5_checked(H5Sselect_hyperslab(filespace, H5S_SELECT_SET, start, NULL, count, NULL));
  hid_t memspace = my_hdf5_checked(H5Screate_simple(d->rank, count, NULL));
  my_hdf5_checked(H5Dwrite(d->dataset[0], d->hdf5_type, memspace, filespace, H5P_DEFAULT, CommBuffer));
  my_hdf5_checked(H5Sclose(memspace));
  my_hdf5_checked(H5Sclose(filespace));
}

/* All rows of one block and type: the members in task order, each in
 * chunks that fit the transfer buffer.  Every task of the group walks the
 * same chunks, so each knows when to send and when to receive.  The scan of
 * the particle array starts at the task's first particle of the type: the
 * buffer filler would pass over everything before it. */
void write_block_of_type(const output_file *f, const struct velta_io_block *blk, enum iofields blocknr, int type,
                         int writeTask, int lastTask, int mode, const int *ntot_type, int first_of_type)
{
  const int blockmaxlen = (int) (All.BufferSize * BYTES_PER_MB / blk->bytes_per_blockelement);

  block_datasets d = {};
  if(ThisTask == writeTask && ntot_type[type] > 0)
    create_block_datasets(&d, f, blk, blocknr, type, ntot_type[type]);

  int offset = first_of_type, pcsum = 0;
  for(int member = writeTask; member <= lastTask; member++)
    {
      int n_for_this_task = 0;
      if(ThisTask == member)
        {
          n_for_this_task = is_group_output(mode) ? n_type_infof[type] : n_type[type];
          for(int task = writeTask; task <= lastTask; task++)
            if(task != member)
              MPI_Send(&n_for_this_task, 1, MPI_INT, task, TAG_MEMBER_COUNT, MPI_COMM_WORLD);
        }
      else
        MPI_Recv(&n_for_this_task, 1, MPI_INT, member, TAG_MEMBER_COUNT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

      while(n_for_this_task > 0)
        {
          int pc = std::min(n_for_this_task, blockmaxlen);
          int nbytes = pc * blk->bytes_per_blockelement;

          if(ThisTask == member)
            {
              fill_write_buffer(blocknr, &offset, pc, type);
              if(member != writeTask)
                MPI_Ssend(CommBuffer, nbytes, MPI_BYTE, writeTask, TAG_CHUNK, MPI_COMM_WORLD);
            }
          if(ThisTask == writeTask)
            {
              if(member != writeTask)
                MPI_Recv(CommBuffer, nbytes, MPI_BYTE, member, TAG_CHUNK, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              write_chunk(&d, blk->values_per_blockelement, pcsum, pc);
            }

          pcsum += pc;
          n_for_this_task -= pc;
        }
    }

  if(ThisTask == writeTask && ntot_type[type] > 0)
    close_block_datasets(&d);
}

}  // namespace

/* The header fields that the run's settings and clock give every particle,
 * grid and sightline file: mass table, time, redshift, file count, box and
 * cosmology, with the physics flags 0.  The writer adds its counts and
 * other flags. */
void fill_header_from_run(void)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    header.mass[type] = All.MassTable[type];
  header.time = All.Time;
  header.redshift = All.ComovingIntegrationOn ? 1 / All.Time - 1 : 0;
  header.flag_sfr = header.flag_feedback = header.flag_cooling = header.flag_stellarage = header.flag_metals = 0;
  header.num_files = All.NumFilesPerSnapshot;
  header.BoxSize = All.BoxSize;
  header.Omega0 = All.Omega0;
  header.OmegaLambda = All.OmegaLambda;
  header.OmegaBaryon = All.OmegaBaryon;
  header.HubbleParam = All.HubbleParam;
}

/* One HDF5 file of an output, written by the tasks writeTask to lastTask:
 * the first creates the file, every member sends it its particles block by
 * block.  fname is the path without the ".hdf5" ending. */
void write_file(const char *fname, int writeTask, int lastTask, int mode)
{
  int ntot_type[PARTTYPE_COUNT];
  exchange_file_counts(writeTask, lastTask, ntot_type);
  fill_header(ntot_type);

  output_file f = {};
  if(ThisTask == writeTask)
    create_file_layout(&f, std::string(fname) + ".hdf5", ntot_type, mode);

  if(!is_reduced_output(mode))
    velta_output_hash_table(ThisTask == writeTask ? f.file : -1, writeTask, lastTask, ntot_type_all_write);

  int first_of_type[PARTTYPE_COUNT];
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    first_of_type[type] = NumPart;
  for(int i = NumPart - 1; i >= 0; i--)
    if(P[i].Type >= 0 && P[i].Type < PARTTYPE_COUNT)
      first_of_type[P[i].Type] = i;

  for(int b = 0; b < IO_LASTENTRY; b++)
    {
      enum iofields blocknr = (enum iofields) b;
      struct velta_io_block blk = get_velta_io_block_info(blocknr, mode);
      if(!blk.is_present || blk.npart <= 0)
        continue;

      for(int type = 0; type < PARTTYPE_COUNT; type++)
        if(blk.typelist[type])
          write_block_of_type(&f, &blk, blocknr, type, writeTask, lastTask, mode, ntot_type, first_of_type[type]);
    }

  if(ThisTask == writeTask)
    close_file_layout(&f);
}

/* ---- output driver ---- */

/* The settings every output needs, checked at start-up (and again at each
 * output, since a resumed run may have fewer tasks): all tasks stop together
 * with a failure status. */
void check_snapshot_settings(void)
{
  int largest_element = 0;
  for(int b = 0; b < IO_LASTENTRY; b++)
    largest_element = std::max(largest_element, get_bytes_per_blockelement((enum iofields) b, 0));

  std::string problem;
  if(All.NumFilesPerSnapshot < 1)
    problem = "NumFilesPerSnapshot must be at least 1.";
  else if(NTask < All.NumFilesPerSnapshot)
    problem = "Fatal error.\nNumber of processors must be larger or equal than All.NumFilesPerSnapshot.";
  else if(All.SnapFormat < 1 || All.SnapFormat > 3)
    problem = "Unsupported File-Format";
  else if(All.BufferSize * BYTES_PER_MB < largest_element)
    problem = string_printf("BufferSize of %g MB cannot hold one particle's largest output element (%d bytes).",
                            All.BufferSize, largest_element);

  if(problem.empty())
    return;
  if(ThisTask == 0)
    printf("%s\n", problem.c_str());
  endrun_settings_error();
}

/* The tag zXXXpYYY: z with three decimals, halfway values going up.  A
 * redshift beyond what the tag shows (an expansion factor of 0, or not a
 * number) gets the tag's largest value of its sign, so that the integer
 * part is always one that an int holds. */
void get_redshift_tag(double z, int *zint, int *zdec)
{
  if(std::isnan(z) || z > 999999.999)
    z = 999999.999;
  else if(z < -999999)
    z = -999999;
  *zint = (int) floor(z + 0.0005);
  *zdec = (int) floor((z - *zint + 0.0005) * 1000.0);
  /* rounding of the last bits may step just outside the three digits */
  *zdec = std::min(std::max(*zdec, 0), 999);
}

/* The redshift of an output at `time` and its tag, in the globals that the
 * output names are built from.  Only a comoving run has a redshift: the time
 * of any other run is not an expansion factor (and may be 0), and its
 * outputs carry the tag of z = 0, which keeps every name in its usual shape
 * while the output number tells the outputs apart. */
void set_output_redshift(double time)
{
  redshift = All.ComovingIntegrationOn ? 1 / time - 1 : 0;
  get_redshift_tag(redshift, &redshift_int, &redshift_dec);
}

namespace {

const char *directory_prefix(int mode)
{
  switch(mode)
    {
      case 0:
        return "snapshot";
      case 1:
        return "snipshot";
      case 2:
        return "particledata";
      default:
        return "particledata_snip";
    }
}

std::string file_base(int mode)
{
  switch(mode)
    {
      case 0:
        return All.SnapshotFileBase;
      case 1:
        return All.SmallSnapshotFileBase;
      case 2:
        return "velta_lumtrak_particles";
      default:
        return "velta_lumtrak_snip_particles";
    }
}

/* Task 0 makes the directory of the output; one that exists already is
 * fine, any other failure stops the run before files go astray. */
void make_output_directory(const std::string &dir)
{
  if(ThisTask == 0 && mkdir(dir.c_str(), 02755) != 0)
    {
      int err = errno;
      struct stat st;
      if(!(err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        {
          printf("can't create the output directory '%s': %s\n", dir.c_str(),
                 err == EEXIST ? "exists and is not a directory" : strerror(err));
          fflush(stdout);
          endrun(ERROR_OUTPUT_DIRECTORY);
        }
    }
  MPI_Barrier(MPI_COMM_WORLD);
}

/* The compaction of an output moves converted particles out of the gas
 * block and removes dead ones; after that the tree and the domain no longer
 * describe the arrays, so the next step must decompose anew. */
void compact_particles(void)
{
  int numpart_before = NumPart, converted_before = Stars_converted;
  rearrange_particle_sequence();

  int changed = (converted_before != 0 || NumPart != numpart_before), any_changed;
  MPI_Allreduce(&changed, &any_changed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if(any_changed)
    ForceDomainDecompositionFlag = 1;
}

void count_particles_per_type(long long *ntot_type_all)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    n_type[type] = 0;
  for(int i = 0; i < NumPart; i++)
    n_type[P[i].Type]++;
  sumup_large_ints(PARTTYPE_COUNT, n_type, ntot_type_all);
}

/* Group-particle files hold only the particles in groups: the others get a
 * mark on their type that the writer's exact type match passes over. */
void mark_particles_outside_groups(int mode, int *n_type_nofof)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    n_type_infof[type] = n_type_nofof[type] = 0;

  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr > All.TotNgroups)
      {
        n_type_nofof[P[i].Type]++;
        P[i].Type += OUTSIDE_GROUP_MARK;
      }
    else
      n_type_infof[P[i].Type]++;

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    if(n_type_infof[type] + n_type_nofof[type] != n_type[type])
      {
        printf("[velta_io savepositions()] ERROR: number of particles not adding up for mode %d\n", mode);
        fflush(stdout);
        endrun(23155123);
      }
}

void unmark_particles_outside_groups(int mode, const int *n_type_nofof, const long long *ntot_type_all)
{
  int n_type_nofof_undone[PARTTYPE_COUNT] = {0}, n_type_test[PARTTYPE_COUNT] = {0};
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].GrNr > All.TotNgroups)
        {
          P[i].Type -= OUTSIDE_GROUP_MARK;
          n_type_nofof_undone[P[i].Type]++;
        }
      n_type_test[P[i].Type]++;
    }

  long long n_type_test_all[PARTTYPE_COUNT];
  sumup_large_ints(PARTTYPE_COUNT, n_type_test, n_type_test_all);

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      const char *first_line = "[velta_io savepositions()] ERROR: number of particles not adding up for mode %d for "
                               "parttype %d\n";
      if(n_type_test_all[type] != ntot_type_all[type])
        {
          printf(first_line, mode, type);
          printf("no part total= %lld %lld\n", n_type_test_all[type], ntot_type_all[type]);
          fflush(stdout);
          endrun(1);
        }
      if(n_type_nofof[type] != n_type_nofof_undone[type])
        {
          printf(first_line, mode, type);
          printf("no part undone= %d %d\n", n_type_nofof[type], n_type_nofof_undone[type]);
          fflush(stdout);
          endrun(23155124);
        }
      if(n_type_test[type] != n_type[type])
        {
          printf(first_line, mode, type);
          printf("no part = %d %d\n", n_type_test[type], n_type[type]);
          fflush(stdout);
          endrun(23155125);
        }
    }
}

}  // namespace

/* Writes output num: a snapshot (mode 0), a snipshot (1), or the particles
 * in groups at a snapshot (2) or at a snipshot (4).  Collective; returns with
 * the particles in the order they had before the call, apart from the
 * compaction. */
void savepositions(int num, int mode)
{
  myassert(mode == 0 || mode == 1 || mode == 2 || mode == 4);

  /* every full snapshot comes with its group catalogue and the file of the
   * particles in its groups, except in the conversion mode */
  if(mode == 0 && RestartFlag != 4)
    {
      if(ThisTask == 0)
        {
          printf("\ncomputing group catalogue...\n");
          fflush(stdout);
        }
      fof_fof(num, 0);
      savepositions(num, 2);
      if(ThisTask == 0)
        {
          printf("done with group catalogue.\n");
          fflush(stdout);
        }
      CPU_Step[27] += measure_time();
    }

  set_cosmo_factors_for_current_time();
  CPU_Step[29] += measure_time();

  compact_particles();

  if(DumpFlag == 0)
    return;

  if(ThisTask == 0)
    {
      switch(mode)
        {
          case 1:
            printf("\nwriting snipshot file...\n");
            break;
          case 2:
            printf("\nwriting particle file...\n");
            break;
          case 4:
            printf("\nwriting snipshot particle file...\n");
            break;
          default:
            printf("\nwriting snapshot file... #%d\n", num);
            break;
        }
      fflush(stdout);
    }

  check_snapshot_settings();

  double t0 = second();
  velta_ph_key_sort();
  if(ThisTask == 0)
    {
      printf("Sorting particle-data by peano-hilbert key took = %g sec\n", timediff(t0, second()));
      fflush(stdout);
    }

  CommBuffer = mymalloc("CommBuffer", (size_t) (All.BufferSize * BYTES_PER_MB));

  long long ntot_type_all[PARTTYPE_COUNT];
  count_particles_per_type(ntot_type_all);

  int n_type_nofof[PARTTYPE_COUNT];
  if(is_group_output(mode))
    {
      mark_particles_outside_groups(mode, n_type_nofof);
      sumup_large_ints(PARTTYPE_COUNT, n_type_infof, ntot_type_all_write);
      std::copy(n_type_infof, n_type_infof + PARTTYPE_COUNT, n_type_write);
    }
  else
    {
      std::copy(n_type, n_type + PARTTYPE_COUNT, n_type_write);
      std::copy(ntot_type_all, ntot_type_all + PARTTYPE_COUNT, ntot_type_all_write);
    }

  int filenr, masterTask, lastTask;
  distribute_file(All.NumFilesPerSnapshot, 0, 0, NTask - 1, &filenr, &masterTask, &lastTask);

  if(!is_reduced_output(mode))
    velta_calculate_hash_table(n_type_write, filenr);

  set_output_redshift(All.Time);

  const char *prefix = directory_prefix(mode);
  std::string dir = string_printf("%s/%s_%03d_z%03dp%03d", All.OutputDir, prefix, num, redshift_int, redshift_dec);
  make_output_directory(dir);
  std::string fname = string_printf("%s/%s_%03d_z%03dp%03d.%d", dir.c_str(), file_base(mode).c_str(), num,
                                    redshift_int, redshift_dec, filenr);

  /* at most NumFilesWrittenInParallel files are open at once */
  int ngroups = (All.NumFilesPerSnapshot + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
  for(int gr = 0; gr < ngroups; gr++)
    {
      if(filenr / All.NumFilesWrittenInParallel == gr)
        write_file(fname.c_str(), masterTask, lastTask, mode);
      MPI_Barrier(MPI_COMM_WORLD);
    }

  if(is_group_output(mode))
    unmark_particles_outside_groups(mode, n_type_nofof, ntot_type_all);

  if(!is_reduced_output(mode))
    velta_deallocate_hash_table(n_type_write);

  myfree(CommBuffer);
  CommBuffer = nullptr;

  t0 = second();
  velta_ph_key_restore_order();
  if(ThisTask == 0)
    {
      printf("Restoring original order after ph key sorting took = %g sec\n", timediff(t0, second()));
      switch(mode)
        {
          case 1:
            printf("\nfinished writing snipshot file...");
            break;
          case 2:
            printf("\nfinished writing particle file...");
            break;
          case 4:
            printf("\nfinished writing snipshot particle file...");
            break;
          default:
            printf("\nfinished writing snapshot file... #%d\n", num);
            break;
        }
      fflush(stdout);
    }

  /* Marks the tick of the last snapshot, so that the end of the run does
   * not write the same one twice.  A snipshot is not a snapshot: one made
   * at the last tick must not take the place of the final snapshot. */
  if(mode == 0)
    All.Ti_lastoutput = All.Ti_Current;
  CPU_Step[26] += measure_time();
}

/* ---- snipshot schedule ---- */

/* The tick of the next snipshot at or after ti_curr, from the list or from
 * the regular spacing; TIMELINE_NEVER when none is left. */
integertime find_next_smalloutputtime(integertime ti_curr)
{
  int found = 0;
  integertime ti_next = -1;

  if(All.SmallOutputListOn)
    {
      int i = next_output_list_entry(All.SmallOutputListTimes, All.SmallOutputListLength, ti_curr, &ti_next);
      if(i >= 0)
        {
          found = 1;
          if(All.SmallSnapshotFileCount < i)
            All.SmallSnapshotFileCount = i;
        }
    }
  else
    {
      if(All.ComovingIntegrationOn ? !(All.TimeBetSmallSnapshot > 1.0) : !(All.TimeBetSmallSnapshot > 0.0))
        {
          printf_at_collective_stop(All.ComovingIntegrationOn
                                        ? "TimeBetSmallSnapshot > 1.0 required for your simulation.\n"
                                        : "TimeBetSmallSnapshot > 0.0 required for your simulation.\n");
          endrun_collective(ERROR_SMALL_OUTPUT_SPACING);
        }

      double t = All.TimeOfFirstSmallSnapshot;
      int steps = 0;
      while(t <= All.TimeMax)
        {
          /* a time before the start has a negative tick, never at or after ti_curr */
          if(t >= All.TimeBegin)
            {
              integertime ti = tick_of_time(t);
              if(ti >= ti_curr)
                {
                  ti_next = ti;
                  found = 1;
                  break;
                }
            }
          if(All.ComovingIntegrationOn)
            t *= All.TimeBetSmallSnapshot;
          else
            t += All.TimeBetSmallSnapshot;
          if(++steps > MAX_SPACING_STEPS)
            {
              printf_at_collective_stop("Can't determine next output time.\n");
              endrun_collective(ERROR_NO_SMALL_OUTPUT_TIME);
            }
        }
    }

  if(!found)
    {
      if(ThisTask == 0)
        {
          printf("\nThere is no valid time for a further snipshot file.\n");
          fflush(stdout);
        }
      return TIMELINE_NEVER;
    }

  if(ThisTask == 0)
    {
      printf("\nSetting next time for snipshot file to Time_next= %g\n", time_of_tick(ti_next));
      fflush(stdout);
    }
  return ti_next;
}

/* Snipshot times: a stream of numbers; the list needs no order. */
int read_smalloutputlist(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't read output list in file '%s'\n", fname);
      return 1;
    }

  All.SmallOutputListLength = 0;
  while(All.SmallOutputListLength < MAXLEN_OUTPUTLIST &&
        fscanf(fd, " %lg ", &All.SmallOutputListTimes[All.SmallOutputListLength]) == 1)
    All.SmallOutputListLength++;
  fclose(fd);

  printf("\nfound %d times in small output-list.\n", All.SmallOutputListLength);
  return 0;
}

/* Binary records either transfer whole or stop the run: a short restart or
 * table file must never be taken for a complete one. */
size_t my_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
  if(size * nmemb == 0)
    return 0;

  if(fwrite(ptr, size, nmemb, stream) != nmemb)
    {
      printf("I/O error (fwrite) on task=%d has occured: %s\n", ThisTask, strerror(errno));
      fflush(stdout);
      endrun(777);
    }
  return nmemb;
}

size_t my_fread(void *ptr, size_t size, size_t nmemb, FILE *stream)
{
  if(size * nmemb == 0)
    return 0;

  if(fread(ptr, size, nmemb, stream) != nmemb)
    {
      if(feof(stream))
        printf("I/O error (fread) on task=%d has occured: end of file\n", ThisTask);
      else
        printf("I/O error (fread) on task=%d has occured: %s\n", ThisTask, strerror(errno));
      fflush(stdout);
      endrun(778);
    }
  return nmemb;
}
