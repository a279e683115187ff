/* Peano-Hilbert keys of integer cells, and the local reordering of each
 * task's particles along the curve.
 *
 * The curve is walked from the whole cube down: at every level the child
 * cell the point lies in is named by pix (x bit 4, y bit 2, z bit 1), the
 * current orientation state says where that child lies along the curve
 * (subpix3) and which orientation the curve has inside it (rottable3). */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "allvars.h"
#include "proto.h"

namespace {

const unsigned char rottable3[48][8] = {
    {36, 28, 25, 27, 10, 10, 25, 27}, {29, 11, 24, 24, 37, 11, 26, 26}, {8, 8, 25, 27, 30, 38, 25, 27},
    {9, 39, 24, 24, 9, 31, 26, 26},   {40, 24, 44, 32, 40, 6, 44, 6},   {25, 7, 33, 7, 41, 41, 45, 45},
    {4, 42, 4, 46, 26, 42, 34, 46},   {43, 43, 47, 47, 5, 27, 5, 35},   {33, 35, 36, 28, 33, 35, 2, 2},
    {32, 32, 29, 3, 34, 34, 37, 3},   {33, 35, 0, 0, 33, 35, 30, 38},   {32, 32, 1, 39, 34, 34, 1, 31},
    {24, 42, 32, 46, 14, 42, 14, 46}, {43, 43, 47, 47, 25, 15, 33, 15}, {40, 12, 44, 12, 40, 26, 44, 34},
    {13, 27, 13, 35, 41, 41, 45, 45}, {28, 41, 28, 22, 38, 43, 38, 22}, {42, 40, 23, 23, 29, 39, 29, 39},
    {41, 36, 20, 36, 43, 30, 20, 30}, {37, 31, 37, 31, 42, 40, 21, 21}, {28, 18, 28, 45, 38, 18, 38, 47},
    {19, 19, 46, 44, 29, 39, 29, 39}, {16, 36, 45, 36, 16, 30, 47, 30}, {37, 31, 37, 31, 17, 17, 46, 44},
    {12, 4, 1, 3, 34, 34, 1, 3},      {5, 35, 0, 0, 13, 35, 2, 2},      {32, 32, 1, 3, 6, 14, 1, 3},
    {33, 15, 0, 0, 33, 7, 2, 2},      {16, 0, 20, 8, 16, 30, 20, 30},   {1, 31, 9, 31, 17, 17, 21, 21},
    {28, 18, 28, 22, 2, 18, 10, 22},  {19, 19, 23, 23, 29, 3, 29, 11},  {9, 11, 12, 4, 9, 11, 26, 26},
    {8, 8, 5, 27, 10, 10, 13, 27},    {9, 11, 24, 24, 9, 11, 6, 14},    {8, 8, 25, 15, 10, 10, 25, 7},
    {0, 18, 8, 22, 38, 18, 38, 22},   {19, 19, 23, 23, 1, 39, 9, 39},   {16, 36, 20, 36, 16, 2, 20, 10},
    {37, 3, 37, 11, 17, 17, 21, 21},  {4, 17, 4, 46, 14, 19, 14, 46},   {18, 16, 47, 47, 5, 15, 5, 15},
    {17, 12, 44, 12, 19, 6, 44, 6},   {13, 7, 13, 7, 18, 16, 45, 45},   {4, 42, 4, 21, 14, 42, 14, 23},
    {43, 43, 22, 20, 5, 15, 5, 15},   {40, 12, 21, 12, 40, 6, 23, 6},   {13, 7, 13, 7, 41, 41, 22, 20},
};

const unsigned char subpix3[48][8] = {
    {0, 7, 1, 6, 3, 4, 2, 5}, {7, 4, 6, 5, 0, 3, 1, 2}, {4, 3, 5, 2, 7, 0, 6, 1}, {3, 0, 2, 1, 4, 7, 5, 6},
    {1, 0, 6, 7, 2, 3, 5, 4}, {0, 3, 7, 4, 1, 2, 6, 5}, {3, 2, 4, 5, 0, 1, 7, 6}, {2, 1, 5, 6, 3, 0, 4, 7},
    {6, 1, 7, 0, 5, 2, 4, 3}, {1, 2, 0, 3, 6, 5, 7, 4}, {2, 5, 3, 4, 1, 6, 0, 7}, {5, 6, 4, 7, 2, 1, 3, 0},
    {7, 6, 0, 1, 4, 5, 3, 2}, {6, 5, 1, 2, 7, 4, 0, 3}, {5, 4, 2, 3, 6, 7, 1, 0}, {4, 7, 3, 0, 5, 6, 2, 1},
    {6, 7, 5, 4, 1, 0, 2, 3}, {7, 0, 4, 3, 6, 1, 5, 2}, {0, 1, 3, 2, 7, 6, 4, 5}, {1, 6, 2, 5, 0, 7, 3, 4},
    {2, 3, 1, 0, 5, 4, 6, 7}, {3, 4, 0, 7, 2, 5, 1, 6}, {4, 5, 7, 6, 3, 2, 0, 1}, {5, 2, 6, 1, 4, 3, 7, 0},
    {7, 0, 6, 1, 4, 3, 5, 2}, {0, 3, 1, 2, 7, 4, 6, 5}, {3, 4, 2, 5, 0, 7, 1, 6}, {4, 7, 5, 6, 3, 0, 2, 1},
    {6, 7, 1, 0, 5, 4, 2, 3}, {7, 4, 0, 3, 6, 5, 1, 2}, {4, 5, 3, 2, 7, 6, 0, 1}, {5, 6, 2, 1, 4, 7, 3, 0},
    {1, 6, 0, 7, 2, 5, 3, 4}, {6, 5, 7, 4, 1, 2, 0, 3}, {5, 2, 4, 3, 6, 1, 7, 0}, {2, 1, 3, 0, 5, 6, 4, 7},
    {0, 1, 7, 6, 3, 2, 4, 5}, {1, 2, 6, 5, 0, 3, 7, 4}, {2, 3, 5, 4, 1, 0, 6, 7}, {3, 0, 4, 7, 2, 1, 5, 6},
    {1, 0, 2, 3, 6, 7, 5, 4}, {0, 7, 3, 4, 1, 6, 2, 5}, {7, 6, 4, 5, 0, 1, 3, 2}, {6, 1, 5, 2, 7, 0, 4, 3},
    {5, 4, 6, 7, 2, 3, 1, 0}, {4, 3, 7, 0, 5, 2, 6, 1}, {3, 2, 0, 1, 4, 5, 7, 6}, {2, 5, 1, 6, 3, 4, 0, 7},
};

/* Two levels of the walk in one step: the index holds the pix of the upper
 * level in its bits 5-3 and that of the lower level in bits 2-0; an entry
 * holds the six key bits of both levels and, from bit 6 up, the state below
 * them. */
struct two_level_table {
  unsigned short entry[48][64];
};

two_level_table make_two_level_table(void)
{
  two_level_table t;
  for(int state = 0; state < 48; state++)
    for(int upper = 0; upper < 8; upper++)
      for(int lower = 0; lower < 8; lower++)
        {
          int middle = rottable3[state][upper];
          t.entry[state][upper << 3 | lower] = (unsigned short) (rottable3[middle][lower] << 6 |
                                                                subpix3[state][upper] << 3 | subpix3[middle][lower]);
        }
  return t;
}

const two_level_table two_levels = make_two_level_table();

constexpr int MAX_INTERLEAVED_BITS = 21;

/* the low 21 bits of v moved to every third bit */
inline uint64_t spread_to_every_third_bit(unsigned int v)
{
  uint64_t x = v & 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

/* the top bit of a coordinate that a key of this many levels reads; 0 for none */
unsigned int top_mask(int bits)
{
  return bits > 0 ? 1u << (bits - 1) : 0;
}

/* Puts one contiguous block of P (and, for gas, the matching block of SphP)
 * into key order.  Records are moved along the cycles of the permutation, so
 * each record is copied once and no second particle array is needed. */
void order_range(int first, int n, int with_sph)
{
  struct peano_hilbert_data *mp =
      (struct peano_hilbert_data *) mymalloc("mp", sizeof(struct peano_hilbert_data) * n);
  int *Id = (int *) mymalloc("Id", sizeof(int) * n);

  for(int i = 0; i < n; i++)
    {
      mp[i].key = Key[first + i];
      mp[i].index = i;
    }

  struct peano_hilbert_data *tmp =
      (struct peano_hilbert_data *) mymalloc("struct peano_hilbert_data *tmp", sizeof(struct peano_hilbert_data) * n);
  msort_peano_with_tmp(mp, n, tmp);
  myfree(tmp);

  /* Id[old place] = new place */
  for(int j = 0; j < n; j++)
    Id[mp[j].index] = j;

  for(int k = 0; k < n; k++)
    {
      if(Id[k] == k)
        continue;

      struct particle_data p_carried = P[first + k];
      struct sph_particle_data sph_carried;
      if(with_sph)
        sph_carried = SphP[first + k];

      int dest = Id[k];
      while(1)
        {
          int c = first + dest;
          struct particle_data p_displaced = P[c];
          struct sph_particle_data sph_displaced;
          if(with_sph)
            sph_displaced = SphP[c];
          int next = Id[dest];

          P[c] = p_carried;
          if(with_sph)
            SphP[c] = sph_carried;
          else if(P[c].Type == PARTTYPE_STAR)
            MetP[P[c].MetID].PID = c;
          else if(P[c].Type == PARTTYPE_BH)
            BHP[P[c].BHID].PID = c;
          Id[dest] = dest;

          if(dest == k)
            break;

          p_carried = p_displaced;
          if(with_sph)
            sph_carried = sph_displaced;
          dest = next;
        }
    }

  myfree(Id);
  myfree(mp);
}

}  // namespace

peanokey peano_hilbert_key(int x, int y, int z, int bits)
{
  peanokey key = 0;
  unsigned char state = 0;

  if(bits > MAX_INTERLEAVED_BITS)
    {
      for(unsigned int mask = top_mask(bits); mask > 0; mask >>= 1)
        {
          int pix = (((unsigned int) x & mask) ? 4 : 0) | (((unsigned int) y & mask) ? 2 : 0) |
                    (((unsigned int) z & mask) ? 1 : 0);
          key = (key << 3) | subpix3[state][pix];
          state = rottable3[state][pix];
        }
      return key;
    }
  if(bits <= 0)
    return 0;

  /* the pix of every level side by side, the top level highest */
  unsigned int low = (1u << bits) - 1;
  uint64_t pixels = spread_to_every_third_bit((unsigned int) x & low) << 2 |
                    spread_to_every_third_bit((unsigned int) y & low) << 1 |
                    spread_to_every_third_bit((unsigned int) z & low);

  /* an odd level count: the top level alone, then two at a time */
  int level = bits;
  if(level % 2 == 1)
    {
      level--;
      int pix = (int) (pixels >> (3 * level)) & 7;
      key = subpix3[state][pix];
      state = rottable3[state][pix];
    }

  while(level > 0)
    {
      level -= 2;
      unsigned int entry = two_levels.entry[state][(pixels >> (3 * level)) & 63];
      key = (key << 6) | (entry & 63);
      state = (unsigned char) (entry >> 6);
    }

  return key;
}

/* The Morton key interleaves the bits with z highest, the reverse of the
 * weights of pix, so that its three bits of a level are the tree's daughter
 * slot at that level. */
peanokey peano_and_morton_key(int x, int y, int z, int bits, peanokey *morton_key)
{
  peanokey key = 0, morton = 0;
  unsigned char state = 0;

  for(unsigned int mask = top_mask(bits); mask > 0; mask >>= 1)
    {
      int xbit = ((unsigned int) x & mask) ? 1 : 0;
      int ybit = ((unsigned int) y & mask) ? 1 : 0;
      int zbit = ((unsigned int) z & mask) ? 1 : 0;
      int pix = 4 * xbit + 2 * ybit + zbit;
      key = (key << 3) | subpix3[state][pix];
      state = rottable3[state][pix];
      morton = (morton << 3) | (peanokey)(4 * zbit + 2 * ybit + xbit);
    }

  *morton_key = morton;
  return key;
}

/* Stable: on equal keys the record of the first half is taken first, so
 * particles in one cell keep their order. */
void msort_peano_with_tmp(struct peano_hilbert_data *b, size_t n, struct peano_hilbert_data *t)
{
  if(n < 2)
    return;

  size_t n1 = n / 2, n2 = n - n1;
  struct peano_hilbert_data *b1 = b, *b2 = b + n1;

  msort_peano_with_tmp(b1, n1, t);
  msort_peano_with_tmp(b2, n2, t);

  /* halves already in order (the usual case after a decomposition) would be
   * merged into themselves */
  if(b2[-1].key <= b2[0].key)
    return;

  struct peano_hilbert_data *tmp = t;
  while(n1 > 0 && n2 > 0)
    {
      if(b1->key <= b2->key)
        {
          --n1;
          *tmp++ = *b1++;
        }
      else
        {
          --n2;
          *tmp++ = *b2++;
        }
    }

  if(n1 > 0)
    memcpy(tmp, b1, n1 * sizeof(struct peano_hilbert_data));

  /* what is left of the second half is already in place */
  memcpy(b, t, (n - n2) * sizeof(struct peano_hilbert_data));
}

/* Gas and the other particles are ordered separately, each along the whole
 * curve: the gas block must stay at the front of P, in step with SphP.  Only
 * the second block can hold stars and black holes (the compaction at the start
 * of every decomposition moves converted gas out of the gas block), so only it
 * repairs the owner indices of MetP and BHP. */
void peano_hilbert_order(void)
{
  if(ThisTask == 0)
    {
      printf("begin Peano-Hilbert order...\n");
      fflush(stdout);
    }

  if(N_gas)
    order_range(0, N_gas, 1);

  if(NumPart > N_gas)
    order_range(N_gas, NumPart - N_gas, 0);

  if(ThisTask == 0)
    {
      printf("Peano-Hilbert done.\n");
      fflush(stdout);
    }
}
