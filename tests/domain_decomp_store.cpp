/*
 * Builds particle sets for the decomposition tests, loads them into the simulation's global
 * particle arrays and reads those arrays back for checking. setup_decomposition_environment sets
 * the arena and the settings in All once per process. bind_capacities backs P, SphP, MetP, BHP and
 * the per-task tables with the file-scope vectors below, and must run before load_particles, which
 * places particles through put_particle with gas first. After a decomposition, local_fingerprints
 * and gather_fingerprints are compared with fingerprint_of of the generated set, and layout_fault,
 * division_signature, top_leaf_of_key and key_of_position inspect the arrays and the division.
 * Payloads depend only on the ID, so every task can recompute what any particle must carry.
 */
#include "gather_util.h"
#include "domain_decomp_store.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "domain.h"
#include "proto.h"

namespace {

// These vectors own the storage that the global pointers use; each bind_capacities call
// reallocates them and re-points the globals, so pointers taken before that call go stale.
std::vector<particle_data> store_p;
std::vector<sph_particle_data> store_sph;
std::vector<met_particle_data> store_met;
std::vector<bh_particle_data> store_bh;
std::vector<int> store_next, store_prev, store_active;
std::vector<unsigned char> store_processed;
// One block cut by bind_capacities into consecutive slices of NTask ints, one per task table.
std::vector<int> store_task_tables;

/* payload values that depend on the ID alone */
double payload_value(MyIDType id, int k)
{
  // Example: ID 1000 and k=1 give 1000*0.25 + 7 + 0.5 = 257.5; k steps of 7 keep the values for
  // one ID apart.
  return (double) (id % 100003) * 0.25 + 7.0 * k + 0.5;
}

}  // namespace

bool operator==(const Fingerprint &a, const Fingerprint &b)
{
  // Compares raw bytes, so padding counts; every Fingerprint built here is memset to zero first so
  // that padding matches, and -0.0 and +0.0 compare unequal.
  return memcmp(&a, &b, sizeof a) == 0;
}

void setup_decomposition_environment(int maxmemsize_mb)
{
  All.MaxMemSize = maxmemsize_mb;
  // The arena size is set in All before mymalloc_init runs.
  mymalloc_init();

  All.BoxSize = 100.0;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1.0e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = 10;
  All.HighestOccupiedTimeBin = 12;
  for(int k = 0; k < 6; k++)
    All.LevelToTimeBin[k] = 0;
  All.MinEgySpec = 0;
  GrNr = -1;
  // Bins 8 and above are active; clustered_particles draws bins 8 to 12, so every generated
  // particle is active.
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = b >= 8;
}

void bind_capacities(int maxpart, int maxsph, int maxmet, int maxbh)
{
  // Each array gets at least one element even for capacity zero, while All.MaxPart and the other
  // limits keep the requested value; arrays have exactly that capacity otherwise, so a write past
  // them is a real overrun.
  store_p.assign(std::max(maxpart, 1), particle_data());
  store_sph.assign(std::max(maxsph, 1), sph_particle_data());
  store_met.assign(std::max(maxmet, 1), met_particle_data());
  store_bh.assign(std::max(maxbh, 1), bh_particle_data());
  store_next.assign(std::max(maxpart, 1), 0);
  store_prev.assign(std::max(maxpart, 1), 0);
  store_active.assign(std::max(maxpart, 1), 0);
  store_processed.assign(std::max(maxpart, 1), 0);
  store_task_tables.assign(8 * NTask, 0);

  P = store_p.data();
  SphP = store_sph.data();
  MetP = store_met.data();
  BHP = store_bh.data();
  NextInTimeBin = store_next.data();
  PrevInTimeBin = store_prev.data();
  NextActiveParticle = store_active.data();
  ProcessedFlag = store_processed.data();
  Send_count = store_task_tables.data();
  Send_offset = Send_count + NTask;
  Recv_count = Send_count + 2 * NTask;
  Recv_offset = Send_count + 3 * NTask;
  Exportflag = Send_count + 4 * NTask;
  Exportindex = Send_count + 5 * NTask;
  Exportnodecount = Send_count + 6 * NTask;

  All.MaxPart = maxpart;
  All.MaxPartSph = maxsph;
  All.MaxPartMet = maxmet;
  All.MaxPartBH = maxbh;
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
}

