/* The local curve order of P and SphP: checked against a stable sort of the
 * particle IDs by key, and for the records that must travel together (P with
 * its SphP) or point at each other (stars and black holes with MetP and BHP). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

class ArenaEnvironment : public testing::Environment {
  void SetUp() override
  {
    All.MaxMemSize = 64;
    mymalloc_init();
  }
};
testing::Environment *const arena_env = testing::AddGlobalTestEnvironment(new ArenaEnvironment);

/* A task's particle store in ordinary vectors, pointed to by the globals. */
struct Store {
  std::vector<particle_data> p;
  std::vector<sph_particle_data> sph;
  std::vector<met_particle_data> met;
  std::vector<bh_particle_data> bh;
  std::vector<peanokey> key;

  void bind()
  {
    P = p.data();
    SphP = sph.data();
    MetP = met.data();
    BHP = bh.data();
    Key = key.data();
    NumPart = (int) p.size();
    N_stars = (int) met.size();
    N_BHs = (int) bh.size();
  }
};

/* ngas gas particles first, then nother of random types 1 to 5.  Every record
 * carries its particle's ID in a field that nothing else touches, so that
 * mixed-up records are seen. */
Store make_store(int ngas, int nother, std::mt19937 &rng)
{
  Store s;
  std::uniform_int_distribution<int> type(1, 5);
  for(int i = 0; i < ngas + nother; i++)
    {
      particle_data p;
      memset(&p, 0, sizeof p);
      p.ID = 1000 + 7 * i;
      p.Type = i < ngas ? PARTTYPE_GAS : type(rng);
      p.Mass = (double) p.ID;
      if(p.Type == PARTTYPE_STAR)
        {
          met_particle_data m;
          memset(&m, 0, sizeof m);
          m.PID = i;
          m.InitialMass = (double) p.ID;
          p.MetID = (unsigned int) s.met.size();
          s.met.push_back(m);
        }
      if(p.Type == PARTTYPE_BH)
        {
          bh_particle_data b;
          memset(&b, 0, sizeof b);
          b.PID = i;
          b.BH_MostMassiveProgenitorID = p.ID;
          p.BHID = (unsigned int) s.bh.size();
          s.bh.push_back(b);
        }
      if(p.Type == PARTTYPE_GAS)
        {
          sph_particle_data sp;
          memset(&sp, 0, sizeof sp);
          sp.Entropy = (double) p.ID;
          sp.original_index = i;
          s.sph.push_back(sp);
        }
      s.p.push_back(p);
    }
  s.key.resize(s.p.size());
  N_gas = ngas;
  return s;
}

/* Keys from a coarse set of cells, so that many particles share a key. */
void random_keys(Store &s, std::mt19937 &rng, int ncells_per_axis)
{
  std::uniform_int_distribution<int> cell(0, ncells_per_axis - 1);
  int spacing = (1 << KEY_BITS_PER_AXIS) / ncells_per_axis;
  for(peanokey &k : s.key)
    k = peano_hilbert_key(cell(rng) * spacing, cell(rng) * spacing, cell(rng) * spacing, KEY_BITS_PER_AXIS);
}

/* Moves particles around within their blocks, repairing the links, as the
 * particle exchange does; keys travel with their particles. */
void shuffle_store(Store &s, std::mt19937 &rng)
{
  std::vector<int> perm(s.p.size());
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.begin() + N_gas, rng);
  std::shuffle(perm.begin() + N_gas, perm.end(), rng);
  Store t = s;
  for(size_t i = 0; i < perm.size(); i++)
    {
      t.p[i] = s.p[perm[i]];
      t.key[i] = s.key[perm[i]];
      if((int) i < N_gas)
        t.sph[i] = s.sph[perm[i]];
      else if(t.p[i].Type == PARTTYPE_STAR)
        t.met[t.p[i].MetID].PID = i;
      else if(t.p[i].Type == PARTTYPE_BH)
        t.bh[t.p[i].BHID].PID = i;
    }
  s = t;
}

/* The expected IDs in each block: a stable sort by key, done independently. */
std::vector<MyIDType> expected_order(const Store &s)
{
  std::vector<int> idx(s.p.size());
  std::iota(idx.begin(), idx.end(), 0);
  auto by_key = [&](int a, int b) { return s.key[a] < s.key[b]; };
  std::stable_sort(idx.begin(), idx.begin() + N_gas, by_key);
  std::stable_sort(idx.begin() + N_gas, idx.end(), by_key);
  std::vector<MyIDType> ids;
  for(int i : idx)
    ids.push_back(s.p[i].ID);
  return ids;
}

