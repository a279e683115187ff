/* The memory arena against a small reference model of a stack of blocks. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

// Four MiB, the size that All.MaxMemSize = 4 yields in the checks below: FreeBytes plus
// AllocatedBytes must equal it after every step.
constexpr size_t TOTAL = 4 * 1048576;

class ArenaTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all tests share one arena; each test frees everything it
  // took, top block first, or the empty-arena checks in later tests would fail.
  static void SetUpTestSuite()
  {
    All.MaxMemSize = 4;
    mymalloc_init();
  }
};

// Models the size the arena grants for a request of n bytes: rounded up to a multiple of 8, with
// zero still costing 8, e.g. 0 → 8, 9 → 16, 12 → 16, 16 → 16.
size_t rounded(size_t n)
{
  return n == 0 ? 8 : (n + 7) / 8 * 8;
}

TEST_F(ArenaTest, RandomSequencesAgainstAReferenceStack)
{
  // The seed differs by rank, so tasks run different sequences, yet each run repeats exactly.
  std::mt19937 rng(1234 + ThisTask);
  struct Block {
    char *p;
    size_t size;
  };
  std::vector<Block> stack;
  char *base = nullptr;

  for(int step = 0; step < 20000; step++)
    {
      // Freeing or resizing needs a top block, so an empty stack always allocates.
      int op = rng() % 3;
      if(op == 0 || stack.empty())
        {
          size_t n = rng() % 5000;
          size_t used = stack.empty() ? 0 : (size_t)(stack.back().p - base) + stack.back().size;
          // Requests that would not fit are skipped, since running out of memory stops the whole
          // run.
          if(used + rounded(n) > TOTAL)
            continue;
          char *p = (char *) mymalloc("block", n);
          if(!base)
            base = p;
          /* each block starts where the one below ends */
          ASSERT_EQ(p, base + used);
          ASSERT_EQ((uintptr_t)(p - base) % 8, 0u);
          stack.push_back({p, rounded(n)});
          // The fill byte lets the resize branch check that old content is kept.
          memset(p, step & 0xff, n);
        }
      else if(op == 1)
        {
          myfree(stack.back().p);
          stack.pop_back();
        }
      else
        {
          size_t n = rng() % 8000;
          size_t below = (size_t)(stack.back().p - base);
          // A resize replaces the top block's size, so only the bytes below it count against
          // TOTAL.
          if(below + rounded(n) > TOTAL)
            continue;
          unsigned char first = *stack.back().p;
          char *p = (char *) myrealloc(stack.back().p, n);
          ASSERT_EQ(p, stack.back().p); /* never moves */
          if(n > 0 && stack.back().size > 0)
            {
              ASSERT_EQ((unsigned char) *p, first); /* content survives */
            }
          stack.back().size = rounded(n);
        }

      // After each operation, the model's sum of granted sizes must match the arena's own count.
      size_t allocated = 0;
      for(const Block &b : stack)
        allocated += b.size;
      ASSERT_EQ(AllocatedBytes, allocated);
      ASSERT_EQ(FreeBytes + AllocatedBytes, TOTAL);
    }
  // Top first, the only order myfree accepts.
  while(!stack.empty())
    {
      myfree(stack.back().p);
      stack.pop_back();
    }
  EXPECT_EQ(AllocatedBytes, 0u);
}

TEST_F(ArenaTest, GrantedSizesAndExactFit)
{
  char *a = (char *) mymalloc("a", 12);
  char *b = (char *) mymalloc("b", 0);
  char *c = (char *) mymalloc("c", 9);
  // The offsets follow from rounded(): a gets 16 for 12 bytes, b gets 8 for 0 and c gets 16 for 9,
  // so 40 bytes in all.
  EXPECT_EQ(b - a, 16);
  EXPECT_EQ(c - b, 8);
  EXPECT_EQ(AllocatedBytes, 16u + 8 + 16);
  // FreeBytes is now TOTAL − 40, a multiple of 8, so this request is granted exactly and leaves
  // nothing.
  char *rest = (char *) mymalloc("rest", FreeBytes);
  EXPECT_EQ(FreeBytes, 0u);
  // Freeing rest makes c the top block again, which myrealloc needs.
  myfree(rest);
  /* shrinking the top block hands the difference back */
  size_t free_before = FreeBytes;
  // c held 16 bytes; 1 byte rounds to 8, so 8 come back.
  EXPECT_EQ(myrealloc(c, 1), c);
  EXPECT_EQ(FreeBytes, free_before + 8);
  myfree(c);
  myfree(b);
  myfree(a);
  EXPECT_EQ(FreeBytes, TOTAL);
}

TEST_F(ArenaTest, StringCopyIsAnOrdinaryBlock)
{
  // Eleven characters plus the terminator make 12 bytes, granted as 16.
  char *s = mystrdup("hello arena");
  EXPECT_STREQ(s, "hello arena");
  EXPECT_EQ(AllocatedBytes, 16u);
  myfree(s);
  EXPECT_EQ(AllocatedBytes, 0u);
}

TEST_F(ArenaTest, MemoryReportPrintsOnlyWhenUseGrowsByMoreThanATenth)
{
  size_t mark = 0;
  // Each rank takes 1000 bytes times its rank number plus one, so the last rank uses the most.
  char *p = (char *) mymalloc("p", 1000 * (ThisTask + 1));
  testing::internal::CaptureStdout();
  report_detailed_memory_usage_of_largest_task(&mark, "RUN", "f", "file.cpp", 1);
  std::string first = testing::internal::GetCapturedStdout();
  /* the largest task reports, and every task stores its use as the mark */
  EXPECT_EQ(mark, rounded(1000 * NTask) + rounded(8 * NTask));
  if(ThisTask == NTask - 1)
    {
      EXPECT_NE(first.find("\nAt 'RUN', f()/file.cpp/1: Largest Allocation = "), std::string::npos) << first;
    }
  else
    {
      EXPECT_EQ(first, "");
    }

  testing::internal::CaptureStdout();
  // Use has not grown past the stored mark, so no rank prints.
  report_detailed_memory_usage_of_largest_task(&mark, "RUN", "f", "file.cpp", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Whatever the report took beyond p has been released again.
  EXPECT_EQ(AllocatedBytes, rounded(1000 * (ThisTask + 1)));
  myfree(p);
}

}  // namespace
