/* The export table on one task: mysort_dataindex against std::stable_sort
 * by task and target on random tables (many equal keys, so stability
 * shows), the standard sort with data_index_compare on tables in creation
 * order, and the compaction after a full table on records of finished and
 * unfinished targets in any order. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "export_import.h"
#include "proto.h"

namespace {

class SortEnvironment : public testing::Environment {
  void SetUp() override
  {
    All.MaxMemSize = 64;
    mymalloc_init();
  }
};
testing::Environment *const sort_env = testing::AddGlobalTestEnvironment(new SortEnvironment);

bool same(const std::vector<data_index> &a, const std::vector<data_index> &b)
{
  if(a.size() != b.size())
    return false;
  for(size_t j = 0; j < a.size(); j++)
    if(a[j].Task != b[j].Task || a[j].Index != b[j].Index || a[j].IndexGet != b[j].IndexGet)
      return false;
  return true;
}

/* n records with tasks below ntask and targets below ntarget; IndexGet is a
 * record's place in creation order */
std::vector<data_index> random_table(std::mt19937 &rng, size_t n, int ntask, int ntarget)
{
  std::vector<data_index> table(n);
  for(size_t j = 0; j < n; j++)
    table[j] = {(int) (rng() % ntask), (int) (rng() % ntarget), (int) j};
  return table;
}

TEST(DataIndexSort, EqualsStableSortByTaskAndTarget)
{
  std::mt19937 rng(2024);
  const size_t sizes[] = {0, 1, 2, 3, 7, 64, 1000, 4097};
  const int spreads[][2] = {{1, 1}, {3, 5}, {16, 1000}, {1000, 1000000}};

  for(size_t n : sizes)
    for(const auto &spread : spreads)
      {
        std::vector<data_index> table = random_table(rng, n, spread[0], spread[1]);
        std::vector<data_index> expect = table;
        std::stable_sort(expect.begin(), expect.end(), [](const data_index &a, const data_index &b) {
          return a.Task != b.Task ? a.Task < b.Task : a.Index < b.Index;
        });

        size_t arena = AllocatedBytes;
        mysort_dataindex(table.data(), n, sizeof(data_index), data_index_compare);
        EXPECT_EQ(AllocatedBytes, arena);
        EXPECT_TRUE(same(table, expect)) << n << " records over " << spread[0] << " tasks";
      }
}

/* IndexGet rises in creation order, so the full comparison gives the stable order */
TEST(DataIndexSort, StandardSortWithComparisonAgrees)
{
  std::mt19937 rng(7);
  for(size_t n : {5, 300, 2000})
    {
      std::vector<data_index> table = random_table(rng, n, 4, 50);
      std::vector<data_index> merged = table;
      mysort_dataindex(merged.data(), n, sizeof(data_index), data_index_compare);
      qsort(table.data(), n, sizeof(data_index), data_index_compare);
      EXPECT_TRUE(same(table, merged)) << n;
    }

  data_index a = {1, 5, 2}, b = {1, 5, 3}, c = {2, 0, 0};
  EXPECT_EQ(data_index_compare(&a, &b), -1);
  EXPECT_EQ(data_index_compare(&b, &a), 1);
  EXPECT_EQ(data_index_compare(&a, &a), 0);
  EXPECT_EQ(data_index_compare(&c, &a), 1);
}

int next_in_chain(void *, int i)
{
  return i + 1 < 7 ? i + 1 : -1;
}

/* Targets 0 to 2 finished, the walk of target 3 filled the table: only the
 * records of 0 to 2 stay, at the front in their order with their start
 * nodes, and the next pass starts at 3. */
TEST(ExportTable, CompactionKeepsTheRecordsOfFinishedTargets)
{
  std::vector<unsigned char> flags = {1, 1, 1, 0, 9, 9, 9};
  ProcessedFlag = flags.data();
  const int target_of_record[] = {0, 3, 1, 3, 3, 2, 3};
  const int nrec = 7;
  std::vector<data_index> table(nrec);
  std::vector<data_nodelist> nodes(nrec);
  for(int j = 0; j < nrec; j++)
    {
      table[j] = {j % 2, target_of_record[j], j};
      for(int k = 0; k < EXPORT_NODE_SLOTS; k++)
        nodes[j].NodeList[k] = 100 * j + k;
    }
  DataIndexTable = table.data();
  DataNodeList = nodes.data();
  Nexport = nrec;
  NextParticle = 4;

  export_compact_table(0, next_in_chain, nullptr);

  EXPECT_EQ(NextParticle, 3);
  ASSERT_EQ(Nexport, 3);
  const int kept[] = {0, 2, 5};
  for(int j = 0; j < 3; j++)
    {
      EXPECT_EQ(table[j].Index, target_of_record[kept[j]]);
      EXPECT_EQ(table[j].Task, kept[j] % 2);
      EXPECT_EQ(table[j].IndexGet, j);
      EXPECT_EQ(nodes[j].NodeList[0], 100 * kept[j]);
      EXPECT_EQ(nodes[j].NodeList[7], 100 * kept[j] + 7);
    }
  EXPECT_EQ(flags[0] + flags[1] + flags[2], 6);
  EXPECT_EQ(flags[3], 0);
}

}  // namespace
