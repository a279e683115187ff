/* The per-task memory arena: one block reserved at start-up and handed out
 * as a stack of named blocks.  Only the top block may be freed or resized,
 * so allocation never fragments and never calls the system allocator. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

// Block sizes are divided by this to report them in megabytes.
constexpr double MB = 1048576.0;
constexpr int NAMELEN = 32;

char *Base;
size_t TotBytes;
size_t Nblocks;
char **Table;
size_t *BlockSize;
char (*VarName)[NAMELEN];
char (*FunctionName)[NAMELEN];
char (*FileName)[NAMELEN];
int *LineNumber;
// Each per-block array has MAXBLOCKS entries, and entry i describes the i-th block from the bottom
// of the stack. Entries at Nblocks and above are left stale and are overwritten by the next
// allocation.
char *MovableFlag;

/* requests are rounded up to a multiple of 8 bytes, and to at least 8 */
size_t granted_size(size_t n)
{
  // The size rounds up to the next multiple of 8, so 13 becomes 16 and 16 stays 16. A request of 0
  // is raised to 8 by the next test.
  if(n % 8 > 0)
    n = (n / 8 + 1) * 8;
  if(n < 8)
    n = 8;
  return n;
}

void copy_name(char *dst, const char *src)
{
  // strncpy leaves dst unterminated when src is 31 characters or longer, so the last byte is set
  // to 0 explicitly.
  strncpy(dst, src, NAMELEN - 1);
  dst[NAMELEN - 1] = 0;
}

}  // namespace

void mymalloc_init(void)
{
  Table = (char **) calloc(MAXBLOCKS, sizeof(char *));
  BlockSize = (size_t *) calloc(MAXBLOCKS, sizeof(size_t));
  VarName = (char(*)[NAMELEN]) calloc(MAXBLOCKS, NAMELEN);
  FunctionName = (char(*)[NAMELEN]) calloc(MAXBLOCKS, NAMELEN);
  FileName = (char(*)[NAMELEN]) calloc(MAXBLOCKS, NAMELEN);
  LineNumber = (int *) calloc(MAXBLOCKS, sizeof(int));
  MovableFlag = (char *) calloc(MAXBLOCKS, sizeof(char));

  // MaxMemSize is a count of megabytes, and the product is taken in size_t so that it does not
  // overflow int. A value of 0 or less is stopped by the next test.
  size_t n = (size_t) All.MaxMemSize * (size_t) 1048576;
  if(All.MaxMemSize <= 0 || !Table || !BlockSize || !VarName || !FunctionName || !FileName || !LineNumber ||
     !MovableFlag || !(Base = (char *) malloc(n)))
    {
      printf("Failed to allocate memory for `Base' (%d Mbytes).\n", All.MaxMemSize);
      endrun(122);
    }

  // At start the whole arena is free. TotBytes - FreeBytes then always gives the offset of the
  // first free byte.
  TotBytes = FreeBytes = n;
  AllocatedBytes = 0;
  Nblocks = 0;
}

void dump_memory_table(void)
{
  printf("------------------------ Allocated Memory Blocks----------------------------------------\n");
  printf("Task   Nr F          Variable      MBytes   Cumulative         Function/File/Linenumber\n");
  printf("----------------------------------------------------------------------------------------\n");
  size_t totBlocksize = 0;
  for(size_t i = 0; i < Nblocks; i++)
    {
      totBlocksize += BlockSize[i];
      // Blocks under 0.1 MB are not printed, but their sizes still count toward the cumulative
      // column.
      if(BlockSize[i] / MB > 0.1)
        printf("%4d %4d %d  %16s  %10.4f   %10.4f  %s()/%s/%d\n", ThisTask, (int) i, MovableFlag[i], VarName[i],
               BlockSize[i] / MB, totBlocksize / MB, FunctionName[i], FileName[i], LineNumber[i]);
    }
  printf("----------------------------------------------------------------------------------------\n");
}

void *mymalloc_fullinfo(const char *varname, size_t n, const char *func, const char *file, int line)
{
  n = granted_size(n);

  if(Nblocks >= (size_t) MAXBLOCKS)
    {
      printf("Task=%d: No blocks left in mymalloc_fullinfo() at %s()/%s/line %d. MAXBLOCKS=%d\n", ThisTask, func, file,
             line, MAXBLOCKS);
      endrun(813);
    }

  if(n > FreeBytes)
    {
      dump_memory_table();
      printf(
          "\nTask=%d: Not enough memory in mymalloc_fullinfo() to allocate %g MB for variable '%s' at %s()/%s/line %d "
          "(FreeBytes=%g MB).\n",
          ThisTask, n / MB, varname, func, file, line, FreeBytes / MB);
      endrun(812);
    }

  // The new block starts right after the current top block, because the bytes in use always form
  // one run from Base.
  Table[Nblocks] = Base + (TotBytes - FreeBytes);
  FreeBytes -= n;
  AllocatedBytes += n;
  BlockSize[Nblocks] = n;
  copy_name(VarName[Nblocks], varname);
  copy_name(FunctionName[Nblocks], func);
  copy_name(FileName[Nblocks], file);
  LineNumber[Nblocks] = line;
  MovableFlag[Nblocks] = 0;
  Nblocks++;

  // The caller gets back a pointer that stays valid until this block is freed, since blocks are
  // never moved.
  return Table[Nblocks - 1];
}