std::vector<Proto> clustered_particles(uint64_t seed, int n, int nspheres, int gas_percent, int star_percent,
                                       int bh_percent)
{
  // Seeded only by seed and drawn in a fixed order, so every task calling with the same arguments
  // builds the same set; IDs run 1000, 1003, 1006, and so on.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const double box = All.BoxSize;

  std::vector<std::array<double, 4>> spheres; /* centre and scale radius */
  for(int s = 0; s < nspheres; s++)
    spheres.push_back({box * (0.15 + 0.7 * uni(rng)), box * (0.15 + 0.7 * uni(rng)), box * (0.15 + 0.7 * uni(rng)),
                       box * (0.005 + 0.03 * uni(rng))});

  std::vector<Proto> all(n);
  for(int i = 0; i < n; i++)
    {
      Proto &p = all[i];
      memset(&p, 0, sizeof p);
      p.id = 1000 + 3 * (MyIDType) i;

      // roll lies in 0..99; with 50 gas, 10 star and 5 black-hole percent, rolls 0-49 give gas,
      // 50-59 stars, 60-64 black holes and 65-99 dark matter, which takes one extra draw for its
      // type.
      int roll = (int) (uni(rng) * 100);
      if(roll < gas_percent)
        p.type = PARTTYPE_GAS;
      else if(roll < gas_percent + star_percent)
        p.type = PARTTYPE_STAR;
      else if(roll < gas_percent + star_percent + bh_percent)
        p.type = PARTTYPE_BH;
      else
        p.type = 1 + (int) (uni(rng) * 3);

      /* one particle in five in the background, the rest in the spheres */
      if(nspheres == 0 || uni(rng) < 0.2)
        for(int k = 0; k < 3; k++)
          p.pos[k] = box * uni(rng);
      else
        {
          const auto &s = spheres[(size_t) (uni(rng) * nspheres)];
          // Inverse of the Plummer mass profile, r = a / sqrt(u^(-2/3) - 1); u = 0.5 gives r of
          // about 1.31a. Clamping u at 1e-6 keeps pow away from zero, giving at smallest r of
          // about a/100.
          double r = s[3] / sqrt(pow(std::max(uni(rng), 1e-6), -2.0 / 3.0) - 1.0);
          // Cosine of the polar angle uniform in [-1,1] and phi uniform make the direction uniform
          // on the sphere.
          double cth = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), sth = sqrt(1 - cth * cth);
          double dir[3] = {sth * cos(phi), sth * sin(phi), cth};
          for(int k = 0; k < 3; k++)
            {
              // The radius is capped at 0.45 of the box and the coordinate wrapped periodically; a
              // tiny negative x such as -1e-17 wraps to exactly 100.0 in doubles, which the next
              // check turns into 0.
              double x = s[k] + std::min(r, 0.45 * box) * dir[k];
              p.pos[k] = x - box * floor(x / box);
              if(p.pos[k] >= box)
                p.pos[k] = 0;
            }
        }
      for(int k = 0; k < 3; k++)
        p.vel[k] = uni(rng) - 0.5;
      p.mass = 1.0 + uni(rng);
      for(int k = 0; k < 6; k++)
        p.cost[k] = (float) (uni(rng) < 0.5 ? 0 : (int) (uni(rng) * 40));
      p.grnr = GRNR_NONE;
      p.timebin = 8 + (int) (uni(rng) * 5);
      p.ti_current = All.Ti_Current;
    }
  return all;
}

