/* The subhalo finder's pass inside the group-finding pass of an output:
 * every particle and record comes back intact (fingerprints over all that
 * travels), the layout rules hold, and the smoothing-length files, read
 * here by their raw layout, hold every particle of the density species in
 * ID order with the radius, total density and velocity dispersion that a
 * brute-force computation over the gathered particles gives. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "box_util.h"
#include "domain_decomp_store.h"
#include "fof.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "proto.h"
#include "test_util.h"
#include "tree_support.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

namespace {

std::vector<int> sendcount_matrix_store;

// Task 0 alone writes the parameter file; the barrier makes the others read it only once it is
// complete.
class LumtrakPassEnvironment : public testing::Environment {
  /* the parameters and cooling tables of the fixture give the gas of the
   * subhaloes its temperatures; the tree tests' settings come on top */
  void SetUp() override
  {
    std::string dir = scratch_dir_path("lumtrak_pass_np" + std::to_string(NTask));
    if(ThisTask == 0)
      {
        make_scratch_dir("lumtrak_pass_np" + std::to_string(NTask));
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir));
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    tree_test_environment();
    set_units();
    set_velta_units();
    velta_init_chemistry();
    velta_initialize_aperturenames();
    All.Time = 0.5;
    // The time is set before the cosmological factors and the cooling tables are derived from it,
    // so the tables match time 0.5.
    set_cosmo_factors_for_current_time();
    velta_init_cool();
    load_cooling_tables_for_current_time();
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    // The global pointer aims into the vector, which lives at namespace scope for the whole run.
    Sendcount_matrix = sendcount_matrix_store.data();
    /* the unbinding softens with the table of softening lengths */
    for(int t = 0; t < PARTTYPE_COUNT; t++)
      All.SofteningTable[t] = All.ForceSoftening[t] / 2.8;
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    // Unnamed elements get Element0, Element1 and so on, so every HDF5 path built from an element
    // name below is non-empty and distinct.
    for(int k = 0; k < BG_NELEMENTS; k++)
      if(ElementNames[k][0] == '\0')
        snprintf(ElementNames[k], ELEMENT_NAME_LENGTH, "Element%d", k);
  }
};
// Registered during static initialisation; gtest takes ownership and runs SetUp once before any
// test.
testing::Environment *const pass_env = testing::AddGlobalTestEnvironment(new LumtrakPassEnvironment);

constexpr double LINK_LENGTH = 2.0;

struct Row {
  MyIDType id;
  int type;
  double pos[3], vel[3], mass;
};

// Only these four types appear in the smoothing-length files.
bool density_species(int type)
{
  return type == 0 || type == 1 || type == 4 || type == 5;
}

/* Clumps of every type with few black holes (fewer than DesNumNgb, so they
 * and the black holes take their radius from all species), loaded round
 * robin and decomposed, with the settings of a group-finding pass. */
std::vector<Proto> load_fixture(void)
{
  std::vector<Proto> all = clustered_particles(4242, 1800, 0, 30, 10, 1);
  /* every second particle into one of four compact clumps, one across a face of the box */
  const double centre[4][3] = {{20, 30, 40}, {70, 60, 25}, {45, 80, 75}, {99.5, 10, 60}};
  for(size_t i = 0; i < all.size(); i++)
    {
      Proto &q = all[i];
      // Masses 0.25 to 1.75 by ID, for example ID 10 gives 0.25 (1 + 3) = 1.0, so the brute-force
      // sums cannot pass on equal masses alone.
      q.mass = 0.25 * (double) (1 + q.id % 7);
      q.grnr = GRNR_NONE;
      if(i % 2)
        continue;
      // Even-indexed particles cycle over the four clumps, displaced by at most 1.2 per axis; x -
      // 100 floor(x / 100) wraps the clump at 99.5 back into [0, 100).
      const double *c = centre[(i / 2) % 4];
      for(int k = 0; k < 3; k++)
        {
          double x = c[k] + 1.2 * sin(1.7 * (double) i + 2.1 * k) * cos(0.31 * (double) i * (k + 1));
          q.pos[k] = x - 100.0 * floor(x / 100.0);
        }
    }
  // Capacity 100 above the particle count leaves room for the exchanges of the pass.
  int room = (int) all.size() + 100;
  bind_capacities(room, room, room, room);
  // Particle index modulo NTask deals the particles round robin before the decomposition moves
  // them.
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });

  double mdm = 0;
  int ndm = 0;
  for(const Proto &q : all)
    if(q.type == 1)
      {
        mdm += q.mass;
        ndm++;
      }
  All.Hubble = 1.0;
  All.Omega0 = 1.0;
  All.OmegaBaryon = 0.5;
  /* LinkL = 0.2 (m/rho_dm)^(1/3) with rho_dm from Omega0 - OmegaBaryon */
  All.G = 0.5 * 3 * pow(LINK_LENGTH / 0.2, 3) / (8 * M_PI * (mdm / ndm));
  All.Time = 0.5;
  All.ComovingIntegrationOn = 0;
  All.HubbleParam = 0.7;
  All.UnitTime_in_s = 3.08568e19;
  All.Ti_Current = 0;
  All.BufferSize = 16;
  All.TopNodeAllocFactor = std::max(All.TopNodeAllocFactor, 2.0);
  // The black holes, asserted below to number between 1 and 20, fall under this neighbour count,
  // while gas, dark matter and stars exceed it.
  All.DesNumNgb = 20;
  All.DesLinkNgb = 10;
  All.MinEgySpec = 0;
  // Gas densities 1 to 13 by ID.
  for(int i = 0; i < N_gas; i++)
    SphP[i].Density = 1.0 + (double) (P[i].ID % 13);

  // The tree is freed before the decomposition moves the particles, which would leave it out of
  // date.
  force_treefree();
  domain_Decomposition(1, 0);
  return all;
}