void check_ordered(const Store &before, const std::vector<MyIDType> &expected)
{
  ASSERT_EQ(NumPart, (int) before.p.size());
  ASSERT_EQ(N_stars, (int) before.met.size());
  ASSERT_EQ(N_BHs, (int) before.bh.size());
  for(int i = 0; i < NumPart; i++)
    {
      ASSERT_EQ(P[i].ID, expected[i]) << "place " << i;
      ASSERT_EQ(P[i].Mass, (double) P[i].ID);
      ASSERT_EQ(i < N_gas, P[i].Type == PARTTYPE_GAS) << "place " << i;
      if(i < N_gas)
        {
          ASSERT_EQ(SphP[i].Entropy, (double) P[i].ID) << "gas record left its particle at " << i;
        }
      if(P[i].Type == PARTTYPE_STAR)
        {
          ASSERT_LT(P[i].MetID, (unsigned int) N_stars);
          ASSERT_EQ(MetP[P[i].MetID].PID, (unsigned int) i);
          ASSERT_EQ(MetP[P[i].MetID].InitialMass, (double) P[i].ID);
        }
      if(P[i].Type == PARTTYPE_BH)
        {
          ASSERT_LT(P[i].BHID, (unsigned int) N_BHs);
          ASSERT_EQ(BHP[P[i].BHID].PID, (unsigned int) i);
          ASSERT_EQ(BHP[P[i].BHID].BH_MostMassiveProgenitorID, P[i].ID);
        }
    }
  /* the order reads Key but leaves it alone */
  EXPECT_TRUE(std::equal(before.key.begin(), before.key.end(), Key));
}

TEST(PeanoOrder, RandomShufflesKeepRecordsAndLinksTogether)
{
  struct Case {
    int ngas, nother, ncells;
  };
  const Case cases[] = {
      {300, 700, 4},  /* many equal keys: stability */
      {500, 500, 64}, /* mostly distinct keys */
      {0, 400, 8},    /* no gas */
      {400, 0, 8},    /* only gas */
      {1, 1, 2},      {0, 0, 2},
  };
  std::mt19937 rng(4242 + ThisTask);
  size_t allocated_before = AllocatedBytes;
  for(const Case &c : cases)
    {
      SCOPED_TRACE(testing::Message() << "gas " << c.ngas << " other " << c.nother << " cells " << c.ncells);
      Store s = make_store(c.ngas, c.nother, rng);
      for(int round = 0; round < 5; round++)
        {
          random_keys(s, rng, c.ncells);
          shuffle_store(s, rng);
          Store before = s;
          std::vector<MyIDType> expected = expected_order(s);
          s.bind();
          peano_hilbert_order();
          check_ordered(before, expected);
          if(testing::Test::HasFatalFailure())
            return;
        }
    }
  EXPECT_EQ(AllocatedBytes, allocated_before);
}

TEST(PeanoOrder, OrderedParticlesStayAsTheyAre)
{
  std::mt19937 rng(99 + ThisTask);
  Store s = make_store(200, 300, rng);
  random_keys(s, rng, 16);
  std::map<MyIDType, peanokey> key_of_id;
  for(size_t i = 0; i < s.p.size(); i++)
    key_of_id[s.p[i].ID] = s.key[i];
  s.bind();
  peano_hilbert_order();

  /* ordered now, with the keys moved along as the decomposition would; a
   * second pass must change no byte */
  for(size_t i = 0; i < s.p.size(); i++)
    s.key[i] = key_of_id[s.p[i].ID];
  Store once = s;
  peano_hilbert_order();
  EXPECT_EQ(memcmp(once.p.data(), s.p.data(), s.p.size() * sizeof(particle_data)), 0);
  EXPECT_EQ(memcmp(once.sph.data(), s.sph.data(), s.sph.size() * sizeof(sph_particle_data)), 0);
  EXPECT_EQ(memcmp(once.met.data(), s.met.data(), s.met.size() * sizeof(met_particle_data)), 0);
  EXPECT_EQ(memcmp(once.bh.data(), s.bh.data(), s.bh.size() * sizeof(bh_particle_data)), 0);
}

TEST(PeanoOrder, StableMergeSortKeepsEqualKeysInOrder)
{
  std::mt19937 rng(7);
  for(size_t n : {0, 1, 2, 3, 17, 1000})
    {
      std::vector<peano_hilbert_data> a(n), tmp(n);
      for(size_t i = 0; i < n; i++)
        a[i] = peano_hilbert_data{(peanokey) (rng() % 16) << 60, (int) i}; /* keys above 2^63 too */
      std::vector<peano_hilbert_data> ref = a;
      std::stable_sort(ref.begin(), ref.end(),
                       [](const peano_hilbert_data &x, const peano_hilbert_data &y) { return x.key < y.key; });
      msort_peano_with_tmp(a.data(), n, tmp.data());
      for(size_t i = 0; i < n; i++)
        {
          EXPECT_EQ(a[i].key, ref[i].key);
          EXPECT_EQ(a[i].index, ref[i].index);
        }
    }
}

}  // namespace
