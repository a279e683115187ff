/* Hands parallel_sort more local data than the exchange can count, on every
 * task.  The pages are mapped but never touched, so the check must stop the
 * run before any element is read. */
#include <sys/mman.h>

#include <cstdio>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

int compare_bytes(const void *a, const void *b)
{
  unsigned char x = *(const unsigned char *) a, y = *(const unsigned char *) b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);
  std::string what = argc > 1 ? argv[1] : "";

  All.MaxMemSize = 16;
  mymalloc_init();

  const size_t two_gb = (size_t) 1 << 31;
  void *base = mmap(nullptr, two_gb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if(base == MAP_FAILED)
    {
      printf("cannot map 2 GB\n");
      endrun(2);
    }

  const size_t size = 65536;
  if(what == "exactly_2gb")
    parallel_sort(base, two_gb / size, size, compare_bytes);
  else if(what == "product_wraps") /* nmemb * size wraps to 65536 in 64 bits */
    parallel_sort(base, ((size_t) 1 << 48) + 1, size, compare_bytes);
  else
    {
      printf("unknown case '%s'\n", what.c_str());
      endrun(2);
    }

  printf("no stop\n");
  MPI_Finalize();
  return 0;
}