// Group numbers are zeroed because the pass assigns them; every other travelling field must come
// back unchanged.
std::vector<Fingerprint> fingerprints_without_group_numbers(void)
{
  std::vector<Fingerprint> f = gather_fingerprints(local_fingerprints());
  for(Fingerprint &x : f)
    x.grnr = 0;
  return f;
}

std::vector<Row> gather_rows(void)
{
  std::vector<Row> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      local[i].id = P[i].ID;
      local[i].type = P[i].Type;
      local[i].mass = P[i].Mass;
      for(int k = 0; k < 3; k++)
        {
          local[i].pos[k] = P[i].Pos[k];
          local[i].vel[k] = P[i].Vel[k];
        }
    }
  return gather_sorted_by_id(local);
}

/* one smoothing-length file, read by its layout */
struct HsmlFile {
  // The -1 values mark a file that could not be opened or read.
  int n = -1, first = -1, nfiles = -1;
  long long total = -1;
  long size = -1;
  std::vector<float> hsml, density, veldisp;
};

// The layout is a 20-byte header (count, first index, 8-byte total, number of files) and three
// float arrays of n values, so the size must be 20 + 12 n, for example 1220 bytes for n = 100; any
// failed read sets n to -1.
HsmlFile read_hsml_file(const std::string &path)
{
  HsmlFile f;
  FILE *fd = fopen(path.c_str(), "rb");
  if(!fd)
    return f;
  fseek(fd, 0, SEEK_END);
  f.size = ftell(fd);
  fseek(fd, 0, SEEK_SET);
  bool ok = fread(&f.n, 4, 1, fd) == 1 && fread(&f.first, 4, 1, fd) == 1 && fread(&f.total, 8, 1, fd) == 1 &&
            fread(&f.nfiles, 4, 1, fd) == 1;
  // The arrays are read only when the file size agrees with the count in the header.
  if(ok && f.n >= 0 && f.size == 20 + 12L * f.n)
    {
      f.hsml.resize(f.n);
      f.density.resize(f.n);
      f.veldisp.resize(f.n);
      ok = fread(f.hsml.data(), 4, f.n, fd) == (size_t) f.n && fread(f.density.data(), 4, f.n, fd) == (size_t) f.n &&
           fread(f.veldisp.data(), 4, f.n, fd) == (size_t) f.n;
    }
  fclose(fd);
  if(!ok)
    f.n = -1;
  return f;
}


/* what the catalogue says of every particle in a group */
struct Tag {
  MyIDType id;
  int grnr, subnr;
  float egy;
};

// Members of any group, gathered by ID, with their subhalo number and binding energy, as the
// catalogue must describe them.
std::vector<Tag> gather_tags(void)
{
  std::vector<Tag> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr >= 0 && P[i].GrNr <= TotNgroups)
      local.push_back({P[i].ID, P[i].GrNr, P[i].SubNr, (float) P[i].DM_BindingEnergy});
  return gather_sorted_by_id(local);
}

std::vector<char> read_bytes(const std::string &path)
{
  std::vector<char> b;
  FILE *fd = fopen(path.c_str(), "rb");
  if(!fd)
    return b;
  char buf[65536];
  size_t n;
  while((n = fread(buf, 1, sizeof buf, fd)) > 0)
    b.insert(b.end(), buf, buf + n);
  fclose(fd);
  return b;
}