void put_particle(int i, const Proto &q)
{
  particle_data &p = P[i];
  memset(&p, 0, sizeof p);
  p.ID = q.id;
  p.Type = q.type;
  p.GrNr = q.grnr;
  p.TimeBin = q.timebin;
  p.Ti_current = q.ti_current;
  p.Mass = q.mass;
  for(int k = 0; k < 3; k++)
    {
      p.Pos[k] = q.pos[k];
      p.Vel[k] = q.vel[k];
    }
  for(int k = 0; k < 6; k++)
    p.GravCost[k] = q.cost[k];
  p.Hsml = 1.0;

  // SphP parallels the gas block P[0..N_gas), so the caller must already count this particle in
  // N_gas; load_particles increments N_gas before calling.
  if(i < N_gas)
    {
      /* a converted particle keeps its old gas record until the compaction */
      sph_particle_data &s = SphP[i];
      memset(&s, 0, sizeof s);
      s.Entropy = payload_value(q.id, 0);
      s.Metals[8] = payload_value(q.id, 1);
      s.Sfr = payload_value(q.id, 2);
      s.original_index = (int) (q.id % 1000000);
    }
  if(q.type == PARTTYPE_STAR)
    {
      // Star and black-hole records are appended at the current count and cross-indexed: the
      // record's PID names the particle and MetID or BHID names the record.
      met_particle_data &m = MetP[N_stars];
      memset(&m, 0, sizeof m);
      m.PID = i;
      m.InitialMass = payload_value(q.id, 0);
      m.Metals[3] = payload_value(q.id, 1);
      m.StarBirthTime = payload_value(q.id, 2);
      m.StellarEvolutionCounter = (int) (q.id % 1000000);
      p.MetID = N_stars++;
    }
  else if(q.type == PARTTYPE_BH)
    {
      bh_particle_data &b = BHP[N_BHs];
      memset(&b, 0, sizeof b);
      b.PID = i;
      b.BH_Mass = payload_value(q.id, 0);
      b.BH_Mdot = payload_value(q.id, 1);
      b.BH_Energy = payload_value(q.id, 2);
      // The black hole's fourth payload is the full ID, where the gas and star records keep ID %
      // 1000000; fingerprint_of follows the same split.
      b.BH_MostMassiveProgenitorID = q.id;
      p.BHID = N_BHs++;
    }
}

void load_particles(const std::vector<Proto> &all, const std::function<int(size_t index, const Proto &)> &owner)
{
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  long long tot[4] = {0, 0, 0, 0}; /* all, gas, stars, black holes */

  // Pass 0 takes only gas and pass 1 everything else, so gas fills P[0..N_gas). Totals count each
  // particle whatever its owner, so All's totals are global and equal on every task.
  for(int pass = 0; pass < 2; pass++)
    for(size_t idx = 0; idx < all.size(); idx++)
      {
        const Proto &q = all[idx];
        if((q.type == PARTTYPE_GAS) != (pass == 0))
          continue;
        if(pass == 0)
          {
            tot[0]++;
            tot[1]++;
          }
        else
          {
            tot[0]++;
            tot[2] += q.type == PARTTYPE_STAR;
            tot[3] += q.type == PARTTYPE_BH;
          }
        if(owner(idx, q) != ThisTask)
          continue;

        // Stops before writing past P; returning here leaves the totals in All unchanged.
        if(NumPart >= All.MaxPart)
          {
            ADD_FAILURE() << "the test put more particles on task " << ThisTask << " than MaxPart";
            return;
          }
        if(q.type == PARTTYPE_GAS)
          N_gas++;
        put_particle(NumPart++, q);
      }

  All.TotNumPart = tot[0];
  All.TotN_gas = tot[1];
  All.TotN_stars = tot[2];
  All.TotBHs = (int) tot[3];
}

Fingerprint fingerprint_of(const Proto &q)
{
  Fingerprint f;
  memset(&f, 0, sizeof f);
  f.id = q.id;
  f.type = q.type;
  f.grnr = q.grnr;
  f.timebin = q.timebin;
  f.mass = q.mass;
  for(int k = 0; k < 3; k++)
    {
      f.pos[k] = q.pos[k];
      f.vel[k] = q.vel[k];
    }
  for(int k = 0; k < 6; k++)
    f.cost[k] = q.cost[k];
  // Dark matter keeps a zero payload, as local_fingerprints leaves it for particles with no
  // record.
  if(q.type == PARTTYPE_GAS || q.type == PARTTYPE_STAR || q.type == PARTTYPE_BH)
    {
      for(int k = 0; k < 3; k++)
        f.payload[k] = payload_value(q.id, k);
      f.payload[3] = q.type == PARTTYPE_BH ? (double) q.id : (double) (q.id % 1000000);
    }
  return f;
}

