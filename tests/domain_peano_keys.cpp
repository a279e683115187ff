/* Peano-Hilbert and Morton keys against the curve's defining properties:
 * a bijection of the cells onto 0..8^bits-1 in which consecutive keys are
 * face neighbours, refining level by level, plus the fixed values of the
 * curve's orientation. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

struct Cell {
  int x, y, z;
};

TEST(PeanoKeys, FixedValues)
{
  struct Case {
    int x, y, z, bits;
    peanokey key;
  };
  const Case cases[] = {
      {0, 0, 0, 21, 0},
      {1, 0, 0, 1, 3},
      {0, 0, 1, 1, 7},
      {0, 1, 0, 1, 1},
      {0, 0, 2097151, 21, 9223372036854775807ULL},
      {2097151, 2097151, 2097151, 21, 5929310595120927305ULL},
      {1, 2, 3, 2, 48},
      {3, 3, 3, 2, 41},
      {5, 6, 7, 0, 0},
  };
  for(const Case &c : cases)
    EXPECT_EQ(peano_hilbert_key(c.x, c.y, c.z, c.bits), c.key) << c.x << " " << c.y << " " << c.z << " " << c.bits;
}

/* Every cell of the 2^bits cube exactly once, with consecutive keys in cells
 * that share a face, from (0,0,0) to (0,0,2^bits-1). */
TEST(PeanoKeys, ExhaustiveCurveAtOneToFourLevels)
{
  for(int bits = 1; bits <= 4; bits++)
    {
      SCOPED_TRACE(bits);
      const int n = 1 << bits;
      const size_t ncells = (size_t) n * n * n;
      std::vector<Cell> cell_of_key(ncells, Cell{-1, -1, -1});

      for(int x = 0; x < n; x++)
        for(int y = 0; y < n; y++)
          for(int z = 0; z < n; z++)
            {
              peanokey key = peano_hilbert_key(x, y, z, bits);
              ASSERT_LT(key, ncells);
              ASSERT_EQ(cell_of_key[key].x, -1) << "key " << key << " given twice";
              cell_of_key[key] = Cell{x, y, z};
            }

      for(size_t k = 0; k + 1 < ncells; k++)
        {
          const Cell &a = cell_of_key[k], &b = cell_of_key[k + 1];
          int dist = std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.z - b.z);
          EXPECT_EQ(dist, 1) << "keys " << k << " and " << k + 1;
        }

      EXPECT_EQ(cell_of_key[0].x + cell_of_key[0].y + cell_of_key[0].z, 0);
      const Cell &last = cell_of_key[ncells - 1];
      EXPECT_TRUE(last.x == 0 && last.y == 0 && last.z == n - 1);
    }
}

/* The key of a cell begins with the key of its parent cell: what the tree and
 * the top-level decomposition rely on when they cut the curve into octants. */
TEST(PeanoKeys, ChildKeysExtendParentKeys)
{
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> coord(0, (1 << 21) - 1);
  for(int n = 0; n < 2000; n++)
    {
      int x = coord(rng), y = coord(rng), z = coord(rng);
      for(int bits = 21; bits >= 2; bits--)
        {
          int shift = 21 - bits;
          ASSERT_EQ(peano_hilbert_key(x >> shift, y >> shift, z >> shift, bits) >> 3,
                    peano_hilbert_key(x >> (shift + 1), y >> (shift + 1), z >> (shift + 1), bits - 1));
        }
    }
}

/* At 21 levels, deep in the curve: the cell with the next key is one of the
 * six face neighbours, and so is the cell with the previous key. */
TEST(PeanoKeys, NeighboursOnTheCurveAtFullDepth)
{
  const int n = 1 << KEY_BITS_PER_AXIS;
  const peanokey last = (((peanokey) 1) << 63) - 1;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(0, n - 1);
  const int step[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

  for(int s = 0; s < 20000; s++)
    {
      int c[3] = {coord(rng), coord(rng), coord(rng)};
      if(s < 8) /* the cube's corners too */
        for(int k = 0; k < 3; k++)
          c[k] = (s >> k) & 1 ? n - 1 : 0;
      peanokey key = peano_hilbert_key(c[0], c[1], c[2], KEY_BITS_PER_AXIS);
      int next = 0, prev = 0;
      for(const auto &d : step)
        {
          int x = c[0] + d[0], y = c[1] + d[1], z = c[2] + d[2];
          if(x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n)
            continue;
          peanokey k = peano_hilbert_key(x, y, z, KEY_BITS_PER_AXIS);
          next += k == key + 1;
          prev += k + 1 == key;
        }
      ASSERT_EQ(next, key == last ? 0 : 1) << c[0] << " " << c[1] << " " << c[2];
      ASSERT_EQ(prev, key == 0 ? 0 : 1) << c[0] << " " << c[1] << " " << c[2];
    }
}

TEST(PeanoKeys, OnlyTheLowBitsOfEachCoordinateCount)
{
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> coord(0, (1 << 21) - 1), high(1, 1000);
  for(int bits : {1, 2, 5, 13, 20})
    for(int n = 0; n < 200; n++)
      {
        int x = coord(rng) & ((1 << bits) - 1), y = coord(rng) & ((1 << bits) - 1), z = coord(rng) & ((1 << bits) - 1);
        EXPECT_EQ(peano_hilbert_key(x + (high(rng) << bits), y + (high(rng) << bits), z, bits),
                  peano_hilbert_key(x, y, z, bits));
      }
}

/* Morton key by plain bit interleaving, z highest in every level. */
peanokey interleaved(int x, int y, int z, int bits)
{
  peanokey m = 0;
  for(int b = bits - 1; b >= 0; b--)
    m = m * 8 + 4 * ((z >> b) & 1) + 2 * ((y >> b) & 1) + ((x >> b) & 1);
  return m;
}

TEST(PeanoKeys, MortonKeyBesideThePeanoHilbertKey)
{
  peanokey morton = 99;
  EXPECT_EQ(peano_and_morton_key(1, 0, 0, 1, &morton), 3u);
  EXPECT_EQ(morton, 1u);
  EXPECT_EQ(peano_and_morton_key(0, 0, 1, 1, &morton), 7u);
  EXPECT_EQ(morton, 4u);
  EXPECT_EQ(peano_and_morton_key(3, 2, 1, 0, &morton), 0u);
  EXPECT_EQ(morton, 0u);

  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(0, (1 << 21) - 1);
  for(int n = 0; n < 5000; n++)
    {
      int x = coord(rng), y = coord(rng), z = coord(rng);
      int bits = n % 2 ? 21 : 1 + n % 21;
      int mask = (1 << bits) - 1;
      ASSERT_EQ(peano_and_morton_key(x, y, z, bits, &morton), peano_hilbert_key(x, y, z, bits));
      ASSERT_EQ(morton, interleaved(x & mask, y & mask, z & mask, bits));
    }
}

}  // namespace