// Copies sizeof(T) bytes from the offset; memcpy allows unaligned offsets, and the caller must
// keep offset + sizeof(T) within the buffer.
template <typename T> T at(const std::vector<char> &b, size_t offset)
{
  T v;
  memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

/* The binary catalogue read by its byte layout: file sizes from the header
 * counts, and the blocks that tie groups, subhaloes and IDs together. */
void check_binary_catalogue(const std::string &dir, int num, const std::vector<Tag> &tags)
{
  int ngroups_all = 0, nsubs_all = 0;
  long long nids_all = 0;
  std::vector<int> glen, goff, nsub, fsub, slen, soff, sgrnr, ssubnr;
  std::vector<MyIDType> mbid, ids;
  std::vector<float> egy;
  for(int t = 0; t < NTask; t++)
    {
      std::string tag = string_printf("%03d_z%03dp%03d", num, redshift_int, redshift_dec);
      std::string base = dir + "/groups_" + tag + "/";
      std::vector<char> tab = read_bytes(base + "velta_lumtrak_tab_" + tag + "." + std::to_string(t));
      std::vector<char> idf = read_bytes(base + "subhalo_ids_" + tag + "." + std::to_string(t));
      ASSERT_GE(tab.size(), 32u) << t;
      ASSERT_GE(idf.size(), 28u) << t;
      // Table header: local groups at 0, total groups at 4, local IDs at 8, 8-byte total IDs at
      // 12, tasks at 20, local subhaloes at 24, total subhaloes at 28; the ID header repeats the
      // counts and holds the first ID's global index at 24.
      int ng = at<int>(tab, 0), nids = at<int>(tab, 8), ns = at<int>(tab, 24);
      EXPECT_EQ(at<int>(tab, 4), TotNgroups);
      EXPECT_EQ(at<long long>(tab, 12), TotNids);
      EXPECT_EQ(at<int>(tab, 20), NTask);
      EXPECT_EQ(at<int>(tab, 28), All.TotNsubgroups);
      EXPECT_EQ(at<int>(idf, 0), ng);
      EXPECT_EQ(at<int>(idf, 8), nids);
      EXPECT_EQ(at<long long>(idf, 12), TotNids);
      // The first ID index of each file must be the sum of the IDs in the earlier files.
      EXPECT_EQ(at<int>(idf, 24), (int) nids_all) << "the first ID of task " << t;
      // After the header the table holds 64 bytes per group and 148 per subhalo, so 2 groups and 3
      // subhaloes give 32 + 128 + 444 = 604 bytes.
      ASSERT_EQ(tab.size(), 32u + 64u * ng + 148u * ns) << t;
      ASSERT_EQ(idf.size(), 28u + 12u * nids + 32u * ng + 912u * ns) << t;

      /* group rows 0-9, 17, 18, 22, 23; subhalo rows 24-30, 33-40 */
      size_t g0 = 32, s0 = 32 + 64 * (size_t) ng;
      for(int i = 0; i < ng; i++)
        {
          glen.push_back(at<int>(tab, g0 + 4 * i));
          goff.push_back(at<int>(tab, g0 + 4 * (size_t) ng + 4 * i));
          nsub.push_back(at<int>(tab, g0 + 56 * (size_t) ng + 4 * i));
          fsub.push_back(at<int>(tab, g0 + 60 * (size_t) ng + 4 * i));
        }
      for(int i = 0; i < ns; i++)
        {
          slen.push_back(at<int>(tab, s0 + 4 * i));
          soff.push_back(at<int>(tab, s0 + 4 * (size_t) ns + 4 * i));
          /* SLEN SOFF PFOF MSUB SPOS(3) SVEL(3) SCM(3) VMAX RVMAX RHMS(6) MTRHMS(6), then MBID */
          size_t mb = s0 + (size_t) ns * 4 * (1 + 1 + 1 + 1 + 3 + 3 + 3 + 1 + 1 + 6 + 6);
          mbid.push_back(at<MyIDType>(tab, mb + 8 * i));
          sgrnr.push_back(at<int>(tab, mb + 8 * (size_t) ns + 4 * i));
          ssubnr.push_back(at<int>(tab, mb + 12 * (size_t) ns + 4 * i));
        }
      for(int i = 0; i < nids; i++)
        ids.push_back(at<MyIDType>(idf, 28 + 8 * (size_t) i));
      /* the binding energies are the last block of the ID file */
      size_t e0 = idf.size() - 4 * (size_t) nids;
      for(int i = 0; i < nids; i++)
        egy.push_back(at<float>(idf, e0 + 4 * i));
      ngroups_all += ng;
      nsubs_all += ns;
      nids_all += nids;
    }
  ASSERT_EQ(ngroups_all, TotNgroups);
  ASSERT_EQ(nsubs_all, All.TotNsubgroups);
  ASSERT_EQ(nids_all, TotNids);
  ASSERT_EQ((size_t) nids_all, tags.size());

  std::map<MyIDType, Tag> tag_of;
  for(const Tag &t : tags)
    tag_of[t.id] = t;

  /* groups: their IDs one block each, their subhaloes one run each */
  int first = 0;
  for(int g = 0; g < ngroups_all; g++)
    {
      EXPECT_EQ(fsub[g], first) << "group " << g;
      first += nsub[g];
      for(int k = 0; k < glen[g]; k++)
        ASSERT_EQ(tag_of.at(ids[goff[g] + k]).grnr, g + 1) << "group " << g;
      for(int s = fsub[g]; s < fsub[g] + nsub[g]; s++)
        {
          EXPECT_EQ(sgrnr[s], g);
          EXPECT_EQ(ssubnr[s], s - fsub[g]);
        }
    }
  EXPECT_EQ(first, nsubs_all);

  /* subhaloes: their bound particles, most bound first */
  std::map<std::pair<int, int>, int> members;
  for(const Tag &t : tags)
    if(t.subnr != GRNR_NONE)
      members[{t.grnr, t.subnr}]++;
  for(int s = 0; s < nsubs_all; s++)
    {
      EXPECT_EQ(members[std::make_pair(sgrnr[s] + 1, ssubnr[s])], slen[s]) << "subhalo " << s;
      // The first ID of each subhalo's run must be its most bound particle, recorded separately in
      // the table.
      EXPECT_EQ(ids[soff[s]], mbid[s]) << "subhalo " << s << " egy first " << egy[soff[s]] << " of most bound " << (tag_of.count(mbid[s]) ? tag_of.at(mbid[s]).egy : -1.0f) << " sub " << (tag_of.count(mbid[s]) ? tag_of.at(mbid[s]).subnr : -9) << " len " << slen[s];
      for(int k = 0; k < slen[s]; k++)
        {
          const Tag &t = tag_of.at(ids[soff[s] + k]);
          ASSERT_EQ(t.grnr, sgrnr[s] + 1) << "subhalo " << s;
          ASSERT_EQ(t.subnr, ssubnr[s]) << "subhalo " << s;
          ASSERT_EQ(egy[soff[s] + k], t.egy);
          if(k > 0)
            {
              // Energies must not decrease along a subhalo's IDs, so the most bound particle, with
              // the lowest energy, comes first.
              ASSERT_LE(egy[soff[s] + k - 1], egy[soff[s] + k]) << "subhalo " << s;
            }
        }
    }
}

TEST(LumtrakPass, ParticlesComeBackIntactAndTheSmoothingLengthFilesMatchBruteForce)
{
  // Task 0 creates the directory; the barrier keeps the other tasks from using it before it
  // exists.
  std::string dir = ThisTask == 0 ? make_scratch_dir("lumtrak_pass_out") : scratch_dir_path("lumtrak_pass_out");
  MPI_Barrier(MPI_COMM_WORLD);
  snprintf(All.OutputDir, sizeof All.OutputDir, "%s/", dir.c_str());
  // Format 1 writes the binary catalogue, which the second test later compares with its HDF5
  // files.
  All.FoFFormat = 1;
  All.NumFilesWrittenInParallel = 1;
  RestartFlag = 0;
  DumpFlag = 1;

  load_fixture();
  std::vector<Fingerprint> before = fingerprints_without_group_numbers();

  const int num = 5;
  std::string out = capture_task0_output([]() { fof_fof(num, 0); });
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("\nWe now execute a parallel version of LUMTRAK.\n"), std::string::npos) << out;
      EXPECT_NE(out.find("\nFinished with LUMTRAK."), std::string::npos) << out;
    }

  /* groups were found and dealt out to every task */
  EXPECT_GE(TotNgroups, NTask);
  /* the serial search found subhaloes, and only particles of groups are in one */
  EXPECT_GE(All.TotNsubgroups, TotNgroups);
  int outside = 0, bound = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].SubNr != GRNR_NONE)
      {
        bound++;
        outside += P[i].GrNr < 1 || P[i].GrNr > TotNgroups;
      }
  EXPECT_EQ(outside, 0);
  int bound_all;
  MPI_Allreduce(&bound, &bound_all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  // Each subhalo must hold at least DesLinkNgb bound particles, so the total is at least their
  // product.
  EXPECT_GT(bound_all, All.TotNsubgroups * All.DesLinkNgb - 1);
  EXPECT_EQ(layout_fault(), "");
  EXPECT_EQ(fingerprints_without_group_numbers(), before);

  std::vector<Row> rows = gather_rows();
  std::vector<Tag> tags = gather_tags();
  // The gathers above need every task; only task 0 reads the files afterwards.
  if(ThisTask != 0)
    return;

  check_binary_catalogue(dir, num, tags);

  /* the files of all tasks, concatenated, are the global ID order */
  std::vector<Row> species;
  int count[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  for(const Row &r : rows)
    if(density_species(r.type))
      {
        species.push_back(r);
        count[r.type]++;
      }
  // Gas, dark matter and stars exceed DesNumNgb so they search their own species; the black holes,
  // at most DesNumNgb, must search all species.
  ASSERT_GT(count[0], All.DesNumNgb);
  ASSERT_GT(count[1], All.DesNumNgb);
  ASSERT_GT(count[4], All.DesNumNgb);
  ASSERT_GT(count[5], 0);
  ASSERT_LE(count[5], All.DesNumNgb);

  std::vector<float> hsml, density, veldisp;
  long long first_expected = 0;
  for(int t = 0; t < NTask; t++)
    {
      std::string path = string_printf("%s/hsmldir_%03d/hsml_%03d.%d", dir.c_str(), num, num, t);
      HsmlFile f = read_hsml_file(path);
      ASSERT_GE(f.n, 0) << path << " size " << f.size;
      // Each file's first index is the count of the earlier files, and every file reports the
      // total of all density species and the number of files.
      EXPECT_EQ(f.first, first_expected);
      EXPECT_EQ(f.total, (long long) species.size());
      EXPECT_EQ(f.nfiles, NTask);
      first_expected += f.n;
      hsml.insert(hsml.end(), f.hsml.begin(), f.hsml.end());
      density.insert(density.end(), f.density.begin(), f.density.end());
      veldisp.insert(veldisp.end(), f.veldisp.begin(), f.veldisp.end());
    }
  ASSERT_EQ(hsml.size(), species.size());

  /* a species with at most DesNumNgb particles, and the black holes, search
   * all species and receive no contributions */
  auto own_tree_only = [&](int type) { return type == 5 || count[type] <= All.DesNumNgb; };

  int bad_h = 0, bad_rho = 0, bad_disp = 0;
  for(size_t n = 0; n < species.size(); n++)
    {
      const Row &a = species[n];
      double h = hsml[n];
      std::vector<double> d2;
      double rho = 0, contrib = 0;
      for(size_t m = 0; m < species.size(); m++)
        {
          const Row &b = species[m];
          double r2 = periodic_distance2(a.pos, b.pos, 100.0);
          // Particles in the same set form the neighbour list for the radius and add their kernel
          // weight at a's own radius.
          bool same_set = own_tree_only(a.type) || b.type == a.type;
          if(same_set)
            {
              d2.push_back(r2);
              if(r2 < h * h)
                rho += b.mass * wendland_kernel(sqrt(r2), h);
            }
          else if(!own_tree_only(a.type) && r2 < (double) hsml[m] * hsml[m])
            contrib += b.mass * wendland_kernel(sqrt(r2), hsml[m]);
        }
      std::sort(d2.begin(), d2.end());
      // The neighbour list includes the particle itself at distance 0, so the radius must lie
      // between the DesNumNgb-th and the next distance, with 0.1% slack; the count checks above
      // keep both indices valid.
      double dk = sqrt(d2[All.DesNumNgb - 1]), dk1 = sqrt(d2[All.DesNumNgb]);
      if(!(h >= dk * (1 - 1e-3) && h <= dk1 * (1 + 1e-3)))
        {
          bad_h++;
          ADD_FAILURE() << "ID " << a.id << " type " << a.type << " hsml " << h << " k-th " << dk << " next " << dk1;
        }

      double total = rho + contrib;
      // The file's density must match the sum of own-set and cross-species terms to a relative
      // 1e-4.
      if(fabs(density[n] - total) > 1e-4 * total)
        {
          bad_rho++;
          ADD_FAILURE() << "ID " << a.id << " type " << a.type << " density " << density[n] << " brute " << total;
        }

      /* the dispersion over the neighbours inside the radius */
      double vm[3] = {0, 0, 0}, v2 = 0;
      int nngb = 0;
      for(const Row &b : species)
        if((own_tree_only(a.type) || b.type == a.type) && periodic_distance2(a.pos, b.pos, 100.0) <= h * h * (1 + 1e-6))
          {
            nngb++;
            for(int k = 0; k < 3; k++)
              vm[k] += b.vel[k];
            v2 += b.vel[0] * b.vel[0] + b.vel[1] * b.vel[1] + b.vel[2] * b.vel[2];
          }
      for(int k = 0; k < 3; k++)
        vm[k] /= nngb;
      // The mean of v^2 minus the squared mean velocity, clamped at zero because rounding can make
      // it slightly negative.
      double disp = sqrt(std::max(v2 / nngb - vm[0] * vm[0] - vm[1] * vm[1] - vm[2] * vm[2], 0.0));
      // The absolute 1e-3 floor keeps the tolerance above zero when the dispersion is zero.
      if(fabs(veldisp[n] - disp) > 1e-4 * (disp + 1e-3))
        {
          bad_disp++;
          ADD_FAILURE() << "ID " << a.id << " type " << a.type << " veldisp " << veldisp[n] << " brute " << disp;
        }
      // The loop stops after more than ten failures to keep the output readable.
      if(bad_h + bad_rho + bad_disp > 10)
        break;
    }
}


/* ---- the HDF5 catalogue, read with the library's C interface ---- */

const char *const KindGroups[10] = {"/FOF", "/Subhalo", "/IDs", nullptr, "/Subhalo/Stars", "/Subhalo/SF",
                                    "/Subhalo/NSF", "/Subhalo/ApertureMeasurements/Mass",
                                    "/Subhalo/ApertureMeasurements/SFR", "/Subhalo/ApertureMeasurements/VelDisp"};

// Every file must contain all of these groups, even a file without entries.
const char *const AllGroups[] = {"/Header",
                                 "/Parameters",
                                 "/Units",
                                 "/Constants",
                                 "/FOF",
                                 "/Subhalo",
                                 "/IDs",
                                 "/Subhalo/Stars",
                                 "/Subhalo/SF",
                                 "/Subhalo/NSF",
                                 "/Subhalo/ApertureMeasurements",
                                 "/Subhalo/Stars/ElementAbundance",
                                 "/Subhalo/SF/ElementAbundance",
                                 "/Subhalo/NSF/ElementAbundance",
                                 "/Subhalo/ApertureMeasurements/Mass",
                                 "/Subhalo/ApertureMeasurements/SFR",
                                 "/Subhalo/ApertureMeasurements/VelDisp",
                                 "/Subhalo/Stars/SmoothedElementAbundance",
                                 "/Subhalo/SF/SmoothedElementAbundance",
                                 "/Subhalo/NSF/SmoothedElementAbundance"};

// Checks each prefix first, skipping the leading slash: "/Subhalo/SF/Spin" tests "/Subhalo", then
// "/Subhalo/SF", then the full path, because H5Lexists fails on a path whose parent is missing.
bool link_exists(hid_t file, const std::string &path)
{
  /* every component in turn, since a missing parent is an error otherwise */
  size_t pos = 0;
  while((pos = path.find('/', pos + 1)) != std::string::npos)
    if(H5Lexists(file, path.substr(0, pos).c_str(), H5P_DEFAULT) <= 0)
      return false;
  return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
}

// An attribute that cannot be opened records a failure and yields the value-initialised T, so the
// comparison that follows fails as well.
template <typename T> T scalar_attribute(hid_t object, const char *name, hid_t memtype)
{
  T v{};
  hid_t a = H5Aopen(object, name, H5P_DEFAULT);
  EXPECT_GE(a, 0) << name;
  if(a < 0)
    return v;
  hid_t space = H5Aget_space(a);
  EXPECT_EQ(H5Sget_simple_extent_type(space), H5S_SCALAR) << name;
  H5Sclose(space);
  EXPECT_GE(H5Aread(a, memtype, &v), 0) << name;
  H5Aclose(a);
  return v;
}

// Reads PARTTYPE_COUNT values, so the attribute must hold exactly that many.
template <typename T> std::vector<T> array_attribute(hid_t object, const char *name, hid_t memtype)
{
  std::vector<T> v(PARTTYPE_COUNT);
  hid_t a = H5Aopen(object, name, H5P_DEFAULT);
  EXPECT_GE(a, 0) << name;
  if(a >= 0)
    {
      EXPECT_GE(H5Aread(a, memtype, v.data()), 0) << name;
      H5Aclose(a);
    }
  return v;
}

/* One dataset: stored type, shape, chunks of at most 8192 per axis with
 * shuffle and deflate 8, the four unit attributes of its row; returns its
 * bytes. */
std::vector<char> read_catalogue_dataset(hid_t file, const std::string &path, enum siofields row, int n, int width)
{
  std::vector<char> data;
  hid_t d = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
  EXPECT_GE(d, 0) << path;
  if(d < 0)
    return data;
  int dtype = get_datatype_in_sub(row);
  // Datatype code 0 is unsigned int, 1 float and 2 64-bit unsigned; the same code sets 8 or 4
  // bytes per value below.
  hid_t expected = dtype == 0 ? H5T_NATIVE_UINT : (dtype == 1 ? H5T_NATIVE_FLOAT : H5T_NATIVE_UINT64);
  hid_t type = H5Dget_type(d);
  EXPECT_GT(H5Tequal(type, expected), 0) << path;
  H5Tclose(type);

  hid_t space = H5Dget_space(d);
  int rank = H5Sget_simple_extent_ndims(space);
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space, dims, NULL);
  H5Sclose(space);
  EXPECT_EQ(rank, width > 1 ? 2 : 1) << path;
  EXPECT_EQ(dims[0], (hsize_t) n) << path;
  if(width > 1)
    {
      EXPECT_EQ(dims[1], (hsize_t) width) << path;
    }

  hid_t plist = H5Dget_create_plist(d);
  EXPECT_EQ(H5Pget_layout(plist), H5D_CHUNKED) << path;
  hsize_t chunk[2] = {0, 0};
  EXPECT_EQ(H5Pget_chunk(plist, 2, chunk), rank) << path;
  // Chunks cover at most 8192 rows and always the full row width.
  EXPECT_EQ(chunk[0], std::min<hsize_t>(dims[0], 8192)) << path;
  if(rank == 2)
    {
      EXPECT_EQ(chunk[1], dims[1]) << path;
    }
  EXPECT_EQ(H5Pget_nfilters(plist), 2) << path;
  std::vector<H5Z_filter_t> filters;
  unsigned deflate_level = 0;
  // Filters must come in the order shuffle then deflate; the deflate filter's first parameter is
  // its compression level.
  for(int f = 0; f < H5Pget_nfilters(plist); f++)
    {
      unsigned flags, cd[4] = {0, 0, 0, 0};
      size_t ncd = 4;
      char fname[64];
      H5Z_filter_t id = H5Pget_filter2(plist, f, &flags, &ncd, cd, sizeof fname, fname, NULL);
      filters.push_back(id);
      if(id == H5Z_FILTER_DEFLATE)
        deflate_level = cd[0];
    }
  EXPECT_EQ(filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE})) << path;
  EXPECT_EQ(deflate_level, 8u) << path;
  H5Pclose(plist);

  EXPECT_EQ(H5Aget_num_attrs(d), 4) << path;
  EXPECT_EQ(scalar_attribute<double>(d, "CGSConversionFactor", H5T_NATIVE_DOUBLE), get_IO_units_HDF5_sub(row)) << path;
  EXPECT_EQ(scalar_attribute<float>(d, "h-scale-exponent", H5T_NATIVE_FLOAT), get_IO_h_scaling_HDF5_sub(row)) << path;
  EXPECT_EQ(scalar_attribute<float>(d, "aexp-scale-exponent", H5T_NATIVE_FLOAT), get_IO_a_scaling_HDF5_sub(row))
      << path;
  hid_t a = H5Aopen(d, "VarDescription", H5P_DEFAULT);
  EXPECT_GE(a, 0) << path;
  if(a >= 0)
    {
      hid_t atype = H5Aget_type(a);
      EXPECT_EQ(H5Tget_class(atype), H5T_STRING) << path;
      EXPECT_EQ(H5Tget_size(atype), 200u) << path;
      // One byte beyond the 200-byte attribute keeps the text NUL-terminated after the read.
      char text[201] = {0}, expected_text[256] = {0};
      H5Aread(a, atype, text);
      get_IO_Description_HDF5_sub(row, expected_text);
      EXPECT_STREQ(text, expected_text) << path;
      H5Tclose(atype);
      H5Aclose(a);
    }

  data.resize((size_t) n * width * (dtype == 2 ? 8 : 4));
  EXPECT_GE(H5Dread(d, expected, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0) << path;
  H5Dclose(d);
  return data;
}