void myfree_fullinfo(void *p, const char *func, const char *file, int line)
{
  if(Nblocks == 0)
    endrun(76878);

  // Blocks are released in reverse order of allocation, so only the top one can be freed.
  if(p != Table[Nblocks - 1])
    {
      dump_memory_table();
      printf("Task=%d: Wrong call of myfree() at %s()/%s/line %d: not the last allocated block!\n", ThisTask, func, file,
             line);
      fflush(stdout);
      endrun(814);
    }

  // The top entry is only popped and nothing in it is cleared.
  Nblocks--;
  AllocatedBytes -= BlockSize[Nblocks];
  FreeBytes += BlockSize[Nblocks];
}

void *myrealloc_fullinfo(void *p, size_t n, const char *func, const char *file, int line)
{
  if(Nblocks == 0)
    endrun(76879);

  if(p != Table[Nblocks - 1])
    {
      dump_memory_table();
      printf("Task=%d: Wrong call of myrealloc() at %s()/%s/line %d - not the last allocated block!\n", ThisTask, func,
             file, line);
      fflush(stdout);
      endrun(815);
    }

  // A resize works in place at the top of the stack. It can grow only into the free bytes above
  // the block.
  size_t old = BlockSize[Nblocks - 1];
  n = granted_size(n);

  if(n > FreeBytes + old)
    {
      // The old block's bytes are returned before the report, so the FreeBytes printed includes
      // them.
      AllocatedBytes -= old;
      FreeBytes += old;
      dump_memory_table();
      printf("Task=%d: Not enough memory in myremalloc(n=%g MB) at %s()/%s/line %d. previous=%g FreeBytes=%g MB\n",
             ThisTask, n / MB, func, file, line, old / MB, FreeBytes / MB);
      endrun(812);
    }

  AllocatedBytes = AllocatedBytes - old + n;
  FreeBytes = FreeBytes + old - n;
  BlockSize[Nblocks - 1] = n;

  return Table[Nblocks - 1];
}

char *mystrdup(const char *s)
{
  char *p = (char *) mymalloc_fullinfo("mystrdup", strlen(s) + 1, __func__, __FILE__, __LINE__);
  strcpy(p, s);
  return p;
}

void report_detailed_memory_usage_of_largest_task(size_t *OldHighMarkBytes, const char *label, const char *func,
                                                  const char *file, int line)
{
  // The list comes from the arena itself, so the AllocatedBytes gathered below includes the list's
  // own NTask × 8 bytes.
  size_t *sizelist = (size_t *) mymalloc_fullinfo("sizelist", NTask * sizeof(size_t), __func__, __FILE__, __LINE__);

  static_assert(sizeof(size_t) == 8, "the report gathers 8 bytes per task");
  MPI_Allgather(&AllocatedBytes, sizeof(size_t), MPI_BYTE, sizelist, sizeof(size_t), MPI_BYTE, MPI_COMM_WORLD);

  size_t maxsize = sizelist[0], minsize = sizelist[0];
  int maxtask = 0;
  double avgsize = 0;
  // Ties keep the lowest task, because the comparison is strict.
  for(int i = 0; i < NTask; i++)
    {
      if(sizelist[i] > maxsize)
        {
          maxsize = sizelist[i];
          maxtask = i;
        }
      if(sizelist[i] < minsize)
        minsize = sizelist[i];
      avgsize += sizelist[i];
    }

  // Nothing has been allocated since sizelist, so it is still the top block and can be freed.
  myfree_fullinfo(sizelist, __func__, __FILE__, __LINE__);

  // A report is made only when the largest allocation grows more than 10% past the previous high
  // mark. For example, with a mark of 100 MB, 110 MB does not trigger a report but 111 MB does.
  if(maxsize > 1.1 * (*OldHighMarkBytes))
    {
      *OldHighMarkBytes = maxsize;
      // Every task gathered the same list and so agrees on maxtask, which means exactly one task
      // prints.
      if(ThisTask == maxtask)
        {
          printf("\nAt '%s', %s()/%s/%d: Largest Allocation = %g Mbyte (on task=%d), Smallest = %g Mbyte, Average = %g "
                 "Mbyte\n\n",
                 label, func, file, line, maxsize / MB, maxtask, minsize / MB, avgsize / NTask / MB);
          dump_memory_table();
        }
      fflush(stdout);
      MPI_Barrier(MPI_COMM_WORLD);
    }
}