std::vector<Fingerprint> local_fingerprints(void)
{
  std::vector<Fingerprint> out;
  for(int i = 0; i < NumPart; i++)
    {
      Fingerprint f;
      memset(&f, 0, sizeof f);
      f.id = P[i].ID;
      f.type = P[i].Type;
      f.grnr = P[i].GrNr;
      f.timebin = P[i].TimeBin;
      f.mass = P[i].Mass;
      for(int k = 0; k < 3; k++)
        {
          f.pos[k] = P[i].Pos[k];
          f.vel[k] = P[i].Vel[k];
        }
      for(int k = 0; k < 6; k++)
        f.cost[k] = P[i].GravCost[k];
      // Gas is chosen by position in the gas block, not by type. Star and black-hole records are
      // read only when the index is inside the count; otherwise the payload stays zero and the
      // mismatch shows in the comparison.
      if(i < N_gas)
        {
          f.payload[0] = SphP[i].Entropy;
          f.payload[1] = SphP[i].Metals[8];
          f.payload[2] = SphP[i].Sfr;
          f.payload[3] = SphP[i].original_index;
        }
      else if(P[i].Type == PARTTYPE_STAR && P[i].MetID < (unsigned int) N_stars)
        {
          const met_particle_data &m = MetP[P[i].MetID];
          f.payload[0] = m.InitialMass;
          f.payload[1] = m.Metals[3];
          f.payload[2] = m.StarBirthTime;
          f.payload[3] = m.StellarEvolutionCounter;
        }
      else if(P[i].Type == PARTTYPE_BH && P[i].BHID < (unsigned int) N_BHs)
        {
          const bh_particle_data &b = BHP[P[i].BHID];
          f.payload[0] = b.BH_Mass;
          f.payload[1] = b.BH_Mdot;
          f.payload[2] = b.BH_Energy;
          f.payload[3] = (double) b.BH_MostMassiveProgenitorID;
        }
      out.push_back(f);
    }
  return out;
}

std::vector<Fingerprint> gather_fingerprints(const std::vector<Fingerprint> &local)
{
  std::vector<Fingerprint> all = gather_sorted_by_id(local);
  return all;
}

std::string layout_fault(void)
{
  std::ostringstream out;
  // Counts are checked first so the loop can index SphP, MetP and BHP within their capacities.
  if(NumPart < 0 || NumPart > All.MaxPart || N_gas < 0 || N_gas > NumPart || N_gas > All.MaxPartSph ||
     N_stars > All.MaxPartMet || N_BHs > All.MaxPartBH)
    {
      out << "counts out of range: NumPart " << NumPart << " N_gas " << N_gas << " N_stars " << N_stars;
      return out.str();
    }
  int nstars = 0, nbhs = 0;
  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      if(type < 0 || type > 5)
        out << "particle " << i << " has type field " << type << " (marks left?)";
      else if((i < N_gas) != (type == PARTTYPE_GAS))
        out << "particle " << i << " of type " << type << " on the wrong side of the gas block end " << N_gas;
      else if(type == PARTTYPE_STAR &&
              (P[i].MetID >= (unsigned int) N_stars || MetP[P[i].MetID].PID != (unsigned int) i))
        out << "star " << i << " and its record do not point at each other";
      else if(type == PARTTYPE_BH && (P[i].BHID >= (unsigned int) N_BHs || BHP[P[i].BHID].PID != (unsigned int) i))
        out << "black hole " << i << " and its record do not point at each other";
      // Returns at the first faulty particle, so at most one description is given.
      if(!out.str().empty())
        return out.str();
      nstars += type == PARTTYPE_STAR;
      nbhs += type == PARTTYPE_BH;
    }
  // Checked only after every particle passed, so the tallies cover the whole array.
  if(nstars != N_stars || nbhs != N_BHs)
    out << "N_stars " << N_stars << " N_BHs " << N_BHs << " but " << nstars << " stars and " << nbhs
        << " black holes in P";
  return out.str();
}