/* Every written row of one task's HDF5 file against the same row of its
 * binary files (blocks located from the header counts and the field
 * table), the counts and attributes of the header and the kind groups,
 * and every group present also when empty. */
void check_hdf5_file(const std::string &h5path, const std::vector<char> &tab, const std::vector<char> &idf,
                     int first_id)
{
  // An empty table buffer stands for a file with no entries of any kind.
  int ng = tab.empty() ? 0 : at<int>(tab, 0), nids = tab.empty() ? 0 : at<int>(tab, 8);
  int ns = tab.empty() ? 0 : at<int>(tab, 24);
  hid_t file = H5Fopen(h5path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0) << h5path;
  for(const char *g : AllGroups)
    EXPECT_TRUE(link_exists(file, g)) << h5path << " " << g;

  hid_t h = H5Gopen2(file, "/Header", H5P_DEFAULT);
  EXPECT_EQ(scalar_attribute<int>(h, "Ngroups", H5T_NATIVE_INT), ng);
  EXPECT_EQ(scalar_attribute<int>(h, "TotNgroups", H5T_NATIVE_INT), TotNgroups);
  EXPECT_EQ(scalar_attribute<int>(h, "Nsubgroups", H5T_NATIVE_INT), ns);
  EXPECT_EQ(scalar_attribute<int>(h, "TotNsubgroups", H5T_NATIVE_INT), All.TotNsubgroups);
  EXPECT_EQ(scalar_attribute<int>(h, "Nids", H5T_NATIVE_INT), nids);
  EXPECT_EQ(scalar_attribute<long long>(h, "TotNids", H5T_NATIVE_LLONG), (long long) TotNids);
  EXPECT_EQ(scalar_attribute<int>(h, "NTask", H5T_NATIVE_INT), NTask);
  EXPECT_EQ(scalar_attribute<int>(h, "SendOffSetTask", H5T_NATIVE_INT), first_id);
  EXPECT_EQ(array_attribute<int>(h, "NumPart_ThisFile", H5T_NATIVE_INT), (std::vector<int>{ng, ns, nids, 0, 0, 0}));
  EXPECT_EQ(array_attribute<unsigned>(h, "NumPart_Total", H5T_NATIVE_UINT),
            (std::vector<unsigned>{(unsigned) TotNgroups, (unsigned) All.TotNsubgroups, (unsigned) TotNids, 0, 0, 0}));
  EXPECT_EQ(array_attribute<unsigned>(h, "NumPart_Total_HighWord", H5T_NATIVE_UINT),
            (std::vector<unsigned>(PARTTYPE_COUNT, 0)));
  EXPECT_EQ(array_attribute<double>(h, "MassTable", H5T_NATIVE_DOUBLE), (std::vector<double>(PARTTYPE_COUNT, 0.0)));
  EXPECT_EQ(scalar_attribute<int>(h, "NumFilesPerSnapshot", H5T_NATIVE_INT), NTask);
  EXPECT_EQ(scalar_attribute<double>(h, "ExpansionFactor", H5T_NATIVE_DOUBLE), All.Time);
  EXPECT_EQ(scalar_attribute<double>(h, "Redshift", H5T_NATIVE_DOUBLE), 0.0);
  EXPECT_EQ(scalar_attribute<double>(h, "HubbleParam", H5T_NATIVE_DOUBLE), All.HubbleParam);
  H5Gclose(h);

  hid_t g = H5Gopen2(file, "/FOF", H5P_DEFAULT);
  EXPECT_EQ(scalar_attribute<int>(g, "Ngroups", H5T_NATIVE_INT), ng);
  EXPECT_EQ(scalar_attribute<int>(g, "TotNgroups", H5T_NATIVE_INT), TotNgroups);
  EXPECT_EQ(scalar_attribute<int>(g, "NTask", H5T_NATIVE_INT), NTask);
  H5Gclose(g);
  g = H5Gopen2(file, "/Subhalo", H5P_DEFAULT);
  EXPECT_EQ(scalar_attribute<int>(g, "Ngroups", H5T_NATIVE_INT), ns);
  EXPECT_EQ(scalar_attribute<int>(g, "TotNgroups", H5T_NATIVE_INT), All.TotNsubgroups);
  EXPECT_EQ(scalar_attribute<int>(g, "NTask", H5T_NATIVE_INT), NTask);
  H5Gclose(g);
  g = H5Gopen2(file, "/IDs", H5P_DEFAULT);
  EXPECT_EQ(scalar_attribute<int>(g, "Nids", H5T_NATIVE_INT), nids);
  EXPECT_EQ(scalar_attribute<long long>(g, "TotNids", H5T_NATIVE_LLONG), (long long) TotNids);
  H5Gclose(g);

  // Reading starts past the 32- and 28-byte headers and advances block by block in row order, so
  // the binary blocks must follow the field order.
  size_t offset_tab = 32, offset_ids = 28;
  int datasets_seen = 0;
  for(int r = 0; r < SIO_LASTENTRY; r++)
    {
      enum siofields row = (enum siofields) r;
      if(!block_in_sub(row, 0))
        continue;
      int kind = get_sub_entrytype_of_block(row);
      int n = kind == 0 ? ng : (kind == 2 ? nids : ns);
      int k = get_values_per_sub(row);
      size_t b = get_datatype_in_sub(row) == 2 ? 8 : 4;
      size_t bytes = (size_t) n * k * b;
      // Rows before SIO_PID live in the table file, the rest in the ID file.
      const std::vector<char> &bin = row < SIO_PID ? tab : idf;
      size_t &offset = row < SIO_PID ? offset_tab : offset_ids;
      ASSERT_LE(offset + bytes, bin.size()) << "row " << r;
      std::vector<char> block(bin.begin() + offset, bin.begin() + offset + bytes);
      offset += bytes;

      char name[64];
      get_IO_Label_HDF5_sub(row, name);
      std::vector<std::string> paths;
      int width = k;
      // Element rows split into one single-column dataset per element; aperture rows, kinds 7 and
      // up, split into NUM_APERTURES datasets of k / NUM_APERTURES columns.
      if(strcmp(name, "ElementAbundance") == 0 || strcmp(name, "SmoothedElementAbundance") == 0)
        {
          for(int e = 0; e < BG_NELEMENTS; e++)
            paths.push_back(std::string(KindGroups[kind]) + "/" + name + "/" + ElementNames[e]);
          width = 1;
        }
      else if(kind >= 7)
        {
          for(int a = 0; a < NUM_APERTURES; a++)
            paths.push_back(std::string(KindGroups[kind]) + "/" + ApertureNames[a]);
          width = k / NUM_APERTURES;
        }
      else
        paths.push_back(std::string(KindGroups[kind]) + "/" + name);

      // A row with no entries must have no dataset at all.
      if(n == 0)
        {
          for(const std::string &p : paths)
            EXPECT_FALSE(link_exists(file, p)) << h5path << " " << p << " of an empty row";
          continue;
        }
      /* the split columns put back side by side are the binary block */
      std::vector<char> joined(bytes);
      size_t colbytes = (size_t) width * b;
      for(size_t c = 0; c < paths.size(); c++)
        {
          std::vector<char> col = read_catalogue_dataset(file, paths[c], row, n, width);
          ASSERT_EQ(col.size(), (size_t) n * colbytes) << paths[c];
          for(int i = 0; i < n; i++)
            memcpy(joined.data() + (size_t) i * k * b + c * colbytes, col.data() + (size_t) i * colbytes, colbytes);
          datasets_seen++;
        }
      EXPECT_TRUE(joined == block) << h5path << " row " << r << " (" << name << ")";
    }
  // Every byte of both binary files must belong to some row, so no block is absent from the HDF5
  // file.
  EXPECT_EQ(offset_tab, tab.size()) << h5path;
  EXPECT_EQ(offset_ids, idf.size()) << h5path;
  if(ng > 0 && ns > 0 && nids > 0)
    {
      for(const char *p : {"/Subhalo/ApertureMeasurements/Mass/001kpc", "/Subhalo/ApertureMeasurements/SFR/100kpc",
                           "/Subhalo/ApertureMeasurements/VelDisp/050kpc", "/Subhalo/GasSpin", "/Subhalo/Stars/Spin",
                           "/Subhalo/SF/Spin", "/Subhalo/NSF/Mass", "/Subhalo/SubLengthType", "/Subhalo/IDMostBound",
                           "/IDs/ParticleID", "/IDs/Particle_Binding_Energy", "/FOF/Group_R_Crit2500"})
        EXPECT_TRUE(link_exists(file, p)) << p;
      EXPECT_FALSE(link_exists(file, "/Subhalo/Spin"));
      /* rows of one value per entry, or one dataset per element or aperture */
      EXPECT_EQ(datasets_seen, 22 + 30 + 2 + (17 + 2 * 8) + (22 + 2 * 8) + (20 + 2 * 8) + 3 * 10);
    }
  EXPECT_GE(H5Fclose(file), 0);
}