int top_leaf_of_key(peanokey key)
{
  int no = 0;
  // Each internal node has eight daughters from Daughter on, each covering Size/8 keys. Example:
  // Size 64, StartKey 128, key 150 gives (150-128)/8 = 2, so Daughter+2. Descent ends at a node
  // with Daughter < 0; the key must lie in the root's range.
  while(TopNodes[no].Daughter >= 0)
    no = TopNodes[no].Daughter + (int) ((key - TopNodes[no].StartKey) / (TopNodes[no].Size / 8));
  return TopNodes[no].Leaf;
}

peanokey key_of_position(const double *pos)
{
  // Scaled integer cell coordinates within the key cube; a position outside the cube gives
  // coordinates outside the key grid.
  int x = (int) ((pos[0] - DomainCorner[0]) * DomainFac);
  int y = (int) ((pos[1] - DomainCorner[1]) * DomainFac);
  int z = (int) ((pos[2] - DomainCorner[2]) * DomainFac);
  return peano_hilbert_key(x, y, z, KEY_BITS_PER_AXIS);
}

/* Everything that describes the division, as numbers; identical on all tasks
 * after a decomposition. */
std::vector<long long> division_signature(void)
{
  std::vector<long long> sig = {NTopnodes, NTopleaves};
  for(int i = 0; i < NTopnodes; i++)
    {
      sig.push_back((long long) TopNodes[i].Size);
      sig.push_back((long long) TopNodes[i].StartKey);
      sig.push_back(TopNodes[i].Daughter);
      // Leaf is recorded only for leaves and -1 for internal nodes, so a leftover Leaf value in an
      // internal node leaves the signature unchanged.
      sig.push_back(TopNodes[i].Daughter < 0 ? TopNodes[i].Leaf : -1);
    }
  for(int l = 0; l < NTopleaves; l++)
    sig.push_back(DomainTask[l]);
  for(int n = 0; n < NTask * MULTIPLEDOMAINS; n++)
    {
      sig.push_back(DomainStartList[n]);
      sig.push_back(DomainEndList[n]);
    }
  double cube[8] = {DomainCorner[0], DomainCorner[1], DomainCorner[2], DomainCenter[0],
                    DomainCenter[1], DomainCenter[2], DomainLen,       DomainFac};
  for(double c : cube)
    {
      long long bits;
      // Doubles go in by bit pattern, so equal signatures mean bitwise equal geometry with no
      // rounding through conversion.
      memcpy(&bits, &c, sizeof bits);
      sig.push_back(bits);
    }
  return sig;
}

std::string capture_task0_output(const std::function<void(void)> &f)
{
  /* DOMAIN_TEST_SHOW_OUTPUT=1 lets the output through, for runs that stop */
  static const bool show = getenv("DOMAIN_TEST_SHOW_OUTPUT") != nullptr;
  // Flushing before capture keeps earlier buffered output out of the text; flushing after f makes
  // sure all of f's output is in it.
  fflush(stdout);
  if(!show)
    testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  std::string text = show ? std::string() : testing::internal::GetCapturedStdout();
  // Only task 0's text is kept; its length and then its bytes are broadcast, so every task returns
  // the same string and every task must call this. With DOMAIN_TEST_SHOW_OUTPUT set, the text is
  // empty everywhere.
  if(ThisTask != 0)
    text.clear();
  int len = (int) text.size();
  MPI_Bcast(&len, 1, MPI_INT, 0, MPI_COMM_WORLD);
  text.resize(len);
  MPI_Bcast(&text[0], len, MPI_CHAR, 0, MPI_COMM_WORLD);
  return text;
}

int count_lines_starting(const std::string &text, const std::string &prefix)
{
  int n = 0;
  std::istringstream in(text);
  std::string line;
  while(std::getline(in, line))
    n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}