/* The same output written as HDF5: every dataset equals the binary
 * catalogue's block of the first test (same particles, same task count),
 * and a task without groups, subhaloes or IDs writes a file that has every
 * group but no dataset. */
TEST(LumtrakPass, TheHdf5CatalogueHoldsTheBlocksOfTheBinaryOne)
{
  std::string dir = scratch_dir_path("lumtrak_pass_out");
  snprintf(All.OutputDir, sizeof All.OutputDir, "%s/", dir.c_str());
  // Format 3 writes HDF5 under output number 6, next to the binary catalogue of output 5 written
  // by the first test.
  All.FoFFormat = 3;
  All.NumFilesWrittenInParallel = 1;
  RestartFlag = 0;
  DumpFlag = 1;

  load_fixture();
  const int num = 6, binary_num = 5;
  std::string out = capture_task0_output([]() { fof_fof(num, 0); });
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("Subgroup catalogues saved."), std::string::npos) << out;
    }

  /* an empty task's file, as a snipshot catalogue */
  const int empty_num = 7;
  std::string snipdir = string_printf("%s/groups_snip_%03d_z%03dp%03d", dir.c_str(), empty_num, redshift_int,
                                      redshift_dec);
  if(ThisTask == 0)
    mkdir(snipdir.c_str(), 0755);
  MPI_Barrier(MPI_COMM_WORLD);
  int keep_ngroups = Ngroups, keep_nsubgroups = Nsubgroups;
  // The last task's first ID index is broadcast so task 0 can check the empty file's
  // SendOffSetTask.
  int empty_first_id = Send_offset[ThisTask];
  MPI_Bcast(&empty_first_id, 1, MPI_INT, NTask - 1, MPI_COMM_WORLD);
  // The last task alone writes a snipshot catalogue with its counts zeroed; Ngroups and Nsubgroups
  // are put back afterwards.
  if(ThisTask == NTask - 1)
    {
      Ngroups = 0;
      Nsubgroups = 0;
      lumtrak_catalogue::Nids = 0;
      lumtrak_save_local_catalogue_hdf5(empty_num, 1);
    }
  Ngroups = keep_ngroups;
  Nsubgroups = keep_nsubgroups;
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask != 0)
    return;

  for(int t = 0; t < NTask; t++)
    {
      std::string btag = string_printf("%03d_z%03dp%03d", binary_num, redshift_int, redshift_dec);
      std::string htag = string_printf("%03d_z%03dp%03d", num, redshift_int, redshift_dec);
      std::vector<char> tab = read_bytes(dir + "/groups_" + btag + "/velta_lumtrak_tab_" + btag + "." + std::to_string(t));
      std::vector<char> idf = read_bytes(dir + "/groups_" + btag + "/subhalo_ids_" + btag + "." + std::to_string(t));
      ASSERT_GE(idf.size(), 28u) << "the binary catalogue of the first test, task " << t;
      std::string h5 = dir + "/groups_" + htag + "/velta_lumtrak_tab_" + htag + "." + std::to_string(t) + ".hdf5";
      SCOPED_TRACE(h5);
      // The first ID index comes from offset 24 of the binary ID file.
      check_hdf5_file(h5, tab, idf, at<int>(idf, 24));
    }
  std::string etag = string_printf("%03d_z%03dp%03d", empty_num, redshift_int, redshift_dec);
  std::string empty = snipdir + "/velta_lumtrak_snip_tab_" + etag + "." + std::to_string(NTask - 1) + ".hdf5";
  SCOPED_TRACE(empty);
  // Zero-filled headers give zero counts, so every row is expected absent, and their sizes match
  // the final offsets of 32 and 28.
  std::vector<char> none_tab(32, 0), none_ids(28, 0);
  /* the totals of the header stay those of the output */
  check_hdf5_file(empty, none_tab, none_ids, empty_first_id);
}

}  // namespace
